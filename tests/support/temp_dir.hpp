#pragma once
// A fresh folder under /tmp for one test, removed with everything in it when the test ends.

#include <optional>  // fixtures that renew their folder hold an optional TempDir
#include <string>
#include <string_view>

namespace corvanta::testing {

class TempDir {
 public:
  // `tag` names the folder ("/tmp/corvanta-<tag>-XXXXXX") so a leftover says whose it was.
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace corvanta::testing
