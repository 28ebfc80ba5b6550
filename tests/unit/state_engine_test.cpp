#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "daemon/core/state_engine.hpp"
#include "daemon/log.hpp"
#include "shared/glob.hpp"

using namespace quarnd;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 10s;

// The engine task on its own io_context, fed and read through its real queues.
class Engine {
 public:
  Engine() {
    auto [etx, erx] = make_unbounded<Event>();
    auto [ctx, crx] = make_unbounded<StateCommand>();
    auto [ltx, lrx] = make_unbounded<LuaCommand>();
    events = std::move(etx);
    commands = std::move(ctx);
    lua_rx = std::move(lrx);
    lua_rx.set_waker(lua_waker);
    bus_rx = bus.subscribe();
    bus_rx.set_waker(bus_waker);
    asio::co_spawn(io,
                   state_engine_loop(std::move(erx), std::move(crx), state, std::move(ltx), bus, counter,
                                     shutdown.subscribe(), nullptr, turns),
                   [this](std::exception_ptr) { finished = true; });
    thread = std::thread([this] { io.run(); });
  }

  ~Engine() {
    if (!shutdown_closed) shutdown.set(true);
    wait_finished();
    io.stop();
    thread.join();
  }

  bool wait_finished() {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return finished;
  }

  void send(std::string name, json data, AdapterSource src = AdapterSource::System) {
    ASSERT_TRUE(events.send(Event{std::move(name), 1, src, std::move(data)}));
  }
  void command(StateCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }

  // Commands are taken in queue order: once a marker command has taken
  // effect, every command sent before it has too.
  void sync() {
    std::string marker = "sync-" + std::to_string(++syncs_);
    command(cmd::SetModuleStatus{marker, ModuleStatus::Loaded, false, {}});
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::shared_lock lk(state->lock);
        for (const auto& m : state->state.modules)
          if (m.name == marker) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "command barrier timed out";
  }

  std::optional<Event> next_bus() {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      std::shared_ptr<const PublishedEvent> e;
      auto r = bus_rx.try_recv(e);
      if (r.kind == BusRecv::Item) return *e;
      if (r.kind != BusRecv::Empty || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      bus_waker->wait_blocking_for(100ms);
    }
  }

  // Everything published up to and including the first event named `name`.
  std::vector<Event> bus_until(std::string_view name) {
    std::vector<Event> out;
    while (auto e = next_bus()) {
      out.push_back(*e);
      if (e->event == name) return out;
    }
    ADD_FAILURE() << "no " << name << " on the bus";
    return out;
  }

  std::optional<LuaCommand> next_lua() {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      LuaCommand c;
      auto r = lua_rx.try_recv(c);
      if (r == Poll::Ready) return c;
      if (r == Poll::Closed || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      lua_waker->wait_blocking_for(100ms);
    }
  }

  // Lua commands queued before the delivery of the marker subscription
  // `marker_id`, written as "deliver:<id>:<event>" and "drop:<id>".
  std::vector<std::string> lua_until_marker(uint64_t marker_id) {
    std::vector<std::string> out;
    while (auto c = next_lua()) {
      if (auto* d = std::get_if<luacmd::DeliverEvent>(&*c)) {
        if (d->subscription == marker_id) return out;
        out.push_back("deliver:" + std::to_string(d->subscription) + ":" + d->event->event);
      } else if (auto* d = std::get_if<luacmd::DropSubscription>(&*c)) {
        out.push_back("drop:" + std::to_string(d->id));
      } else {
        out.push_back("other");
      }
    }
    ADD_FAILURE() << "marker delivery never arrived";
    return out;
  }

  json snapshot() { return snapshot_state(state); }

  asio::io_context io;
  std::thread thread;
  StateHandle state = make_state();
  Sender<Event> events;
  Sender<StateCommand> commands;
  Receiver<LuaCommand> lua_rx;
  std::shared_ptr<Waker> lua_waker = std::make_shared<Waker>();
  BusSender<PublishedEvent> bus = make_bus<PublishedEvent>(2048);
  BusReceiver<PublishedEvent> bus_rx;
  std::shared_ptr<Waker> bus_waker = std::make_shared<Waker>();
  SubscriptionCounter counter = make_subscription_counter();
  WatchSender<bool> shutdown{false};
  bool shutdown_closed = false;
  std::atomic<bool> finished{false};
  std::shared_ptr<EngineTurns> turns = std::make_shared<EngineTurns>();

 private:
  int syncs_ = 0;
};

constexpr uint64_t kMarker = 9999;

void subscribe_marker(Engine& e) { e.command(cmd::Subscribe{"test.marker", kMarker, false}); }

}  // namespace

