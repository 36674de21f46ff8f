#pragma once
// The file seam of a bench that reports what a step cost the disk: bytes written and fsyncs,
// counted on their way to the real file system.

#include <cstdint>
#include <string_view>

#include "platform/fs_fault.hpp"

namespace corvanta::bench {

class WriteCounter : public fs::FaultFs {
 public:
  Status write_all(const fs::File& file, std::string_view bytes) override {
    written += bytes.size();
    return FaultFs::write_all(file, bytes);
  }
  Status fsync(const fs::File& file) override {
    ++fsyncs;
    return FaultFs::fsync(file);
  }
  std::uint64_t written = 0;
  std::uint64_t fsyncs = 0;
};

}  // namespace corvanta::bench
