// The feed and the capture handler over a scripted engine, clock and surface host: no X server.

#include "native/window_feed.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "native/capture.h"
#include "platform/json.hpp"

namespace corvanta::native {
namespace {

// One complete request with its reply released, for the worker thread in the death test further
// down.
void corva_free_reply_of_ready() { corva_capture_free(corva_capture_call(nullptr, R"({"action":"forget"})")); }

// Completions run inside the call itself, so whatever delay a test sees comes from the feed's
// posting. stop() only records that it was called: a stopped stream can still send frames and
// statuses through `output`, which the stale-stream test relies on.
class FakeStream : public CaptureStream {
 public:
  void start(Completion done) override {
    started = true;
    done(start_error);
  }
  void update(const StreamConfig& config, Completion done) override {
    updates.push_back(config);
    done(std::nullopt);
  }
  void stop() override { stopped = true; }
  bool started = false, stopped = false;
  std::optional<std::string> start_error;
  std::vector<StreamConfig> updates;
  std::shared_ptr<StreamOutput> output;
};

// Knows one window, 42 of process 7, with one accepted identity. It keeps every stream and its
// first configuration, so a test can count starts and speak through an old stream by index after
// the feed has let it go.
class FakeEngine : public CaptureEngine {
 public:
  bool access() override { return allowed; }
  bool valid_window(const std::string& identity, int32_t pid, uint32_t source) override {
    // Clearing `valid` makes the window vanish for the next check while everything else stays the
    // same.
    return valid && identity == "7:100:42:game.desktop" && pid == 7 && source == 42;
  }
  std::optional<WindowRect> window_bounds(uint32_t, int32_t) override { return bounds; }
  void shareable(std::function<void(std::optional<std::string>, std::vector<ShareableWindow>)> done) override {
    // Answers at once, and reads `bounds` without asking whether they are set, so they must be set
    // when a feed starts.
    done(std::nullopt, {{42, 7, *bounds, 0}});
  }
  std::shared_ptr<CaptureStream> create(const ShareableWindow&, const StreamConfig& config,
                                        std::shared_ptr<StreamOutput> output, std::optional<std::string>&) override {
    auto stream = std::make_shared<FakeStream>();
    stream->output = std::move(output);
    created.push_back(config);
    streams.push_back(stream);
    return stream;
  }
  // A frame of the newest stream, delivered on the main queue.
  void frame(uint32_t w, uint32_t h, size_t stream = SIZE_MAX) {
    // Without an index the newest stream is used; at() throws when no stream has been made yet.
    auto& s = streams.at(stream == SIZE_MAX ? streams.size() - 1 : stream);
    // Only the sizes are filled in, since the fake surfaces never read pixels. The frame is merely
    // queued here and reaches a surface after the next drain.
    auto f = std::make_shared<Frame>();
    f->width = w, f->height = h, f->stride = w * 4;
    s->output->on_frame(s.get(), FrameStatus::complete, f);
  }
  void status(FrameStatus st, size_t stream) {
    auto& s = streams.at(stream);
    s->output->on_frame(s.get(), st, nullptr);
  }
  bool allowed = true, valid = true;
  // On the one fake screen of scale 1 this gives a stream of 640 by 360.
  std::optional<WindowRect> bounds = WindowRect{0, 0, 640, 360};
  std::vector<StreamConfig> created;
  std::vector<std::shared_ptr<FakeStream>> streams;
};

class FakeScreens : public Screens {
 public:
  std::vector<Screen> list() override { return screens; }
  std::vector<Screen> screens{{{0, 0, 1920, 1080}, 1}};
};

// Time moves only when a test adds to `now`, so deadlines can be met or missed by an exact amount.
class FakeClock : public Clock {
 public:
  double uptime() override { return now; }
  double now = 1000;
};

// Keeps each frame it is shown, so a test can tell a redraw from a mere move. A flush clears
// `broken`, as the feed expects of a failed surface before it shows the next frame.
class FakeSurface : public Surface {
 public:
  void set_frame(const SurfaceRect& r) override { rect = r; }
  void set_fill(bool f) override { fill = f; }
  bool failed() const override { return broken; }
  bool ready() const override { return true; }
  void show(const FramePtr& f) override { shown.push_back(f); }
  void remove() override { removed = true; }
  void flush() override { broken = false, ++flushes; }
  SurfaceRect rect;
  bool fill = false, broken = false, removed = false;
  int flushes = 0;
  std::vector<FramePtr> shown;
};

class FakeHost : public SurfaceHost {
 public:
  std::optional<SurfaceRect> content_bounds() override { return bounds; }
  bool flipped() const override { return is_flipped; }
  std::shared_ptr<Surface> add_surface(const SurfaceRect& r) override {
    auto s = std::make_shared<FakeSurface>();
    s->rect = r;
    surfaces.push_back(s);
    return s;
  }
  // Removed surfaces stay in the list so that tests can still look at them; they are told apart by
  // their flag.
  bool holds(const Surface& s) const override {
    for (auto& each : surfaces)
      if (each.get() == &s && !each->removed) return true;
    return false;
  }
  std::optional<SurfaceRect> bounds = SurfaceRect{0, 0, 1000, 500};
  bool is_flipped = true;
  std::vector<std::shared_ptr<FakeSurface>> surfaces;
};

class Capture : public ::testing::Test {
 protected:
  // The capture calls take no handle, so their state outlives a test. Each test puts in its own
  // fakes and runs the tasks that an earlier one left queued.
  void SetUp() override {
    set_capture_environment({engine, screens, clock});
    drain_capture_hand_overs();
  }
  void TearDown() override { set_capture_environment({engine, screens, clock}); }

