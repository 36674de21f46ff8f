#pragma once
// A file that grows under its reader: the first time a read of `path` reaches the end, `tail` is
// appended to the file, as a program still writing it would. For tests of copies that must notice
// a source that changed while they read it.

#include <fstream>
#include <string>
#include <utility>

#include "platform/fs_fault.hpp"

namespace corvanta::testing {

class GrowsAtItsEnd : public fs::FaultFs {
 public:
  GrowsAtItsEnd(std::string path, std::string tail) : path_(std::move(path)), tail_(std::move(tail)) {}

  Result<std::size_t> read(const fs::File& f, std::span<char> buffer) override {
    auto n = FaultFs::read(f, buffer);
    if (n && *n == 0 && f.path() == path_ && !grown_) {
      grown_ = true;
      std::ofstream(path_, std::ios::app) << tail_;
    }
    return n;
  }

 private:
  std::string path_;
  std::string tail_;
  bool grown_ = false;
};

}  // namespace corvanta::testing
