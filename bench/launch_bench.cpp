// The built program, driven through its headless shell.
//
// HeadlessLaunch   from starting `corvanta --headless` (a home it has started in before) to its
//                  {"ready":true} line, beside starting /bin/true and reaping it (what any process
//                  start costs here). Target: figure_us <= 30000.
// QuitWithStore    from the quit request to the {"exit":0} line, with a store of about 50 MB on
//                  disk whose entity was loaded (read back whole through the shell), beside the
//                  same quit with an empty store. Target: figure_us <= 300000.
//
// Homes live under the build folder; the store is filled once per run through the program itself.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"

extern char** environ;

namespace corvanta::bench {
namespace {

// A home with the XDG folders inside it, as the black-box tests give the program.
struct Home {
  Folder folder{disk_base(), "home"};
  std::string root = folder.path();

  Home() { std::filesystem::create_directories(root + "/run"); ::chmod((root + "/run").c_str(), 0700); }

  std::vector<std::string> env() const {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (auto eq = kv.find('='); eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    all["HOME"] = root;
    all["XDG_DATA_HOME"] = root + "/data";
    all["XDG_CONFIG_HOME"] = root + "/config";
    all["XDG_RUNTIME_DIR"] = root + "/run";
    all["XDG_DOCUMENTS_DIR"] = root + "/Documents";
    all["CORVANTA_TEST_LAN_ADDRESSES"] = "127.0.0.1";
    all["DISPLAY"] = "";
    all["WAYLAND_DISPLAY"] = "";
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
  }
};

pid_t spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
            int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) die("cannot start " + path);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One running program: its standard input, its output split into lines.
class Program {
 public:
  explicit Program(const Home& home) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe");
    const std::string err = home.root + "/stderr.txt";
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = spawn(CORVANTA_BINARY, {"--headless"}, home.env(), in_pipe[0], out_pipe[1], err_fd);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_fd);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }
  ~Program() {
    close_input();
    int status = 0;
    for (int i = 0; i < 2000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::string ignored;
      if (!next_line(ignored, 10)) continue;
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void send(const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) die("the program stopped reading");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next whole line, waiting at most `timeout_ms`; false at the end of output or time-out.
  bool next_line(std::string& line, int timeout_ms) {
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Skips lines until one starts with `prefix`.
  bool wait_prefix(const std::string& prefix, int timeout_ms = 60'000) {
    std::string line;
    while (next_line(line, timeout_ms))
      if (line.starts_with(prefix)) return true;
    return false;
  }

  // Sends an invoke and waits for its answer (answers start with their id).
  void invoke(const std::string& cmd, const std::string& args) {
    const int id = next_id_++;
    send(R"({"op":"invoke","id":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + cmd + R"(","args":)" +
         args + "}");
    if (!wait_prefix(R"({"id":)" + std::to_string(id) + ",")) die("no answer to " + cmd);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

constexpr const char* kReady = R"({"ready":true})";
constexpr const char* kQuit = R"({"op":"exit-request","code":null})";

void HeadlessLaunch(benchmark::State& state) {
  Home home;
  { Program first(home); if (!first.wait_prefix(kReady)) die("no ready line"); }
  double launch_s = 0, anchor_s = 0;
  for (auto _ : state) {
    auto start = BenchClock::now();
    {
      Program program(home);
      if (!program.wait_prefix(kReady)) {
        state.SkipWithError("no ready line");
        break;
      }
      launch_s += seconds_since(start);
      state.SetIterationTime(seconds_since(start));
    }
    start = BenchClock::now();
    pid_t pid = spawn("/bin/true", {}, home.env(), -1, -1, -1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    anchor_s += seconds_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  report(state, launch_s / n * 1e6, anchor_s / n * 1e6, "target:figure_us<=30000");
}
BENCHMARK(HeadlessLaunch)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

constexpr int kShows = 50;
constexpr int kRowsPerShow = 16'000;  // 800,000 rows of ~65 bytes: about 50 MB of parts

std::string show_rows(int s) {
  std::string out = "[";
  for (int r = 0; r < kRowsPerShow; ++r) {
    if (r) out += ',';
    const int k = s * kRowsPerShow + r;
    out += R"({"game_session_id":"show-)" + std::to_string(s) + R"(","id":"row-)" + std::to_string(k) +
           R"(","n":)" + std::to_string(k) + R"(,"v":"abcdefgh"})";
  }
  return out + "]";
}

std::string put_args(const std::string& entity, const std::string& records) {
  return R"({"request":{"entity":")" + entity + R"(","records":)" + records + "}}";
}

std::uint64_t tree_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Launches in `home`, loads Team whole, and answers the time from the quit request to the exit.
double timed_quit(const Home& home, bool load) {
  Program program(home);
  if (!program.wait_prefix(kReady)) die("no ready line");
  if (load) program.invoke("native_local_entity_all", R"({"request":{"entity":"Team"}})");
  auto start = BenchClock::now();
  program.send(kQuit);
  if (!program.wait_prefix(R"({"exit":)")) die("no exit line");
  return seconds_since(start);
}

void QuitWithStore(benchmark::State& state) {
  Home full, empty;
  {
    Program program(full);
    if (!program.wait_prefix(kReady)) die("no ready line");
    std::string sessions = "[";
    for (int s = 0; s < kShows; ++s) sessions += (s ? R"(,{"id":"show-)" : R"({"id":"show-)") + std::to_string(s) + "\"}";
    program.invoke("native_local_entity_put", put_args("GameSession", sessions + "]"));
    for (int s = 0; s < kShows; ++s) program.invoke("native_local_entity_put", put_args("Team", show_rows(s)));
    program.send(kQuit);
    if (!program.wait_prefix(R"({"exit":)")) die("no exit line");
  }
  { Program first(empty); if (!first.wait_prefix(kReady)) die("no ready line"); }
  double quit_s = 0, anchor_s = 0;
  for (auto _ : state) {
    const double t = timed_quit(full, true);
    state.SetIterationTime(t);
    quit_s += t;
    anchor_s += timed_quit(empty, false);
  }
  const double n = static_cast<double>(state.iterations());
  // Every file of the data folder: the parts, the manifests and their backups.
  state.counters["data_MB"] = static_cast<double>(tree_bytes(full.root + "/data")) / 1e6;
  report(state, quit_s / n * 1e6, anchor_s / n * 1e6, "target:figure_us<=300000");
}
BENCHMARK(QuitWithStore)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::bench