// A turn borrowed by another thread applies and publishes before it
// returns; it is refused while the engine's own turn is under way and once
// the engine's loop has ended.
TEST(StateEngine, BorrowedTurnsPublishAtOnceAndOnlyWhileTheEngineIsIdle) {
  std::vector<Event> events;
  auto batch = [&] {
    events.clear();
    events.push_back(Event{"quarn.power.changed", 1, AdapterSource::Power, json{{"battery_percent", 15}}});
    events.push_back(Event{"test.after", 2, AdapterSource::System, json::object()});
  };
  batch();
  EXPECT_FALSE(EngineTurns().try_run(events)) << "no engine to lend";
  EXPECT_EQ(events.size(), 2u);

  Engine e;
  std::shared_ptr<EngineTurns> turns = e.turns;
  // Lent once the loop has started.
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::vector<Event> none;
  while (!turns->try_run(none)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }

  ASSERT_TRUE(turns->try_run(events));
  EXPECT_TRUE(events.empty());
  // Published and applied by the time it returned: nothing to wait for.
  std::shared_ptr<const PublishedEvent> got;
  ASSERT_EQ(e.bus_rx.try_recv(got).kind, BusRecv::Item);
  EXPECT_EQ(got->event, "quarn.power.changed");
  ASSERT_EQ(e.bus_rx.try_recv(got).kind, BusRecv::Item);
  EXPECT_EQ(got->event, "test.after");
  EXPECT_EQ(e.snapshot()["power"]["battery_low"], true);

  // While a turn is under way (held here as the engine holds it), another
  // thread is refused and keeps its events.
  batch();
  {
    auto turn = turns->turn();
    bool ran = true;
    std::thread([&] { ran = turns->try_run(events); }).join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(events.size(), 2u);
  }

  e.shutdown.set(true);
  ASSERT_TRUE(e.wait_finished());
  EXPECT_FALSE(turns->try_run(events));
  EXPECT_EQ(events.size(), 2u);
}

// A borrowed turn never overtakes what waits in the engine's queues.
TEST(StateEngine, BorrowedTurnIsRefusedWhileEitherQueueHoldsSomething) {
  auto [etx, erx] = make_unbounded<Event>();
  auto [ctx, crx] = make_unbounded<StateCommand>();
  auto [ltx, lrx] = make_unbounded<LuaCommand>();
  BusSender<PublishedEvent> bus = make_bus<PublishedEvent>(16);
  BusReceiver<PublishedEvent> rx = bus.subscribe();
  StateEngine engine(make_state(), ltx, bus, make_subscription_counter());
  EngineTurns turns;
  turns.attach(engine, erx, crx, std::make_shared<Waker>());
  auto one = [] { return std::vector<Event>{Event{"test.own", 1, AdapterSource::System, json::object()}}; };

  std::vector<Event> events = one();
  ASSERT_TRUE(etx.send(Event{"test.queued", 1, AdapterSource::System, json::object()}));
  EXPECT_FALSE(turns.try_run(events));
  std::vector<Event> taken;
  ASSERT_EQ(erx.try_recv_batch(taken, 8), Poll::Ready);

  ASSERT_TRUE(ctx.send(cmd::Unwatch{1}));
  EXPECT_FALSE(turns.try_run(events));
  std::vector<StateCommand> commands;
  ASSERT_EQ(crx.try_recv_batch(commands, 8), Poll::Ready);

  EXPECT_TRUE(turns.try_run(events));
  std::shared_ptr<const PublishedEvent> got;
  ASSERT_EQ(rx.try_recv(got).kind, BusRecv::Item);
  EXPECT_EQ(got->event, "test.own");
  turns.detach();
  events = one();
  EXPECT_FALSE(turns.try_run(events));
}

