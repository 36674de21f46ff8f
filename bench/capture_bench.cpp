// Window capture: what a busy main thread costs the frame path, and what grabbing a 1280x720
// window costs per frame.
//
// BM_FramesWhileMainThreadBlocked: 1,000 frames arrive while nothing runs on the main thread; the
// target is one queued delivery that shows the newest frame (counters queued and shown).
// BM_GrabAndDeliver720p: a real X server (Xvfb) and a window that repaints itself; the target is
// under 5 ms of CPU per grabbed and delivered frame, one frame object shared by every surface;
// cpu_percent is the process's CPU use at the stream's 30 frames per second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "native/app_control.h"
#include "native/capture.h"
#include "native/capture_engine.hpp"
#include "platform/json.hpp"

#include <X11/Xlib.h>

// Two benchmarks drive window capture through JSON requests sent by call(), while Host and
// CountingSurface record which frames reach a surface. The first installs ScriptedEngine in the
// process-wide capture environment, pushes frames from a second thread straight into the stream
// output that the engine stored, then drains the hand-overs to count deliveries. The second uses
// the default environment against an Xvfb server and a forked client that keeps painting, and
// divides the process's CPU time by the frames shown. In both, the bench thread plays the main
// thread by calling drain_capture_hand_overs, and the default environment is put back after the
// runs.
extern char** environ;

namespace {

using corvanta::Json;
namespace native = corvanta::native;
using Clock = std::chrono::steady_clock;

// The reply buffer belongs to the capture library, so it is parsed into a separate Json before
// corva_capture_free gives it back. A null reply becomes the JSON string "no reply". The host is
// passed for view requests, which need somewhere to add a surface; the other actions here leave it
// null.
Json call(const Json& request, native::SurfaceHost* host = nullptr) {
  char* reply = corva_capture_call(host, corvanta::json::compact(request).c_str());
  if (!reply) return Json("no reply");
  Json out = *corvanta::json::parse(reply);
  corva_capture_free(reply);
  return out;
}

// Draws nothing and reports itself ready at once. It holds a shared pointer to the last frame, so
// the benches can compare frame identity, not just count calls.
class CountingSurface : public native::Surface {
 public:
  void set_frame(const native::SurfaceRect&) override {}
  void set_fill(bool) override {}
  bool failed() const override { return false; }
  bool ready() const override { return true; }
  void show(const native::FramePtr& f) override { last = f, ++shown; }
  void remove() override { removed = true; }
  void flush() override {}
  native::FramePtr last;
  long shown = 0;
  bool removed = false;
};

// Surfaces stay in the vector after removal and are just flagged, so their counts remain readable.
// add_surface returns the same object it stores, which is how the benches see what capture shows.
class Host : public native::SurfaceHost {
 public:
  std::optional<native::SurfaceRect> content_bounds() override { return native::SurfaceRect{0, 0, 1280, 720}; }
  bool flipped() const override { return true; }
  std::shared_ptr<native::Surface> add_surface(const native::SurfaceRect&) override {
    surfaces.push_back(std::make_shared<CountingSurface>());
    return surfaces.back();
  }
  // Matches by address, and a surface that was removed no longer counts as held even though the
  // vector still owns it.
  bool holds(const native::Surface& s) const override {
    for (auto& each : surfaces)
      if (each.get() == &s && !each->removed) return true;
    return false;
  }
  std::vector<std::shared_ptr<CountingSurface>> surfaces;
};

Json full_bounds() { return Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}; }

// --- a blocked main thread ----------------------------------------------------------------------

class ScriptedStream : public native::CaptureStream {
 public:
  // Completes inside the call, so there is no asynchronous start for the bench to wait for.
  void start(native::Completion done) override { done(std::nullopt); }
  void update(const native::StreamConfig&, native::Completion done) override { done(std::nullopt); }
  void stop() override {}
  // Set by ScriptedEngine::create. The producer thread feeds its frames in here, taking the place
  // of a real capture source.
  std::shared_ptr<native::StreamOutput> output;
};

