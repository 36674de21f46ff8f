// The capture request handler: the process-wide feed table and its nine actions. Only the main
// thread touches the table; a request from another thread is handed to the main queue and its
// caller waits for the reply.

#include "native/capture.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "native/app_control.h"
#include "native/capture_engine.hpp"
#include "native/native_reply.hpp"
#include "native/window_feed.hpp"
#include "native/x11_windows.hpp"

namespace corvanta::native {

namespace {

constexpr const char* kSelectAccess = "Allow Screen Recording for Corvanta in Mac Permissions.";
constexpr const char* kOpenWindow = "Open the selected game's audience window and try again.";
constexpr const char* kChooseWindow = "Choose the game's audience window in Producer.";
constexpr const char* kWaitPreview = "Wait for the audience preview before sending it to the Viewer.";
constexpr const char* kPreviewFirst = "Preview the game and select a Corva Viewer first.";
constexpr const char* kEnabledViewer = "Select an enabled Corva Viewer.";
constexpr const char* kUnknownAction = "Unknown Mac audience action.";
constexpr const char* kSelectViewer = "Select this Viewer in Producer first.";
constexpr const char* kOutside = "The game board is outside the current window.";

// --- the main queue -------------------------------------------------------------------------

struct Runtime {
  std::recursive_mutex serial;  // requests one at a time while no main queue is attached
  std::mutex lock;
  MainPost post;
  std::thread::id main_thread;
  std::deque<std::function<void()>> held;  // hand-overs while no main queue is attached
  std::optional<CaptureEnvironment> environment;
  std::map<std::string, std::shared_ptr<WindowFeed>> games;
};

Runtime& runtime() {
  static Runtime* r = new Runtime();  // lives until the process ends; never destroyed under a frame thread
  return *r;
}

// A thread that waits for the main thread must not be asked to run capture work itself.
thread_local bool waiting_for_main = false;
std::atomic<int> main_blocked{0};

void post_to_main(std::function<void()> task) {
  Runtime& r = runtime();
  MainPost post;
  {
    std::lock_guard guard(r.lock);
    post = r.post;
    if (!post) {
      r.held.push_back(std::move(task));
      return;
    }
  }
  post(std::move(task));
}

CaptureEnvironment& environment() {
  Runtime& r = runtime();
  if (!r.environment) r.environment = default_capture_environment();
  return *r.environment;
}

// --- reading members: a member of another type counts as absent ------------------------------

std::optional<std::string> text(const Json& request, std::string_view key) {
  const Json* v = json::member(request, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> boolean(const Json& request, std::string_view key) {
  const Json* v = json::member(request, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A whole number within [min, max]; anything else (a fraction, out of range, another type) is
// absent.
std::optional<int64_t> whole(const Json& request, std::string_view key, int64_t min, int64_t max) {
  const Json* v = json::member(request, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    if (i < min || i > max) return std::nullopt;
    return i;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min) || d > static_cast<double>(max))
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

double number(const Json& object, std::string_view key) {
  const Json* v = json::member(object, key);
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  return std::isfinite(d) ? d : 0;
}

Json ok(Json value = nullptr) { return Json{{"result", std::move(value)}}; }
Json fail_reply(std::string_view sentence) { return Json{{"error", std::string(sentence)}}; }
Json dimensions(uint64_t width, uint64_t height) { return ok(Json{{"width", width}, {"height", height}}); }

// --- the actions ------------------------------------------------------------------------------

Json show_surface(WindowFeed& feed, const std::string& label, const Json* bounds, SurfaceHost* host) {
  if (!bounds || !bounds->is_object()) {
    feed.remove_surface(label);
    if (!feed.published && feed.surfaces.empty()) feed.stop();
    return dimensions(0, 0);
  }
  if (label != "main" && !(feed.published && feed.targets.contains(label))) return fail_reply(kSelectViewer);
  if (!feed.check_source()) return fail_reply(*feed.failure());
  std::optional<SurfaceRect> content = host ? host->content_bounds() : std::nullopt;
  if (!content) return fail_reply(kOutputClosed);
  const SurfaceRect b = *content;
  const double x = number(*bounds, "x"), y = number(*bounds, "y");
  const double width = number(*bounds, "width"), height = number(*bounds, "height");
  const double vertical = host->flipped() ? y : 1 - y - height;
  double left = b.x + b.width * x, bottom = b.y + b.height * vertical;
  double right = left + b.width * width, top = bottom + b.height * height;
  left = std::max(left, b.x), bottom = std::max(bottom, b.y);
  right = std::min(right, b.x + b.width), top = std::min(top, b.y + b.height);
  if (!(right > left) || !(top > bottom)) return fail_reply(kOutside);
  const SurfaceRect rect{left, bottom, right - left, top - bottom};
  auto it = feed.surfaces.find(label);
  if (it == feed.surfaces.end() || !it->second.surface || !host->holds(*it->second.surface)) {
    feed.remove_surface(label);
    auto surface = host->add_surface(rect);
    if (!surface) return fail_reply(kOutputClosed);
    it = feed.surfaces.emplace(label, FeedSurface{std::move(surface), false}).first;
  }
  FeedSurface& place = it->second;
  place.surface->set_frame(rect);
  place.surface->set_fill(boolean(*bounds, "fill").value_or(false));
  if (!place.displayed) feed.draw(place);
  feed.begin();
  // begin may have failed the feed, which removes its surfaces.
  auto now = feed.surfaces.find(label);
  if (now != feed.surfaces.end() && now->second.displayed) return dimensions(feed.width(), feed.height());
  return dimensions(0, 0);
}

void drop(std::map<std::string, std::shared_ptr<WindowFeed>>& games, const std::string& game) {
  auto it = games.find(game);
  if (it == games.end()) return;
  auto feed = std::move(it->second);
  games.erase(it);
  feed->stop();
}

// One request as its action reads it: the feed table, the game and label it names, and that
// game's feed when it has one.
struct Request {
  const Json& json;
  CaptureEnvironment& env;
  std::map<std::string, std::shared_ptr<WindowFeed>>& games;
  std::optional<std::string> game;
  std::optional<std::string> label;
  std::shared_ptr<WindowFeed> feed;
};

// A new feed of the window the request names, replacing the game's old one.
Json select_window(Request& r) {
  CaptureEnvironment& env = r.env;
  if (r.game) drop(r.games, *r.game);
  if (!env.engine->access()) return fail_reply(env.engine->access_sentence(kSelectAccess));
  const auto source = whole(r.json, "source", 0, std::numeric_limits<uint32_t>::max());
  const auto pid = whole(r.json, "pid", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  const auto identity = text(r.json, "identity");
  if (!source || *source == 0 || !pid || *pid <= 0 || *pid == ::getpid() || !identity ||
      !env.engine->valid_window(*identity, static_cast<int32_t>(*pid), static_cast<uint32_t>(*source)))
    return fail_reply(kOpenWindow);
  auto fresh = std::make_shared<WindowFeed>(env, post_to_main, r.game.value_or(""), static_cast<uint32_t>(*source),
                                            static_cast<int32_t>(*pid), *identity);
  r.games[r.game.value_or("")] = std::move(fresh);
  return ok();
}

// A closed window or a cleared show stops the feeds that show in it; the Producer's window
// closing ends them all.
Json stop_shown_feeds(Request& r) {
  const bool producer = r.label == "main";
  const std::optional<std::string> session = text(r.json, "session");
  for (auto& [id, each] : r.games) {
    if (producer) each->stop();
    else if (session && each->session == session) each->stop();
    else if (each->targets.contains(r.label.value_or(""))) each->stop();
  }
  if (producer) {
    auto dropped = std::move(r.games);
    r.games.clear();
  }
  return ok();
}

// The game and session a Viewer's window shows, when a live feed targets it.
Json output_for(Request& r) {
  // A copy: a failing check stops a feed, which never removes it from the table.
  auto feeds = r.games;
  for (auto& [id, each] : feeds) {
    if (!each->published || !each->targets.contains(r.label.value_or(""))) continue;
    if (!each->check_source()) continue;
    Json session = each->session ? Json(*each->session) : Json(nullptr);
    return ok(Json{{"game", id}, {"session", session}});
  }
  return ok();
}

// Whether the game's live feed shows in every Viewer it targets.
Json ready(Request& r) {
  const std::shared_ptr<WindowFeed>& feed = r.feed;
  if (!feed || !feed->published || feed->targets.empty() || !feed->check_source()) return ok(false);
  if (boolean(r.json, "established").value_or(false)) return ok(true);
  for (const auto& target : feed->targets) {
    auto it = feed->surfaces.find(target);
    if (it == feed->surfaces.end() || !it->second.displayed) return ok(false);
  }
  return ok(true);
}

Json publish(WindowFeed& feed) {
  auto main = feed.surfaces.find("main");
  if (main == feed.surfaces.end() || !main->second.displayed) return fail_reply(kWaitPreview);
  feed.published = true;
  return ok();
}

// The Viewers a live feed goes to; every other live feed stops, and the feed leaves the Viewers
// it no longer targets.
Json target(Request& r) {
  WindowFeed& feed = *r.feed;
  std::set<std::string> labels;
  if (const Json* list = json::member(r.json, "labels"); list && list->is_array())
    for (const Json& each : *list)
      if (each.is_string()) labels.insert(each.get<std::string>());
  const std::optional<std::string> session = text(r.json, "session");
  if (!feed.published || labels.empty() || !session || session->empty()) return fail_reply(kPreviewFirst);
  for (const auto& each : labels)
    if (!each.starts_with("viewer-")) return fail_reply(kEnabledViewer);
  for (auto& [id, other] : r.games)
    if (other != r.feed && other->published) other->stop();
  feed.targets = labels;
  feed.session = session;
  std::vector<std::string> gone;
  for (const auto& [key, surface] : feed.surfaces)
    if (key != "main" && !labels.contains(key)) gone.push_back(key);
  for (const auto& key : gone) feed.remove_surface(key);
  return ok();
}

// The actions on the game's feed: each needs one, and all but a view a source still there.
Json act_on_feed(const std::string& action, Request& r, SurfaceHost* host) {
  const std::optional<bool> live = boolean(r.json, "live");
  if (action == "publish" && !live.value_or(false)) {
    if (r.feed) r.feed->stop();
    return ok();
  }
  if (!r.feed) return fail_reply(kChooseWindow);
  WindowFeed& feed = *r.feed;
  if (action == "view") return show_surface(feed, r.label.value_or(""), json::member(r.json, "bounds"), host);
  if (!feed.check_source()) return fail_reply(*feed.failure());
  if (action == "publish") return publish(feed);
  if (action == "target") return target(r);
  return fail_reply(kUnknownAction);
}

Json perform(const Json& request, SurfaceHost* host) {
  CaptureEnvironment& env = environment();
  const std::string action = text(request, "action").value_or("");
  // Stopping feeds needs no capture: without a session there are none, and a closed window or a
  // cleared show must not be answered with an error.
  const bool stops_only = action == "forget" || action == "closed" || action == "clearShow";
  if (!stops_only && !env.engine->session()) return fail_reply(env.engine->session_sentence());
  Request r{request, env, runtime().games, text(request, "game"), text(request, "label"), nullptr};
  if (r.game) {
    auto it = r.games.find(*r.game);
    if (it != r.games.end()) r.feed = it->second;
  }

  if (action == "select") return select_window(r);
  if (action == "forget") {
    if (r.game) drop(r.games, *r.game);
    return ok();
  }
  if (action == "closed" || action == "clearShow") return stop_shown_feeds(r);
  if (action == "output") return output_for(r);
  if (action == "ready") return ready(r);
  return act_on_feed(action, r, host);
}

void run_held() {
  Runtime& r = runtime();
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard guard(r.lock);
      if (r.held.empty() || r.post) return;
      task = std::move(r.held.front());
      r.held.pop_front();
    }
    task();
  }
}

// Runs one request where the table lives and answers its reply text (null when none was made).
char* run_request(const Json& request, SurfaceHost* host) {
  Runtime& r = runtime();
  auto body = [request, host]() -> char* {
    try {
      return reply_text(perform(request, host));
    } catch (...) {
      // Nothing the handler calls is meant to throw; should it, the caller still gets a sentence.
      return reply_text(Json{{"error", kOpenWindow}});
    }
  };
  MainPost post;
  std::thread::id main_thread;
  {
    std::lock_guard guard(r.lock);
    post = r.post;
    main_thread = r.main_thread;
  }
  if (!post) {
    std::lock_guard serial(r.serial);
    run_held();
    return body();
  }
  if (std::this_thread::get_id() == main_thread) return body();
  // A task on the main thread that waited here would never be run: the main queue is the one it
  // blocks. A wait inside a wait is the same mistake one step removed.
  assert(!waiting_for_main && "capture request made while already waiting for the main thread");
  assert(main_blocked.load() == 0 && "capture request from a thread the main thread is waiting for");
  struct Slot {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    char* reply = nullptr;
  };
  auto slot = std::make_shared<Slot>();
  waiting_for_main = true;
  post([slot, body] {
    char* reply = body();
    std::lock_guard guard(slot->lock);
    slot->reply = reply;
    slot->finished = true;
    slot->done.notify_all();
  });
  std::unique_lock guard(slot->lock);
  slot->done.wait(guard, [&] { return slot->finished; });
  waiting_for_main = false;
  return slot->reply;
}

}  // namespace

void set_capture_environment(CaptureEnvironment env) {
  Runtime& r = runtime();
  std::lock_guard serial(r.serial);
  auto dropped = std::move(r.games);
  r.games.clear();
  for (auto& [id, feed] : dropped) feed->stop();
  r.environment = std::move(env);
}

void attach_capture_main_queue(MainPost post) {
  Runtime& r = runtime();
  std::deque<std::function<void()>> held;
  MainPost forward;
  {
    std::lock_guard guard(r.lock);
    r.post = std::move(post);
    r.main_thread = std::this_thread::get_id();
    // Detached (an empty post): hand-overs are held again until the next request.
    if (!r.post) return;
    held.swap(r.held);
    forward = r.post;
  }
  for (auto& task : held) forward(std::move(task));
}

MainThreadWait::MainThreadWait() { ++main_blocked; }
MainThreadWait::~MainThreadWait() { --main_blocked; }

void drain_capture_hand_overs() {
  std::lock_guard serial(runtime().serial);
  run_held();
}

}  // namespace corvanta::native

extern "C" char* corva_capture_call(void* surface_host, const char* request) {
  using namespace corvanta;
  if (!request) return nullptr;
  try {
    auto parsed = json::parse(request);
    if (!parsed || !parsed->is_object()) return nullptr;
    return native::run_request(*parsed, static_cast<native::SurfaceHost*>(surface_host));
  } catch (...) {
    return nullptr;
  }
}

extern "C" void corva_capture_free(char* reply) { std::free(reply); }
