#pragma once
// Starts the real program with --headless in a temporary home and speaks its JSON-lines protocol,
// so black-box tests see exactly what a script driving the program sees.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_value.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::testing {

// A temporary home with the XDG folders pointed inside it; removed when it goes.
class TempHome {
 public:
  TempHome();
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
  const TempDir dir_{"home"};
  const std::string root_ = dir_.path();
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
  // Asks the shell to load `url` as a web view would and answers the reported "fetch" object
  // (status, headers, body); nothing after the time-out.
  std::optional<Json> fetch(const std::string& url);
  // Sends an invoke and waits for the answer with the same id.
  Json invoke(const std::string& cmd, const Json& args, const std::string& window = "main");
  Json invoke_bytes(const std::string& cmd, const std::string& bytes, const std::string& window = "main");
  // Waits for the output line {"ready":true}.
  bool wait_ready();
  // Waits for {"restart":true} and then for the restarted program's {"ready":true}. The program
  // replaces itself in the same process (execve keeps the pid and the pipes), so this driver goes
  // on speaking to the new image as it is; input sent before the new ready line may be lost.
  bool wait_restart();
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

// The asset-scheme address a page uses for a local file: the path percent-encoded, unreserved
// characters and '/' kept.
std::string asset_url(std::string_view path);

// The process's environment with `overrides` on top, as "NAME=value" entries.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& overrides);

// Runs the program once more with the same home (a second launch) and answers its exit status.
int run_once(const TempHome& home, std::vector<std::string> args, std::chrono::milliseconds timeout);

// The asset protocol's cases, one table run against both shells (the headless shell's unit test
// and the desktop shell's black-box test), header-only so either test program can use it.
//
// Each case gets a fresh folder from make_asset_case(): <dir>/media is granted with everything
// below it and holds clip.txt ("inside"), sub/clip.txt ("inside sub"), an empty folder, a FIFO,
// link-in.txt (to clip.txt) and link-out.txt (to ../outside/secret.txt); <dir>/outside, never
// granted, holds secret.txt and clip.txt, both "private".
struct AssetCase {
  std::string name;
  std::string request;  // below <dir>
  int status;
  std::string body;  // the file served, or the refusal's text
  // A link swapped in at the moment the shell opens the checked file: at the open of
  // <dir>/<swap_open>, <dir>/<swap_replace> becomes a link to <dir>/<swap_to>. Empty: no swap.
  std::string swap_open, swap_replace, swap_to;
};

inline const std::vector<AssetCase>& asset_cases() {
  static const std::string kOutside = "The path is outside the allowed scope.";
  static const std::string kUnreadable = "The file could not be read.";
  static const std::vector<AssetCase> cases{
      {"regular-file", "media/clip.txt", 200, "inside"},
      {"file-in-a-subfolder", "media/sub/clip.txt", 200, "inside sub"},
      {"link-to-a-file-inside", "media/link-in.txt", 200, "inside"},
      {"link-out", "media/link-out.txt", 403, kOutside},
      {"dot-dot-out", "media/../outside/secret.txt", 403, kOutside},
      {"never-granted", "outside/secret.txt", 403, kOutside},
      {"folder", "media/folder", 404, kUnreadable},
      {"fifo", "media/pipe", 404, kUnreadable},
      {"missing-file", "media/missing.txt", 404, kUnreadable},
      {"swapped-link", "media/clip.txt", 404, kUnreadable, "media/clip.txt", "media/clip.txt",
       "outside/secret.txt"},
      {"swapped-folder", "media/sub/clip.txt", 404, kUnreadable, "media/sub/clip.txt", "media/sub",
       "outside"},
  };
  return cases;
}

// Makes <root>/<name> for one case and answers it, every link in it resolved (the shells open
// resolved paths, and a swap is armed on the path they open).
inline std::string make_asset_case(const std::string& root, const std::string& name) {
  namespace fsys = std::filesystem;
  const fsys::path dir = fsys::weakly_canonical(fsys::path(root) / name);
  fsys::create_directories(dir / "media/sub");
  fsys::create_directories(dir / "media/folder");
  fsys::create_directories(dir / "outside");
  auto put = [&](const char* path, const char* text) { std::ofstream(dir / path, std::ios::binary) << text; };
  put("media/clip.txt", "inside");
  put("media/sub/clip.txt", "inside sub");
  put("outside/secret.txt", "private");
  put("outside/clip.txt", "private");
  fsys::create_symlink("clip.txt", dir / "media/link-in.txt");
  fsys::create_symlink("../outside/secret.txt", dir / "media/link-out.txt");
  if (::mkfifo((dir / "media/pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  return dir.string();
}

}  // namespace corvanta::testing
