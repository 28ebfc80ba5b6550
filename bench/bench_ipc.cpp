// IPC load: request round trips (a new connection per request, as the client
// does, and one kept connection) against a minimal epoll line-echo server on
// a Unix socket, pipelined emits delivered to 1 and to 8 stream subscribers,
// and pipelined emits dispatched to a Lua handler. Starts the real quarnd
// (QUARND_BINARY, else the build's daemon/quarnd next to this binary) in a
// temporary home.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_support.hpp"

namespace {

using namespace quarnd::bench;

DaemonUnderTest& daemon() {
  static DaemonUnderTest d;
  return d;
}

// A daemon whose script counts the events of a round and, at the one marked
// last, emits quarn.bench.lua_done with the count.
DaemonUnderTest& lua_daemon() {
  static DaemonUnderTest d(std::string(
      "local n = 0\n"
      "quarn.on('quarn.bench.lua.e', function(e)\n"
      "  n = n + 1\n"
      "  if e.data.last then quarn.emit('quarn.bench.lua_done', {n = n}); n = 0 end\n"
      "end)\n"));
  return d;
}

EchoServer& echo() {
  static EchoServer e(daemon().root() + "/echo.sock");
  return e;
}

const std::string kPing = "{\"id\":\"1\",\"method\":\"ping\"}\n";

void report_latencies(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]) / 1000.0; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void round_trip(benchmark::State& state, const std::string& path, bool new_connection) {
  std::vector<int64_t> samples;
  int fd = new_connection ? -1 : connect_unix(path);
  std::unique_ptr<Lines> lines;
  if (fd >= 0) lines = std::make_unique<Lines>(fd);
  std::string reply;
  for (auto _ : state) {
    int64_t t0 = now_ns();
    if (new_connection) {
      fd = connect_unix(path);
      lines = std::make_unique<Lines>(fd);
    }
    if (fd < 0 || !send_all(fd, kPing) || !lines->next(reply)) {
      state.SkipWithError("request failed");
      break;
    }
    if (new_connection) {
      ::close(fd);
      fd = -1;
    }
    samples.push_back(now_ns() - t0);
  }
  if (fd >= 0) ::close(fd);
  report_latencies(state, samples);
}

void BM_RoundTrip_Echo_NewConnection(benchmark::State& s) { round_trip(s, echo().path(), true); }
void BM_RoundTrip_Quarnd_NewConnection(benchmark::State& s) { round_trip(s, daemon().socket(), true); }
void BM_RoundTrip_Echo_KeptConnection(benchmark::State& s) { round_trip(s, echo().path(), false); }
void BM_RoundTrip_Quarnd_KeptConnection(benchmark::State& s) { round_trip(s, daemon().socket(), false); }

// Pipelined emits of `kEvents` events on one connection; every subscriber
// reads them all. One iteration is one such burst.
void stream_burst(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  constexpr int kEvents = 20000;
  std::vector<int64_t> latencies;
  int64_t delivered = 0;
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string name = "quarn.bench.r" + std::to_string(round);
    std::vector<int> subs;
    for (int i = 0; i < subscribers; ++i) {
      int fd = subscribe_stream(daemon().socket(), name);
      if (fd < 0) {
        state.SkipWithError("subscribe failed");
        return;
      }
      subs.push_back(fd);
    }
    std::atomic<int> failed{0};
    std::vector<std::vector<int64_t>> lat(static_cast<size_t>(subscribers));
    std::vector<int64_t> last_receive(static_cast<size_t>(subscribers));
    std::vector<std::atomic<int>> received(static_cast<size_t>(subscribers));
    std::vector<std::thread> readers;
    for (int i = 0; i < subscribers; ++i) {
      readers.emplace_back([&, i] {
        Lines l(subs[static_cast<size_t>(i)]);
        std::string line;
        auto& mine = lat[static_cast<size_t>(i)];
        mine.reserve(kEvents);
        for (int n = 0; n < kEvents; ++n) {
          if (!l.next(line)) {
            ++failed;
            return;
          }
          int64_t t = now_ns();
          auto at = line.find("\"t\":");
          if (at != std::string::npos) mine.push_back(t - std::strtoll(line.c_str() + at + 4, nullptr, 10));
          received[static_cast<size_t>(i)].store(n + 1, std::memory_order_relaxed);
        }
        last_receive[static_cast<size_t>(i)] = now_ns();
      });
    }
    int emitter = connect_unix(daemon().socket());
    std::thread replies([&] {
      Lines l(emitter);
      std::string line;
      for (int n = 0; n < kEvents; ++n)
        if (!l.next(line)) return;
    });
    int64_t start = now_ns();
    std::string batch;
    // The emitter stays at most kWindow events ahead of the slowest
    // subscriber: a stream client more than 2048 behind would be dropped.
    constexpr int kWindow = 1024;
    auto slowest = [&] {
      int m = kEvents;
      for (auto& r : received) m = std::min(m, r.load(std::memory_order_relaxed));
      return m;
    };
    for (int n = 0; n < kEvents; ++n) {
      while (n - slowest() > kWindow && !failed) std::this_thread::yield();
      batch += "{\"id\":\"e\",\"method\":\"emit\",\"params\":{\"event\":\"" + name + "\",\"data\":{\"t\":" +
               std::to_string(now_ns()) + "}}}\n";
      if (batch.size() > 4096 || n == kEvents - 1 || n - slowest() >= kWindow) {
        send_all(emitter, batch);
        batch.clear();
      }
    }
    replies.join();
    for (auto& r : readers) r.join();
    ::close(emitter);
    for (int fd : subs) ::close(fd);
    if (failed) {
      state.SkipWithError("a subscriber was disconnected (fell behind)");
      return;
    }
    int64_t end = *std::max_element(last_receive.begin(), last_receive.end());
    seconds += static_cast<double>(end - start) / 1e9;
    delivered += static_cast<int64_t>(kEvents);
    for (auto& v : lat) latencies.insert(latencies.end(), v.begin(), v.end());
  }
  if (seconds > 0) {
    state.counters["events_per_s"] = static_cast<double>(delivered) / seconds;
    state.counters["deliveries_per_s"] = static_cast<double>(delivered * subscribers) / seconds;
  }
  report_latencies(state, latencies);
}

