#pragma once
// Errors are values: a failure is a message, a whole sentence for users or a short code in the
// lower layers, passed up unchanged. TRY unwraps a Result or returns its error from the caller.

#include <expected>
#include <string>
#include <utility>

namespace corvanta {

// A class rather than an alias so that it can be [[nodiscard]]: a failure nobody looked at is a
// failure reported as success. `(void)` marks the few places where ignoring one is the intent.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;
  using std::expected<T, std::string>::operator=;
  Result(const std::expected<T, std::string>& other) : std::expected<T, std::string>(other) {}
  Result(std::expected<T, std::string>&& other) : std::expected<T, std::string>(std::move(other)) {}
  // Exact-match equality; the standard's mixed overload would otherwise recurse on Result.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, std::string>&>(a) ==
           static_cast<const std::expected<T, std::string>&>(b);
  }
};
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace corvanta

// GNU statement expression: the happy path reads straight down.
#define TRY(...)                                                              \
  ({                                                                          \
    auto corvanta_try_result_ = (__VA_ARGS__);                                \
    if (!corvanta_try_result_)                                                \
      return ::std::unexpected<::std::string>(                                \
          ::std::move(corvanta_try_result_).error());                         \
    ::std::move(corvanta_try_result_).value();                                \
  })