// Grants access, accepts any window and lists exactly one. The bench keeps its own pointer to this
// engine so that it can reach the stream created inside capture.
class ScriptedEngine : public native::CaptureEngine {
 public:
  bool access() override { return true; }
  bool valid_window(const std::string&, int32_t, uint32_t) override { return true; }
  std::optional<native::WindowRect> window_bounds(uint32_t, int32_t) override { return native::WindowRect{0, 0, 64, 36}; }
  void shareable(std::function<void(std::optional<std::string>, std::vector<native::ShareableWindow>)> done) override {
    // 42 and 7 are the numbers the bench's select request sends as source and pid, so they have to
    // change together. The 64 by 36 size matches the frames built below.
    done(std::nullopt, {{42, 7, {0, 0, 64, 36}, 1}});
  }
  std::shared_ptr<native::CaptureStream> create(const native::ShareableWindow&, const native::StreamConfig&,
                                                std::shared_ptr<native::StreamOutput> output,
                                                std::optional<std::string>&) override {
    // Each call replaces the stored stream, so engine->stream refers to the newest one.
    stream = std::make_shared<ScriptedStream>();
    stream->output = std::move(output);
    return stream;
  }
  std::shared_ptr<ScriptedStream> stream;
};

// Time stands still at 1, so nothing that depends on this clock can vary between rounds.
class FixedClock : public native::Clock {
 public:
  double uptime() override { return 1; }
};

class NoScreens : public native::Screens {
 public:
  std::vector<native::Screen> list() override { return {}; }
};

// Counts how many deliveries pile up while the main thread is busy. The timed part covers starting
// the producer thread, its 1,000 on_frame calls and the join; setup and the final drain are left
// out.
void BM_FramesWhileMainThreadBlocked(benchmark::State& state) {
  auto engine = std::make_shared<ScriptedEngine>();
  std::vector<std::function<void()>> main_queue;
  long queued = 0, shown = 0;
  bool newest = true;
  for (auto _ : state) {
    native::set_capture_environment({engine, std::make_shared<NoScreens>(), std::make_shared<FixedClock>()});
    Host host;
    // Select and view name the same game, and the drain that follows starts the stream. The
    // producer dereferences engine->stream, so these three steps must come before it runs.
    call({{"action", "select"}, {"game", "g"}, {"source", 42}, {"pid", 7}, {"identity", "i"}});
    call({{"action", "view"}, {"game", "g"}, {"label", "main"}, {"bounds", full_bounds()}}, &host);
    native::drain_capture_hand_overs();  // the stream starts
    std::vector<native::FramePtr> frames;
    // Frames are built before the clock starts, which keeps 1,000 allocations out of the figure.
    // They carry a size and no pixels are filled in.
    for (int i = 0; i < 1000; ++i) {
      auto f = std::make_shared<native::Frame>();
      f->width = 64, f->height = 36;
      frames.push_back(f);
    }
    // The frames come on their own thread while the main thread runs nothing: every delivery
    // stays queued where the main queue would hold it.
    const auto start = Clock::now();
    std::thread producer([&] {
      for (auto& f : frames) engine->stream->output->on_frame(engine->stream.get(), native::FrameStatus::complete, f);
    });
    // Joining before the drain means all 1,000 frames have been offered before this thread runs a
    // single hand-over, which is the blocked main thread being modelled. It also ends the
    // producer's use of the frames vector.
    producer.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // One held hand-over per queued delivery; running them shows what the main thread would.
    const long before = host.surfaces.at(0)->shown;
    native::drain_capture_hand_overs();
    // If one delivery replaces the pending one, a count of 0 before and 1 after gives shown = 1.
    // One delivery per frame would give 1,000 instead.
    shown = host.surfaces[0]->shown - before;
    queued = shown;  // each delivery draws the one surface once
    // Compares pointers, so an older frame fails the check even if it looks the same.
    newest = host.surfaces[0]->last == frames.back();
  }
  // Every round overwrites these values, so the counters and the label describe the last round,
  // not a sum or an average.
  state.counters["queued"] = static_cast<double>(queued);
  state.counters["shown"] = static_cast<double>(shown);
  state.SetLabel(std::string(newest ? "newest frame shown" : "NOT the newest frame") + ", target queued=1");
  native::set_capture_environment(native::default_capture_environment());
}
// Manual time makes the library use the value given to SetIterationTime, so the setup inside the
// loop is not charged to the figure.
BENCHMARK(BM_FramesWhileMainThreadBlocked)->UseManualTime()->Iterations(20);

