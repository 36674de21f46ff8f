/*
 * Runs the program as a child process and talks to it over pipes, one JSON value per line.
 * Constructing a Program makes the pipes, spawns the child and starts a reader thread, which
 * parses output into a queue shared with the test's thread under a mutex. The calls that wait for
 * a reply or an announcement drain that queue until a line matches or the deadline passes.
 * Shutdown runs in a fixed order: close the child's input, reap it, join the reader, then close
 * the output pipe.
 */
#include "headless_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/json.hpp"

extern char** environ;

namespace corvanta::testing {

namespace {

// A negative descriptor leaves that stream inherited from the test process. The argv and envp
// arrays hold pointers into argv_s and env_s, so those vectors must stay unchanged until
// posix_spawn returns.
pid_t spawn(const TempHome& home, const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps streams 0 to 2 while the O_CLOEXEC
  // originals close at its exec.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> argv_s{CORVANTA_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = merged_env(home.env());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, CORVANTA_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the program");
  return pid;
}

// Polls every 10 ms, because waitpid has no time-out of its own. Death by signal is reported as a
// shell does: SIGKILL (9) gives 137. -1 means no status was obtained before the deadline.
int wait_status(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<std::string> merged_env(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first '=', so A=b=c gives the name A and the value b=c.
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Going through a map makes an override replace the inherited entry rather than add a second one
  // with the same name.
  for (const auto& [k, v] : overrides) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

TempHome::TempHome() {
  std::filesystem::create_directories(root_ + "/run");
  // The XDG rules want the runtime folder accessible to its owner only.
  std::filesystem::permissions(root_ + "/run", std::filesystem::perms::owner_all);
}

std::map<std::string, std::string> TempHome::env() const {
  std::map<std::string, std::string> out{{"HOME", root_},
          {"XDG_DATA_HOME", data_home()},
          {"XDG_CONFIG_HOME", root_ + "/config"},
          {"XDG_RUNTIME_DIR", root_ + "/run"},
          {"XDG_DOCUMENTS_DIR", root_ + "/Documents"},
          // Phones are offered the loopback address: no test ever probes the real network.
          {"CORVANTA_TEST_LAN_ADDRESSES", "127.0.0.1"},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}};
  // Applied last, so a value given to set() wins over the defaults above, even an empty one.
  for (const auto& [k, v] : extra_) out[k] = v;
  return out;
}

Program::Program(const TempHome& home, std::vector<std::string> extra_args) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of other children spawned meanwhile. A stray copy of a
  // write end would hold back the end of file that its reader waits for.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The object's address keeps the names apart for Programs alive at the same time in one home.
  err_path_ = home.root() + "/stderr-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt";
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> args{"--headless"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(home, args, in_pipe[0], out_pipe[1], err_fd);
  // The child has its own copies now. If the parent kept out_pipe[1] open, read_loop would never
  // see end of file and the destructor's join would hang.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_fd);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  signal(0);  // the child exists
  ::signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] { read_loop(); });
}

// End of input is the request to quit; SIGKILL follows only if no exit status arrives within 10
// seconds. out_ is closed after the join because the reader thread still reads from it.
Program::~Program() {
  close_input();
  if (wait_exit(std::chrono::seconds(10)) < 0) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void Program::read_loop() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One read may carry several lines or only part of one; an incomplete tail stays in buffer for
    // the next chunk.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto parsed = json::parse(line);
      std::lock_guard lock(mutex_);
      // Output that isn't JSON is queued too, wrapped with its text, so it shows up in seen().
      Json value = parsed ? *parsed : Json{{"unparsed-output", line}};
      lines_.push_back(value);
      seen_.push_back(value);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Set under the lock and then notified, so a waiting next() returns at once instead of sitting
  // out its time-out.
  eof_ = true;
  cv_.notify_all();
}

void Program::send(const Json& line) { send_raw(json::compact(line) + "\n"); }

// Loops because a pipe may take only part of the text. With SIGPIPE ignored by the constructor,
// writing to an ended child returns an error here instead of killing the test process, and the
// rest is dropped.
void Program::send_raw(const std::string& text) {
  if (in_ < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Program::close_input() {
  if (in_ >= 0) {
    close(in_);
    // Makes a second close and any later send do nothing, rather than touch a descriptor number
    // that may have been reused.
    in_ = -1;
  }
}

std::optional<Json> Program::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Lines queued before end of file are still handed out; only an empty queue at the end gives
  // nothing.
  if (!cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || eof_; })) return std::nullopt;
  if (lines_.empty()) return std::nullopt;
  Json v = lines_.front();
  lines_.pop_front();
  return v;
}

std::optional<Json> Program::fetch(const std::string& url) {
  send(Json{{"op", "fetch"}, {"url", url}});
  // Matched by the member's presence alone, as the request carries no id, so run one fetch at a
  // time.
  auto line = wait_for([](const Json& j) { return j.is_object() && j.contains("fetch"); });
  if (!line) return std::nullopt;
  return (*line)["fetch"];
}

std::string asset_url(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "asset://localhost";
  // Unsigned, since isalnum and the kHex index need non-negative values. A space (0x20) becomes
  // %20, and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<Json> Program::wait_for(const std::function<bool(const Json&)>& match,
                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each pass gets only the time left, so unrelated lines can't extend the wait. Skipped lines
    // leave the queue but remain in seen().
    auto line = next(left);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

Json Program::await_answer(int id) {
  auto answer = wait_for([id](const Json& j) { return j.is_object() && j.contains("id") && j["id"] == id; });
  if (!answer) return Json{{"timeout", true}};
  return *answer;
}

Json Program::invoke(const std::string& cmd, const Json& args, const std::string& window) {
  int id = next_id_++;
  send(Json{{"op", "invoke"}, {"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
  return await_answer(id);
}

Json Program::invoke_bytes(const std::string& cmd, const std::string& bytes, const std::string& window) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  size_t i = 0;
  // Base64: three bytes form 24 bits, cut into four 6-bit indexes from the top. "Man" gives 19,
  // 22, 5, 46, which is TWFu.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) b64 += kAlphabet[(v >> s) & 63];
  }
  // One or two leftover bytes are padded to four characters: "M" gives TQ== and "Ma" gives TWE=.
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += kAlphabet[(v >> 6) & 63];
    b64 += '=';
  }
  int id = next_id_++;
  send(Json{{"op", "invoke"}, {"id", id}, {"window", window}, {"cmd", cmd}, {"bytes", b64}});
  return await_answer(id);
}

bool Program::wait_ready() {
  return wait_for([](const Json& j) { return j.is_object() && j.contains("ready"); }).has_value();
}

bool Program::wait_restart() {
  return wait_for([](const Json& j) { return j.is_object() && j.contains("restart"); }).has_value() && wait_ready();
}

int Program::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept for later calls. A time-out isn't
  // stored, and the caller may wait again.
  if (status_) return *status_;
  int s = wait_status(pid_, timeout);
  if (s >= 0) status_ = s;
  return s;
}

void Program::signal(int signo) { kill(pid_, signo); }

std::string Program::stderr_text() const {
  std::ifstream in(err_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Json> Program::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Passes args as they are, without adding --headless; input is empty, output is discarded and
// stderr goes to the test's own. After a time-out the child is killed and reaped, but the answer
// stays -1.
int run_once(const TempHome& home, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = spawn(home, args, devnull, devnull, -1);
  close(devnull);
  int s = wait_status(pid, timeout);
  if (s < 0) {
    kill(pid, SIGKILL);
    wait_status(pid, std::chrono::seconds(5));
  }
  return s;
}

}  // namespace corvanta::testing
