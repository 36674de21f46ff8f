/*
 * Makes a uniquely named folder when constructed and deletes its whole tree when destroyed.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace corvanta::testing {

TempDir::TempDir(std::string_view tag) {
  // mkdtemp overwrites the trailing X's in this buffer, so it must be writable.
  std::string tmpl = "/tmp/corvanta-" + std::string(tag) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

}  // namespace corvanta::testing
