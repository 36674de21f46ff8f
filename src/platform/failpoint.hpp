#pragma once
// Named failpoints for crash tests. Code that must survive a crash calls hit("module.step") at
// each step; a test arms one name and the process ends right there with _exit: no destructors, no
// stdio flush, no unlock, as close to a power cut as a process can get. The test (the parent of
// the crashed child) then reopens the files and checks that nothing was lost or mixed.
//
// Only test builds compile them in (CORVANTA_FAILPOINTS defined); elsewhere hit() is an empty
// inline function and arm() does nothing, so tests that need a crash check `enabled` first.
//
// Arming: programmatically with arm(), or from the environment variable CORVANTA_FAILPOINT as
// "name" (first hit) or "name@N" (the N-th hit), read once at the first hit or arm. All calls are
// thread-safe.

#include <string_view>

namespace corvanta::failpoint {

inline constexpr int kDefaultExitCode = 86;

// Runs right before an armed failpoint ends the process, and may end it itself: a FaultFs in
// power-loss mode installs one so that a crash at a failpoint also drops what was not synced.
// One handler at a time; nullptr removes it. It runs under the failpoint lock.
using CrashHandler = void (*)(int exit_code);

// Pausing: with CORVANTA_FAILPOINT_PAUSE set to "name=/path/to/fifo", every pause("name") opens
// that FIFO for reading, which waits until the test opens it for writing, and then reads until
// the test closes it. The test learns that the program stands at the step (its open returns)
// and chooses when it goes on, with no clock involved. Other names pass straight through.

#ifdef CORVANTA_FAILPOINTS

inline constexpr bool enabled = true;
void hit(std::string_view name);
void pause(std::string_view name);
// Ends the process with exit_code at the nth hit of `name` counted from now. Re-arming a name
// restarts its count.
void arm(std::string_view name, int exit_code = kDefaultExitCode, int nth = 1);
void disarm_all();
void set_crash_handler(CrashHandler handler);

#else

inline constexpr bool enabled = false;
inline void hit(std::string_view) {}
inline void pause(std::string_view) {}
inline void arm(std::string_view, int = kDefaultExitCode, int = 1) {}
inline void disarm_all() {}
inline void set_crash_handler(CrashHandler) {}

#endif

}  // namespace corvanta::failpoint
