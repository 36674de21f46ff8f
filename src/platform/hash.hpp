#pragma once
// SHA-256 and random bytes from the system's libcrypto. Content hashes name media files, check
// downloads and seal records, so they are always 64 lowercase hex digits; a file is hashed in
// bounded reads so a multi-gigabyte video never sits in memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

struct evp_md_ctx_st;  // libcrypto's digest context, kept out of every includer

namespace corvanta::fs {
class File;
}

namespace corvanta::hash {

// An incremental SHA-256. digest() and hex() finish the hash; further calls return the same
// digest, and update() after finishing is a programming error.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // Starts a new digest in the same context (cheaper than a new Sha256).
  void restart();
  std::array<uint8_t, 32> digest();
  std::string hex();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  std::array<uint8_t, 32> digest_{};
  bool finished_ = false;
};

std::string sha256_hex(std::string_view data);

// Error text: "<path>: <strerror>".
Result<std::string> sha256_file_hex(const std::string& path);
// The same over an open file, from its current offset to its end.
Result<std::string> sha256_file_hex(const fs::File& file);

// n bytes from the cryptographic random source.
Result<std::string> random_bytes(size_t n);

// Lower-case hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);

}  // namespace corvanta::hash
