#pragma once
// A large buffer about to be filled is backed by large pages where the system offers them: one
// fault per 2 MiB instead of one per 4 KiB is most of what filling a fresh buffer costs beyond
// the copy. Only a hint; buffers under 4 MiB are left as they are.

#include <cstddef>

namespace corvanta::large_pages {

void advise(char* data, std::size_t size);

}  // namespace corvanta::large_pages
