#pragma once
// Process start and application assembly: turns the compiled-in configuration into a running
// application over a shell, registers everything the shell calls back, and runs its event loop.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace corvanta::app {

// The desktop shell, for the program that carries it. GTK and WebKit take most of a start to
// load, so the program a headless start runs (`corvanta`) links neither: a launch there that
// wants windows is handed, with the same arguments, to the desktop program installed beside it,
// which opens the display itself and runs headless when it cannot.
struct Desktop {
  // Opens the display on the main thread; false when none can be opened.
  bool (*available)();
  std::unique_ptr<shell::Shell> (*make)(std::string_view identifier, std::string_view asset_scope);
};

// The desktop program's file name, in the folder of the program without windows.
inline constexpr std::string_view desktop_program_name = "corvanta-display";

struct Options {
  bool headless = false;  // forced by --headless; otherwise chosen when no display is available
};

// `desktop` is null in the program without windows.
Options parse_options(const std::vector<std::string>& argv, const Desktop* desktop);

// Never returns while the event loop runs; answers the process exit status when it ends. Without
// `desktop`, a launch that wants windows becomes the desktop program (exec) or, when that cannot
// be started, ends with status 1 and says to reinstall or rebuild. An event loop that ends with
// shell::kRestartExitCode does not end the process: the program executes itself again (the same
// binary, arguments and environment), with every lock of this run released.
int run(const std::vector<std::string>& argv, const Desktop* desktop);

}  // namespace corvanta::app
