#pragma once
// Helpers the writer's own files share (not for other modules): rows are held canonical, so the
// bytes of an entity are the compact form of what the cache holds, and a change never has to
// re-sort a record it did not touch.

#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/path_text.hpp"
#include "store/store_writer.hpp"

namespace corvanta::store_writer::detail {

// The ids of GameSession's rows: the shows.
KnownShows show_ids(const Rows& rows);
using paths::join;

}  // namespace corvanta::store_writer::detail
