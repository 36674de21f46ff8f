#include <malloc.h>

#include <string>
#include <vector>

#include "app/run.hpp"
#ifdef CORVANTA_DESKTOP_PROGRAM
#include "shell_webkit/webkit_shell.hpp"
#endif

// One source, two programs: `corvanta` carries no GTK, so a headless start loads little;
// `corvanta-display` (built with CORVANTA_DESKTOP_PROGRAM) adds the desktop shell.
int main(int argc, char** argv) {
  // Blocks of a mebibyte or more (entity texts, manifests, part files) are taken from the system
  // and handed back as soon as they are freed. Left to itself, the allocator raises that bound
  // each time such a block is freed, and from then on keeps every later one as heap for the rest
  // of the run: a loaded store then holds about a third more than its rows need.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Fixing that bound also fixes the free space kept at the top of a heap at 128 KiB, so every
  // put's few hundred kilobytes of texts (its manifest, the read-back of it) were handed back and
  // faulted in again on the next put. Twice the bound is what the allocator itself pairs with it.
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  std::vector<std::string> args(argv, argv + argc);
#ifdef CORVANTA_DESKTOP_PROGRAM
  static constexpr corvanta::app::Desktop desktop{corvanta::shell::display_available,
                                                  corvanta::shell::make_webkit_shell};
  return corvanta::app::run(args, &desktop);
#else
  return corvanta::app::run(args, nullptr);
#endif
}
