#include <string>
#include <vector>

#include "app/run.hpp"
#ifdef CORVANTA_DESKTOP_PROGRAM
#include "shell_webkit/webkit_shell.hpp"
#endif

// One source, two programs: `corvanta` carries no GTK, so a headless start loads little;
// `corvanta-display` (built with CORVANTA_DESKTOP_PROGRAM) adds the desktop shell.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#ifdef CORVANTA_DESKTOP_PROGRAM
  static constexpr corvanta::app::Desktop desktop{corvanta::shell::display_available,
                                                  corvanta::shell::make_webkit_shell};
  return corvanta::app::run(args, &desktop);
#else
  return corvanta::app::run(args, nullptr);
#endif
}
