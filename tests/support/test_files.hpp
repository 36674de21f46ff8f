#pragma once
// Whole-file writes and reads for black-box tests that set up or inspect the program's folders.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvanta::testing {

// Writes `bytes` to `path`, replacing what was there and creating missing folders.
inline void put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes; empty when it cannot be read.
inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits of a file (07777), not following a final link.
inline unsigned file_mode(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::symlink_status(path).permissions()) & 07777u;
}

}  // namespace corvanta::testing
