/*
 * Finds the application's desktop folders through the paths layer; only the data folder depends on
 * the identifier.
 */
#include "shell/app_handle.hpp"

#include "platform/paths.hpp"

namespace corvanta {

Result<std::string> AppHandle::app_data_dir() const { return paths::app_data_dir(identity_.identifier); }

Result<std::string> AppHandle::documents_dir() const { return paths::documents_dir(); }

}  // namespace corvanta