  Json call(const Json& request, SurfaceHost* host = nullptr) {
    char* reply = corva_capture_call(host, json::compact(request).c_str());
    // A missing reply becomes a plain text that equals no expected object, so the comparison fails
    // with a readable message instead of parsing null.
    if (!reply) return Json("no reply");
    Json out = *json::parse(reply);
    corva_capture_free(reply);
    return out;
  }
  static Json result(Json v) { return Json{{"result", std::move(v)}}; }
  static Json error(const char* s) { return Json{{"error", s}}; }

  Json select(const std::string& game = "g") {
    // The identity is the one text that FakeEngine::valid_window accepts, together with this pid
    // and source.
    return call({{"action", "select"}, {"game", game}, {"source", 42}, {"pid", 7}, {"identity", "7:100:42:game.desktop"}});
  }
  // Bounds are fractions of the host's content area, so the default covers all of it.
  Json view(const std::string& label, FakeHost& host, Json bounds = Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}},
            const std::string& game = "g") {
    return call({{"action", "view"}, {"game", game}, {"label", label}, {"bounds", bounds}}, &host);
  }
  // A feed previewed in the producer with one frame shown.
  void live(const std::string& game = "g") {
    // The order matters: the view begins the feed, the first drain brings the stream into being,
    // and only then is there a stream to send a frame; the second drain delivers it. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(select(game), result(nullptr));
    view("main", producer, Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}, game);
    drain_capture_hand_overs();  // the shareable windows arrive, the stream starts
    engine->frame(640, 360);
    drain_capture_hand_overs();
  }
  void published(const std::string& game, const std::string& session, Json labels) {
    live(game);
    // Comes after live() because publishing is refused until a frame has arrived, and before the
    // target, which is set on a published game.
    ASSERT_EQ(call({{"action", "publish"}, {"game", game}, {"live", true}}), result(nullptr));
    ASSERT_EQ(call({{"action", "target"}, {"game", game}, {"labels", labels}, {"session", session}}), result(nullptr));
  }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeHost producer, viewer;
};

// The feed's own constants are private to its source file, so the sentences are written out again;
// a change of wording there has to be made here too.
constexpr const char* kNoFrame = "The game did not provide a visible frame. Restore its audience window and preview again.";
constexpr const char* kClosed = "The selected audience window closed. Open it and preview it again.";

TEST(FeedSizing, ConfigurationRoundsUpToAtLeastOnePixel) {
  EXPECT_EQ(configuration(0.2, 0).width, 1u);
  EXPECT_EQ(configuration(0.2, 0).height, 1u);
  EXPECT_EQ(configuration(1279.5, 720).width, 1280u);
  EXPECT_EQ(configuration(1279.5, 720).height, 720u);
  // configuration() sets only the two sizes, so this is the default that StreamConfig brings
  // along.
  EXPECT_EQ(configuration(1, 1).max_fps, 30u);
}

