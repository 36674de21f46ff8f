/*
 * Turns members into a stored-only ZIP in one forward pass: each add appends a local header and
 * the data and notes the member in `members_`, and finish() makes the central directory and end
 * records from those notes. Everything goes through write(), which counts bytes in `offset_` and
 * gathers them in `buffer_`, while write_out() alone touches the file. `offset_` counts bytes
 * accepted, not bytes on file, so header() knows a member's place while earlier data is still
 * buffered. finish() is called once, after the last member.
 */
#include "releases/media_package_zip_writer.hpp"

#include <fcntl.h>
#include <zlib.h>

#include "platform/read_ahead.hpp"
#include "releases/media_package_digest.hpp"

namespace corvanta::media_package {
namespace {

// The largest value a classic 32-bit field holds, and also the marker written there when the real
// value is in a ZIP64 field.
constexpr std::uint64_t k32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMadeBy = 0x032E;
constexpr std::uint32_t kExternal = 0x81A40000u;
constexpr std::uint16_t kDosDate = 0x0021;
constexpr std::size_t kFlushAt = std::size_t{1} << 20;
constexpr std::size_t kCopyPiece = std::size_t{256} << 10;

void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put64(std::string& s, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// The loop variable must be unsigned: as a signed char, a byte such as 0xC3 would be negative and
// never reach 0x80.
std::uint16_t name_flags(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return 0x0800;
  return 0;
}

}  // namespace

std::uint32_t crc32(std::uint32_t crc, std::string_view bytes) {
  while (!bytes.empty()) {
    // zlib takes its length as a uInt, so long input goes in pieces of at most 1 GiB, each
    // continuing the last value. Empty input returns `crc` unchanged.
    const uInt n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n));
    bytes.remove_prefix(n);
  }
  return crc;
}

ZipWriter::ZipWriter(const fs::File& out, ZipWriteOptions options) : out_(out), options_(options) {}

Status ZipWriter::write(std::string_view bytes) {
  offset_ += bytes.size();
  // With 900,000 bytes buffered, a piece of 200,000 would pass 1,048,576, so the buffer goes out
  // first and the piece starts a new one. A piece of 1 MiB or more is written directly, after the
  // flush so that the order holds.
  if (buffer_.size() + bytes.size() > kFlushAt) {
    TRY(flush());
    if (bytes.size() >= kFlushAt) return write_out(bytes);
  }
  buffer_.append(bytes);
  return ok();
}

Status ZipWriter::flush() {
  if (buffer_.empty()) return ok();
  auto r = write_out(buffer_);
  // Cleared after a failed write as well, so an archive cannot be completed once an error was
  // returned.
  buffer_.clear();
  return r;
}

// Each megabyte written is sent on to the disk at once: an archive of gigabytes then costs
// little more than its last megabytes at the closing fsync.
Status ZipWriter::write_out(std::string_view bytes) {
  fs::Fs& f = fs::current();
  TRY(f.write_all(out_, bytes));
  // `written_` is still the file offset where these bytes begin, so it moves on only after this
  // call.
  f.start_writeback(out_, written_, bytes.size());
  written_ += bytes.size();
  return ok();
}

Status ZipWriter::header(std::string_view name, std::uint32_t crc, std::uint64_t size) {
  const bool big = size > k32 || options_.force_zip64;
  // A local header has no offset field, so `far` only raises the version here, to agree with the
  // central header.
  const bool far = offset_ > k32 || options_.force_zip64;
  std::string h;
  put32(h, 0x04034b50);
  put16(h, (big || far) ? 45 : 20);
  put16(h, name_flags(name));
  put16(h, 0);  // stored
  put16(h, 0);  // time
  put16(h, kDosDate);
  put32(h, crc);
  put32(h, big ? k32 : static_cast<std::uint32_t>(size));
  put32(h, big ? k32 : static_cast<std::uint32_t>(size));
  put16(h, static_cast<std::uint16_t>(name.size()));
  // Tag and length take 4 bytes and the two sizes 16.
  put16(h, big ? 20 : 0);
  h.append(name);
  if (big) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, size);
    put64(h, size);
  }
  // Noted before write() moves `offset_`, which is still the first byte of this header.
  members_.push_back({std::string(name), crc, size, offset_});
  return write(h);
}

Status ZipWriter::add(std::string_view name, std::string_view bytes) {
  TRY(header(name, crc32(0, bytes), bytes.size()));
  return write(bytes);
}

