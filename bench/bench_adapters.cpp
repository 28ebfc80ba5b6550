// The compositor adapter end to end: distinct lines written by a scripted
// compositor socket reach one bus subscriber through the adapter, the
// normalizer and the state engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "bench/bench_fixtures.hpp"
#include "daemon/adapters/hyprland.hpp"
#include "daemon/core/normalizer.hpp"
#include "daemon/core/state_engine.hpp"
#include "daemon/hypr_socket.hpp"

using namespace quarnd;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kWindowMs = 5000;

// Distinct compositor lines of the usual kinds (window focus, workspaces,
// titles, monitors), numbered so that no two are alike.
std::string compositor_lines(size_t n, size_t first) {
  static const char* const kFormats[] = {
      "activewindow>>kitty,shell %zu",       "workspace>>%zu",
      "openwindow>>0x%zx,2,firefox,Page %zu", "closewindow>>0x%zx",
      "windowtitle>>0x%zx",                  "focusedmon>>DP-1,%zu",
      "activewindowv2>>0x%zx",               "movewindow>>0x%zx,3",
  };
  std::string out;
  char buf[128];
  for (size_t i = 0; i < n; ++i) {
    int len = std::snprintf(buf, sizeof buf, kFormats[i % 8], first + i, first + i);
    out.append(buf, static_cast<size_t>(len));
    out.push_back('\n');
  }
  return out;
}

// A scripted compositor: a listening event socket in a private runtime
// directory (named through the environment), and the adapter's connection.
class FakeCompositor {
 public:
  FakeCompositor() {
    char tmpl[] = "/tmp/qb.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "hypr" / "b");
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "b", 1);
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = hypr::unix_address(dir_ / "hypr" / "b" / ".socket2.sock");
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&addr->addr), addr->len);
    ::listen(lfd_, 1);
  }
  ~FakeCompositor() {
    if (conn_ >= 0) ::close(conn_);
    ::close(lfd_);
    fs::remove_all(dir_);
  }
  void accept() { conn_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Writes `text` from a thread of its own, so that the caller can read meanwhile.
  std::thread write_async(const std::string& text) {
    return std::thread([this, &text] {
      size_t off = 0;
      while (off < text.size()) {
        ssize_t n = ::send(conn_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
  }

 private:
  fs::path dir_;
  int lfd_ = -1, conn_ = -1;
};

void BM_CompositorLinesToBus(benchmark::State& st) {
  FakeCompositor compositor;

  asio::io_context io;
  auto [raw_tx, raw_rx] = make_bounded<Event>(2048);
  auto [etx, erx] = make_unbounded<Event>();
  auto [ctx, crx] = make_unbounded<StateCommand>();
  auto [lua_tx, lua_rx] = make_unbounded<LuaCommand>();
  auto bus = make_bus<PublishedEvent>(2048);
  auto bus_rx = bus.subscribe();
  WatchSender<bool> shutdown(false);
  asio::co_spawn(io,
                 state_engine_loop(std::move(erx), std::move(crx), make_state(), lua_tx, bus,
                                   make_subscription_counter(), shutdown.subscribe()),
                 [](std::exception_ptr) {});
  asio::co_spawn(io, normalizer_pump(shutdown.subscribe(), std::move(raw_rx), new_normalizer(kWindowMs), etx),
                 [](std::exception_ptr) {});
  HyprlandAdapter adapter;
  asio::co_spawn(io, adapter.run(raw_tx), [](std::exception_ptr, quarn::Status) {});
  std::thread worker([&] { io.run(); });
  compositor.accept();

  constexpr size_t kBatch = 20000;
  size_t round = 0;
  size_t lines_seen = 0;
  int64_t lags = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // Distinct texts per round, so that dedup never drops one; a marker
    // line of its own kind closes the round.
    const std::string marker = std::to_string(round++);
    std::string text = compositor_lines(kBatch, round * kBatch) + "benchend>>" + marker + "\n";
    st.ResumeTiming();
    std::thread writer = compositor.write_async(text);
    std::shared_ptr<const PublishedEvent> ev;
    for (;;) {
      auto r = bus_rx.try_recv(ev);
      if (r.kind == BusRecv::Item) {
        if (ev->event == "quarn.hyprland.event" && ev->data.value("data", "") == marker) break;
      } else if (r.kind == BusRecv::Lagged) {
        ++lags;  // reported: the subscriber fell more than 2048 events behind
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    writer.join();
    lines_seen += kBatch;
    bench::drain(lua_rx);
  }
  st.SetItemsProcessed(static_cast<int64_t>(lines_seen));
  st.counters["lags"] = static_cast<double>(lags);
  shutdown.set(true);
  io.stop();
  worker.join();
}
BENCHMARK(BM_CompositorLinesToBus)->UseRealTime()->Unit(benchmark::kMillisecond);

// The adapter alone: socket -> line reader -> raw events, taken straight off
// the raw-event queue. Shows the adapter's share of the path above.
void BM_CompositorLinesToRawQueue(benchmark::State& st) {
  FakeCompositor compositor;
  asio::io_context io;
  auto [raw_tx, raw_rx] = make_bounded<Event>(2048);
  HyprlandAdapter adapter;
  asio::co_spawn(io, adapter.run(raw_tx), [](std::exception_ptr, quarn::Status) {});
  std::thread worker([&] { io.run(); });
  compositor.accept();
  constexpr size_t kBatch = 20000;
  size_t round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::string text = compositor_lines(kBatch, round++ * kBatch);
    st.ResumeTiming();
    std::thread writer = compositor.write_async(text);
    Event e;
    for (size_t got = 0; got < kBatch;) {
      if (raw_rx.try_recv(e) == Poll::Ready) ++got;
      else std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    writer.join();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
  io.stop();
  worker.join();
}
BENCHMARK(BM_CompositorLinesToRawQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
