// The messages of the generic record reader (platform/json_record.hpp).
#include "platform/json_record.hpp"

#include <fmt/format.h>

namespace corvanta::json::record_detail {

std::string keyed(std::string_view key, std::string_view message) {
  return fmt::format("key `{}`: {}", key, message);
}

std::string element_error(std::string_view label, std::size_t index, std::string_view message) {
  return fmt::format("{} {}: {}", label, index, message);
}

}  // namespace corvanta::json::record_detail