TEST(StateEngine, DeviceLabelsAndFollowUpEvents) {
  Engine e;
  DeviceMatch keyboard;
  keyboard.id_input_keyboard = true;
  e.command(cmd::SetDeviceRules{{DeviceRule{"keyboard", {keyboard}}}});
  e.sync();

  // A udev device carries its input type only inside raw, as text.
  e.send("quarn.device.connected",
         json::parse(R"({"id":"/sys/kbd","name":"Kbd","subsystem":"input","raw":{"id_input_keyboard":"1"}})"),
         AdapterSource::Udev);
  auto seen = e.bus_until("quarn.device.keyboard.connected");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, "quarn.device.connected");
  EXPECT_EQ(seen[0].data["device"], "keyboard");
  EXPECT_EQ(seen[0].data["raw"]["id_input_keyboard"], "1");  // the event keeps its shape
  // The labelled event tells the same device: the plain event's data and source.
  EXPECT_EQ(seen[1].source, AdapterSource(AdapterSource::Udev));
  EXPECT_EQ(seen[1].data, seen[0].data);
  EXPECT_EQ(e.snapshot()["devices"]["connected"],
            json::parse(R"([{"id":"/sys/kbd","name":"Kbd","device":"keyboard","subsystem":"input"}])"));

  // The stored label survives a rule change.
  e.command(cmd::SetDeviceRules{});
  e.sync();
  e.send("quarn.device.disconnected", json::parse(R"({"id":"/sys/kbd"})"), AdapterSource::Udev);
  seen = e.bus_until("quarn.device.keyboard.disconnected");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].data["device"], "keyboard");
  EXPECT_EQ(e.snapshot()["devices"]["connected"], json::array());

  e.send("quarn.device.connected", json::parse(R"({"id":"/org/bluez/hci0/dev_1","name":"Phone"})"),
         AdapterSource::Bluetooth);
  seen = e.bus_until("quarn.device.unknown.connected");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].source, AdapterSource(AdapterSource::Bluetooth));
  EXPECT_EQ(seen[1].data, json::parse(R"({"device":"unknown","id":"/org/bluez/hci0/dev_1","name":"Phone"})"));

  // No id: "unknown" everywhere.
  e.send("quarn.device.connected", json::object());
  seen = e.bus_until("quarn.device.unknown.connected");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].data, json::parse(R"({"device":"unknown","id":"unknown"})"));

  // Data that is not an object gets no label but still has its follow-up.
  e.send("quarn.device.disconnected", json("text"));
  seen = e.bus_until("quarn.device.unknown.disconnected");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].data, json("text"));
  EXPECT_EQ(seen[1].data, json::parse(R"({"device":"unknown","id":"unknown"})"));
}

// A change of a stored device whose data now give it another label (a
// keyboard's input node that came after its announcement) relabels it: the
// change carries both labels, the device leaves its old label and joins the
// new one, the state and its watches follow, and it leaves under the new
// one. A change that moves no label, or a label that only the rules' reload
// would move, keeps the label it has.
TEST(StateEngine, AChangeThatMovesADevicesLabelRelabelsIt) {
  Engine e;
  DeviceMatch keyboard, mouse;
  keyboard.id_input_keyboard = true;
  mouse.id_input_mouse = true;
  e.command(cmd::SetDeviceRules{{DeviceRule{"keyboard", {keyboard}}}});
  e.command(cmd::Watch{"devices", 7});
  e.sync();
  auto names = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(ev.event);
    return out;
  };
  auto step = [&](const char* name, const char* data) {
    e.send(name, json::parse(data), AdapterSource::Udev);
    e.send("test.marker", json::object());
    auto seen = e.bus_until("test.marker");
    seen.pop_back();
    return seen;
  };
  auto label = [&] { return e.snapshot()["devices"]["connected"][0]["device"]; };

  auto seen = step("quarn.device.connected", R"({"id":"/sys/kbd","name":"K","raw":{"id_input_keyboard":false}})");
  EXPECT_EQ(names(seen), (std::vector<std::string>{"quarn.device.connected", "quarn.device.unknown.connected",
                                                   "quarn.state.changed.devices"}));
  seen = step("quarn.device.changed", R"({"id":"/sys/kbd","name":"K","raw":{"id_input_keyboard":true}})");
  ASSERT_EQ(names(seen), (std::vector<std::string>{"quarn.device.changed", "quarn.device.unknown.disconnected",
                                                   "quarn.device.keyboard.connected", "quarn.state.changed.devices"}));
  EXPECT_EQ(seen[0].data["device"], "keyboard");
  EXPECT_EQ(seen[0].data["previous_device"], "unknown");
  EXPECT_EQ(seen[1].data, json::parse(R"({"id":"/sys/kbd","name":"K","device":"unknown","raw":{"id_input_keyboard":true}})"));
  EXPECT_EQ(seen[2].data["device"], "keyboard");
  EXPECT_EQ(seen[2].source, AdapterSource(AdapterSource::Udev));
  EXPECT_EQ(seen[3].data["old"]["connected"][0]["device"], "unknown");
  EXPECT_EQ(seen[3].data["new"]["connected"][0]["device"], "keyboard");
  EXPECT_EQ(label(), "keyboard");

  // The same again, and a previous label an emitter made up: a change alone.
  for (const char* data : {R"({"id":"/sys/kbd","raw":{"id_input_keyboard":true}})",
                           R"({"id":"/sys/kbd","previous_device":"dock","raw":{"id_input_keyboard":true}})"}) {
    seen = step("quarn.device.changed", data);
    ASSERT_EQ(names(seen), std::vector<std::string>{"quarn.device.changed"}) << data;
    EXPECT_EQ(seen[0].data["device"], "keyboard");
    EXPECT_FALSE(seen[0].data.contains("previous_device"));
  }

  // New rules would label it otherwise, but its change does not move it.
  e.command(cmd::SetDeviceRules{{DeviceRule{"mouse", {mouse}}}});
  e.sync();
  seen = step("quarn.device.changed", R"({"id":"/sys/kbd","raw":{"id_input_keyboard":true}})");
  ASSERT_EQ(names(seen), std::vector<std::string>{"quarn.device.changed"});
  EXPECT_EQ(seen[0].data["device"], "keyboard");
  // What it says now does: it is a mouse by the rules it is matched with.
  seen = step("quarn.device.changed", R"({"id":"/sys/kbd","raw":{"id_input_keyboard":true,"id_input_mouse":true}})");
  EXPECT_EQ(names(seen), (std::vector<std::string>{"quarn.device.changed", "quarn.device.keyboard.disconnected",
                                                   "quarn.device.mouse.connected", "quarn.state.changed.devices"}));
  EXPECT_EQ(label(), "mouse");

  seen = step("quarn.device.disconnected", R"({"id":"/sys/kbd"})");
  EXPECT_EQ(names(seen), (std::vector<std::string>{"quarn.device.disconnected", "quarn.device.mouse.disconnected",
                                                   "quarn.state.changed.devices"}));
  // Gone, and back without the keys: labelled afresh, its old data forgotten.
  seen = step("quarn.device.connected", R"({"id":"/sys/kbd","raw":{}})");
  EXPECT_EQ(names(seen)[1], "quarn.device.unknown.connected");
  seen = step("quarn.device.changed", R"({"id":"/sys/kbd","raw":{}})");
  EXPECT_EQ(names(seen), std::vector<std::string>{"quarn.device.changed"});
  // A change of a device never connected: labelled by the rules, no more.
  seen = step("quarn.device.changed", R"({"id":"/sys/other","raw":{"id_input_mouse":true}})");
  ASSERT_EQ(names(seen), std::vector<std::string>{"quarn.device.changed"});
  EXPECT_EQ(seen[0].data["device"], "mouse");
}

