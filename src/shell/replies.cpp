#include "shell/replies.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/settings.hpp"

namespace corvanta::shell {

namespace {

constexpr std::string_view kNoAnswer = "The command ended without an answer.";

// One write, so the line stays whole beside other threads' diagnostics.
void diagnose(std::string_view message) {
  std::string text = fmt::format("corvanta: {}\n", message);
  (void)!::write(2, text.data(), text.size());
}

std::optional<std::chrono::milliseconds> milliseconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (err != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return std::chrono::milliseconds(n);
}

std::string describe(const PendingCall& call) {
  return fmt::format("the command {} (id {}) from window {}", call.command, json::compact(call.id), call.window);
}

}  // namespace

// --- the promise ------------------------------------------------------------------------------

Promise::~Promise() { settle(kAnswered, false, Json(kNoAnswer)); }

void Promise::answer(bool ok, const Json& value) {
  if (settle(kAnswered, ok, value)) return;
  // A late answer after the shell answered for the program is expected; a second answer of the
  // program's own is a fault, named so it can be found.
  if (state_.load() == kAnswered)
    diagnose(fmt::format("bug: {} was answered twice; the second answer was dropped",
                         name_.empty() ? std::string("a call") : name_));
}

bool Promise::close(const Json& error) { return settle(kClosed, false, error); }

void Promise::forgo() {
  int open = kOpen;
  if (state_.compare_exchange_strong(open, kForgone) && settled_) settled_();
}

bool Promise::settle(int to, bool ok, const Json& value) {
  int open = kOpen;
  if (!state_.compare_exchange_strong(open, to)) return false;
  if (sink_) sink_(ok, value);
  if (settled_) settled_();
  return true;
}

// --- the table --------------------------------------------------------------------------------

ReplyLimits ReplyLimits::program() {
  ReplyLimits limits;
  if constexpr (settings::test_build) {
    limits.overdue = std::chrono::seconds(30);
    if (auto ms = milliseconds(settings::test_stop_wait_ms())) limits.stop_wait = *ms;
    if (auto ms = milliseconds(settings::test_reply_overdue_ms())) limits.overdue = *ms;
  }
  return limits;
}

struct ReplyTable::Core {
  struct Slot {
    PendingCall call;
    std::weak_ptr<Promise> promise;
    bool reported = false;
  };

  mutable std::mutex mutex;
  std::condition_variable watch;  // the watcher: a new call, or the table going away
  std::map<std::uint64_t, Slot> open;  // keys grow with arrival
  std::atomic<std::size_t> count{0};   // open.size(), read without the lock
  std::uint64_t next = 0;
  bool ending = false;
  bool watcher_idle = false;  // the watcher waits with no deadline: every open call was named
  std::function<void()> hook;

  // The hook runs under the lock, so that the table's owner, which clears it under the lock when
  // it goes, is never called once gone.
  void settled(std::uint64_t key) {
    std::lock_guard lock(mutex);
    open.erase(key);
    count.store(open.size());
    if (hook) hook();
  }

  // The promises of the calls `pick` selects, taken out from under the lock.
  // (The vector outlives the lock: a promise whose last holder let go meanwhile leaves the table
  // as it goes, which takes the lock.)
  template <class Pick>
  std::vector<std::shared_ptr<Promise>> live(Pick pick) const {
    std::vector<std::shared_ptr<Promise>> out;
    std::lock_guard lock(mutex);
    for (const auto& [key, slot] : open)
      if (pick(slot.call))
        if (auto p = slot.promise.lock()) out.push_back(std::move(p));
    return out;
  }

  // Names each call open longer than `bound` once, until the table goes.
  void watch_overdue(std::chrono::milliseconds bound, const ReplyTable::Report& report) {
    std::unique_lock lock(mutex);
    while (!ending) {
      auto now = std::chrono::steady_clock::now();
      std::vector<std::string> late;
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto& [key, slot] : open) {
        if (slot.reported) continue;
        auto due = slot.call.arrived + bound;
        if (due <= now) {
          slot.reported = true;
          auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.call.arrived);
          late.push_back(fmt::format("{} has had no answer for {} ms", describe(slot.call), age.count()));
        } else if (!next || due < *next) {
          next = due;
        }
      }
      if (!late.empty()) {
        lock.unlock();
        for (const auto& line : late) report(line);
        lock.lock();
        continue;
      }
      if (next) {
        watch.wait_until(lock, *next);
      } else {
        watcher_idle = true;
        watch.wait(lock);
        watcher_idle = false;
      }
    }
  }
};

ReplyTable::ReplyTable(ReplyLimits limits, Report report)
    : limits_(limits), core_(std::make_shared<Core>()), report_(std::move(report)) {
  if (!report_) report_ = [](std::string_view line) { diagnose(line); };
}

ReplyTable::~ReplyTable() {
  {
    std::lock_guard lock(core_->mutex);
    core_->ending = true;
    core_->hook = nullptr;
  }
  core_->watch.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<Promise> ReplyTable::open(PendingCall call, Promise::Sink sink) {
  std::lock_guard lock(core_->mutex);
  if (limits_.overdue.count() > 0 && !watcher_.joinable())
    watcher_ = std::thread([core = core_, bound = limits_.overdue, report = report_] { core->watch_overdue(bound, report); });
  const std::uint64_t key = core_->next++;
  auto promise = std::make_shared<Promise>(
      std::move(sink), [core = core_, key] { core->settled(key); }, describe(call));
  core_->open.emplace(key, Core::Slot{std::move(call), promise, false});
  core_->count.store(core_->open.size());
  if (core_->watcher_idle) core_->watch.notify_all();
  return promise;
}

void ReplyTable::on_settled(std::function<void()> hook) {
  std::lock_guard lock(core_->mutex);
  core_->hook = std::move(hook);
}

bool ReplyTable::empty() const { return core_->count.load() == 0; }

std::size_t ReplyTable::size() const { return core_->count.load(); }

std::vector<PendingCall> ReplyTable::pending() const {
  // Released after the lock: a promise whose last holder let go meanwhile leaves the table as it
  // goes, which takes the lock.
  std::vector<std::shared_ptr<Promise>> held;
  std::vector<PendingCall> out;
  std::lock_guard lock(core_->mutex);
  // A call whose answer is being written now is answered already: it only leaves the table once
  // its line is out.
  for (const auto& [key, slot] : core_->open) {
    auto p = slot.promise.lock();
    if (p && !p->answered()) out.push_back(slot.call);
    if (p) held.push_back(std::move(p));
  }
  return out;
}

Json ReplyTable::pending_json() const {
  const auto now = std::chrono::steady_clock::now();
  Json list = Json::array();
  for (const auto& call : pending()) {
    Json j = Json::object();
    j["id"] = call.id;
    j["cmd"] = call.command;
    j["window"] = call.window;
    j["ageMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - call.arrived).count();
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["pending"] = std::move(list);
  return out;
}

std::size_t ReplyTable::close_all(const Json& error) {
  std::size_t n = 0;
  for (auto& p : core_->live([](const PendingCall&) { return true; }))
    if (p->close(error)) ++n;
  return n;
}

std::size_t ReplyTable::close_window(std::string_view label, const Json& error) {
  std::size_t n = 0;
  for (auto& p : core_->live([label](const PendingCall& c) { return c.window == label; }))
    if (p->close(error)) ++n;
  return n;
}

}  // namespace corvanta::shell
