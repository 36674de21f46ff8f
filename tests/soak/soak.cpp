// A soak through the real program: for a bounded time it starts the test build headless on one
// prepared data folder (a store, a music library, media files), sends a random mix of sync, async
// and router-answered commands from several windows, kills it with SIGKILL at random moments and
// starts it again, while a busy thread per core loads the machine. It checks what a page relies
// on:
//   - every command sent to a running program is answered exactly once, and nothing else is;
//   - a program whose input ends answers what it was still doing and exits by itself, with the
//     exit line last;
//   - a store put that was acknowledged is there after any kill and restart.
// Every wait has a generous bound; a bound that runs out is a failure, never a hang. The seed is
// printed, so a failing run can be repeated with --seed.
//
//   corvanta_soak [--seconds N] [--seed S]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "tests/headless_driver.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the debug build under sanitizers on a machine loaded on every core.
constexpr auto kReadyBound = 120s;
constexpr auto kReplyBound = 60s;  // between two answers while answers are awaited
constexpr auto kExitBound = 90s;
constexpr int kMaxInFlight = 12;
constexpr int kMusicFiles = 120;
// How long an exit waits for calls still running, and after how long an unanswered call is named
// on stderr (the program's test settings).
constexpr const char* kStopWaitMs = "2000";
constexpr const char* kOverdueMs = "20000";

// A busy loop on every core for the soak's whole run, owned and joined.
class Load {
 public:
  Load() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed))
          for (int k = 0; k < 10000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
      });
  }
  ~Load() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  size_t threads() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Sent {
  std::string cmd;
  std::string window;
  std::vector<std::string> put_ids;  // the records a put writes
};

struct Totals {
  uint64_t commands = 0;
  uint64_t answers = 0;
  uint64_t in_flight_at_kill = 0;
  uint64_t stopped_answers = 0;  // answered with the stopping error at an exit
  uint64_t kills = 0;
  uint64_t restarts = 0;
  uint64_t clean_exits = 0;
  uint64_t checks = 0;  // read-backs of the acknowledged puts
  uint64_t refused_puts = 0;
  std::vector<std::string> failures;
};

enum class End { Kill, Quiet, EndOfInput };

class Soak {
 public:
  Soak(uint64_t seed, std::chrono::seconds length) : rng_(seed), deadline_(Clock::now() + length) {
    home_.set("CORVANTA_TEST_STOP_WAIT_MS", kStopWaitMs);
    home_.set("CORVANTA_TEST_REPLY_OVERDUE_MS", kOverdueMs);
    prepare();
  }

  int run() {
    bool first = true;
    while (Clock::now() < deadline_ && totals_.failures.size() < 5) {
      if (!first) ++totals_.restarts;
      first = false;
      round();
    }
    print_summary();
    return totals_.failures.empty() ? 0 : 1;
  }

 private:
  // --- the data folder ----------------------------------------------------------------------