TEST(StateEngine, StateChangedEventsForWatchedPaths) {
  Engine e;
  e.command(cmd::Watch{"power.battery_percent", 1});
  e.command(cmd::Watch{"power.battery_percent", 2});
  e.command(cmd::Watch{"monitors", 3});
  e.command(cmd::Watch{"nowhere.at.all", 4});
  e.sync();

  // Events are handled one at a time, so everything an event publishes is on
  // the bus before the marker that follows it.
  auto published = [&](std::string name, json data) {
    e.send(std::move(name), std::move(data));
    e.send("test.marker", json::object());
    auto seen = e.bus_until("test.marker");
    seen.pop_back();
    return seen;
  };
  const json changed_50 = json::parse(R"({"new":50,"old":null,"path":"power.battery_percent"})");

  // Two watches on one path: one event for the change, which each watch's
  // subscription receives once.
  auto seen = published("quarn.power.changed", json{{"battery_percent", 50}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, "quarn.power.changed");
  EXPECT_EQ(seen[1].event, "quarn.state.changed.power.battery_percent");
  EXPECT_EQ(seen[1].source, AdapterSource(AdapterSource::System));
  EXPECT_EQ(seen[1].data, changed_50);

  seen = published("quarn.power.changed", json{{"battery_percent", 50}});
  ASSERT_EQ(seen.size(), 1u);  // unchanged value: nothing

  e.command(cmd::Unwatch{2});
  e.sync();
  seen = published("quarn.power.changed", json{{"battery_percent", 40}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].data, json::parse(R"({"new":40,"old":50,"path":"power.battery_percent"})"));

  seen = published("quarn.monitor.connected", json{{"name", "DP-1"}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].event, "quarn.state.changed.monitors");
  EXPECT_EQ(seen[1].data["old"], json::array());
  EXPECT_EQ(seen[1].data["new"][0]["name"], "DP-1");

  // Follow-up device events are not compared: the device list is not watched
  // here and the follow-up changes nothing, so only the two device events show.
  seen = published("quarn.device.connected", json{{"id", "x"}});
  ASSERT_EQ(seen.size(), 2u);

  // The empty path watches the whole tree.
  e.command(cmd::Watch{"", 5});
  e.sync();
  seen = published("quarn.window.focused", json{{"class", "kitty"}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].event, "quarn.state.changed.");
  EXPECT_EQ(seen[1].data["new"], e.snapshot());
  EXPECT_EQ(seen[1].data["old"]["active_window"], nullptr);

  e.command(cmd::ClearSubscriptions{});
  e.sync();
  seen = published("quarn.power.changed", json{{"battery_percent", 10}});
  ASSERT_EQ(seen.size(), 1u);  // watches are gone with the subscriptions
}

// Glob characters in a watched path are plain key text for the lookup and
// go into the event name unchanged; the delivering subscription, whose
// pattern is built from the path, treats them as wildcards.
TEST(StateEngine, WatchPathWithGlobCharacters) {
  Engine e;
  subscribe_marker(e);
  e.command(cmd::Watch{"network.interfaces.wl*", 1});
  e.command(cmd::Subscribe{"quarn.state.changed.network.interfaces.wl*", 1, false});
  e.command(cmd::Watch{"network.interfaces.wlan0", 2});
  e.sync();

  auto step = [&](json interfaces) {
    e.send("quarn.network.connected", json{{"interfaces", std::move(interfaces)}});
    e.send("test.marker", json::object());
    auto got = e.lua_until_marker(kMarker);
    std::sort(got.begin(), got.end());  // watches are compared in no set order
    return got;
  };
  using V = std::vector<std::string>;
  // "wl*" is no key of the tree: only the wlan0 watch fires, and the
  // wildcard subscription receives it.
  EXPECT_EQ(step(json{{"wlan0", {{"up", true}}}}),
            (V{"deliver:1:quarn.state.changed.network.interfaces.wlan0"}));
  // An interface literally named "wl*" changes the first watch's value.
  EXPECT_EQ(step(json{{"wl*", {{"up", true}}}}), (V{"deliver:1:quarn.state.changed.network.interfaces.wl*",
                                                    "deliver:1:quarn.state.changed.network.interfaces.wlan0"}));

  for (int i = 0; i < 2; ++i) e.bus_until("test.marker");  // what the two steps published
  e.send("quarn.network.connected", json{{"interfaces", {{"wl*", {{"up", false}}}}}});
  auto seen = e.bus_until("quarn.state.changed.network.interfaces.wl*");
  EXPECT_EQ(seen.back().data, json::parse(R"({"new":{"up":false},"old":{"up":true},"path":"network.interfaces.wl*"})"));
}

TEST(StateEngine, SubscriptionFanOutAndOnceSubscriptions) {
  Engine e;
  subscribe_marker(e);
  e.command(cmd::Subscribe{"quarn.power.**", 1, true});
  e.command(cmd::Subscribe{"quarn.power.changed", 2, false});
  e.command(cmd::Subscribe{"quarn.*", 3, false});  // one segment only
  e.command(cmd::Subscribe{"quarn.**", 4, false});
  e.sync();
  EXPECT_EQ(e.counter->load(), 5u);

  auto step = [&](std::string name) {
    e.send(std::move(name), json::object());
    e.send("test.marker", json::object());
    return e.lua_until_marker(kMarker);
  };
  using V = std::vector<std::string>;
  // Deliveries in table order, then the drop of the once-subscription.
  EXPECT_EQ(step("quarn.power.changed"),
            (V{"deliver:1:quarn.power.changed", "deliver:2:quarn.power.changed", "deliver:4:quarn.power.changed",
               "drop:1"}));
  EXPECT_EQ(e.counter->load(), 4u);
  // The last entry took the removed one's place.
  EXPECT_EQ(step("quarn.power.changed"), (V{"deliver:4:quarn.power.changed", "deliver:2:quarn.power.changed"}));
  EXPECT_EQ(step("quarn.none"), (V{"deliver:4:quarn.none", "deliver:3:quarn.none"}));

  // An event nobody matches still reaches the bus, and nothing is queued for Lua.
  e.command(cmd::Unsubscribe{4});
  e.sync();
  EXPECT_EQ(e.counter->load(), 3u);
  EXPECT_EQ(step("quarn.other.thing"), V{});
  auto seen = e.bus_until("quarn.other.thing");
  EXPECT_EQ(seen.back().event, "quarn.other.thing");
}

TEST(StateEngine, OnceSubscriptionSeesOnlyTheFirstOfAnEventAndItsFollowUp) {
  Engine e;
  subscribe_marker(e);
  e.command(cmd::Subscribe{"quarn.device.**", 7, true});
  e.sync();
  e.send("quarn.device.connected", json{{"id", "a"}});
  e.send("test.marker", json::object());
  EXPECT_EQ(e.lua_until_marker(kMarker),
            (std::vector<std::string>{"deliver:7:quarn.device.connected", "drop:7"}));
  EXPECT_EQ(e.counter->load(), 1u);
}

TEST(StateEngine, RemovalMovesTheLastSubscriptionIntoTheHole) {
  Engine e;
  subscribe_marker(e);
  for (uint64_t id : {1, 2, 3, 4}) e.command(cmd::Subscribe{"quarn.x", id, false});
  e.command(cmd::Unsubscribe{2});
  e.sync();
  e.send("quarn.x", json::object());
  e.send("test.marker", json::object());
  EXPECT_EQ(e.lua_until_marker(kMarker), (std::vector<std::string>{"deliver:1:quarn.x", "deliver:4:quarn.x",
                                                                     "deliver:3:quarn.x"}));
}

TEST(StateEngine, CounterFollowsSubscriptions) {
  Engine e;
  e.command(cmd::Subscribe{"a", 1, false});
  e.command(cmd::Unsubscribe{1});
  e.command(cmd::Unsubscribe{42});  // never subscribed
  e.sync();
  EXPECT_EQ(e.counter->load(), 0u);

  for (uint64_t id = 10; id < 15; ++id) e.command(cmd::Subscribe{"quarn.**", id, id % 2 == 0});
  e.sync();
  EXPECT_EQ(e.counter->load(), 5u);
  e.command(cmd::ClearSubscriptions{});
  subscribe_marker(e);
  e.sync();
  EXPECT_EQ(e.counter->load(), 1u);
  // Nothing was sent to Lua for the cleared entries, and they no longer match.
  e.send("quarn.power.changed", json::object());
  e.send("test.marker", json::object());
  EXPECT_EQ(e.lua_until_marker(kMarker), std::vector<std::string>{});
}

TEST(StateEngine, ProfileAndModuleCommands) {
  Engine e;
  e.command(cmd::SetProfile{"default"});
  e.sync();
  EXPECT_EQ(e.snapshot()["profile"]["history"], json::array());
  for (int i = 0; i < 51; ++i) e.command(cmd::SetProfile{"p" + std::to_string(i)});
  e.sync();
  json profile = e.snapshot()["profile"];
  EXPECT_EQ(profile["active"], "p50");
  ASSERT_EQ(profile["history"].size(), 50u);
  EXPECT_EQ(profile["history"][0], "p0");
  EXPECT_EQ(profile["history"][49], "p49");

  e.command(cmd::ClearModules{});
  e.command(cmd::SetModuleStatus{"mod", ModuleStatus::Loaded, true, {}});
  e.sync();
  {
    std::unique_lock lk(e.state->lock);
    e.state->state.modules[0].store["k"] = 1;  // the store survives a status change
  }
  e.command(cmd::SetModuleStatus{"mod", ModuleStatus::Degraded, false, "boom"});
  e.sync();
  json mods = e.snapshot()["modules"];
  ASSERT_GE(mods.size(), 1u);
  EXPECT_EQ(mods[0], json::parse(R"({"name":"mod","status":"degraded","last_error":"boom","builtin":false,
                                     "store":{"k":1}})"));
  e.command(cmd::ClearModules{});
  e.sync();
  EXPECT_EQ(e.snapshot()["modules"].size(), 1u);  // only the barrier's own entry
}

TEST(StateEngine, EachEndOfTheLoopLogsOneWarning) {
  log::install("warn");
  enum End { Flag, FlagSenderGone, Commands, Events };
  for (End end : {Flag, FlagSenderGone, Commands, Events}) {
    testing::internal::CaptureStdout();
    {
      Engine e;
      e.send("quarn.power.changed", json{{"battery_percent", 5}});
      e.bus_until("quarn.power.changed");
      switch (end) {
        case Flag:
          e.shutdown.set(false);  // a change to false does not stop it
          e.send("quarn.x", json::object());
          e.bus_until("quarn.x");
          e.shutdown.set(true);
          break;
        case FlagSenderGone:
          e.shutdown.close();
          e.shutdown_closed = true;
          break;
        case Commands:
          e.commands.reset();
          break;
        case Events:
          e.events.reset();
          break;
      }
      EXPECT_TRUE(e.wait_finished()) << end;
      // The engine is gone: commands can no longer be queued.
      if (end != Commands) {
        EXPECT_FALSE(send_subscribe(e.commands, 1, "x", false).ok());
      }
    }
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("state engine loop exited");
    ASSERT_NE(first, std::string::npos) << end;
    EXPECT_EQ(out.find("state engine loop exited", first + 1), std::string::npos) << end;
    EXPECT_NE(out.find("WARN"), std::string::npos);
    EXPECT_NE(out.find("quarnd::core::state_engine"), std::string::npos);
  }
  log::install("off");
}

TEST(StateEngine, CommandSendersReportAClosedQueue) {
  auto [tx, rx] = make_unbounded<StateCommand>();
  EXPECT_TRUE(send_subscribe(tx, 1, "a", true).ok());
  EXPECT_TRUE(send_watch(tx, 1, "power").ok());
  rx.close();
  auto s = send_subscribe(tx, 2, "b", false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "state engine command channel closed");
  EXPECT_TRUE(s.error().causes.empty());
  auto w = send_watch(tx, 2, "power");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "state engine command channel closed");
  send_set_profile(tx, "x");  // dropped silently
}