TEST(FeedSizing, ScaleOfTheScreenShowingMostOfTheWindow) {
  const std::vector<Screen> two{{{0, 0, 100, 100}, 1}, {{100, 0, 100, 100}, 2}};
  EXPECT_EQ(native_scale({60, 0, 100, 10}, two), 2);   // 40 on the first, 60 on the second
  EXPECT_EQ(native_scale({50, 0, 100, 10}, two), 1);   // a tie: the first screen
  EXPECT_EQ(native_scale({500, 500, 10, 10}, two), 1); // off every screen
}

TEST_F(Capture, FirstFrameDeadlinePassesAtNinePointNineAndFailsPastTen) {
  ASSERT_EQ(select(), result(nullptr));
  EXPECT_EQ(view("main", producer), result(Json{{"width", 0}, {"height", 0}}));
  // The clock goes from 1000 to 1009.9 and then to 1010.1. At 9.9 seconds the feed is merely not
  // ready and the request can be repeated; at 10.1 the same request meets a failed feed.
  clock->now += 9.9;
  EXPECT_EQ(call({{"action", "publish"}, {"game", "g"}, {"live", true}}),
            error("Wait for the audience preview before sending it to the Viewer."));
  clock->now += 0.2;
  EXPECT_EQ(call({{"action", "publish"}, {"game", "g"}, {"live", true}}), error(kNoFrame));
  // A failed feed never restarts: another view answers the failure and makes no stream.
  EXPECT_EQ(view("main", producer), error(kNoFrame));
  // The single stream is the one from the first view. The view after the failure must not add a
  // second, and the failure must have stopped the first.
  EXPECT_EQ(engine->streams.size(), 1u);
  EXPECT_TRUE(engine->streams[0]->stopped);
}

TEST_F(Capture, ViewAnswersTheFrameSizeOnceShown) {
  live();
  EXPECT_EQ(view("main", producer), result(Json{{"width", 640}, {"height", 360}}));
  ASSERT_EQ(producer.surfaces.size(), 1u) << "a repeated view moves the same surface";
  // Only one frame was delivered, and viewing again does not draw it a second time.
  EXPECT_EQ(producer.surfaces[0]->shown.size(), 1u);
}

TEST_F(Capture, StatusOfAStaleStreamIsIgnored) {
  live();
  engine->status(FrameStatus::suspended, 0);
  // Stopped by a later select of the same window: the old stream's statuses do nothing.
  ASSERT_EQ(select(), result(nullptr));
  view("main", producer);
  drain_capture_hand_overs();
  // Stream 0 belongs to the feed that select replaced. The view below still answers 0 by 0, a feed
  // waiting for its first frame, and not the sentence for a hidden window.
  engine->status(FrameStatus::blank, 0);
  drain_capture_hand_overs();
  EXPECT_EQ(view("main", producer), result(Json{{"width", 0}, {"height", 0}}));
  // The same status from the current stream does fail the feed, which shows that the silence above
  // came from the stream being stale.
  engine->status(FrameStatus::blank, 1);
  drain_capture_hand_overs();
  EXPECT_EQ(view("main", producer), error("The audience window is no longer visible. Restore it and preview again."));
}

TEST_F(Capture, OneReconfigurationPerSize) {
  live();
  ASSERT_EQ(engine->created.at(0).width, 640u);
  // live() has delivered a frame, which the feed needs before it follows size changes. The first
  // view at 800 by 450 asks for an update and the second finds that size already requested; 801.5
  // rounds up to 802 and asks once more, so two updates are expected from three views.
  engine->bounds = WindowRect{0, 0, 800, 450};
  view("main", producer);
  view("main", producer);
  engine->bounds = WindowRect{0, 0, 801.5, 450};
  view("main", producer);
  ASSERT_EQ(engine->streams[0]->updates.size(), 2u);
  EXPECT_EQ(engine->streams[0]->updates[0].width, 800u);
  EXPECT_EQ(engine->streams[0]->updates[1].width, 802u);
}

