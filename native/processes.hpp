#pragma once
// Running processes, read from /proc. A process is alive unless it is gone or a zombie; its start
// time in microseconds since the epoch is the boot time plus its start ticks, so a restarted game
// never has the start time of the one before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::native {

// The environment variable that names the desktop entry a process was started from.
inline constexpr std::string_view kLaunchedEntryVariable = "GIO_LAUNCHED_DESKTOP_FILE";

bool process_alive(int32_t pid);
std::optional<int64_t> process_start_us(int32_t pid);
// kLaunchedEntryVariable from the process's environment, when readable and set.
std::optional<std::string> process_launched_entry(int32_t pid);
// The process's argument list (/proc/<pid>/cmdline), argv[0] first; none when unreadable or empty
// (a kernel thread, a process that is gone).
std::optional<std::vector<std::string>> process_arguments(int32_t pid);
std::vector<int32_t> all_processes();

}  // namespace corvanta::native