// --- a real 1280x720 window -----------------------------------------------------------------------

std::string start_xvfb(pid_t& pid) {
  // Xvfb chooses a free display number and writes it as a line to the descriptor named by
  // -displayfd. A descriptor from plain pipe() survives exec under the same number, so the child
  // can be told that number as text. An empty result means no server was started or no number
  // arrived.
  int fds[2];
  if (pipe(fds) != 0) return "";
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn
  // call returns. The null entry ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) return "";
  // The parent must drop its copy of the write end. Otherwise, a server that exits without writing
  // would never produce end of file, and the read loop would hang.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // A line reading 99 becomes ":99", the form DISPLAY takes.
  return number.empty() ? "" : ":" + number;
}

// A window that repaints itself as fast as the server takes it, so every grab has new damage.
[[noreturn]] void repainting_window() {
  // Opens the display named by DISPLAY, which the parent sets before forking. On failure _exit
  // ends the child without running exit handlers inherited from the parent.
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(1);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 720, 0, 0, 0);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  for (unsigned long i = 0;; ++i) {
    // The multiplier scatters successive colours and the mask keeps 24 bits: i = 1 gives 0x3779b1,
    // so neighbouring strips differ.
    XSetForeground(d, gc, (i * 2654435761u) & 0xffffff);
    // The strip is 80 pixels wide and starts at most at 1199, so it ends at column 1278, inside
    // the 1280 pixel window.
    XFillRectangle(d, w, gc, static_cast<int>(i % 1200), 0, 80, 720);
    // Waits until the server has handled the drawing, so requests cannot pile up. The 2 ms sleep
    // then limits the client to at most 500 repaints a second, well above the stream's 30.
    XSync(d, False);
    usleep(2000);
  }
}

