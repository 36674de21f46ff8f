#pragma once
// The panic log `logs/native-panic.log` in the application data folder: the one log file of the
// program. A panic is an exception that escapes a task, a call of std::terminate, or a fatal
// signal. Each panic appends one record, then reaches whatever hook was installed before:
//
//   SystemTime { tv_sec: <s>, tv_nsec: <ns> } panicked at <where>: <message>
//   <backtrace, one frame per line>
//
// The file is opened, appended and closed for every record, without a lock: two panics at the same
// moment may interleave, which is better than a panic waiting on a lock.

#include <string>
#include <string_view>

namespace corvanta::app::panic_log {

// Installs the hook for every kind of panic, chained to the hooks installed before.
void install(std::string log_path);

// Appends one record (used by the hooks; safe to call from a signal handler).
void record(std::string_view where, std::string_view message);

}  // namespace corvanta::app::panic_log
