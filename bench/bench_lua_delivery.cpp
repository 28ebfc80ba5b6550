// Events from the state engine's fan-out into Lua handlers: publish_event
// matches the subscriptions and queues DeliverEvent; the Lua thread runs the
// handler. Measured end to end: a batch is done when the handler has seen
// its last event and said so on the event queue.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "daemon/core/state_engine.hpp"
#include "daemon/lua/runtime.hpp"

using namespace quarnd;

namespace {

constexpr int kBatch = 20000;

struct LuaBench {
  std::string dir;
  StateHandle state = make_state();
  Receiver<StateCommand> commands;  // the handlers' emits come here too
  LuaHandle lua;
  SubscriptionTable subs;
  BusSender<PublishedEvent> bus = make_bus<PublishedEvent>(2048);
  std::atomic<uint64_t> counter{0};

  // `others` extra subscriptions whose patterns never match the benchmark event.
  explicit LuaBench(int others) {
    char tmpl[] = "/tmp/qlbXXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/init.lua") << "for i = 1, " << others
                                     << " do quarn.on('bench.other.' .. i .. '.*', function() end) end\n"
                                        "local n = 0\n"
                                        "quarn.on('bench.event', function(e)\n"
                                        "  n = n + 1\n"
                                        "  if e.data.last then quarn.emit('bench.done', {n = n}) end\n"
                                        "end)\n"
                                        "quarn.on('bench.block', function()\n"
                                        "  local t = os.clock()\n"
                                        "  while os.clock() - t < 0.3 do end\n"
                                        "  quarn.emit('bench.unblocked')\n"
                                        "end)\n";
    Config config;
    config.lua.entry_point = dir + "/init.lua";
    config.lua.module_path = dir + "/modules";
    config.modules.builtin = false;
    auto [cmd_tx, cmd_rx] = make_unbounded<StateCommand>();
    commands = std::move(cmd_rx);
    lua = std::move(start_lua_runtime(config, state, cmd_tx).value());
    // The first load registers others + 1 subscriptions.
    while (subs.size() < static_cast<size_t>(others) + 2) {
      auto c = commands.recv_blocking();
      if (!c) break;
      if (auto* s = std::get_if<cmd::Subscribe>(&*c)) subs.add(Subscription{s->pattern, s->id, s->once});
    }
  }

  // The next event a handler emitted; null once the queue is closed.
  const Event* next_emit() {
    for (;;) {
      auto c = commands.recv_blocking();
      if (!c) return nullptr;
      if (auto* emit = std::get_if<cmd::Emit>(&*c)) {
        last_emit = std::move(emit->event);
        return &last_emit;
      }
    }
  }
  Event last_emit;

  ~LuaBench() {
    stop_lua_runtime(lua);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void run_batch() {
    const json plain = {{"kind", "activewindow"}, {"class", "kitty"}, {"title", "~/src/quarn"}};
    json last = plain;
    last["last"] = true;
    for (int i = 0; i < kBatch; ++i)
      publish_event(Event{"bench.event", 1, AdapterSource::Hyprland, i + 1 == kBatch ? last : plain}, subs,
                    lua.commands, bus, counter);
    for (;;) {
      const Event* e = next_emit();
      if (!e || e->event == "bench.done") break;
    }
  }

  // The Lua side alone: the queue is filled while a handler keeps the
  // thread busy; timed from the end of that handler to the last event.
  double run_prequeued_batch() {
    const json plain = {{"kind", "activewindow"}, {"class", "kitty"}, {"title", "~/src/quarn"}};
    json last = plain;
    last["last"] = true;
    publish_event(Event{"bench.block", 1, AdapterSource::System, json::object()}, subs, lua.commands, bus, counter);
    for (int i = 0; i < kBatch; ++i)
      publish_event(Event{"bench.event", 1, AdapterSource::Hyprland, i + 1 == kBatch ? last : plain}, subs,
                    lua.commands, bus, counter);
    uint64_t start = 0, end = 0;
    for (;;) {
      const Event* e = next_emit();
      if (!e) break;
      if (e->event == "bench.unblocked") start = e->timestamp;
      if (e->event == "bench.done") {
        end = e->timestamp;
        break;
      }
    }
    return static_cast<double>(end - start) / 1000.0;
  }
};

void BM_LuaHandlerOnlyPrequeued(benchmark::State& state) {
  LuaBench bench(0);
  for (auto _ : state) state.SetIterationTime(std::max(bench.run_prequeued_batch(), 1e-6));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void run(benchmark::State& state, int others) {
  LuaBench bench(others);
  for (auto _ : state) bench.run_batch();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LuaDeliveryOneHandler(benchmark::State& state) { run(state, 0); }
void BM_LuaDeliveryHundredSubscriptionsOneMatches(benchmark::State& state) { run(state, 99); }
// One handler while N others wait on patterns that never match: the rate
// should not depend on N (compare with BM_LuaDeliveryOneHandler, N = 0).
void BM_LuaDeliveryBesideNonMatching(benchmark::State& state) { run(state, static_cast<int>(state.range(0))); }

}  // namespace

BENCHMARK(BM_LuaHandlerOnlyPrequeued)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LuaDeliveryOneHandler)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LuaDeliveryHundredSubscriptionsOneMatches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LuaDeliveryBesideNonMatching)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("others")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