TEST(Publication, WatchEquality) {
  struct C {
    json a, b;
    bool equal;
  };
  const C cases[] = {
      {json(1), json(1.0), false},
      {json(1.0), json(1.0), true},
      {json(1), json(1u), true},
      {json(-1), json(static_cast<uint64_t>(-1)), false},
      {json(50), json("50"), false},
      {json(nullptr), json(nullptr), true},
      {json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2}]})"), true},
      {json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2.0}]})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":1})"), false},
      {json::array({1, 2}), json::array({2, 1}), false},
      {json(true), json(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(Publication, ClosedLuaQueueStillRemovesOnceSubscriptions) {
  auto [ltx, lrx] = make_unbounded<LuaCommand>();
  lrx.close();
  auto bus = make_bus<PublishedEvent>(16);
  auto rx = bus.subscribe();
  std::atomic<uint64_t> counter{2};
  SubscriptionTable subs;
  subs.add({"quarn.**", 1, true});
  subs.add({"quarn.**", 2, false});
  publish_event(Event{"quarn.a", 1, AdapterSource::System, json::object()}, subs, ltx, bus, counter);
  EXPECT_EQ(counter.load(), 1u);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs.entries()[0].id, 2u);
  std::shared_ptr<const PublishedEvent> got;
  EXPECT_EQ(rx.try_recv(got).kind, BusRecv::Item);
  EXPECT_EQ(got->event, "quarn.a");
}

// Watches compare only the sections an event can change; what they publish
// must be exactly what comparing the whole tree before and after each event
// gives. The reference here reads the tree through snapshots of its own and
// knows nothing of sections.
TEST(StateEngine, WatchesReportExactlyTheChangesOfTheWholeTree) {
  const std::vector<std::string> section_watches = {
      "power.battery_percent", "power.ac_connected", "power",           "active_window", "active_workspace",
      "monitors",              "devices.connected",  "network.online",  "network.interfaces.wlan0",
      "profile.active",        "profile",            "workspaces",      "modules",       "nowhere.at.all"};
  struct Stimulus {
    std::string name;
    json data;
  };
  const std::vector<Stimulus> stimuli = {
      {"quarn.power.changed", {{"battery_percent", 50}, {"ac_connected", true}}},
      {"quarn.power.changed", {{"battery_percent", 50}, {"ac_connected", true}}},  // unchanged
      {"quarn.power.ac.disconnected", {{"ac_connected", false}}},
      {"quarn.power.battery.low", {{"battery_percent", 12}}},
      {"quarn.window.focused", {{"class", "kitty"}}},
      {"quarn.window.focused", {{"class", "kitty"}}},  // unchanged
      {"quarn.window.focus.changed", {{"address", "0x1"}}},
      {"quarn.workspace.changed", {{"workspace", "2"}}},
      {"quarn.monitor.connected", {{"name", "DP-1"}, {"resolution", "2560x1440"}}},
      {"quarn.monitor.connected", {{"name", "DP-1"}}},  // already there
      {"quarn.monitor.disconnected", {{"name", "DP-1"}}},
      {"quarn.device.connected", {{"id", "/sys/kbd"}, {"name", "Keyboard"}}},
      {"quarn.device.disconnected", {{"id", "/sys/kbd"}}},
      {"quarn.network.connected", {{"online", true}, {"interfaces", {{"wlan0", {{"up", true}}}}}}},
      {"quarn.network.disconnected", {{"online", false}}},
      {"quarn.profile.activated", {{"name", "work"}}},
      {"quarn.profile.activated", {{"name", "work"}}},  // unchanged
      {"quarn.window.opened", {{"address", "0x2"}, {"class", "foot"}}},
      {"quarn.workspace.created", {{"workspace", "3"}}},
      {"quarn.hyprland.event", {{"kind", "activewindow"}, {"data", "kitty,~"}}},
      {"test.other", json::object()},
  };
  // Once with watches on sections only, once with the whole tree watched too.
  for (bool whole_tree : {false, true}) {
    SCOPED_TRACE(whole_tree ? "whole tree watched" : "sections watched");
    Engine e;
    std::vector<std::string> paths = section_watches;
    if (whole_tree) paths.push_back("");
    for (size_t i = 0; i < paths.size(); ++i) e.command(cmd::Watch{paths[i], i + 1});
    e.sync();
    for (const auto& s : stimuli) {
      const json before = e.snapshot();
      e.send(s.name, s.data);
      e.send("test.marker", json::object());
      auto seen = e.bus_until("test.marker");
      const json after = e.snapshot();
      std::vector<std::string> expected, got;
      for (const auto& path : paths) {
        json old_value = value_at_path(before, path).value_or(json(nullptr));
        json new_value = value_at_path(after, path).value_or(json(nullptr));
        if (!json_equal(old_value, new_value))
          expected.push_back(json{{"new", new_value}, {"old", old_value}, {"path", path}}.dump());
      }
      for (const auto& ev : seen) {
        if (ev.event.rfind("quarn.state.changed.", 0) != 0) continue;
        EXPECT_EQ(ev.event, "quarn.state.changed." + ev.data["path"].get<std::string>());
        got.push_back(ev.data.dump());
      }
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected) << s.name << " " << s.data.dump();
    }
  }
}

