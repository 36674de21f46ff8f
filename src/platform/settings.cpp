/*
 * Looks up the test overrides in the process environment. The accessors all go through
 * from_environment(), which is the single place where a build without test support is made to
 * answer nothing. Values are read afresh on each call, with no caching.
 */
#include "platform/settings.hpp"

#include <cstdlib>
#include <string_view>

namespace corvanta::settings {
namespace {

std::optional<std::string> from_environment([[maybe_unused]] const char* name) {
  if constexpr (!test_build) return std::nullopt;
  const char* value = std::getenv(name);
  // An unset variable and an empty one both count as absent, so a script can switch a setting off
  // by assigning it an empty value.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> test_content_origin() { return from_environment("CORVANTA_TEST_CONTENT_ORIGIN"); }

std::optional<std::string> test_ca_file() { return from_environment("CORVANTA_TEST_CA_FILE"); }

std::optional<std::string> test_content_manager_origin() {
  return from_environment("CORVANTA_TEST_CONTENT_MANAGER_ORIGIN");
}
std::optional<std::string> test_upload_suffix() { return from_environment("CORVANTA_TEST_UPLOAD_SUFFIX"); }
std::optional<std::string> test_system_version() { return from_environment("CORVANTA_TEST_SYSTEM_VERSION"); }
std::optional<std::string> test_karaoke_origin() { return from_environment("CORVANTA_TEST_KARAOKE_ORIGIN"); }

// Only presence counts, so even "0" turns it on.
bool test_hold_async() { return from_environment("CORVANTA_TEST_HOLD_ASYNC").has_value(); }

std::optional<std::string> test_stop_wait_ms() { return from_environment("CORVANTA_TEST_STOP_WAIT_MS"); }
std::optional<std::string> test_reply_overdue_ms() { return from_environment("CORVANTA_TEST_REPLY_OVERDUE_MS"); }

// Splits at commas and drops empty pieces: "a,,b" gives "a" and "b". The pins are not checked
// here.
std::vector<std::string> test_resolve() {
  std::vector<std::string> pins;
  const auto text = from_environment("CORVANTA_TEST_RESOLVE");
  if (!text) return pins;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the count is npos, and substr() then takes the whole remainder.
    const std::string_view one = rest.substr(0, comma);
    if (!one.empty()) pins.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pins;
}

}  // namespace corvanta::settings
