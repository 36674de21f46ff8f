#pragma once
// Whether the system gives a window a web data store of its own. The question is put to a version
// probe (its exit status and the text it printed), and the answer follows one rule: the probe
// succeeded, and the text before its first "." (the whole text when there is none), trimmed of
// white space at both ends, is an unsigned 32-bit decimal number (a leading "+" allowed) of at
// least 14.
//
// On Linux every WebKitGTK version this program runs on gives any window its own data store, so
// the probe answers the lowest supported version. A test build reads the probe's text from
// CORVANTA_TEST_SYSTEM_VERSION instead, so a test can play an older system.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvanta::system_version {

inline constexpr std::string_view kOlderSystem =
    "Isolated recovery requires macOS 14 or newer. Your original data is preserved.";
// The same refusal for the begin command, which has not touched anything yet either way.
inline constexpr std::string_view kOlderSystemShort = "Isolated recovery requires macOS 14 or newer.";

struct Probe {
  int exit_status = 0;
  std::string output;
};

// The probe's answer; its error is the text of a probe that could not be run.
Result<Probe> probe();

// The rule above.
bool supported(const Probe& answer);

}  // namespace corvanta::system_version
