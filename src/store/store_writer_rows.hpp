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

// Members in ascending byte order and no key twice, at every depth.
bool is_canonical(const Json& v);
// The value as a held row, made canonical when it is not already.
Row canonical_row(Json value);
// The elements of a JSON array as held rows (a value that is not an array holds none).
Rows to_rows(Json array);
// The ids of GameSession's rows: the shows.
KnownShows show_ids(const Rows& rows);
using paths::join;

}  // namespace corvanta::store_writer::detail
