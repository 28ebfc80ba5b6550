// Events through the state engine to the event bus: typical device, power
// and compositor events, with and without ten state watches.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "bench/bench_fixtures.hpp"
#include "daemon/core/state_engine.hpp"
#include "shared/glob.hpp"

using namespace quarnd;

namespace {

json udev_data(int i) {
  json raw = {{"action", "add"},
              {"devpath", "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/input/input" + std::to_string(i)},
              {"subsystem", "input"},
              {"id_input", "1"},
              {"id_input_keyboard", "1"},
              {"id_usb_class", "03"},
              {"id_usb_interfaces", ":030101:030000:"},
              {"id_vendor", "Example_Corp"},
              {"id_vendor_id", "046d"},
              {"id_model_id", "c31c"},
              {"name", "Compact Keyboard"}};
  return {{"id", "/sys/devices/pci0000:00/usb1/1-2/input" + std::to_string(i)},
          {"name", "Compact Keyboard"},
          {"vendor", "Example Corp"},
          {"vendor_id", "046d"},
          {"product_id", "c31c"},
          {"subsystem", "input"},
          {"raw", std::move(raw)}};
}

// A repeating mix: device plug and unplug, power, window focus, workspace.
std::vector<Event> typical_events() {
  std::vector<Event> out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(Event{"quarn.device.connected", 1, AdapterSource::Udev, udev_data(i)});
    out.push_back(Event{"quarn.power.changed", 1, AdapterSource::Power,
                        {{"ac_connected", i % 2 == 0}, {"battery_percent", 40 + i}}});
    out.push_back(Event{"quarn.window.focused", 1, AdapterSource::Hyprland,
                        {{"kind", "activewindow"},
                         {"class", i % 2 ? "kitty" : "firefox"},
                         {"title", "~/src/quarn"},
                         {"raw", "activewindow>>kitty,~/src/quarn"}}});
    out.push_back(Event{"quarn.workspace.changed", 1, AdapterSource::Hyprland,
                        {{"kind", "workspacev2"},
                         {"data", std::to_string(i) + ",ws" + std::to_string(i)},
                         {"raw", "workspacev2>>" + std::to_string(i)},
                         {"workspace", "ws" + std::to_string(i)}}});
    out.push_back(Event{"quarn.device.disconnected", 1, AdapterSource::Udev, udev_data(i)});
  }
  return out;
}

using bench::drain;
using bench::typical_setup;

// The engine's work for one event, called directly.
void BM_HandleEvent(benchmark::State& st) {
  const bool watches = st.range(0) != 0;
  auto bus = make_bus<PublishedEvent>(2048);
  auto rx = bus.subscribe();  // a listener, never read: the ring overwrites
  auto [lua_tx, lua_rx] = make_unbounded<LuaCommand>();
  StateEngine engine(make_state(), lua_tx, bus, make_subscription_counter());
  for (auto& c : typical_setup(watches)) engine.handle_command(std::move(c));
  auto events = typical_events();
  size_t i = 0;
  for (auto _ : st) {
    engine.handle_event(events[i]);
    if (++i == events.size()) i = 0;
    drain(lua_rx);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HandleEvent)->Arg(0)->Arg(1)->ArgName("watches");

// Through the real queues: the event queue into the engine task on its own
// io_context thread, and a reader on the bus.
void BM_ThroughQueues(benchmark::State& st) {
  const bool watches = st.range(0) != 0;
  asio::io_context io;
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
  std::thread worker([&] { io.run(); });

  for (auto& c : typical_setup(watches)) ctx.send(std::move(c));
  // Commands and events race at the engine: wait until the setup is in.
  etx.send(Event{"bench.ready", 1, AdapterSource::System, json::object()});
  std::shared_ptr<const PublishedEvent> got;
  for (;;) {
    auto r = bus_rx.recv_blocking(got);
    if (r.kind == BusRecv::Item && got->event == "bench.ready") break;
  }

  auto events = typical_events();
  constexpr size_t kBatch = 1000;
  std::vector<Event> batch;
  for (auto _ : st) {
    // The copies are the producer's business, not the engine's.
    st.PauseTiming();
    batch.assign(events.begin(), events.end());
    while (batch.size() < kBatch) batch.push_back(events[batch.size() % events.size()]);
    st.ResumeTiming();
    for (auto& e : batch) etx.send(std::move(e));
    etx.send(Event{"bench.end", 1, AdapterSource::System, json::object()});
    for (;;) {
      auto r = bus_rx.recv_blocking(got);
      if (r.kind != BusRecv::Item) continue;
      if (got->event == "bench.end") break;
    }
    drain(lua_rx);
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
  shutdown.set(true);
  worker.join();
}
BENCHMARK(BM_ThroughQueues)->Arg(0)->Arg(1)->ArgName("watches")->UseRealTime()->Unit(benchmark::kMillisecond);

// Matching one event name against one subscription that matches and N that
// never do (patterns of other corners of the name space, as many modules
// subscribe). "scan" is the baseline: every pattern tested, as the table did
// before it kept an index; "indexed" is the table's own lookup.
SubscriptionTable table_with_others(int others) {
  SubscriptionTable subs;
  subs.add({"quarn.window.focused", 1, false});
  for (int i = 0; i < others; ++i)
    subs.add({"bench.other." + std::to_string(i) + ".*", static_cast<uint64_t>(i) + 2, false});
  return subs;
}

void BM_MatchSubscriptionsScan(benchmark::State& st) {
  SubscriptionTable subs = table_with_others(static_cast<int>(st.range(0)));
  std::vector<SubscriptionMatch> out;
  for (auto _ : st) {
    out.clear();
    for (const auto& s : subs.entries())
      if (quarn::glob_match(s.pattern, "quarn.window.focused")) out.push_back({s.id, s.once});
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MatchSubscriptionsScan)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("others");

void BM_MatchSubscriptionsIndexed(benchmark::State& st) {
  SubscriptionTable subs = table_with_others(static_cast<int>(st.range(0)));
  std::vector<SubscriptionMatch> out;
  for (auto _ : st) {
    subs.matching_subscriptions("quarn.window.focused", out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MatchSubscriptionsIndexed)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("others");

}  // namespace

BENCHMARK_MAIN();
