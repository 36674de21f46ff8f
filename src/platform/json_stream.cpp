// The pull reader: plain tokens are read here; anything out of the ordinary (escapes, non-ASCII
// strings, numbers other than plain unsigned integers, skipped values) is handed to json::parse
// token by token, so the accepted text and its values are exactly the parser's.
#include "platform/json_stream.hpp"

#include <charconv>
#include <cstring>

#include "platform/json.hpp"

namespace corvanta::json_stream {

namespace {
// Records sit at most four levels down; a value skipped deeper than this gives up, well before
// json::parse's own nesting limit could judge the text differently.
constexpr int kSkipDepth = 64;
}  // namespace

bool Reader::open(char c) {
  if (failed_) return false;
  skip_ws();
  if (i_ >= n_ || s_[i_] != c) return stop();
  ++i_;
  return true;
}

bool Reader::next_element(bool& first) {
  if (failed_) return false;
  skip_ws();
  if (i_ >= n_) return stop();
  if (s_[i_] == ']') {
    ++i_;
    return false;
  }
  if (!first) {
    if (s_[i_] != ',') return stop();
    ++i_;
    skip_ws();
    if (i_ >= n_ || s_[i_] == ']') return stop();  // a trailing comma
  }
  first = false;
  return true;
}

std::optional<std::string_view> Reader::next_key(bool& first) {
  if (failed_) return std::nullopt;
  skip_ws();
  if (i_ >= n_) return stop(), std::nullopt;
  if (s_[i_] == '}') {
    ++i_;
    return std::nullopt;
  }
  if (!first) {
    if (s_[i_] != ',') return stop(), std::nullopt;
    ++i_;
    skip_ws();
  }
  first = false;
  if (i_ >= n_ || s_[i_] != '"') return stop(), std::nullopt;
  bool plain = false;
  const std::size_t end = string_end(plain);
  if (end == 0 || !plain) return stop(), std::nullopt;
  const std::string_view key(s_ + i_ + 1, end - i_ - 2);
  i_ = end;
  skip_ws();
  if (i_ >= n_ || s_[i_] != ':') return stop(), std::nullopt;
  ++i_;
  return key;
}

std::size_t Reader::string_end(bool& plain) {
  plain = true;
  std::size_t k = i_ + 1;
  for (;;) {
    // Plain printable ASCII is most of every record.
    while (k < n_) {
      const unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++k;
    }
    if (k >= n_) return 0;
    const unsigned char c = static_cast<unsigned char>(s_[k]);
    if (c == '"') return k + 1;
    if (c < 0x20) return 0;
    plain = false;
    // An escape's next byte can never end the string.
    k += c == '\\' ? 2 : 1;
  }
}

bool Reader::read_string(std::string& out) {
  if (failed_) return false;
  skip_ws();
  if (i_ >= n_ || s_[i_] != '"') return stop();
  bool plain = false;
  const std::size_t end = string_end(plain);
  if (end == 0) return stop();
  if (plain) {
    out.assign(s_ + i_ + 1, end - i_ - 2);
  } else {
    auto v = json::parse(std::string_view(s_ + i_, end - i_));
    if (!v || !v->is_string()) return stop();
    out = std::move(v->get_ref<std::string&>());
  }
  i_ = end;
  return true;
}

bool Reader::read_u64(std::uint64_t& out) {
  if (failed_) return false;
  skip_ws();
  const std::size_t start = i_;
  while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  const std::size_t len = i_ - start;
  // Only a plain unsigned integer: no sign, fraction, exponent or leading zero.
  if (len == 0 || (len > 1 && s_[start] == '0')) return stop();
  if (i_ < n_ && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return stop();
  auto [ptr, ec] = std::from_chars(s_ + start, s_ + i_, out);
  if (ec != std::errc() || ptr != s_ + i_) return stop();
  return true;
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  skip_ws();
  if (n_ - i_ >= 4 && std::memcmp(s_ + i_, "true", 4) == 0) {
    i_ += 4;
    out = true;
  } else if (n_ - i_ >= 5 && std::memcmp(s_ + i_, "false", 5) == 0) {
    i_ += 5;
    out = false;
  } else {
    return stop();
  }
  // "truex" is not a literal.
  if (i_ < n_ && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= '0' && s_[i_] <= '9'))) return stop();
  return true;
}

bool Reader::skip_lenient(int depth) {
  if (depth > kSkipDepth) return stop();
  skip_ws();
  if (i_ >= n_) return stop();
  const char c = s_[i_];
  if (c == '"') {
    bool plain = false;
    const std::size_t end = string_end(plain);
    if (end == 0) return stop();
    i_ = end;
    return true;
  }
  if (c == '[' || c == '{') {
    const char close = c == '[' ? ']' : '}';
    ++i_;
    for (;;) {
      skip_ws();
      if (i_ >= n_) return stop();
      if (s_[i_] == close) {
        ++i_;
        return true;
      }
      if (s_[i_] == ',' || s_[i_] == ':') {
        ++i_;
        continue;
      }
      if (!skip_lenient(depth + 1)) return false;
    }
  }
  // A number or a literal: up to the next delimiter, and at least one byte.
  const std::size_t start = i_;
  while (i_ < n_ && std::strchr(",[]{}\": \n\r\t", s_[i_]) == nullptr) ++i_;
  return i_ > start || stop();
}

bool Reader::skip_value() {
  if (failed_) return false;
  skip_ws();
  const std::size_t start = i_;
  if (!skip_lenient(1)) return false;
  // The extent found loosely must be exactly one valid value.
  if (!json::parse(std::string_view(s_ + start, i_ - start))) return stop();
  return true;
}

bool Reader::at_end() {
  if (failed_) return false;
  skip_ws();
  return i_ == n_ || stop();
}

}  // namespace corvanta::json_stream
