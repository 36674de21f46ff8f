// The built program, driven through its headless shell.
//
// HeadlessLaunch   from starting `corvanta --headless` (a home it has started in before) to its
//                  {"ready":true} line, beside starting /bin/true and reaping it (what any process
//                  start costs here). Target: figure_us <= 30000.
// QuitWithStore    from the quit request to the {"exit":0} line, with a store of about 50 MB on
//                  disk whose entity was loaded (read back whole through the shell), beside the
//                  same quit with an empty store. Target: figure_us <= 300000.
// PutFlushProgram  a put of one changed record of Team (10,000 records over 100 shows) and the
//                  flush after it, from the put request to the flush's answer, beside the durable
//                  replace of the two files it wrote (the show's new part and the manifest, read
//                  back after the flush). Target: ratio <= 1.5.
// ProgramMemory    resident memory the program adds by loading Team (the 800,000 rows above),
//                  which a put of one record makes it do, beside the size of the entity's part
//                  files, both in bytes. Target: ratio <= 3. `with_read_all_MB` is the resident
//                  growth once the whole entity was also read back through the shell, for
//                  orientation: that answer is built as one value of the entity's records.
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
#include <fstream>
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
  pid_t pid() const { return pid_; }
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

  // Sends an invoke and waits for its answer (answers start with their id); the answer line.
  std::string invoke(const std::string& cmd, const std::string& args) {
    const int id = next_id_++;
    send(R"({"op":"invoke","id":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + cmd + R"(","args":)" +
         args + "}");
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    std::string line;
    while (next_line(line, 60'000))
      if (line.starts_with(prefix)) return line;
    die("no answer to " + cmd);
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

// The sessions of kShows shows and each show's teams, put through the program.
void put_shows(Program& program) {
  std::string sessions = "[";
  for (int s = 0; s < kShows; ++s) sessions += (s ? R"(,{"id":"show-)" : R"({"id":"show-)") + std::to_string(s) + "\"}";
  program.invoke("native_local_entity_put", put_args("GameSession", sessions + "]"));
  for (int s = 0; s < kShows; ++s) program.invoke("native_local_entity_put", put_args("Team", show_rows(s)));
}

void QuitWithStore(benchmark::State& state) {
  Home full, empty;
  {
    Program program(full);
    if (!program.wait_prefix(kReady)) die("no ready line");
    put_shows(program);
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

// Resident memory of a running process, from /proc/PID/status (VmRSS), in bytes.
std::uint64_t resident_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  die("no VmRSS for the program");
}

// The files below `dir` whose names start with `prefix`, by path.
std::map<std::string, std::uint64_t> files_named(const std::string& dir, const std::string& prefix) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().starts_with(prefix))
      out.emplace(e.path().string(), e.file_size());
  return out;
}

void ProgramMemory(benchmark::State& state) {
  Home home;
  {
    Program program(home);
    if (!program.wait_prefix(kReady)) die("no ready line");
    put_shows(program);
    program.send(kQuit);
    if (!program.wait_prefix(R"({"exit":)")) die("no exit line");
  }
  // The entity's part files: every generation file of Team (the manifests are Team.json*).
  std::uint64_t file = 0;
  for (const auto& [path, size] : files_named(home.root + "/data", "Team."))
    if (!path.ends_with("/Team.json") && path.find("/Team.json.") == std::string::npos) file += size;
  std::uint64_t added = 0;
  for (auto _ : state) {
    Program program(home);
    if (!program.wait_prefix(kReady)) die("no ready line");
    const std::uint64_t before = resident_of(program.pid());
    const std::string put = program.invoke(
        "native_local_entity_put",
        put_args("Team", R"([{"game_session_id":"show-0","id":"probe","n":0,"v":"abcdefgh"}])"));
    if (put.find(R"("ok":false)") != std::string::npos) die("put failed: " + put.substr(0, 300));
    added = resident_of(program.pid()) - before;
    const std::string answer = program.invoke("native_local_entity_all", R"({"request":{"entity":"Team"}})");
    if (answer.find(R"("ok":false)") != std::string::npos) die("read failed: " + answer.substr(0, 300));
    state.counters["with_read_all_MB"] = static_cast<double>(resident_of(program.pid()) - before) / 1e6;
    program.send(kQuit);
    if (!program.wait_prefix(R"({"exit":)")) die("no exit line");
  }
  state.counters["resident_MB"] = static_cast<double>(added) / 1e6;
  state.counters["file_MB"] = static_cast<double>(file) / 1e6;
  report(state, static_cast<double>(added), static_cast<double>(file), "target<=3", "", "bytes");
}
BENCHMARK(ProgramMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kPutShows = 100;
constexpr int kPutRecords = 10'000;

// About 250 bytes, as the in-process put bench's records; `version` keeps its number of digits.
std::string team_record(int k, long version) {
  return R"({"game_session_id":"show-)" + std::to_string(k % kPutShows) + R"(","id":"rec-)" + std::to_string(k) +
         R"(","name":"Team )" + std::to_string(k) + R"(","notes":")" + std::string(150, static_cast<char>('a' + k % 26)) +
         R"(","score":)" + std::to_string(k) + R"(,"updated_date":"2024-05-01T12:00:00.000Z","version":)" +
         std::to_string(version) + "}";
}

void PutFlushProgram(benchmark::State& state) {
  Home home;
  Folder anchor(disk_base(), "put-anchor");
  Program program(home);
  if (!program.wait_prefix(kReady)) die("no ready line");
  std::string sessions = "[";
  for (int s = 0; s < kPutShows; ++s) sessions += (s ? R"(,{"id":"show-)" : R"({"id":"show-)") + std::to_string(s) + "\"}";
  program.invoke("native_local_entity_put", put_args("GameSession", sessions + "]"));
  std::string all = "[";
  for (int k = 0; k < kPutRecords; ++k) all += (k ? "," : "") + team_record(k, 1'000'000);
  program.invoke("native_local_entity_put", put_args("Team", all + "]"));
  program.invoke("native_local_store_flush", "{}");
  long version = 1'000'000;
  // One put and flush before the measured ones: the first may also rotate backups.
  program.invoke("native_local_entity_put", put_args("Team", "[" + team_record(0, ++version) + "]"));
  program.invoke("native_local_store_flush", "{}");

  double put_s = 0, anchor_s = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto before = files_named(home.root + "/data", "Team.");
    auto start = BenchClock::now();
    program.invoke("native_local_entity_put", put_args("Team", "[" + team_record(0, ++version) + "]"));
    const std::string flushed = program.invoke("native_local_store_flush", "{}");
    const double t = seconds_since(start);
    state.SetIterationTime(t);
    put_s += t;
    if (flushed.find(R"("ok":false)") != std::string::npos) die("flush failed: " + flushed.substr(0, 300));

    // What they wrote: the one new part file and the manifest.
    std::vector<std::string> written;
    for (const auto& [path, size] : files_named(home.root + "/data", "Team."))
      if (!before.contains(path) && !path.ends_with(".json.bak") && !path.ends_with(".json.bak.1"))
        written.push_back(slurp(path));
    std::string manifest;
    for (const auto& [path, size] : files_named(home.root + "/data", "Team.json"))
      if (path.ends_with("/index/Team.json")) manifest = slurp(path);
    if (written.size() != 1 || manifest.empty()) die("expected one new part file and the manifest");
    written.push_back(manifest);
    start = BenchClock::now();
    for (std::size_t i = 0; i < written.size(); ++i) durable_replace(anchor.path(), "file-" + std::to_string(i), written[i]);
    anchor_s += seconds_since(start);
    bytes = 0;
    for (const auto& w : written) bytes += w.size();
  }
  const double n = static_cast<double>(state.iterations());
  report(state, put_s / n * 1e6, anchor_s / n * 1e6, "target<=1.5", "bytes=" + std::to_string(bytes));
}
BENCHMARK(PutFlushProgram)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::bench