TEST_F(Capture, SurfaceGeometry) {
  // The host is 1000 by 500. With y growing downwards, y 0.1 becomes 0.1 * 500 = 50; with y
  // growing upwards it becomes (1 - 0.1 - 0.2) * 500 = 350. A board starting at x 0.9 with width
  // 0.5 is cut at the window's edge to 100 wide, and one starting at 1.2 has nothing left to show.
  struct Case {
    bool flipped;
    Json bounds;
    // Null means that the view should succeed and the rectangle is compared; otherwise only the
    // reply is.
    Json reply;
    SurfaceRect rect;
  } cases[] = {
      // Not flipped: y 0.1 and height 0.2 put the bottom edge at 70 % from the bottom.
      {false, {{"x", 0}, {"y", 0.1}, {"width", 0.5}, {"height", 0.2}}, Json(), {0, 350, 500, 100}},
      {true, {{"x", 0}, {"y", 0.1}, {"width", 0.5}, {"height", 0.2}}, Json(), {0, 50, 500, 100}},
      {true, {{"x", 0.9}, {"y", 0}, {"width", 0.5}, {"height", 1}}, Json(), {900, 0, 100, 500}},
      {true, {{"x", 1.2}, {"y", 0}, {"width", 0.5}, {"height", 1}},
       error("The game board is outside the current window."), {}},
      {true, {{"x", "a"}, {"width", 1}, {"height", 1}}, Json(), {0, 0, 1000, 500}},  // a text reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.bounds));
    // A new host for each case, so the count of one surface below speaks of that case alone.
    FakeHost host;
    host.is_flipped = c.flipped;
    ASSERT_EQ(select(), result(nullptr));
    Json reply = view("main", host, c.bounds);
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply, c.reply);
      continue;
    }
    ASSERT_EQ(host.surfaces.size(), 1u);
    EXPECT_DOUBLE_EQ(host.surfaces[0]->rect.x, c.rect.x);
    EXPECT_DOUBLE_EQ(host.surfaces[0]->rect.y, c.rect.y);
    EXPECT_DOUBLE_EQ(host.surfaces[0]->rect.width, c.rect.width);
    EXPECT_DOUBLE_EQ(host.surfaces[0]->rect.height, c.rect.height);
  }
  FakeHost gone;
  // A host without a content area stands for a window that is closing.
  gone.bounds.reset();
  ASSERT_EQ(select(), result(nullptr));
  EXPECT_EQ(view("main", gone), error("The Corva output window closed."));
}

TEST_F(Capture, TargetReadyAndOutput) {
  live();
  // A delivered frame alone does not make a game ready; it has to be published first.
  EXPECT_EQ(call({{"action", "ready"}, {"game", "g"}}), result(false)) << "unpublished";
  ASSERT_EQ(call({{"action", "publish"}, {"game", "g"}, {"live", true}}), result(nullptr));
  // One label that is not a viewer spoils the whole list: viewer-1 is not taken from it, as the
  // output request further down confirms.
  EXPECT_EQ(call({{"action", "target"}, {"game", "g"}, {"labels", {"viewer-1", "main"}}, {"session", "s"}}),
            error("Select an enabled Corva Viewer."));
  EXPECT_EQ(call({{"action", "target"}, {"game", "g"}, {"labels", Json::array()}, {"session", "s"}}),
            error("Preview the game and select a Corva Viewer first."));
  EXPECT_EQ(call({{"action", "output"}, {"label", "viewer-1"}}), result(nullptr)) << "nothing changed";
  // A label given twice is accepted; the feed keeps its targets in a set, so viewer-1 counts once.
  ASSERT_EQ(call({{"action", "target"}, {"game", "g"}, {"labels", {"viewer-1", "viewer-1"}}, {"session", "s"}}),
            result(nullptr));
  EXPECT_EQ(call({{"action", "output"}, {"label", "viewer-1"}}), result(Json{{"game", "g"}, {"session", "s"}}));
  EXPECT_EQ(call({{"action", "output"}, {"label", "viewer-2"}}), result(nullptr));
  EXPECT_EQ(call({{"action", "ready"}, {"game", "g"}}), result(false)) << "the viewer shows nothing yet";
  // `established` waives the demand that the viewer already shows a picture, but not the need for
  // a published game with a target.
  EXPECT_EQ(call({{"action", "ready"}, {"game", "g"}, {"established", true}}), result(true));
  EXPECT_EQ(view("viewer-2", viewer), error("Select this Viewer in Producer first."));
  // No new frame is sent between this view and the last ready request, so the viewer must have
  // been given the frame that the feed already held.
  EXPECT_EQ(view("viewer-1", viewer), result(Json{{"width", 640}, {"height", 360}}));
  EXPECT_EQ(call({{"action", "ready"}, {"game", "g"}}), result(true));
}

