#include "platform/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/read_ahead.hpp"

namespace corvanta::hash {

namespace {

// A digest that cannot start or step means libcrypto itself is unusable; there is no sensible
// way on for a caller, and a wrong hash would be worse than stopping.
[[noreturn]] void crypto_broken(const char* what) {
  std::fprintf(stderr, "corvanta: libcrypto %s failed\n", what);
  std::abort();
}

constexpr size_t kFileChunk = 64 * 1024;
// A large file is handed to the digest in pieces of this size by the reading thread.
constexpr size_t kReadAheadChunk = 256 * 1024;

// The implementation looked up once: a digest started from EVP_sha256() looks it up again at every
// start, which costs more than hashing a short text.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) != 1) crypto_broken("SHA-256 init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (finished_) crypto_broken("SHA-256 update after finish");
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) crypto_broken("SHA-256 update");
}

std::array<uint8_t, 32> Sha256::digest() {
  if (!finished_) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest_.data(), &len) != 1 || len != digest_.size())
      crypto_broken("SHA-256 final");
    finished_ = true;
  }
  return digest_;
}

void Sha256::restart() {
  if (EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) != 1) crypto_broken("SHA-256 init");
  finished_ = false;
}

std::string Sha256::hex() {
  auto d = digest();
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  // One digest per thread, started again for each text: short texts are hashed by the hundred
  // thousand (catalogue ids), and making a context costs about as much as the digest.
  thread_local Sha256 sha;
  sha.restart();
  sha.update(data);
  return sha.hex();
}

Result<std::string> sha256_file_hex(const std::string& path) {
  fs::File file = TRY(fs::current().open(path, O_RDONLY));
  std::string hex = TRY(sha256_file_hex(file));
  TRY(file.close());
  return hex;
}

Result<std::string> sha256_file_hex(const fs::File& file) {
  // A large file is read ahead on a second thread while it is hashed: the copy out of the page
  // cache is then off the digest's path.
  auto st = fs::current().fstat(file);
  Sha256 sha;
  TRY(read_ahead::each_read(file, st ? st->size : 0, kFileChunk, kReadAheadChunk, [&](std::string_view piece) -> Status {
    sha.update(piece);
    return ok();
  }));
  return sha.hex();
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    size_t step = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(step)) != 1)
      return fail("The system random source failed.");
    done += step;
  }
  return out;
}

}  // namespace corvanta::hash
