// The phones' server under a bar night's load, on loopback only:
//   ParkedPolls   1024 parked long polls on a constant thread count, how long after a revision
//                 raise the last one is answered (wake_ms, target < 50), and how fast the 1025th
//                 is refused (refuse_ms).
//   PageKeepAlive page GETs over kept-alive connections from memory: req_per_s (target >= 10000)
//                 and p99_ms (target < 10).
//   Relays        /api/mobile posts answered through native_lan_reply at 32 connections:
//                 relays_per_s (target >= 3000).
//   Trickle       page p99_ms while 200 clients send their headers one byte a second (target
//                 < 50).
// Every loop is bounded in count and time and every socket is closed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/embedded_assets.hpp"
#include "lan/lan_http.hpp"
#include "lan/local_wifi.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/threads.hpp"
#include "shell/headless_shell.hpp"
#include "platform/json.hpp"

namespace {

using namespace corvanta;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using corvanta::testing::thread_count;

// Takes the samples by value because it sorts them. The rank is rounded down, with no
// interpolation: 100 samples at p 0.99 give 0.99 * 99 = 98.01, so v[98], the second largest. No
// samples give 0, which in a report looks like a very fast run.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[k];
}

// The program's own pages, as the lead wires them into LocalWifiState.
lan_http::PageSource embedded_pages() {
  return [](std::string_view asset) -> std::optional<std::string> {
    if (auto a = app::find_asset(asset)) return std::move(a->bytes);
    return std::nullopt;
  };
}

// Passes port 0, so callers must ask the server for the port it really got. Clients and server
// share this process, so each loopback connection costs two descriptors, and 1024 of them need
// more than 2048. That is why the limit is raised before the start.
std::shared_ptr<lan_http::LanServer> start_server(lan_http::RelayCallback relay = {}) {
  (void)local_wifi::raise_fd_limit();
  lan_http::Seams seams;
  seams.pages = embedded_pages();
  auto s = lan_http::LanServer::start(0, {"10.0.0.1"}, std::move(relay), seams);
  // Ends the whole program, not just the one benchmark, so callers can use the pointer without a
  // check.
  if (!s) {
    std::fprintf(stderr, "lan_bench: %s\n", s.error().c_str());
    std::exit(1);
  }
  return *s;
}