TEST_F(Capture, TargetOfAnotherGameStopsThePublishedOne) {
  published("a", "s1", {"viewer-1"});
  published("b", "s1", {"viewer-1"});
  // Asked with `established`, so the false cannot come from a viewer that has yet to show
  // something: game a really lost its place to b.
  EXPECT_EQ(call({{"action", "ready"}, {"game", "a"}, {"established", true}}), result(false));
  EXPECT_EQ(call({{"action", "output"}, {"label", "viewer-1"}}), result(Json{{"game", "b"}, {"session", "s1"}}));
}

TEST_F(Capture, ClosedAndClearShow) {
  struct Case {
    Json request;
    // b_stopped means that b is no longer ready after the request. `dropped` goes further: its
    // feed is gone, and publishing asks for the window to be chosen again instead of simply
    // working.
    bool a_stopped, b_stopped, dropped;
  } cases[] = {
      {{{"action", "clearShow"}, {"session", "s1"}}, true, false, false},
      {{{"action", "closed"}, {"label", "viewer-2"}}, false, true, false},
      {{{"action", "closed"}, {"label", "viewer-9"}}, false, false, false},
      {{{"action", "closed"}, {"label", "main"}}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.request));
    // Two games on two viewers of two shows; only one may be published at a time, so the second
    // one is published after the first was targeted and then the first is published again.
    published("a", "s1", {"viewer-1"});
    ASSERT_EQ(select("b"), result(nullptr));
    view("main", producer, Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}, "b");
    drain_capture_hand_overs();
    engine->frame(640, 360);
    drain_capture_hand_overs();
    ASSERT_EQ(call({{"action", "publish"}, {"game", "b"}, {"live", true}}), result(nullptr));
    // Targeting b stops a; so b's session and labels are set by hand through a second target.
    ASSERT_EQ(call({{"action", "target"}, {"game", "b"}, {"labels", {"viewer-2"}}, {"session", "s2"}}), result(nullptr));
    // Game a is already out before the request is made, so the checks after the request are about
    // b.
    ASSERT_EQ(call({{"action", "ready"}, {"game", "a"}, {"established", true}}), result(false));
    EXPECT_EQ(call(c.request), result(nullptr));
    // viewer-2 never opens a view in this test, so `established` is needed for b to count as ready
    // at all.
    EXPECT_EQ(call({{"action", "ready"}, {"game", "b"}, {"established", true}}), result(!c.b_stopped));
    const Json after = call({{"action", "publish"}, {"game", "b"}, {"live", true}});
    // Compares two truths, so it also fails when a feed is dropped that should have stayed.
    EXPECT_EQ(after == error("Choose the game's audience window in Producer."), c.dropped) << json::compact(after);
    // Closing the producer's own window drops the feeds, as the last case shows, so the next case
    // starts with none.
    call({{"action", "closed"}, {"label", "main"}});
  }
}

TEST_F(Capture, SelectRefusalsAndRangeChecks) {
  const Json refused = error("Open the selected game's audience window and try again.");
  // Every pair comes close to the valid 42 and 7. 4294967338 is 2^32 + 42 and 4294967303 is 2^32 +
  // 7, so cutting them to 32 bits would give exactly the valid numbers, and 42.5 would become 42
  // if its fraction were dropped. The texts "42" and "7" must not be read as numbers either.
  struct Case {
    Json source, pid;
  } cases[] = {{0, 7}, {42, 0}, {42, -7}, {42, "7"}, {"42", 7}, {-42, 7}, {4294967338LL, 7},
               {42, 4294967303LL}, {42.5, 7}, {nullptr, 7}, {42, Json::array({7})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.source) + " " + json::compact(c.pid));
    EXPECT_EQ(call({{"action", "select"}, {"game", "g"}, {"source", c.source}, {"pid", c.pid},
                    {"identity", "7:100:42:game.desktop"}}),
              refused);
  }
  // Starts from a working feed, so the refused select has something to lose.
  live();
  EXPECT_EQ(call({{"action", "select"}, {"game", "g"}, {"source", 42}, {"pid", 7}, {"identity", "7:1:42:x"}}), refused);
  EXPECT_EQ(call({{"action", "publish"}, {"game", "g"}, {"live", true}}),
            error("Choose the game's audience window in Producer.")) << "a failed select drops the feed";
  live();
  // The window goes away behind a running feed, and the next request is what discovers it.
  engine->valid = false;
  EXPECT_EQ(call({{"action", "publish"}, {"game", "g"}, {"live", true}}), error(kClosed));
  // The feed keeps its failure, so even an unknown action is answered with that sentence while the
  // game has a feed.
  EXPECT_EQ(call({{"action", "nonsense"}, {"game", "g"}}), error(kClosed));
}

