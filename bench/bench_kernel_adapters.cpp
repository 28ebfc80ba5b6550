// The file watcher and the udev monitor: the walk of a large tree (time and
// memory), and bursts of file writes and injected udev messages from the
// adapter's send through the normalizer and the state engine onto the bus.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "daemon/adapters/filesystem.hpp"
#include "daemon/adapters/udev.hpp"
#include "daemon/core/normalizer.hpp"
#include "daemon/core/state_engine.hpp"
#include "tests/support/uevent_inject.hpp"

using namespace quarnd;
namespace fs = std::filesystem;

namespace {

std::string temp_dir(const char* tag) {
  std::string tmpl = std::string("/tmp/quarn-bench-") + tag + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// 100 projects of 100 directories each (10,000 below the root).
const std::string& big_tree() {
  static const std::string root = [] {
    std::string r = temp_dir("tree");
    for (int p = 0; p < 100; ++p)
      for (int d = 0; d < 100; ++d) {
        const std::string dir = r + "/p" + std::to_string(p) + "/d" + std::to_string(d);
        fs::create_directories(dir);
        if (d % 10 == 0) std::ofstream(dir + "/file.txt") << "x";
      }
    return r;
  }();
  return root;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The whole set-up of a run over 10,000 directories: roots, inotify, walk.
// The loop is told to stop before it starts, so it returns right after the
// walk.
void BM_WalkTenThousandDirectories(benchmark::State& st) {
  const std::string& root = big_tree();
  for (auto _ : st) {
    auto [tx, rx] = make_bounded<Event>(16);
    auto stop = StopSignal::create().value();
    stop->raise();
    auto result = filesystem_watch_loop({root}, tx, *stop);
    if (!result.ok()) st.SkipWithError(result.error().message.c_str());
  }
  st.counters["dirs"] = 10'101;
}
BENCHMARK(BM_WalkTenThousandDirectories)->Unit(benchmark::kMillisecond)->Iterations(5);

// Memory the watch state holds while the loop runs over 10,000 directories:
// the process's resident growth (the kernel's own watch memory is not in it).
void BM_WalkMemory(benchmark::State& st) {
  const std::string& root = big_tree();
  for (auto _ : st) {
    malloc_trim(0);
    const long before = rss_kib();
    auto [tx, rx] = make_bounded<Event>(16);
    auto stop = StopSignal::create().value();
    std::promise<void> walked;
    // The figure is read once a write at the bottom of the tree is reported.
    std::thread loop([&, tx = std::move(tx)]() mutable { (void)filesystem_watch_loop({root}, tx, *stop); });
    const std::string probe = root + "/p99/d99/probe.txt";
    Event ev;
    for (bool seen = false; !seen;) {
      std::ofstream(probe) << "x";
      for (int i = 0; i < 100 && !seen; ++i) {
        if (rx.try_recv(ev) == Poll::Ready) seen = ev.data["path"] == probe;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    st.counters["rss_growth_MiB"] = static_cast<double>(rss_kib() - before) / 1024.0;
    stop->raise();
    loop.join();
  }
}
BENCHMARK(BM_WalkMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Raw queue (2048) -> normalizer -> state engine -> bus, with a bus reader
// counting what was published.
struct Pipeline {
  asio::io_context io;
  std::vector<std::thread> workers;
  std::pair<Sender<Event>, Receiver<Event>> raw = make_bounded<Event>(2048);
  WatchSender<bool> shutdown{false};
  BusSender<PublishedEvent> bus = make_bus<PublishedEvent>(2048);
  BusReceiver<PublishedEvent> reader = bus.subscribe();
  std::pair<Sender<StateCommand>, Receiver<StateCommand>> commands = make_unbounded<StateCommand>();
  std::pair<Sender<LuaCommand>, Receiver<LuaCommand>> lua = make_unbounded<LuaCommand>();

  Pipeline() {
    auto [event_tx, event_rx] = make_unbounded<Event>();
    asio::co_spawn(io, normalizer_pump(shutdown.subscribe(), std::move(raw.second), new_normalizer(0), event_tx),
                   asio::detached);
    asio::co_spawn(io,
                   state_engine_loop(std::move(event_rx), std::move(commands.second), make_state(), lua.first, bus,
                                     make_subscription_counter(), shutdown.subscribe()),
                   asio::detached);
    for (int i = 0; i < 2; ++i) workers.emplace_back([this] { io.run(); });
  }
  ~Pipeline() {
    shutdown.set(true);
    io.stop();
    for (auto& w : workers) w.join();
  }
  // Waits until `n` more events made from raw ones were published on the
  // bus (follow-ups such as "quarn.device.<label>.connected" not counted).
  // Events this reader missed by lagging were published all the same; they
  // count when the burst makes no follow-ups (`lag_counts`).
  bool await(uint64_t n, bool lag_counts = false) {
    std::shared_ptr<const PublishedEvent> ev;
    uint64_t got = 0;
    while (got < n) {
      auto r = reader.recv_blocking(ev);
      if (r.kind == BusRecv::Closed) return false;
      if (r.kind == BusRecv::Lagged) {
        if (!lag_counts) return false;
        got += r.missed;
        continue;
      }
      const std::string& name = ev->event;
      if (name == "quarn.project.file.changed" || name == "quarn.device.connected" ||
          name == "quarn.device.disconnected")
        ++got;
    }
    return true;
  }
};

// Holds an adapter's events back while a burst piles up in the kernel (the
// inotify queue, the monitor's socket buffer), then lets them through: the
// adapter's sends sit behind a one-place queue that a forwarder empties into
// the raw queue only while the gate is open. The time measured is that of
// draining the burst, not of making it.
struct Gate {
  std::pair<Sender<Event>, Receiver<Event>> held = make_bounded<Event>(1);
  std::atomic<bool> open{false};
  std::thread forwarder;

  explicit Gate(Sender<Event> raw_tx) {
    forwarder = std::thread([this, raw_tx]() mutable {
      while (auto ev = held.second.recv_blocking()) {
        while (!open.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!raw_tx.send_blocking(std::move(*ev))) return;
      }
    });
  }
  ~Gate() {
    open = true;
    held.first.reset();
    forwarder.join();
  }
};

// Bursts of distinct file writes below a watched root (each file written
// and closed: create, modify and close-write, one "file.changed" after the
// debounce), 4000 files so that the inotify queue (16384 events) holds them.
void BM_FileWriteBurstToBus(benchmark::State& st) {
  const int burst = static_cast<int>(st.range(0));
  const std::string root = temp_dir("writes");
  Pipeline p;
  auto gate = std::make_unique<Gate>(p.raw.first);
  p.raw.first.reset();
  auto stop = StopSignal::create().value();
  std::thread loop([&, tx = gate->held.first]() mutable { (void)filesystem_watch_loop({root}, tx, *stop); });
  gate->held.first.reset();
  gate->open = true;
  for (bool ready = false; !ready;) {  // the root is watched once a write comes through
    std::ofstream(root + "/ready") << "x";
    std::shared_ptr<const PublishedEvent> ev;
    for (int i = 0; i < 200 && !ready; ++i) {
      if (p.reader.try_recv(ev).kind == BusRecv::Item) ready = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  std::shared_ptr<const PublishedEvent> ev;
  while (p.reader.try_recv(ev).kind != BusRecv::Empty) {
  }
  int round = 0;
  for (auto _ : st) {
    const std::string dir = root + "/r" + std::to_string(round++);
    gate->open = true;
    fs::create_directory(dir);
    p.await(1);  // the directory's own event; the loop now watches it
    gate->open = false;
    for (int i = 0; i < burst; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << "x";
    const auto start = std::chrono::steady_clock::now();
    gate->open = true;
    if (!p.await(static_cast<uint64_t>(burst), true)) st.SkipWithError("the bus closed");
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  st.SetItemsProcessed(st.iterations() * burst);
  stop->raise();
  loop.join();
  gate.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_FileWriteBurstToBus)->Arg(4000)->Unit(benchmark::kMillisecond)->UseManualTime();

// Injection needs a private network namespace, entered once for the process.
bool in_private_netns() {
  static const bool entered = quarn::test::enter_private_netns();
  return entered;
}

// A monitor of the "input" subsystem that knows no devices at its start.
UdevAdapter input_adapter() {
  UdevAdapter adapter;
  adapter.subsystems = {"input"};
  adapter.list_devices = [](const std::vector<std::string>&) {
    return quarn::Result<std::vector<GroupedDevice>>(std::vector<GroupedDevice>{});
  };
  return adapter;
}

// `burst` messages: each device added, then removed; `n` numbers them across bursts.
void inject_plug_unplug(quarn::test::UeventInjector& inject, int burst, uint64_t& n) {
  for (int i = 0; i < burst; ++i) {
    const std::string id = std::to_string(n++ / 2);
    inject.send(i % 2 ? "remove" : "add", "/devices/virtual/input/input" + id,
                {{"SUBSYSTEM", "input"}, {"ID_INPUT_KEYBOARD", "1"}, {"ID_MODEL", "kbd"}, {"ID_VENDOR_ID", "046d"},
                 {"ID_MODEL_ID", "c31c"}});
  }
}

// Bursts of udev messages (plug and unplug) injected into the monitor's
// netlink group while held back, then drained (needs a private network
// namespace, entered once).
void BM_UdevBurstToBus(benchmark::State& st) {
  if (!in_private_netns()) {
    st.SkipWithError("cannot unshare the network namespace");
    return;
  }
  const int burst = static_cast<int>(st.range(0));
  Pipeline p;
  auto gate = std::make_unique<Gate>(p.raw.first);
  p.raw.first.reset();
  quarn::test::UeventInjector inject;
  UdevAdapter adapter = input_adapter();
  auto stop = StopSignal::create().value();
  std::thread loop([&, tx = gate->held.first]() mutable { (void)udev_monitor_loop(adapter, tx, *stop); });
  gate->held.first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t n = 0;
  for (auto _ : st) {
    gate->open = false;
    inject_plug_unplug(inject, burst, n);
    const auto start = std::chrono::steady_clock::now();
    gate->open = true;
    if (!p.await(static_cast<uint64_t>(burst))) st.SkipWithError("the bus reader fell behind");
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  st.SetItemsProcessed(st.iterations() * burst);
  stop->raise();
  loop.join();
  gate.reset();
}
BENCHMARK(BM_UdevBurstToBus)->Arg(2000)->Unit(benchmark::kMillisecond)->UseManualTime();

// The udev adapter alone: the same bursts (injection included) read from
// the raw queue by this thread, without the normalizer and the state engine.
void BM_UdevBurstToRawQueue(benchmark::State& st) {
  if (!in_private_netns()) {
    st.SkipWithError("cannot unshare the network namespace");
    return;
  }
  const int burst = static_cast<int>(st.range(0));
  auto [tx, rx] = make_bounded<Event>(2048);
  quarn::test::UeventInjector inject;
  UdevAdapter adapter = input_adapter();
  auto stop = StopSignal::create().value();
  std::thread loop([&, tx = std::move(tx)]() mutable { (void)udev_monitor_loop(adapter, tx, *stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t n = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    inject_plug_unplug(inject, burst, n);
    for (int got = 0; got < burst; ++got) benchmark::DoNotOptimize(rx.recv_blocking());
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  st.SetItemsProcessed(st.iterations() * burst);
  stop->raise();
  loop.join();
}
BENCHMARK(BM_UdevBurstToRawQueue)->Arg(2000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
