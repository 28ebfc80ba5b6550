// Raw adapter events through the normalizer and the state engine onto the
// event bus: typical device, power and compositor events, with and without
// ten state watches.
//
// Timestamps advance by one duplicate window per raw event, so the filters do
// their look-ups, stores and pruning but drop nothing.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "bench/bench_fixtures.hpp"
#include "daemon/core/normalizer.hpp"
#include "daemon/core/state_engine.hpp"

using namespace quarnd;

namespace {

constexpr uint64_t kWindowMs = 100;

json udev_raw(const char* action, int i) {
  return {{"action", action},
          {"id", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(i)},
          {"name", "Compact Keyboard"},
          {"id_vendor", "Example Corp"},
          {"vendor_id", "046d"},
          {"product_id", "c31c"},
          {"subsystem", "usb"},
          {"id_input_keyboard", "1"},
          {"id_usb_class", "03"},
          {"id_usb_interfaces", ":030101:030000:"}};
}

json hypr_raw(const std::string& kind, const std::string& data) {
  return {{"kind", kind}, {"data", data}, {"raw", kind + ">>" + data}};
}

// A repeating mix: plug and unplug, power snapshots, window and workspace changes.
std::vector<Event> typical_raw_events() {
  std::vector<Event> out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(Event{"udev.change", 0, AdapterSource::Udev, udev_raw("add", i)});
    out.push_back(Event{"power.snapshot", 0, AdapterSource::Power,
                        {{"ac_connected", i % 2 == 0}, {"battery_percent", 15 + i * 10}}});
    out.push_back(Event{"hyprland.event", 0, AdapterSource::Hyprland,
                        hypr_raw("activewindowv2", "55d0c0de" + std::to_string(i))});
    out.push_back(Event{"hyprland.event", 0, AdapterSource::Hyprland,
                        hypr_raw("workspacev2", std::to_string(i) + ",ws" + std::to_string(i))});
    out.push_back(Event{"hyprland.event", 0, AdapterSource::Hyprland,
                        hypr_raw("openwindow", "55d0c0de" + std::to_string(i) + ",ws1,kitty,~/src/quarn")});
    out.push_back(Event{"udev.change", 0, AdapterSource::Udev, udev_raw("remove", i)});
  }
  return out;
}

using bench::drain;
using bench::typical_setup;

void setup_engine(StateEngine& engine, bool watches) {
  for (auto& c : typical_setup(watches)) engine.handle_command(std::move(c));
}

// Normalizer alone, per raw event.
void BM_Normalize(benchmark::State& st) {
  auto normalizer = new_normalizer(kWindowMs);
  auto events = typical_raw_events();
  uint64_t t = 1'700'000'000'000;
  size_t i = 0, produced = 0;
  for (auto _ : st) {
    Event& raw = events[i];
    raw.timestamp = (t += kWindowMs);
    auto out = normalize_event(*normalizer, raw);
    produced += out.size();
    benchmark::DoNotOptimize(out);
    if (++i == events.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["out_per_raw"] = static_cast<double>(produced) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_Normalize);

// The whole path on the calling thread: normalize, apply, publish.
void BM_EventPathDirect(benchmark::State& st) {
  const bool watches = st.range(0) != 0;
  auto normalizer = new_normalizer(kWindowMs);
  auto bus = make_bus<PublishedEvent>(2048);
  auto bus_rx = bus.subscribe();  // a listener that never reads: the ring overwrites
  auto [lua_tx, lua_rx] = make_unbounded<LuaCommand>();
  StateEngine engine(make_state(), lua_tx, bus, make_subscription_counter());
  setup_engine(engine, watches);
  auto events = typical_raw_events();
  uint64_t t = 1'700'000'000'000;
  size_t i = 0;
  for (auto _ : st) {
    Event& raw = events[i];
    raw.timestamp = (t += kWindowMs);
    for (auto& e : normalize_event(*normalizer, raw)) engine.handle_event(std::move(e));
    if (++i == events.size()) i = 0;
    drain(lua_rx);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EventPathDirect)->Arg(0)->Arg(1)->ArgName("watches");

// Through the real tasks and queues: raw-event queue -> normalizer pump ->
// event queue -> state engine loop -> bus, both tasks on one io_context
// thread; this thread produces the raw events and reads the bus.
void BM_EventPathThroughQueues(benchmark::State& st) {
  const bool watches = st.range(0) != 0;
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
  std::thread worker([&] { io.run(); });

  for (auto& c : typical_setup(watches)) ctx.send(std::move(c));
  uint64_t t = 1'700'000'000'000;
  // The reader polls: a blocking read would wake this thread for every
  // published event and measure the wake-ups instead of the path.
  auto wait_for = [&](const std::string& marker) {
    std::shared_ptr<const PublishedEvent> got;
    for (;;) {
      auto r = bus_rx.try_recv(got);
      if (r.kind == BusRecv::Item && got->event == marker) return;
      if (r.kind == BusRecv::Empty) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  };
  // Commands and events race at the engine: wait until the setup is in.
  raw_tx.send_blocking(Event{"bench.ready", t, AdapterSource::System, json::object()});
  wait_for("bench.ready");

  const auto events = typical_raw_events();
  constexpr size_t kBatch = 1000;
  std::vector<Event> batch;
  for (auto _ : st) {
    // The copies are the adapters' business, not the path's.
    st.PauseTiming();
    batch.clear();
    for (size_t k = 0; k < kBatch; ++k) {
      batch.push_back(events[k % events.size()]);
      batch.back().timestamp = (t += kWindowMs);
    }
    st.ResumeTiming();
    for (auto& e : batch) raw_tx.send_blocking(std::move(e));
    raw_tx.send_blocking(Event{"bench.end", (t += kWindowMs), AdapterSource::System, json::object()});
    wait_for("bench.end");
    drain(lua_rx);
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
  shutdown.set(true);
  worker.join();
}
BENCHMARK(BM_EventPathThroughQueues)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("watches")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