TEST_F(Capture, RequestsThatAreNotObjectsGetNoReply) {
  EXPECT_EQ(corva_capture_call(nullptr, nullptr), nullptr);
  // Text that is broken or is not an object gives null; the two objects below get an error reply
  // although their action is unknown or not even a text.
  for (const char* text : {"", "[]", "null", "{", "3"}) EXPECT_EQ(corva_capture_call(nullptr, text), nullptr) << text;
  EXPECT_EQ(call({{"action", "nonsense"}, {"game", "none"}}), error("Choose the game's audience window in Producer."));
  EXPECT_EQ(call({{"action", 5}}), error("Choose the game's audience window in Producer."));
}

// Once a main queue is attached, a request from another thread waits until the main thread has
// run it, and a request made on the main thread (from a task it runs) goes straight through.
class ThreadEngine : public FakeEngine {
 public:
  // Notes the thread on which a request reached the engine. The lock is needed because the test
  // thread reads the note while another thread may write it.
  bool session() override {
    std::lock_guard guard(lock);
    ran_on = std::this_thread::get_id();
    return true;
  }
  std::thread::id last() {
    std::lock_guard guard(lock);
    return ran_on;
  }
  std::mutex lock;
  std::thread::id ran_on;
};

TEST(CaptureMainQueue, OtherThreadsWaitForTheMainThread) {
  auto engine = std::make_shared<ThreadEngine>();
  set_capture_environment({engine, std::make_shared<FakeScreens>(), std::make_shared<FakeClock>()});
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool done = false;
  bool attached = false;
  std::thread main_thread([&] {
    // Attached from the thread that will run the tasks. The queue function takes `lock`, so it
    // must not be called by a thread that already holds it.
    attach_capture_main_queue([&](std::function<void()> task) {
      std::lock_guard guard(lock);
      tasks.push_back(std::move(task));
      wake.notify_all();
    });
    std::unique_lock guard(lock);
    attached = true;
    wake.notify_all();
    // Leaves only when `done` is set and the queue is empty, so a task queued together with `done`
    // still runs.
    while (!done || !tasks.empty()) {
      wake.wait(guard, [&] { return done || !tasks.empty(); });
      while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        // The task runs without the lock, since it may queue another task or call back into the
        // capture layer; holding a plain mutex there would block this thread on itself.
        guard.unlock();
        task();
        guard.lock();
      }
    }
  });
  auto ready = [&] {
    // The reply is copied before it is freed. This helper runs on the test's thread and, further
    // down, inside a task on the main thread.
    char* reply = corva_capture_call(nullptr, R"({"action":"ready","game":"g"})");
    std::string text = reply ? reply : "no reply";
    corva_capture_free(reply);
    return text;
  };
  // Waits for the main thread, which answers it.
  {
    // A request made before the queue is attached would run on this thread and spoil the check of
    // the thread id.
    std::unique_lock guard(lock);
    wake.wait(guard, [&] { return attached; });
  }
  EXPECT_EQ(ready(), R"({"result":false})");
  EXPECT_EQ(engine->last(), main_thread.get_id());
  // A task on the main thread calls inline: waiting there would never end.
  std::promise<std::string> inline_reply;
  {
    std::lock_guard guard(lock);
    // The task refers to the promise on this stack, which is sound because the test waits for its
    // value before going on.
    tasks.push_back([&] { inline_reply.set_value(ready()); });
    wake.notify_all();
  }
  EXPECT_EQ(inline_reply.get_future().get(), R"({"result":false})");
  EXPECT_EQ(engine->last(), main_thread.get_id());
  // Read before the join, after which the thread object no longer has the id.
  const auto main_id = main_thread.get_id();
  {
    std::lock_guard guard(lock);
    // Detaching is queued under the same lock that sets `done`, so the loop cannot end before it
    // has run.
    tasks.push_back([] { attach_capture_main_queue(nullptr); });
    done = true;
    wake.notify_all();
  }
  main_thread.join();
  // Detached again: this thread runs requests itself.
  EXPECT_EQ(ready(), R"({"result":false})");
  EXPECT_EQ(engine->last(), std::this_thread::get_id());
  EXPECT_NE(main_id, std::this_thread::get_id());
  // This test has no fixture to tidy up after it, so it puts the default environment back itself.
  set_capture_environment(default_capture_environment());
}

