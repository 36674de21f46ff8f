/*
 * Assembles an archive in memory from fields the test chooses and writes it out in one go. build()
 * grows the local records and the central directory side by side, then joins them and adds the end
 * record. Values are written as given, without checks, and there is no ZIP64 form, so members must
 * stay small.
 */
#pragma once
// Test-only: ZIP files built byte by byte, so a test can write what no honest writer would (a
// declared size that lies, a flipped CRC, link modes, names with "..", twins that differ in case).

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "releases/media_package_zip_writer.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media_package::testzip {

struct Member {
  std::string name;
  std::string data;
  bool deflate = false;
  // When absent, the true length of `data` is written. A value here changes both headers but not
  // the stored bytes.
  std::optional<std::uint32_t> declared_size;  // the uncompressed size written in the headers
  std::uint32_t crc_xor = 0;                   // flips bits of the true CRC-32
  std::uint16_t made_by = 0x032E;              // Unix, 4.6
  std::uint32_t external = 0x81A40000u;        // regular file 0644
};

inline void p16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void p32(std::string& s, std::uint32_t v) {
  p16(s, v & 0xFFFF);
  p16(s, v >> 16);
}

// Window bits of -15 give a bare deflate stream without zlib's header and trailer, which is what
// ZIP method 8 holds. The output is sized by deflateBound, so a single Z_FINISH call can complete
// it.
inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string build(const std::vector<Member>& members) {
  std::string zip, central;
  for (const Member& m : members) {
    const std::string stored = m.deflate ? raw_deflate(m.data) : m.data;
    // Taken over the uncompressed data, as ZIP requires, even when the member is deflated.
    const std::uint32_t crc = crc32(0, m.data) ^ m.crc_xor;
    const std::uint32_t usize = m.declared_size.value_or(static_cast<std::uint32_t>(m.data.size()));
    // Read before the signature is appended, so it is where this local header begins.
    const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
    // The run of fields that both headers share, written by one lambda so that the two copies
    // agree, altered values included.
    auto fields = [&](std::string& h) {
      p16(h, 20);
      p16(h, 0);
      p16(h, m.deflate ? 8 : 0);
      p16(h, 0);
      p16(h, 0x21);
      p32(h, crc);
      p32(h, static_cast<std::uint32_t>(stored.size()));
      p32(h, usize);
      p16(h, static_cast<std::uint32_t>(m.name.size()));
      p16(h, 0);
    };
    p32(zip, 0x04034b50);
    fields(zip);
    zip += m.name;
    zip += stored;
    p32(central, 0x02014b50);
    p16(central, m.made_by);
    fields(central);
    // Fields of the central header alone: comment length, disk number and internal attributes.
    p16(central, 0);
    p16(central, 0);
    p16(central, 0);
    p32(central, m.external);
    p32(central, offset);
    central += m.name;
  }
  // The end record needs the directory's start, so it is taken before `central` is appended.
  const std::uint32_t cd_at = static_cast<std::uint32_t>(zip.size());
  zip += central;
  p32(zip, 0x06054b50);
  p16(zip, 0);
  p16(zip, 0);
  p16(zip, static_cast<std::uint32_t>(members.size()));
  p16(zip, static_cast<std::uint32_t>(members.size()));
  p32(zip, static_cast<std::uint32_t>(central.size()));
  p32(zip, cd_at);
  p16(zip, 0);
  return zip;
}

inline void write(const std::string& path, const std::vector<Member>& members) {
  testing::put(path, build(members));
}

}  // namespace corvanta::media_package::testzip
