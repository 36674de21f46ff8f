#pragma once
// Running processes, read from /proc. A process is alive unless it is gone or a zombie; its start
// time in microseconds since the epoch is the boot time plus its start ticks, so a restarted game
// never has the start time of the one before.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::native {

bool process_alive(int32_t pid);
std::optional<int64_t> process_start_us(int32_t pid);
// Canonical path of the process's program (/proc/<pid>/exe), when readable.
std::optional<std::string> process_program(int32_t pid);
// GIO_LAUNCHED_DESKTOP_FILE from the process's environment, when readable and set.
std::optional<std::string> process_launched_entry(int32_t pid);
std::vector<int32_t> all_processes();

}  // namespace corvanta::native
