#pragma once
// Reading a large file while its bytes are being worked on: a second thread reads the next
// pieces while the caller's thread handles the last one, so the copy out of the page cache (or
// the wait on the disk) overlaps the digest or the write instead of adding to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace corvanta::read_ahead {

// From this size on a file is worth a second thread: below it, starting one costs more than the
// overlap saves.
inline constexpr std::uint64_t kWorthFrom = std::uint64_t{8} << 20;

// Reads `file` from its current offset to its end in pieces of `chunk` bytes through the file
// seam and hands each piece, in order, to `each` on the calling thread. With `read_size`, a piece
// is filled by reads of that many bytes each (a format or a peer may fix the read size; the
// hand-over still happens once per piece); a piece is short only at the end of the file. The reading thread runs
// at most a few pieces ahead and is joined before this returns. A read error ends the walk with
// the seam's own text after the pieces read before it were handed over; an error from `each`
// ends it at once and is returned.
Status each_piece(const fs::File& file, std::size_t chunk, const std::function<Status(std::string_view)>& each,
                  std::size_t read_size = 0);

// Reads `file` from its current offset to its end in reads of `read_size` bytes and hands what
// they give to `each`, in order: for a file of `size` bytes (as its caller knows it) from
// kWorthFrom on through each_piece, in pieces of `piece` bytes (a multiple of `read_size`);
// below it on the calling thread, one read at a time.
Status each_read(const fs::File& file, std::uint64_t size, std::size_t read_size, std::size_t piece,
                 const std::function<Status(std::string_view)>& each);

}  // namespace corvanta::read_ahead
