#pragma once
// Errors are values: a failure is a message, a whole sentence for users or a short code in the
// lower layers, passed up unchanged. TRY unwraps a Result or returns its error from the caller.

#include <expected>
#include <string>
#include <utility>

namespace corvanta {

template <class T>
using Result = std::expected<T, std::string>;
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
