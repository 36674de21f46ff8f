#pragma once
// What the record tables share: a parse that fails the test instead of the program, the text
// that needs every kind of escape with its compact form, and a text beyond ASCII (written raw).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::testing {

inline const std::string kEscapes = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f";
inline const std::string kEscapesJson = R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f" R"(")";
inline const std::string kNonAscii = "Café € 🎵";

// The parsed text; null, with a test failure naming the text, when it is not JSON.
inline Json must_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error();
  return v ? std::move(*v) : Json();
}

// The error of a failed result; empty for a success.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string() : r.error();
}

}  // namespace corvanta::testing
