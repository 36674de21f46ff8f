#pragma once
// Starts the real program with --headless in a temporary home and speaks its JSON-lines protocol,
// so black-box tests see exactly what a script driving the program sees.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_value.hpp"

namespace corvanta::testing {

// A temporary home with the XDG folders pointed inside it; removed when it goes.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& root() const { return root_; }
  std::string data_home() const { return root_ + "/data"; }
  std::string app_data() const { return data_home() + "/com.corvanta.desktop"; }
  std::map<std::string, std::string> env() const;
  // An extra environment variable for every program started in this home.
  void set(std::string name, std::string value) { extra_[std::move(name)] = std::move(value); }
  // Runs as the flat-layout check copy of the test build.
  void use_check_profile() {
    set("CORVANTA_TEST_IDENTIFIER", "com.corvanta.desktop.check");
    set("CORVANTA_TEST_PRODUCT_NAME", "Corvanta Check");
  }
  std::string check_data() const { return data_home() + "/com.corvanta.desktop.check"; }

 private:
  std::string root_;
  std::map<std::string, std::string> extra_;
};

class Program {
 public:
  explicit Program(const TempHome& home, std::vector<std::string> extra_args = {});
  ~Program();

  void send(const Json& line);
  void send_raw(const std::string& text);
  void close_input();
  // The next output line, or nothing after the time-out.
  std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Skips lines until one matches; nothing after the time-out.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends an invoke and waits for the answer with the same id.
  Json invoke(const std::string& cmd, const Json& args, const std::string& window = "main");
  Json invoke_bytes(const std::string& cmd, const std::string& bytes, const std::string& window = "main");
  // Waits for the output line {"ready":true}.
  bool wait_ready();
  // The exit status, once the process has ended; -1 after the time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int signo);
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;
  std::vector<Json> seen() const;

 private:
  Json await_answer(int id);
  void read_loop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string err_path_;
  int next_id_ = 1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Json> lines_;
  std::vector<Json> seen_;
  bool eof_ = false;
  std::optional<int> status_;
};

// The process's environment with `overrides` on top, as "NAME=value" entries.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& overrides);

// Runs the program once more with the same home (a second launch) and answers its exit status.
int run_once(const TempHome& home, std::vector<std::string> args, std::chrono::milliseconds timeout);

}  // namespace corvanta::testing
