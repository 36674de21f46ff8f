#include "platform/text.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace corvanta::text {

namespace {

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU answers only a memory failure or a length it cannot hold for well-formed input; neither has
// a text result that would be right, so both end the operation.
void check(UErrorCode status) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode conversion failed: ") + u_errorName(status));
}

int32_t icu_length(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for lower-casing");
  return static_cast<int32_t>(n);
}

// Runs an ICU call that writes up to `capacity` units into `out`, growing `out` once when the
// first try reports the length it needs.
template <typename Unit, typename Call>
void fill(std::basic_string<Unit>& out, Call call) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = call(out.data(), icu_length(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(needed));
    status = U_ZERO_ERROR;
    needed = call(out.data(), icu_length(out.size()), &status);
  }
  check(status);
  out.resize(static_cast<std::size_t>(needed));
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8::sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      utf8::append(out, 0xFFFD);
      i += utf8::malformed_length(bytes, i);
    }
  }
  return out;
}

std::string lower(std::string_view utf8_text) {
  if (all_ascii(utf8_text)) return ascii_lower(utf8_text);
  const std::string text = lossy_utf8(utf8_text);
  const int32_t text_length = icu_length(text.size());

  std::u16string wide(text.size(), u'\0');  // never more UTF-16 units than UTF-8 bytes
  fill(wide, [&](char16_t* dest, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    u_strFromUTF8(dest, capacity, &length, text.data(), text_length, status);
    return length;
  });

  // Lower-casing can lengthen a text (one "İ" becomes two units); the retry covers it.
  std::u16string lowered(wide.size() + 8, u'\0');
  fill(lowered, [&](char16_t* dest, int32_t capacity, UErrorCode* status) {
    return u_strToLower(dest, capacity, wide.data(), icu_length(wide.size()), "", status);
  });

  std::string out(lowered.size() * 3, '\0');
  fill(out, [&](char* dest, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    u_strToUTF8(dest, capacity, &length, lowered.data(), icu_length(lowered.size()), status);
    return length;
  });
  return out;
}

std::string media_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (!utf8::valid(extension)) return {};
  return lower(extension);
}

}  // namespace corvanta::text