Status ZipWriter::add_file(std::string_view name, const std::string& path) {
  fs::Fs& f = fs::current();
  fs::File in = TRY(f.open(path, O_RDONLY));
  std::string chunk(kDigestChunk, '\0');
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  for (;;) {
    // `size` is both the count so far and the next offset. pread leaves the file position alone,
    // so add_copy still starts at the beginning.
    const std::size_t n = TRY(f.pread(in, chunk, size));
    if (n == 0) break;
    crc = crc32(crc, std::string_view(chunk.data(), n));
    size += n;
  }
  std::uint32_t again = 0;
  TRY(add_copy(name, in, size, crc, kDigestChunk, [&](std::string_view bytes) { again = crc32(again, bytes); }));
  if (again != crc) return fail(std::string(kFileChanged));
  return ok();
}

Status ZipWriter::add_copy(std::string_view name, const fs::File& in, std::uint64_t size, std::uint32_t crc,
                           std::size_t chunk, const std::function<void(std::string_view)>& each) {
  // The header goes out before the data is seen, so a failure below leaves an unfinished member in
  // the output.
  TRY(header(name, crc, size));
  std::uint64_t copied = 0;
  auto take = [&](std::string_view bytes) -> Status {
    // `copied` never exceeds `size`, so the subtraction cannot wrap. With size 10 and 8 copied, a
    // piece of 3 is refused before any of it is written.
    if (bytes.size() > size - copied) return fail(std::string(kFileChanged));
    each(bytes);
    TRY(write(bytes));
    copied += bytes.size();
    return ok();
  };
  // Large files are read ahead on a second thread while this one hashes and writes; the reads
  // keep their size, only their hand-over is batched.
  TRY(read_ahead::each_read(in, size, chunk, kCopyPiece, take));
  // Catches a source that ended early.
  if (copied != size) return fail(std::string(kFileChanged));
  return ok();
}

Status ZipWriter::finish() {
  const std::uint64_t cd_start = offset_;
  for (const Central& m : members_) {
    const bool big = m.size > k32 || options_.force_zip64;
    const bool far = m.offset > k32 || options_.force_zip64;
    std::string extra;
    // The extra field holds only the values whose classic field is the marker, sizes before
    // offset: 12 bytes in all for an offset alone, 28 when everything is forced.
    if (big || far) {
      std::string fields;
      if (big) {
        put64(fields, m.size);
        put64(fields, m.size);
      }
      if (far) put64(fields, m.offset);
      put16(extra, 0x0001);
      put16(extra, static_cast<std::uint16_t>(fields.size()));
      extra += fields;
    }
    std::string h;
    put32(h, 0x02014b50);
    put16(h, kMadeBy);
    put16(h, (big || far) ? 45 : 20);
    put16(h, name_flags(m.name));
    put16(h, 0);
    put16(h, 0);
    put16(h, kDosDate);
    put32(h, m.crc);
    put32(h, big ? k32 : static_cast<std::uint32_t>(m.size));
    put32(h, big ? k32 : static_cast<std::uint32_t>(m.size));
    put16(h, static_cast<std::uint16_t>(m.name.size()));
    put16(h, static_cast<std::uint16_t>(extra.size()));
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, kExternal);
    put32(h, far ? k32 : static_cast<std::uint32_t>(m.offset));
    h += m.name;
    h += extra;
    TRY(write(h));
  }
  const std::uint64_t cd_size = offset_ - cd_start;
  const std::uint64_t count = members_.size();
  // A classic field equal to its maximum would read as the marker, so 65,535 members already take
  // the ZIP64 form while 65,534 do not.
  const bool zip64 = options_.force_zip64 || count > 0xFFFE || cd_size > k32 - 1 || cd_start > k32 - 1;
  std::string end;
  if (zip64) {
    const std::uint64_t record_at = offset_;
    put32(end, 0x06064b50);
    // The record's length without its first 12 bytes: 2 + 2 + 4 + 4 + four times 8.
    put64(end, 44);
    put16(end, kMadeBy);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cd_size);
    put64(end, cd_start);
    put32(end, 0x07064b50);
    put32(end, 0);
    // The locator points back to the ZIP64 end record, which is the first thing in `end` and so
    // lands at the offset taken above.
    put64(end, record_at);
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put16(end, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put32(end, zip64 ? static_cast<std::uint32_t>(k32) : static_cast<std::uint32_t>(cd_size));
  put32(end, zip64 ? static_cast<std::uint32_t>(k32) : static_cast<std::uint32_t>(cd_start));
  put16(end, 0);
  TRY(write(end));
  return flush();
}

}  // namespace corvanta::media_package
