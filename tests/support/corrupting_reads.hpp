#pragma once
// Bytes that change on their way back from the disk, as a failing disk might: every whole-file
// read (read_all) of a path ending in `suffix` comes back with its last byte XORed with `mask`.
// For tests of the checks that read a written file back.

#include <string>
#include <utility>

#include "platform/fs_fault.hpp"

namespace corvanta::testing {

class CorruptingReads : public fs::FaultFs {
 public:
  explicit CorruptingReads(std::string suffix = "", char mask = 1) : suffix_(std::move(suffix)), mask_(mask) {}

  Result<std::string> read_all(const std::string& path) override {
    auto bytes = FaultFs::read_all(path);
    if (bytes && path.ends_with(suffix_) && !bytes->empty()) bytes->back() ^= mask_;
    return bytes;
  }

 private:
  std::string suffix_;
  char mask_;
};

}  // namespace corvanta::testing
