/*
 * Rounds a buffer inward to whole 2 MiB blocks and passes that range to madvise for huge pages.
 */
#include "platform/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace corvanta::large_pages {

void advise(char* data, std::size_t size) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  // From 4 MiB up, a whole aligned block fits wherever data starts.
  if (size < 2 * kLarge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace corvanta::large_pages
