#pragma once
// Reading the fields of the headless shell's input lines: each reader answers the value or the
// sentence printed back for a malformed line. A member sent twice counts once, the last one
// winning (json::member), as everywhere else in the program.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta::shell::headless_protocol {

inline constexpr std::string_view kStateNotObject = "The \"state\" field must be an object.";
// A line the shell would print holds text that is not UTF-8 (an address handed to open_url).
inline constexpr std::string_view kAddressNotText = "The address is not valid UTF-8 text.";

const Json* field(const Json& j, std::string_view key);
Result<std::string> string_field(const Json& j, std::string_view key);
Result<int64_t> integer(const Json& v, std::string_view key, int64_t lo, int64_t hi);
Result<bool> boolean(const Json& v, std::string_view key);
Result<double> number(const Json& v, std::string_view key);
Result<std::vector<std::string>> string_list(const Json& v, std::string_view key);
Result<Invocation> read_invocation(const Json& line);
Result<WindowEventKind> event_kind(std::string_view name);
Status apply_state(WindowState& st, const Json& changes);
Result<Display> read_display(const Json& v);
Result<DialogAnswer> read_answer(const Json& v);

}  // namespace corvanta::shell::headless_protocol