  void prepare() {
    namespace fsys = std::filesystem;
    music_ = fsys::canonical(home_.root()).string() + "/Music";
    for (int i = 0; i < kMusicFiles; ++i)
      put(fmt::format("{}/album-{}/track-{:03}.mp3", music_, i % 7, i), fmt::format("ID3 track {}", i));
    const std::string media = home_.root() + "/Documents/Corvanta";
    for (int i = 0; i < 6; ++i) put(fmt::format("{}/clips/clip-{}.mp4", media, i), std::string(512 + i * 100, 'v'));
    // The library is connected once through the folder chooser, as the producer does.
    Program program(home_);
    if (!program.wait_ready()) return fail("the first start printed no ready line: " + tail(program));
    program.send(Json{{"op", "dialog-answers"}, {"answers", Json::array({music_})}});
    const Json connected = program.invoke("native_music_connect", Json::object());
    if (!connected.value("ok", false)) fail("connecting the music library failed: " + connected.dump());
    program.close_input();
    if (program.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound)) != 0)
      fail("the first start did not exit cleanly: " + tail(program));
  }

  // --- one life of the program --------------------------------------------------------------

  void round() {
    life_ = Life{};
    failures_this_life_.clear();
    const bool hold = chance(0.2);
    life_.hold = hold;
    home_.set("CORVANTA_TEST_HOLD_ASYNC", hold ? "1" : "");
    auto program = std::make_unique<Program>(home_);
    if (chance(0.1)) {
      // A kill while the program starts, before it has said it is ready (the random moment is
      // the point, not a wait for something).
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 400)));
      kill(*program);
      return;
    }
    if (!program->wait_for([](const Json& j) { return j.contains("ready"); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(kReadyBound)))
      return fail("no ready line within the bound after a restart: " + tail(*program));
    windows_ = {"main"};
    for (const char* label : {"viewer-1", "viewer-2", "corva-controls-1"}) {
      program->send(Json{{"op", "create-window"}, {"label", label}, {"url", "index.html"}});
      windows_.push_back(label);
    }
    check_acknowledged(*program);
    if (!failures_this_life_.empty()) return;

    const End end = chance(0.5) ? End::Kill : chance(0.5) ? End::EndOfInput : End::Quiet;
    const int budget = pick(10, 160);
    for (int i = 0; i < budget && Clock::now() < deadline_; ++i) {
      if (static_cast<int>(life_.outstanding.size()) >= kMaxInFlight) {
        // Held tasks go once the router has finished the call after them.
        if (hold) send(*program, "native_startup_status", Json::object(), "main");
        while (static_cast<int>(life_.outstanding.size()) >= kMaxInFlight)
          if (!take(*program, kReplyBound)) return lost(*program, "the program stopped answering");
      }
      send_random(*program);
      while (take(*program, 0ms)) {
      }
    }
    switch (end) {
      case End::Kill:
        return kill(*program);
      case End::Quiet:
        if (hold) send(*program, "native_startup_status", Json::object(), "main");  // lets held tasks go
        while (!life_.outstanding.empty())
          if (!take(*program, kReplyBound)) return lost(*program, "a command was never answered");
        return chance(0.5) ? kill(*program) : end_input(*program);
      case End::EndOfInput:
        // Slow work in flight when the input ends.
        send(*program, "native_music_catalog", Json{{"rescan", true}}, "main");
        send(*program, "native_local_store_info", Json::object(), "main");
        return end_input(*program);
    }
  }

  void end_input(Program& program) {
    program.close_input();
    const auto deadline = Clock::now() + kExitBound;
    while (!life_.exited && Clock::now() < deadline) take(program, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!life_.exited) {
      fail(fmt::format("the program did not exit within the bound after its input ended ({} commands unanswered): {}",
                       life_.outstanding.size(), tail(program)));
      program.signal(SIGKILL);
      (void)program.wait_exit(30s);
      return;
    }
    for (const auto& [id, sent] : life_.outstanding)
      fail(fmt::format("the command {} (id {}) from {} had no answer when the program exited", sent.cmd, id,
                       sent.window));
    const int status = program.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound));
    if (status != 0) fail(fmt::format("the program exited with {} after its input ended: {}", status, tail(program)));
    // Nothing may follow the exit line.
    while (take(program, 0ms)) {
    }
    ++totals_.clean_exits;
  }

  void kill(Program& program) {
    program.signal(SIGKILL);
    ++totals_.kills;
    if (program.wait_exit(30s) < 0) fail("a killed program did not end");
    // The answers written before the kill still count: each must be the only one for its call.
    while (take(program, 0ms)) {
    }
    totals_.in_flight_at_kill += life_.outstanding.size();
    // A put that was in flight may or may not have reached the disk; only acknowledged ones must.
  }

  // Every put acknowledged in any earlier life is in the store now.
  void check_acknowledged(Program& program) {
    const int64_t id = send(program, "native_local_entity_all", Json{{"request", {{"entity", "GameSession"}}}}, "main");
    if (life_.hold) send(program, "native_startup_status", Json::object(), "main");  // lets the read go
    while (life_.outstanding.contains(id))
      if (!take(program, kReplyBound)) return lost(program, "reading the store back was never answered");
    const Json& answer = life_.answers[id];
    if (!answer.value("ok", false)) return fail("reading the store back failed: " + answer.dump());
    std::set<std::string> present;
    for (const Json& r : answer["value"]["value"]) present.insert(r.value("id", ""));
    for (const auto& acked : acknowledged_)
      if (!present.contains(acked)) fail(fmt::format("the acknowledged record {} is gone after a restart", acked));
    ++totals_.checks;
  }

  // --- commands -----------------------------------------------------------------------------

  void send_random(Program& program) {
    const std::string& window = windows_[pick(0, static_cast<int>(windows_.size()) - 1)];
    switch (pick(0, 15)) {
      case 0: send(program, "native_startup_status", Json::object(), window); break;
      case 1: send(program, "native_list_viewers", Json::object(), window); break;
      case 2: send(program, "native_lan_status", Json::object(), window); break;
      case 3: send(program, "native_recovery_mode", Json::object(), window); break;
      case 4: send(program, "mac_local_capabilities", Json::object(), window); break;
      case 5: send(program, "native_playback_set", Json{{"active", false}}, window); break;
      case 6: send(program, "native_local_store_health", Json::object(), window); break;
      case 7:
      case 8: {
        const std::string rid = fmt::format("show-{}", next_record_++);
        Sent s{"native_local_entity_put", window, {rid}};
        send(program, std::move(s),
             Json{{"request", {{"entity", "GameSession"}, {"records", Json::array({Json{{"id", rid}, {"title", rid}}})}}}});
        break;
      }
      case 9: send(program, "native_local_entity_all", Json{{"request", {{"entity", "GameSession"}}}}, window); break;
      case 10: send(program, "native_music_catalog", Json{{"rescan", chance(0.3)}}, window); break;
      case 11: send(program, "native_media_info", Json::object(), window); break;
      case 12: send(program, "native_startup_can_fast_launch", Json::object(), window); break;
      case 13: send(program, "native_no_such_command", Json::object(), window); break;
      case 14: send(program, "native_music_catalog", Json::object(), window); break;  // a missing argument
      case 15:
        // A viewer goes away while its calls may still run, and comes back.
        if (window.starts_with("viewer-")) {
          program.send(Json{{"op", "window-event"}, {"window", window}, {"event", "destroyed"}});
          program.send(Json{{"op", "create-window"}, {"label", window}, {"url", "index.html"}});
        } else {
          send(program, "native_startup_status", Json::object(), window);
        }
        break;
    }
  }

  int64_t send(Program& program, const std::string& cmd, const Json& args, const std::string& window) {
    return send(program, Sent{cmd, window, {}}, args);
  }

  int64_t send(Program& program, Sent sent, const Json& args) {
    const int64_t id = next_id_++;
    program.send(Json{{"op", "invoke"}, {"id", id}, {"window", sent.window}, {"cmd", sent.cmd}, {"args", args}});
    life_.outstanding.emplace(id, std::move(sent));
    ++totals_.commands;
    return id;
  }

  // Takes one output line, waiting up to `wait`; false when none came (or the output ended).
  bool take(Program& program, std::chrono::milliseconds wait) {
    auto line = program.next(wait);
    if (!line) return false;
    handle(*line);
    return true;
  }
  bool take(Program& program, std::chrono::seconds wait) {
    return take(program, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  }

  void handle(const Json& line) {
    if (!line.is_object() || line.contains("unparsed-output"))
      return fail("a line on the output is no JSON object: " + line.dump());
    if (life_.exited) return fail("a line came after the exit line: " + line.dump());
    if (line.contains("exit") || line.contains("restart")) {
      life_.exited = true;
      return;
    }
    if (!line.contains("id")) return;  // windows, events, ready
    if (!line["id"].is_number_integer()) return fail("an answer under an id never sent: " + line.dump());
    const int64_t id = line["id"].get<int64_t>();
    auto it = life_.outstanding.find(id);
    if (it == life_.outstanding.end()) {
      if (life_.answers.contains(id)) return fail("a second answer to one command: " + line.dump());
      return fail("an answer to a command never sent: " + line.dump());
    }
    if (!line.contains("ok") || !line["ok"].is_boolean())
      return fail("an answer without its ok member: " + line.dump());
    ++totals_.answers;
    if (line["ok"].get<bool>()) {
      // A store command answers a refusal inside its value: only a put without one is acknowledged.
      const Json& value = line.value("value", Json());
      if (value.is_object() && value.value("error", Json()).is_null()) {
        for (auto& rid : it->second.put_ids) acknowledged_.push_back(rid);
      } else if (!it->second.put_ids.empty()) {
        ++totals_.refused_puts;
        if (totals_.refused_puts <= 3) std::fprintf(stderr, "soak: a put was refused: %s\n", value.dump().c_str());
      }
    } else if (line.value("error", Json()) == Json("The shell has stopped.")) {
      ++totals_.stopped_answers;
    }
    life_.answers[id] = line;
    life_.outstanding.erase(it);
  }

  // A command went unanswered: what the program itself says is still open, and its stderr.
  void lost(Program& program, const std::string& what) {
    program.send(Json{{"op", "pending"}});
    auto listed = program.wait_for([](const Json& j) { return j.contains("pending"); }, 10s);
    std::string open;
    for (const auto& [id, sent] : life_.outstanding) open += fmt::format(" {}:{}@{}", id, sent.cmd, sent.window);
    fail(fmt::format("{}; unanswered:{}; the program's own list: {}; {}", what, open,
                     listed ? listed->dump() : std::string("(none)"), tail(program)));
    kill(program);
  }

  // --- helpers ------------------------------------------------------------------------------

  void fail(const std::string& what) {
    std::fprintf(stderr, "soak: FAILURE: %s\n", what.c_str());
    totals_.failures.push_back(what);
    failures_this_life_.push_back(what);
  }

  static std::string tail(const Program& program) {
    std::string err = program.stderr_text();
    if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
    return "stderr: " + err;
  }

  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void print_summary() const {
    std::printf(
        "soak: %llu commands, %llu answers (%llu with the stopping error), %llu in flight at a kill; %llu kills, "
        "%llu restarts, %llu clean exits; %zu acknowledged puts checked %llu times (%llu puts refused); %zu failures\n",
        static_cast<unsigned long long>(totals_.commands), static_cast<unsigned long long>(totals_.answers),
        static_cast<unsigned long long>(totals_.stopped_answers),
        static_cast<unsigned long long>(totals_.in_flight_at_kill), static_cast<unsigned long long>(totals_.kills),
        static_cast<unsigned long long>(totals_.restarts), static_cast<unsigned long long>(totals_.clean_exits),
        acknowledged_.size(), static_cast<unsigned long long>(totals_.checks),
        static_cast<unsigned long long>(totals_.refused_puts), totals_.failures.size());
    std::fflush(stdout);
  }

  struct Life {
    std::map<int64_t, Sent> outstanding;
    std::map<int64_t, Json> answers;
    bool exited = false;
    bool hold = false;  // the router holds each async task until the call after it
  };

  std::mt19937_64 rng_;
  const Clock::time_point deadline_;
  TempHome home_;
  std::string music_;
  std::vector<std::string> windows_;
  std::vector<std::string> acknowledged_;
  std::vector<std::string> failures_this_life_;
  Life life_;
  Totals totals_;
  int64_t next_id_ = 1;
  uint64_t next_record_ = 1;
};

}  // namespace
}  // namespace corvanta::testing

int main(int argc, char** argv) {
  long seconds = 30;
  std::optional<uint64_t> seed;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") {
      seconds = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--seed S]\n", argv[0]);
      return 2;
    }
  }
  if (!seed) seed = std::random_device{}();
  ::signal(SIGPIPE, SIG_IGN);
  corvanta::testing::Load load;
  std::printf("soak: seed %llu, %ld s, %zu busy threads loading the machine\n", static_cast<unsigned long long>(*seed),
              seconds, load.threads());
  std::fflush(stdout);
  corvanta::testing::Soak soak(*seed, std::chrono::seconds(std::max(1L, seconds)));
  return soak.run();
}
