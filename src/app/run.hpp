#pragma once
// Process start and application assembly: turns the compiled-in configuration into a running
// application over a shell, registers everything the shell calls back, and runs its event loop.

#include <string>
#include <vector>

namespace corvanta::app {

struct Options {
  bool headless = false;  // forced by --headless; otherwise chosen when no display is available
};

Options parse_options(const std::vector<std::string>& argv);

// Never returns while the event loop runs; answers the process exit status when it ends.
int run(const std::vector<std::string>& argv);

}  // namespace corvanta::app
