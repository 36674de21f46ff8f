#pragma once
// An X server of our own for tests that need real windows, on the first free display number,
// which the server reports on a pipe (-displayfd): Xvfb with one screen, or Xorg on its dummy
// driver, whose virtual outputs can be switched on one by one so that GTK sees several monitors
// (Xvfb has a single output, and GTK lists only monitors that hold one). An empty display() means
// no server could be started; the caller skips with a reason. The server is ended with the object.

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvanta::testing {

class XServer {
 public:
  // Xvfb with one screen of width by height; its output goes to `log_path`.
  XServer(int width, int height, const std::string& log_path = "/dev/null");
  // Xorg with the dummy driver on a virtual screen of width by height, its configuration and
  // logs in `folder`; only the first output starts connected.
  static XServer dummy(int width, int height, const std::string& folder);

  XServer(XServer&& other) noexcept;
  XServer& operator=(XServer&&) = delete;
  ~XServer();

  const std::string& display() const { return display_; }

 private:
  XServer() = default;
  void start(const std::string& program, std::vector<std::string> args, const std::string& log_path);

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace corvanta::testing
