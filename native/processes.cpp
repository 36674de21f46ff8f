/*
 * Answers questions about processes by reading /proc afresh at each call; nothing is kept between
 * calls. State and start time go one way: the stat line is read, cut into the fields after the
 * command name, and a field is turned into a number where one is needed. The launched entry and
 * the arguments come from walking NUL-separated lists. A process can end at any moment, so an
 * unreadable file is an ordinary outcome and gives false or no value, not an error.
 */
#include "native/processes.hpp"

#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/fs.hpp"

namespace corvanta::native {

namespace {

std::string proc(int32_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses: everything after the last ')' is plain.
std::optional<std::vector<std::string_view>> stat_fields(const std::string& text) {
  // For `7 (a) b) S 1` the last ')' stands before S, so the first field is `S`; cutting at the
  // first ')' would give `b)`. The views point into the caller's text, which has to outlive them.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  // from_chars stops quietly at the first character that does not fit, so the end is compared as
  // well: `12x` is refused, and so are an empty text and a number too large for T.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> boot_time_s() {
  auto text = fs::read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  // The leading newline ties the match to the start of a line; 7 is the length of the whole search
  // text.
  const auto at = rest.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(at + 7);
  return number<int64_t>(rest.substr(0, rest.find('\n')));
}

}  // namespace

bool process_alive(int32_t pid) {
  if (pid <= 0) return false;
  auto text = fs::read_file(proc(pid, "stat"));
  if (!text) return false;
  auto fields = stat_fields(*text);
  // fields[0] is the state: a zombie (or a dead task) no longer runs the game.
  return fields && !fields->empty() && (*fields)[0] != "Z" && (*fields)[0] != "X";
}

std::optional<int64_t> process_start_us(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = fs::read_file(proc(pid, "stat"));
  if (!text) return std::nullopt;
  auto fields = stat_fields(*text);
  // starttime is field 22 of the line, the 20th after the command name.
  if (!fields || fields->size() < 20) return std::nullopt;
  // The first field kept is field 3 of the line, so field 22 is at index 22 - 3 = 19.
  auto ticks = number<int64_t>((*fields)[19]);
  auto boot = boot_time_s();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hz <= 0) return std::nullopt;
  // Multiplying before dividing keeps the part below a second: boot at 1000 s and 250 ticks at 100
  // per second give 1,002,500,000, where dividing first would lose the half second.
  return *boot * 1'000'000 + *ticks * 1'000'000 / hz;
}

std::optional<std::string> process_launched_entry(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = fs::read_file(proc(pid, "environ"));
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view item = rest.substr(0, end);
    // The size test comes first so that the index below stays in range, and it also passes over an
    // empty value. The '=' test refuses longer names that merely begin the same way.
    if (item.size() > kLaunchedEntryVariable.size() + 1 && item.starts_with(kLaunchedEntryVariable) &&
        item[kLaunchedEntryVariable.size()] == '=')
      return std::string(item.substr(kLaunchedEntryVariable.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> process_arguments(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = fs::read_file(proc(pid, "cmdline"));
  if (!text || text->empty()) return std::nullopt;
  // Each argument ends with a NUL; a process that rewrote its list may leave the last one open.
  std::vector<std::string> args;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // An empty argument is kept: `a`, NUL, NUL, `b`, NUL gives three arguments.
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

std::vector<int32_t> all_processes() {
  std::vector<int32_t> out;
  // Names that are not whole positive numbers, such as `self`, drop out below. The list is a
  // snapshot, so a process in it may be gone when it is looked at.
  auto names = fs::list_dir("/proc");
  if (!names) return out;
  for (const auto& name : *names)
    if (auto pid = number<int32_t>(name); pid && *pid > 0) out.push_back(*pid);
  return out;
}

}  // namespace corvanta::native
