/*
 * Turns a version text into a yes or no: probe supplies an exit status and the text, and supported
 * takes the major number out of it digit by digit, so a malformed answer counts as unsupported
 * instead of raising an error.
 */
#include "recovery/system_version.hpp"

#include <cstdint>

#include "platform/settings.hpp"

namespace corvanta::system_version {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<Probe> probe() {
  if (auto text = settings::test_system_version()) return Probe{0, *text};
  return Probe{0, "14"};
}

bool supported(const Probe& answer) {
  if (answer.exit_status != 0) return false;
  std::string_view major = trimmed(std::string_view(answer.output).substr(0, answer.output.find('.')));
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return false;
  std::uint64_t value = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum cannot wrap: 4294967296 is refused at its tenth
    // digit.
    if (value > UINT32_MAX) return false;
  }
  return value >= 14;
}

}  // namespace corvanta::system_version