// Pipelined emits of `kEvents` events on one connection, each run by one
// Lua handler; one iteration ends when the handler has seen the last one
// (its done event read from a stream). What the engine does per published
// event (the bus, the history) is on this path; no stream sends these events.
void BM_Emit_LuaHandler(benchmark::State& state) {
  constexpr int kEvents = 20000;
  DaemonUnderTest& d = lua_daemon();
  int done_fd = subscribe_stream(d.socket(), "quarn.bench.lua_done");
  int emitter = connect_unix(d.socket());
  if (done_fd < 0 || emitter < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  Lines done(done_fd);
  std::string line;
  auto emit_line = [](const std::string& data) {
    return "{\"id\":\"e\",\"method\":\"emit\",\"params\":{\"event\":\"quarn.bench.lua.e\",\"data\":" + data + "}}\n";
  };
  std::atomic<bool> replies_failed{false};
  auto run_round = [&](int events, int timeout_ms) {
    std::thread replies([&] {
      Lines l(emitter);
      std::string reply;
      for (int n = 0; n < events; ++n)
        if (!l.next(reply)) {
          replies_failed = true;
          return;
        }
    });
    std::string batch;
    for (int n = 0; n < events; ++n) {
      batch += emit_line(n + 1 == events ? "{\"n\":" + std::to_string(n) + ",\"last\":true}"
                                         : "{\"n\":" + std::to_string(n) + "}");
      if (batch.size() > 4096 || n + 1 == events) {
        send_all(emitter, batch);
        batch.clear();
      }
    }
    replies.join();
    // A late line of an earlier round is passed over.
    const std::string want = "\"n\":" + std::to_string(events) + "}";
    while (done.next(line, timeout_ms))
      if (line.find(want) != std::string::npos) return true;
    return false;
  };
  // The script's subscription is in place once a round comes back whole.
  bool ready = false;
  for (int i = 0; i < 50 && !ready; ++i) ready = run_round(1, 1000);
  double seconds = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    if (!ready || replies_failed) break;
    const int64_t start = now_ns();
    if (!run_round(kEvents, 30000)) {
      ready = false;
      break;
    }
    seconds += static_cast<double>(now_ns() - start) / 1e9;
    ++rounds;
  }
  ::close(emitter);
  ::close(done_fd);
  if (!ready || replies_failed) {
    state.SkipWithError("the handler did not see every event");
    return;
  }
  if (seconds > 0) state.counters["events_per_s"] = static_cast<double>(kEvents * rounds) / seconds;
}

}  // namespace

BENCHMARK(BM_RoundTrip_Echo_NewConnection)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_RoundTrip_Quarnd_NewConnection)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_RoundTrip_Echo_KeptConnection)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RoundTrip_Quarnd_KeptConnection)->Iterations(20000)->UseRealTime();
BENCHMARK(stream_burst)->Name("BM_Stream_Subscribers")->Arg(1)->Arg(8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Emit_LuaHandler)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