// HTTP/1.1 with no Connection header leaves the connection open, so the same text can be sent
// again on one socket.
std::string get(uint16_t port, std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Many non-blocking connections driven from one thread with epoll: the phones of the room.
class Swarm {
 public:
  Swarm() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Swarm() {
    clients_.clear();
    ::close(epoll_);
  }

  // Meant for one call per swarm: k counts from 0 and is stored in the epoll event as the index
  // into both clients_ and inbox_. On a failed connection it returns false, and those already
  // opened stay until the destructor.
  bool open(uint16_t port, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      auto c = std::make_unique<loopback::Client>(port);
      if (!c->connected()) return false;
      ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = k;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd(), &ev);
      // Both vectors grow together, so index k names the same connection in each.
      clients_.push_back(std::move(c));
      inbox_.emplace_back();
    }
    return true;
  }

  void send_all(const std::string& request) {
    for (auto& c : clients_) {
      std::string_view rest = request;
      // A send may take only part of the text on a non-blocking socket. What was taken is cut off
      // and the rest is offered again at once, before the next client gets its turn.
      while (!rest.empty()) {
        ssize_t n = ::send(c->fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  }

  // Waits until every connection has one whole answer: the time of the last one after t0, or a
  // negative number when the wait ran out.
  double await_all(Clock::time_point t0, std::chrono::milliseconds wait, std::vector<std::string>* bodies = nullptr) {
    std::vector<bool> done(clients_.size(), false);
    size_t left = clients_.size();
    double last = 0;
    // Up to 256 events are taken per call. The epoll set is level-triggered, so sockets left over
    // are reported again by the next call.
    std::vector<epoll_event> events(256);
    while (left > 0) {
      const double elapsed = ms_since(t0);
      if (elapsed > static_cast<double>(wait.count())) return -1;
      // The 5 ms limit brings the loop back to the deadline check above even when no socket has
      // anything to read.
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 5);
      for (int i = 0; i < n; ++i) {
        const size_t k = events[i].data.u64;
        char buf[8192];
        // Reads until the socket is empty, where recv gives -1, or closed, where it gives 0. This
        // relies on O_NONBLOCK from open(): a blocking socket would hang here after its last byte.
        // A connection closed before its whole answer came is never marked done, so the wait ends
        // in -1.
        for (;;) {
          ssize_t got = ::recv(clients_[k]->fd(), buf, sizeof buf, 0);
          if (got <= 0) break;
          inbox_[k].append(buf, static_cast<size_t>(got));
        }
        if (done[k]) continue;
        size_t end = inbox_[k].find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = inbox_[k].find("Content-Length: ");
        // A match beyond the end of the head is body text, not a header, and must not set the
        // length.
        if (cl == std::string::npos || cl > end) continue;
        size_t length = std::stoul(inbox_[k].substr(cl + 16));
        // With the blank line at offset 80 and a length of 12, the answer is whole at 80 + 4 + 12
        // = 96 bytes. Until then the part stays in the inbox and later reads add to it.
        if (inbox_[k].size() < end + 4 + length) continue;
        // Bodies are stored in the order the answers complete, not in connection order.
        if (bodies) bodies->push_back(inbox_[k].substr(end + 4, length));
        // Removes just this answer, so the next round on the same connection does not take it for
        // its own.
        inbox_[k].erase(0, end + 4 + length);
        done[k] = true;
        --left;
        last = ms_since(t0);
      }
    }
    return last;
  }

 private:
  int epoll_;
  std::vector<std::unique_ptr<loopback::Client>> clients_;
  std::vector<std::string> inbox_;
};

// Sends a poll that knows revision 0 until one is refused: then all 1024 are parked. Answers the
// time from sending that probe to its 503.
double refuse_time(uint16_t port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    loopback::Client probe(port);
    // The clock starts once the probe is connected, and afresh for each attempt, so neither
    // connecting nor earlier attempts count. Any other status, or no answer within 5 s, leads to a
    // new connection after a 5 ms pause, up to 500 times.
    const auto t0 = Clock::now();
    probe.send(get(port, "/events?after=0"));
    auto r = probe.read(5s);
    if (r && r->status == 503) return ms_since(t0);
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void ParkedPolls(benchmark::State& state) {
  constexpr int kRounds = 5;
  for (auto _ : state) {
    auto server = start_server();
    const uint16_t port = server->port();
    // Read with the server running but before any phone connects: the baseline for threads_parked.
    const size_t threads_before = thread_count();
    Swarm swarm;
    if (!swarm.open(port, lan_http::kMaxParked)) {
      // SkipWithError only marks the run as failed and does not leave the loop, so the break is
      // needed.
      state.SkipWithError("cannot open 1024 connections");
      break;
    }
    double worst_wake = 0, total_wake = 0, worst_refuse = 0;
    size_t threads_parked = 0;
    bool failed = false;
    for (int round = 0; round < kRounds && !failed; ++round) {
      // Each poll names the current revision, so there is nothing newer to answer with and it
      // stays parked until the raise below.
      swarm.send_all(get(port, "/events?after=" + std::to_string(server->revision())));
      // Besides giving a figure, this is the barrier of the round: the 503 shows that the room is
      // full. Raising the revision earlier could time polls that were still on their way.
      const double refuse = refuse_time(port);
      threads_parked = std::max(threads_parked, thread_count());
      const auto t0 = Clock::now();
      server->raise_revision();
      const double wake = swarm.await_all(t0, 5s);
      if (refuse < 0 || wake < 0) {
        failed = true;
        break;
      }
      worst_wake = std::max(worst_wake, wake);
      total_wake += wake;
      worst_refuse = std::max(worst_refuse, refuse);
    }
    if (failed) {
      state.SkipWithError("a poll was not answered in time");
      break;
    }
    // The target is held against the worst round. Wakes of 10, 12, 11, 30 and 12 ms give wake_ms
    // 30 and wake_mean_ms 75 / 5 = 15.
    state.counters["wake_ms"] = worst_wake;
    state.counters["wake_mean_ms"] = total_wake / kRounds;
    state.counters["refuse_ms"] = worst_refuse;
    state.counters["threads_idle"] = static_cast<double>(threads_before);
    state.counters["threads_parked"] = static_cast<double>(threads_parked);
    server->stop();
  }
}
// One iteration is enough because the function does its own rounds. Real time is used since much
// of the work runs on threads whose CPU time the main thread's clock would not show.
BENCHMARK(ParkedPolls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each connection thread sends page GETs one after another on a kept-alive connection until the
// time is up, recording every latency.
struct PageLoad {
  // Milliseconds, joined thread by thread and so unsorted; percentile() sorts its own copy.
  std::vector<double> latencies;
  size_t requests = 0;
  double seconds = 0;
};

PageLoad page_load(uint16_t port, int connections, std::chrono::milliseconds duration) {
  std::mutex mutex;
  PageLoad out;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto stop = start + duration;
  const char* targets[] = {"/", "/player.js", "/player.css", "/host", "/host.js", "/hostCore.js", "/host.css"};
  for (int k = 0; k < connections; ++k) {
    threads.emplace_back([&, k] {
      // Each thread collects its own samples and takes the mutex once at the end, so no lock falls
      // inside a measured request. The reserve keeps vector growth out of the loop as well.
      std::vector<double> mine;
      mine.reserve(200000);
      loopback::Client c(port);
      for (size_t i = 0; Clock::now() < stop; ++i) {
        const auto t0 = Clock::now();
        // Adding k makes the threads start on different pages: thread 3 begins with "/host" and
        // reaches "/" on its fifth request, (4 + 3) % 7 = 0. A failed send or answer ends this
        // thread early, and what it has measured so far still counts.
        if (!c.send(get(port, targets[(i + static_cast<size_t>(k)) % 7]))) break;
        auto r = c.read(5s);
        if (!r || r->status != 200) break;
        mine.push_back(ms_since(t0));
      }
      std::lock_guard lock(mutex);
      out.requests += mine.size();
      out.latencies.insert(out.latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // The stop time is checked only between requests, so the last ones may end after it. The rate is
  // therefore taken over the time that really passed, not over duration.
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

void PageKeepAlive(benchmark::State& state) {
  for (auto _ : state) {
    auto server = start_server();
    auto load = page_load(server->port(), 8, 3s);
    state.counters["req_per_s"] = static_cast<double>(load.requests) / load.seconds;
    state.counters["p50_ms"] = percentile(load.latencies, 0.50);
    state.counters["p99_ms"] = percentile(load.latencies, 0.99);
    server->stop();
  }
}
BENCHMARK(PageKeepAlive)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole relay path: the server emits kvx-lan-request through a headless shell, a producer
// thread reads the event lines and answers each through the native_lan_reply command.
void Relays(benchmark::State& state) {
  for (auto _ : state) {
    (void)local_wifi::raise_fd_limit();
    // The shell writes its event lines to out[1] and the producer thread reads them from out[0].
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    int in = ::open("/dev/null", O_RDONLY);
    auto shell = std::make_unique<shell::HeadlessShell>(in, out[1]);
    auto app = std::make_unique<AppHandle>(*shell, AppIdentity{"com.corvanta.bench", "Corvanta", "0"});
    local_wifi::Options options;
    options.discover = [] { return std::vector<std::string>{"10.0.0.1"}; };
    options.server.pages = embedded_pages();
    app->manage(std::make_shared<LocalWifiState>(std::move(options)));
    command::Catalogue catalogue;
    local_wifi::register_commands(catalogue);
    (void)shell->create_window(shell::WindowBuilder::from({.label = "main", .url = "index.html"}));

    // Runs a command handler directly on the calling thread and uses its return value; the promise
    // does nothing. The name must be registered, as the result of find is not checked. Both this
    // thread and the producer call it.
    auto invoke = [&](std::string_view name, Json args) {
      shell::Invocation inv;
      inv.command = std::string(name);
      inv.payload = std::move(args);
      inv.window = "main";
      inv.promise = std::make_shared<shell::Promise>([](bool, const Json&) {});
      command::Call call(*app, std::move(inv));
      return catalogue.find(name)->handler(call);
    };
    auto started = invoke("native_lan_start", Json{{"request", Json{{"sessionId", "bench"}, {"port", 0}}}});
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    // The start asked for port 0, so the real port comes from the answer.
    const uint16_t port = (*started)["port"].get<uint16_t>();

    // The producer window's side.
    std::thread producer([&] {
      std::string buffer;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read can hold several lines or end inside one. Whole lines are handled here, and a
        // tail without a newline waits for the next read.
        while ((nl = buffer.find('\n')) != std::string::npos) {
          // The view points into buffer, so the line must be parsed before the erase.
          auto line = json::parse(std::string_view(buffer).substr(0, nl));
          buffer.erase(0, nl + 1);
          if (!line || !line->contains("event") || (*line)["event"] != "kvx-lan-request") continue;
          const std::string id = (*line)["payload"]["id"].get<std::string>();
          // The id from the event is sent back so that the answer is matched to the phone's
          // waiting post.
          Json answer{{"id", id}, {"status", 200}, {"data", Json{{"ok", true}}}};
          (void)invoke("native_lan_reply", Json{{"request", std::move(answer)}});
        }
      }
    });

    constexpr int kConnections = 32;
    std::atomic<size_t> answered{0};
    std::mutex mutex;
    std::vector<double> latencies;
    const auto start = Clock::now();
    const auto stop = start + 3s;
    const std::string body = R"({"op":"state","player":"p1"})";
    const std::string request = "POST /api/mobile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::thread> phones;
    for (int k = 0; k < kConnections; ++k) {
      phones.emplace_back([&] {
        std::vector<double> mine;
        loopback::Client c(port);
        while (Clock::now() < stop) {
          const auto t0 = Clock::now();
          if (!c.send(request)) break;
          auto r = c.read(12s);
          if (!r || r->status != 200) break;
          mine.push_back(ms_since(t0));
        }
        answered.fetch_add(mine.size());
        std::lock_guard lock(mutex);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : phones) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["relays_per_s"] = static_cast<double>(answered.load()) / seconds;
    state.counters["p99_ms"] = percentile(latencies, 0.99);

    (void)invoke("native_lan_stop", Json::object());
    // The order matters. The app was built on the shell, so it goes first, and the shell must be
    // gone before its output descriptor is closed. Closing out[1] then gives the producer end of
    // file, which is the way its loop ends; joining before that would wait forever.
    app.reset();
    shell.reset();
    ::close(out[1]);
    producer.join();
    ::close(out[0]);
    ::close(in);
  }
}
BENCHMARK(Relays)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void Trickle(benchmark::State& state) {
  constexpr size_t kTricklers = 200;
  for (auto _ : state) {
    auto server = start_server();
    const uint16_t port = server->port();
    std::vector<std::unique_ptr<loopback::Client>> slow;
    for (size_t k = 0; k < kTricklers; ++k) slow.push_back(std::make_unique<loopback::Client>(port));
    const std::string header = get(port, "/");
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      // One byte a second per client, never the whole header within the bench.
      for (size_t i = 0; i < header.size() - 4 && !done.load(); ++i) {
        // The loop leaves out the last four bytes, the blank line that would complete the request.
        // With a five-digit port the text has 41 bytes, so 37 could be sent over 37 seconds, far
        // longer than the load runs.
        for (auto& c : slow) c->send(std::string_view(header).substr(i, 1));
        // The second is split into 100 sleeps of 10 ms so that the thread notices done quickly and
        // the join below is short.
        for (int w = 0; w < 100 && !done.load(); ++w) std::this_thread::sleep_for(10ms);
      }
    });
    // Gives the tricklers time to send their first byte before the page load starts.
    std::this_thread::sleep_for(200ms);
    auto load = page_load(port, 4, 3s);
    done.store(true);
    trickler.join();
    state.counters["p99_ms"] = percentile(load.latencies, 0.99);
    state.counters["req_per_s"] = static_cast<double>(load.requests) / load.seconds;
    // Only after the join, because the trickler thread uses these clients.
    slow.clear();
    server->stop();
  }
}
BENCHMARK(Trickle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