namespace {

// What a scan of every entry in table order gives.
std::vector<uint64_t> scanned(const SubscriptionTable& subs, std::string_view name) {
  std::vector<uint64_t> out;
  for (const auto& s : subs.entries())
    if (quarn::glob_match(s.pattern, name)) out.push_back(s.id);
  return out;
}

std::vector<uint64_t> looked_up(const SubscriptionTable& subs, std::string_view name) {
  std::vector<uint64_t> out;
  for (const auto& m : subs.matching_subscriptions(name)) out.push_back(m.id);
  return out;
}

}  // namespace

// The index behind matching_subscriptions must find exactly the
// subscriptions a scan of every pattern finds, in table order: for the
// patterns whose leading segments are literal, those with wildcards early,
// the ".**" bare-prefix rule, and after removals and replaced patterns.
TEST(Publication, IndexedMatchingEqualsAScanOfEveryPattern) {
  const std::vector<std::string> patterns = {
      "quarn.device.*",  "quarn.device.**", "quarn.**",      "**",           "*",           "",
      "quarn.device",    "quarn.dev*.x",    "quarn.devic?",  "quarn.device.connected", "*.**",
      "quarn..**",       "quarn.device.***", "q*.device.**", "?uarn.**",     "quarn.*.connected",
      "quarn.d.**",      "quarn.device.connected.**",        "quarn.device.*.**",     "*a*.b",
      "a.b.**",          "a.b",             "a.b.",         "a.**.c",        "a.*.**",      "**.c",
      "quarn.monitor.**", "quarn.mon**",    "quarn.monitor.connected", "x.y.z.w.**", "quarn.device.**.x"};
  const std::vector<std::string> names = {
      "quarn.device",  "quarn.device.connected", "quarn.devices", "quarn.device.x.connected",
      "quarn",         "quarn.",                 "",              "*",
      "a.b",           "a.b.",                   "a.b.c",         "a..c",
      "a.x.c",         "quarn.monitor",          "quarn.monitor.connected", "quarn.d",
      "quarn.dev.x",   "quarn.device.connected.extra", "x.y.z.w", "x.y.z",
      "b",             "ab.b",                   "quarn..x",      "quarn.device.y.x"};
  SubscriptionTable subs;
  uint64_t id = 1;
  for (const auto& p : patterns) subs.add({p, id++, false});
  auto check = [&](const char* when) {
    for (const auto& n : names) EXPECT_EQ(looked_up(subs, n), scanned(subs, n)) << when << ": \"" << n << '"';
  };
  check("as added");
  // Swap-removal changes the order; a repeated id replaces its pattern.
  for (uint64_t gone : {2u, 7u, 3u, 31u}) ASSERT_TRUE(subs.remove_subscription(gone));
  EXPECT_FALSE(subs.remove_subscription(2));
  subs.add({"a.**", 5, false});
  subs.add({"quarn.device.connected", 1, false});
  check("after removals");
  // Down to a handful of entries, and back up.
  while (subs.size() > 3) ASSERT_TRUE(subs.remove_subscription(subs.entries().back().id));
  check("few left");
  for (const auto& p : patterns) subs.add({p, id++, false});
  check("refilled");
  subs.clear();
  EXPECT_TRUE(subs.matching_subscriptions("quarn.device").empty());

  // Random patterns and names over a small alphabet, against the scan.
  std::mt19937 rng(20240524);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> pattern_parts = {"a", "b", ".", ".", "*", "**", "?", ".**", "ab"};
  const std::vector<std::string> name_parts = {"a", "b", ".", "ab", "*"};
  for (int round = 0; round < 20; ++round) {
    SubscriptionTable table;
    for (int k = 0; k < 40; ++k) {
      std::string p;
      for (size_t len = rng() % 6; len > 0; --len) p += pick(pattern_parts);
      table.add({p, static_cast<uint64_t>(k + 1), false});
    }
    for (int k = 0; k < 10; ++k) table.remove_subscription(rng() % 40 + 1);
    std::vector<std::string> asked;
    for (int k = 0; k < 100; ++k) {
      std::string n;
      for (size_t len = rng() % 7; len > 0; --len) n += pick(name_parts);
      ASSERT_EQ(looked_up(table, n), scanned(table, n)) << '"' << n << '"';
      asked.push_back(std::move(n));
    }
    // The same names again after the table changed: nothing answered before
    // the change may be answered after it.
    for (int k = 0; k < 5; ++k) {
      table.remove_subscription(rng() % 40 + 1);
      std::string p;
      for (size_t len = rng() % 6; len > 0; --len) p += pick(pattern_parts);
      table.add({p, static_cast<uint64_t>(rng() % 50 + 1), false});
      for (const auto& n : asked) ASSERT_EQ(looked_up(table, n), scanned(table, n)) << '"' << n << '"';
    }
  }
}