// A main thread that waits for a worker which makes a capture request would wait forever: the
// request needs the main thread. Debug builds stop at the request instead.
TEST(CaptureMainQueue, AWorkerTheMainThreadWaitsForMayNotCall) {
  // In this style the death test's child runs the test program afresh instead of carrying on from
  // a fork, which suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(
      {
        std::vector<std::function<void()>> queued;
        attach_capture_main_queue([&queued](std::function<void()> task) { queued.push_back(std::move(task)); });
        MainThreadWait waiting;
        std::thread worker([] { corva_free_reply_of_ready(); });
        worker.join();
      },
      "the main thread is waiting for");
}

// Random requests built from the members the handler reads, with values of every type: every
// call answers a reply or null and the process goes on.
TEST_F(Capture, MutatedRequestsNeverCrash) {
  // The fixed seed gives the same requests at each run, so a failure can be repeated.
  std::mt19937 rng(20261227);
  const std::vector<std::string> actions{"select", "forget", "closed", "clearShow", "output", "ready",
                                         "publish", "view", "target", "x"};
  const std::vector<std::string> keys{"action", "game", "label", "session", "source", "pid", "identity",
                                      "established", "live", "labels", "bounds"};
  // Mixes wrong types and extreme numbers with usable values. The last two cases supply a real
  // action and the accepted source, pid and identity, so some selects succeed and later requests
  // find a feed to work on.
  auto any_value = [&](const std::string& key) -> Json {
    switch (rng() % 10) {
      case 0: return nullptr;
      // Shifts the generator's 32-bit range down to -2^31 up to 2^31 - 1, so negative numbers turn
      // up as often as positive ones.
      case 1: return static_cast<int64_t>(rng()) - (1LL << 31);
      case 2: return 1e300;
      case 3: return "viewer-1";
      case 4: return "main";
      case 5: return Json::array({"viewer-1", 3, nullptr});
      case 6: return Json{{"x", rng() % 3 * 0.5}, {"y", "y"}, {"width", 1}, {"height", -1}, {"fill", 1}};
      case 7: return rng() % 2 == 0;
      case 8: return key == "action" ? Json(actions[rng() % actions.size()]) : Json("g");
      default: return key == "source" ? Json(42) : key == "pid" ? Json(7) : Json("7:100:42:game.desktop");
    }
  };
  FakeHost host;
  for (int i = 0; i < 3000; ++i) {
    Json request = Json::object();
    // Always set to a real action first; the loop below replaces it about half the time, since
    // "action" is among the keys.
    request["action"] = actions[rng() % actions.size()];
    for (const auto& key : keys)
      if (rng() % 2) request[key] = any_value(key);
    // The stream is picked from all that were ever made, so frames of stopped feeds arrive as
    // well.
    if (rng() % 3 == 0 && !engine->streams.empty()) engine->frame(10, 10, rng() % engine->streams.size());
    // Half a second a round: a feed still without a frame after 21 rounds is at 10.5 seconds and
    // past its deadline, so that failure occurs among the random requests too.
    clock->now += 0.5;
    char* reply = corva_capture_call(rng() % 2 ? &host : nullptr, json::compact(request).c_str());
    // Each request is a JSON object, and an object gets a reply however odd its members are.
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(json::parse(reply).has_value());
    corva_capture_free(reply);
    // Runs the tasks posted in this round, so that starts, frames and failures take effect between
    // requests.
    drain_capture_hand_overs();
  }
}

}  // namespace
}  // namespace corvanta::native