// Adds user and system time over all threads of this process. Xvfb and the forked client are
// separate processes, so their drawing cost stays out: 1.25 s user and 0.5 s system read as 1.75.
double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void BM_GrabAndDeliver720p(benchmark::State& state) {
  pid_t xvfb = -1;
  const std::string display = start_xvfb(xvfb);
  if (display.empty()) {
    state.SkipWithError("no X server (Xvfb) could be started");
    return;
  }
  // Must be set before the fork, because the client inherits it and opens its display from it.
  setenv("DISPLAY", display.c_str(), 1);
  const std::filesystem::path data = std::filesystem::temp_directory_path() / ("corvanta-capture-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(data / "applications");
  // The client is forked without an exec, so it runs this same executable and the Exec line names
  // the program that owns the window. The temporary stream closes at the end of the statement,
  // leaving a complete file before the window appears.
  std::ofstream(data / "applications/bench.desktop")
      << "[Desktop Entry]\nType=Application\nName=Bench\nExec=" << std::filesystem::read_symlink("/proc/self/exe").string()
      << "\n";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  // Points at a folder that is not created, so desktop entries installed on the machine do not mix
  // with the bench's own.
  setenv("XDG_DATA_DIRS", (data / "none").c_str(), 1);
  const pid_t client = fork();
  // The call never returns, so the child cannot run on into the parent's measuring and cleanup.
  if (client == 0) repainting_window();

  Json choice;
  // The client needs time to connect and map its window, so the list is polled every 20 ms for up
  // to 10 seconds. If nothing turns up, choice stays null and the is_object test below catches it.
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    char* reply = kv_mac_app_command("windows", "{}");
    Json list = *corvanta::json::parse(reply);
    kv_mac_app_free(reply);
    if (list["value"].is_array() && !list["value"].empty()) {
      choice = list["value"][0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  native::set_capture_environment(native::default_capture_environment());
  Host producer, viewer;
  long frames = 0;
  double cpu = 0, wall = 0;
  bool shared = true;
  if (!choice.is_object()) {
    // No return here: the code below still has to stop the client and the server and remove the
    // data folder.
    state.SkipWithError("the repainting window was not listed");
  } else {
    call({{"action", "select"}, {"game", "g"}, {"source", choice["windowId"]}, {"pid", choice["pid"]},
          {"identity", choice["id"]}});
    call({{"action", "view"}, {"game", "g"}, {"label", "main"}, {"bounds", full_bounds()}}, &producer);
    // Each round lasts about two seconds, and frames, CPU and wall time add up over the rounds, so
    // the counters are averages over the whole run.
    for (auto _ : state) {
      const long before = producer.surfaces.empty() ? 0 : producer.surfaces[0]->shown;
      const double cpu_start = cpu_seconds();
      const auto start = Clock::now();
      // Two seconds of capture; the hand-overs run here as the main thread would run them.
      while (Clock::now() - start < std::chrono::seconds(2)) {
        native::drain_capture_hand_overs();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      wall += std::chrono::duration<double>(Clock::now() - start).count();
      cpu += cpu_seconds() - cpu_start;
      frames += producer.surfaces.empty() ? 0 : producer.surfaces[0]->shown - before;
    }
    // A viewer surface gets the very frame object the preview shows.
    call({{"action", "publish"}, {"game", "g"}, {"live", true}});
    call({{"action", "target"}, {"game", "g"}, {"labels", {"viewer-1"}}, {"session", "s"}});
    call({{"action", "view"}, {"game", "g"}, {"label", "viewer-1"}, {"bounds", full_bounds()}}, &viewer);
    // Waits for three more frames on the viewer surface, or two seconds at most. If the view
    // request added no surface, the loop ends at once and shared becomes false.
    const long seen = viewer.surfaces.empty() ? 0 : viewer.surfaces[0]->shown;
    for (auto until = Clock::now() + std::chrono::seconds(2);
         Clock::now() < until && !viewer.surfaces.empty() && viewer.surfaces[0]->shown < seen + 3;)
      native::drain_capture_hand_overs();
    // Both surfaces must hold the same object, not just equal pixels, so a copy made for the
    // viewer fails the check. A missing surface or a viewer without a frame fails it too.
    shared = !viewer.surfaces.empty() && !producer.surfaces.empty() && viewer.surfaces[0]->last &&
             viewer.surfaces[0]->last.get() == producer.surfaces[0]->last.get();
  }
  // Capture is told to forget the game while the client and the X server are still running, before
  // either is stopped below.
  call({{"action", "forget"}, {"game", "g"}});
  native::set_capture_environment(native::default_capture_environment());
  if (client > 0) {
    // The client loops forever, so it is killed, and waitpid collects it so that no zombie is
    // left. Xvfb gets SIGTERM instead, which lets it shut down in an orderly way.
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
  }
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  std::filesystem::remove_all(data);
  // With 120 frames, 0.48 s of CPU and 4 s of wall time, this gives 4 ms per frame, 30 frames a
  // second and 12 percent CPU. Zero frames give 0, not a division by zero.
  const double per_frame_ms = frames > 0 ? cpu * 1000 / static_cast<double>(frames) : 0;
  state.counters["frames_per_s"] = wall > 0 ? frames / wall : 0;
  state.counters["cpu_ms_per_frame"] = per_frame_ms;
  state.counters["cpu_percent"] = wall > 0 ? cpu * 100 / wall : 0;
  state.SetLabel(std::string(shared ? "one frame for every surface" : "frames NOT shared") +
                 ", target cpu_ms_per_frame<5 at <=30 frames/s");
}
BENCHMARK(BM_GrabAndDeliver720p)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
