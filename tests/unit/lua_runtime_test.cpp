// The Lua runtime thread driven through its queues: subscriptions and
// emission, state getters and watches, profiles, timers, reload, shutdown.
#include <dirent.h>

#include <fstream>

#include "tests/unit/lua_harness.hpp"

using namespace quarnd;
using namespace quarnd::testing;

namespace {

// Gives the event's data, or a marker string when the wait found no event, so a timed-out wait
// shows up as a readable mismatch in EXPECT_EQ instead of dereferencing an empty optional.
json data_of(const std::optional<Event>& e) { return e ? e->data : json("<no event>"); }

}  // namespace

// The script registers one handler of each subscription kind, and the events emitted below are
// chosen so each kind is both matched and missed; the counts checked afterwards tell the kinds
// apart.
TEST(LuaRuntime, HandlersReactAndEmit) {
  TempDir dir;
  dir.write("init.lua", std::string(kPingPong) + R"(
    local n_on, n_once = 0, 0
    quarn.on('a.*', function(e)
      n_on = n_on + 1
      quarn.emit('r.on', {n = n_on, event = e.event, source = e.source, data = e.data,
                          ts = math.type(e.timestamp)})
    end)
    quarn.once('a.x', function(e) n_once = n_once + 1; quarn.emit('r.once', {n = n_once}) end)
    quarn.filter('a.*', function(e) quarn.emit('r.filter', {v = e.data.v}) end,
                 {filter = function(e) return e.data.v == 2 end})
    quarn.hyprland.on_raw('openlayer', function(e) quarn.emit('r.raw', e.data) end)
    local b = quarn.on('b', function() quarn.emit('r.b') end)
    quarn.on('off.b', function() quarn.off(b); quarn.emit('r.off') end)
    quarn.on('self.off', function(e) quarn.off(e.data.id); quarn.emit('r.self') end)
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());

  // Both a.x events reach the 'a.*' handler (n becomes 1, then 2). The once handler sees only the
  // first, and the filter handler only the second, whose v is 2.
  engine.emit("a.x", {{"v", 1}});
  engine.emit("a.x", {{"v", 2}});
  // Of these four compositor events only the one whose kind is the string "openlayer" reaches
  // on_raw; another kind, a numeric kind and a missing kind pass it by without an error.
  engine.emit("quarn.hyprland.event", {{"kind", "openlayer"}, {"raw", "openlayer>>x"}});
  engine.emit("quarn.hyprland.event", {{"kind", "other"}});
  engine.emit("quarn.hyprland.event", {{"kind", 5}});
  engine.emit("quarn.hyprland.event", {{"raw", "nokind"}});
  // The first b is handled, then off.b removes that subscription, so the second b finds no handler
  // and r.b is published once.
  engine.emit("b");
  engine.emit("off.b");
  engine.emit("b");
  // Called again before the published lists are read, so the handlers for every event above have
  // run by the time of the checks.
  ASSERT_TRUE(engine.ready());

  auto on = engine.published("r.on");
  ASSERT_EQ(on.size(), 2u);
  // The timestamp reaches Lua as an integer, not a float, and events emitted through the harness
  // carry the System source, which the handler copies from e.source.
  EXPECT_EQ(on[0].data, json::parse(R"({"n":1,"event":"a.x","source":"system","data":{"v":1},"ts":"integer"})"));
  EXPECT_EQ(on[1].data["n"], 2);
  EXPECT_EQ(on[0].source, AdapterSource(AdapterSource::System));
  ASSERT_EQ(engine.published("r.once").size(), 1u);
  auto filtered = engine.published("r.filter");
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].data["v"], 2);
  auto raw = engine.published("r.raw");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].data["raw"], "openlayer>>x");
  EXPECT_EQ(engine.published("r.b").size(), 1u);
  EXPECT_EQ(engine.published("r.off").size(), 1u);

  // A handler that removes its own subscription completes normally.
  uint64_t self_id = 0;
  // The script never publishes the self.off subscription's id, so it is looked up by pattern in
  // the engine's list; zero means it was not found.
  for (const auto& s : engine.subscriptions())
    if (s.pattern == "self.off") self_id = s.id;
  ASSERT_NE(self_id, 0u);
  // The handler passes its own id to quarn.off and only then emits, so r.self arriving shows the
  // handler runs to its end after removing itself.
  engine.emit("self.off", {{"id", self_id}});
  ASSERT_TRUE(engine.wait_event("r.self"));
}

// Subscription ids and timer ids are counted apart: on gets 1 and watch gets 2, while the first
// timer also gets 1. Each failing call is run through pcall, and its message is taken from the
// second return value.
TEST(LuaRuntime, IdsArgumentErrorsAndEmitData) {
  TempDir dir;
  dir.write("init.lua", R"(
    local r = {}
    r.on = quarn.on('x', function() end)
    r.watch = quarn.state.watch('power', function() end)
    r.timer = quarn.after(100000, function() end)
    r.filter_err = select(2, pcall(quarn.filter, 'x', function() end))
    r.filter_fn_err = select(2, pcall(quarn.filter, 'x', function() end, {filter = 1}))
    r.next = quarn.on('y', function() end)
    r.every_err = select(2, pcall(quarn.every, 0, function() end))
    r.timer2 = quarn.after('5', function() end)
    r.arg_err = select(2, pcall(quarn.on, nil, function() end))
    r.fn_err = select(2, pcall(quarn.on, 'x', setmetatable({}, {__call = function() end})))
    r.neg_err = select(2, pcall(quarn.after, -1, function() end))
    quarn.off(987654)
    quarn.on('test.ping', function() quarn.emit('test.pong', r) end)
    quarn.on('q.emit', function()
      quarn.emit('e1')
      quarn.emit('e2', nil)
      quarn.emit('e3', 5)
      quarn.emit('e4', {})
      quarn.emit('e5', {1, 2})
      quarn.emit('e6', {f = function() end})
      local cyc = {}; cyc.me = cyc
      quarn.emit('e7', cyc)
      quarn.emit('e8', {1, 2, x = 3})
      quarn.emit('e9', {[5] = 'five'})
      quarn.emit('e10', {n = 0/0, s = 'ok'})
      quarn.emit('e11', {list = {1, {co = coroutine.create(print)}}})
      quarn.emit('no prefix at all')
    end)
    quarn.on('q.echo', function(e) quarn.emit('r.echo', e.data) end)
  )");
  EngineHarness engine(lua_config(dir));
  // Taken before ready(), so wait_event searches from the start and finds the pong that ready()
  // itself triggered, whose data is the script's table r.
  auto from = engine.published_count();
  ASSERT_TRUE(engine.ready());
  auto r = data_of(engine.wait_event("test.pong", from));
  EXPECT_EQ(r["on"], 1);
  EXPECT_EQ(r["watch"], 2);
  EXPECT_EQ(r["timer"], 1);
  EXPECT_EQ(r["filter_err"],
            "quarn.filter requires an opts table with a 'filter' function: quarn.filter(pattern, fn, { filter = fn })");
  EXPECT_EQ(r["filter_fn_err"], "missing filter function");
  EXPECT_EQ(r["next"], 5);  // both failed filter calls used up an id
  EXPECT_NE(r["every_err"].get<std::string>().find("bad argument #1"), std::string::npos) << r["every_err"];
  EXPECT_EQ(r["timer2"], 2);  // every(0) took no id
  EXPECT_NE(r["arg_err"].get<std::string>().find("bad argument #1"), std::string::npos) << r["arg_err"];
  EXPECT_NE(r["fn_err"].get<std::string>().find("bad argument #2"), std::string::npos) << r["fn_err"];
  EXPECT_NE(r["neg_err"].get<std::string>().find("bad argument #1"), std::string::npos) << r["neg_err"];
  bool unsubscribed = false;
  // An id that was never issued is still passed on to the engine as an Unsubscribe command.
  for (const auto& c : engine.commands())
    if (auto* u = std::get_if<cmd::Unsubscribe>(&c)) unsubscribed |= u->id == 987654;
  EXPECT_TRUE(unsubscribed);

  // The handler emits twelve events in order, with 'no prefix at all' last; a name without the
  // quarn prefix is published as given.
  engine.emit("q.emit");
  ASSERT_TRUE(engine.wait_event("no prefix at all"));
  // Expected compact JSON for each kind of value. No data or nil gives an empty object, and a
  // number stays a scalar. A sequence becomes an array, and a mixed table keeps only its list
  // part. A sparse table, a cyclic table, a table holding a function, or a coroutine at any depth
  // gives an empty object. NaN becomes null beside the other keys.
  struct {
    const char* name;
    const char* data;
  } cases[] = {{"e1", "{}"}, {"e2", "{}"}, {"e3", "5"}, {"e4", "{}"}, {"e5", "[1,2]"}, {"e6", "{}"}, {"e7", "{}"},
               // The list part of a mixed table; no JSON form for the rest.
               {"e8", "[1,2]"}, {"e9", "{}"}, {"e10", R"({"n":null,"s":"ok"})"}, {"e11", "{}"}};
  // Each emit is looked up by name, so the check does not depend on the order of publishing.
  for (const auto& c : cases) {
    auto e = engine.wait_event(c.name);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(dump_json(e->data), c.data) << c.name;
    EXPECT_EQ(e->source, AdapterSource(AdapterSource::System));
  }

  // Event data survives the trip through a handler: null, arrays, number kinds.
  json data = json::parse(R"({"n":null,"arr":[],"obj":{},"i":1,"f":1.5,"nested":[[1,null]]})");
  engine.emit("q.echo", data);
  auto echo = engine.wait_event("r.echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(dump_json(echo->data), dump_json(data));
  // The compact dump would not show an integral value turning into a float, so float-ness is
  // checked on f directly, while the matching dump shows i stayed an integer.
  EXPECT_TRUE(echo->data["f"].is_number_float());
}

// Getters are called through pcall, so a bad path yields its error text instead of ending the
// handler. A userdata result, which is how a null value reaches Lua here (as the battery_percent
// case expects), is replaced by the string NULL so it survives emit.
TEST(LuaRuntime, StateGettersAndWatches) {
  TempDir dir;
  dir.write("init.lua", std::string(kPingPong) + R"(
    quarn.on('q.get', function(e)
      local ok, v = pcall(quarn.state.get, e.data.path)
      if ok and type(v) == 'userdata' then v = 'NULL' end
      quarn.emit('r.get', {ok = ok, v = v})
    end)
    quarn.on('q.sections', function()
      local w = quarn.state.active_window()
      quarn.emit('r.sections', {
        window = type(w), truthy = w and true or false,
        active = quarn.state.profile().active,
        online = quarn.state.network().online,
      })
    end)
    WATCH = quarn.state.watch('profile.active', function(new, old)
      quarn.emit('r.watch', {new = new, old = old})
    end)
    quarn.on('q.unwatch', function() quarn.off(WATCH) end)
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());

  // Paths are dot-separated keys. A numeric segment, an empty segment and an unknown top-level key
  // each fail with the same message.
  struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"profile.active", R"({"ok":true,"v":"default"})"},
      {"power.battery_percent", R"({"ok":true,"v":"NULL"})"},
      {"monitors.0", R"({"ok":false,"v":"state path not found"})"},
      {"profile..active", R"({"ok":false,"v":"state path not found"})"},
      {"nope", R"({"ok":false,"v":"state path not found"})"},
  };
  for (const auto& c : cases) {
    auto from = engine.published_count();
    engine.emit("q.get", {{"path", c.path}});
    EXPECT_EQ(dump_json(data_of(engine.wait_event("r.get", from))), c.expected) << c.path;
  }
  auto from = engine.published_count();
  // An empty path returns the whole state, checked here by its ten top-level sections.
  engine.emit("q.get", {{"path", ""}});
  auto whole = data_of(engine.wait_event("r.get", from));
  for (const char* key : {"monitors", "workspaces", "active_workspace", "active_window", "devices", "network",
                          "power", "profile", "modules", "workflows"})
    EXPECT_TRUE(whole["v"].contains(key)) << key;

  // active_window() returns a userdata that Lua still treats as true; profile() and network()
  // return tables that are read field by field.
  engine.emit("q.sections");
  EXPECT_EQ(data_of(engine.wait_event("r.sections")),
            json::parse(R"({"window":"userdata","truthy":true,"active":"default","online":false})"));

  // A watched value changes: the change event and the handler's (new, old).
  engine.emit("quarn.profile.activated", {{"name", "work"}});
  auto changed = engine.wait_event("quarn.state.changed.profile.active");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->data, json::parse(R"({"path":"profile.active","new":"work","old":"default"})"));
  EXPECT_EQ(data_of(engine.wait_event("r.watch")), json::parse(R"({"new":"work","old":"default"})"));

  // off on a watch id removes the handler and both halves in the engine.
  engine.emit("q.unwatch");
  ASSERT_TRUE(wait_until([&] { return engine.watches().empty(); }));
  for (const auto& s : engine.subscriptions()) EXPECT_NE(s.pattern, "quarn.state.changed.profile.active");
}

TEST(LuaRuntime, ProfileActivationReachesProfilesLua) {
  TempDir dir;
  dir.write("init.lua", std::string(kPingPong) + R"(
    quarn.on('q.activate', function(e) quarn.profile.activate(e.data.name) end)
  )");
  dir.write("profiles.lua", R"(
    return { work = function(e) quarn.emit('r.profile', {name = e.data.name, active = quarn.state.get('profile.active')}) end }
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());

  engine.emit("q.activate", {{"name", "work"}});
  auto activated = engine.wait_event("quarn.profile.activated");
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->data, json::parse(R"({"name":"work"})"));
  EXPECT_EQ(data_of(engine.wait_event("r.profile")), json::parse(R"({"name":"work","active":"work"})"));
  bool set_profile = false;
  for (const auto& c : engine.commands())
    if (auto* p = std::get_if<cmd::SetProfile>(&c)) set_profile |= p->name == "work";
  EXPECT_TRUE(set_profile);

  // A profile without a function calls nothing.
  engine.emit("q.activate", {{"name", "unknown-profile"}});
  ASSERT_TRUE(engine.wait_event([](const Event& e) {
    return e.event == "quarn.profile.activated" && e.data["name"] == "unknown-profile";
  }));
  ASSERT_TRUE(engine.ready());
  EXPECT_EQ(engine.published("r.profile").size(), 1u);
}

// Each case starts a runtime whose first load succeeds, then reloads it. A profiles.lua that
// cannot be loaded must not fail the reload; it must only log a warning naming the file and the
// Lua message.
TEST(LuaRuntime, ProfilesThatDoNotCompileAreLoggedAndSkipped) {
  struct {
    const char* name;
    const char* init;  // runs before the reload under test
    const char* profiles;
    const char* log_part;
  } cases[] = {
      {"syntax error", "", "return { work = function( }", "expected near '}'"},
      // A precompiled chunk is refused like every chunk the runtime loads.
      {"binary chunk",
       "local f = assert(io.open(PROFILES, 'wb'))\n"
       "f:write(string.dump(function() return { work = function() end } end))\n"
       "f:close()\n",
       nullptr, "attempt to load a binary chunk"},
  };
  // One capture for all cases: the logger is set up once, not while the
  // last case's Lua thread may still be writing its last lines.
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // PROFILES is set first so the binary case's init can write profiles.lua during the first
    // load, before the reload reads it; the syntax case has an empty init.
    dir.write("init.lua", "PROFILES = '" + dir.file("profiles.lua") + "'\n" + kPingPong + c.init);
    if (c.profiles) dir.write("profiles.lua", c.profiles);
    EngineHarness engine(lua_config(dir));
    ASSERT_TRUE(engine.ready());
    ASSERT_TRUE(engine.reload().ok());
    ASSERT_TRUE(engine.ready());
    EXPECT_TRUE(log.wait_line({"WARN", "quarnd::lua", "profiles.lua", c.log_part}));
    // After the failed load, no subscription to quarn.profile.activated is left.
    for (const auto& s : engine.subscriptions()) EXPECT_NE(s.pattern, "quarn.profile.activated");
  }
}

// after(0) fires and after(20) fires once. every(10) fires three times, until its own callback
// cancels it by the id captured in the closure. The cancelled after(30) never runs, and delays of
// 1.8e19 ms are accepted without an error. A callback that raises is logged, and the later
// after(60) still runs.
TEST(LuaRuntime, TimersAfterEveryCancel) {
  TempDir dir;
  dir.write("init.lua", std::string(kPingPong) + R"(
    quarn.on('q.timers', function()
      quarn.after(0, function() quarn.emit('r.zero') end)
      quarn.after(20, function() quarn.emit('r.after') end)
      local n, id = 0, nil
      id = quarn.every(10, function()
        n = n + 1
        quarn.emit('r.every', {n = n})
        if n == 3 then quarn.cancel(id) end
      end)
      local c = quarn.after(30, function() quarn.emit('r.cancelled') end)
      quarn.cancel(c)
      quarn.after(1.8e19, function() quarn.emit('r.never') end)
      quarn.every(1.8e19, function() quarn.emit('r.never') end)
      quarn.after(50, function() error('timer boom') end)
      quarn.after(60, function() quarn.emit('r.last') end)
    end)
  )");
  LogCapture log;
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  engine.emit("q.timers");
  ASSERT_TRUE(engine.wait_event("r.zero"));
  ASSERT_TRUE(engine.wait_event("r.after"));
  ASSERT_TRUE(engine.wait_event([](const Event& e) { return e.event == "r.every" && e.data["n"] == 3; }));
  ASSERT_TRUE(engine.wait_event("r.last"));
  EXPECT_TRUE(log.wait_line({"ERROR", "lua timer callback failed", "timer boom"}));
  // Long enough for a fourth every tick, or the cancelled 30 ms timer, to fire if cancelling had
  // not held; ready() then flushes the queue before the counts.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(engine.ready());
  EXPECT_EQ(engine.published("r.every").size(), 3u);
  EXPECT_TRUE(engine.published("r.cancelled").empty());
  EXPECT_TRUE(engine.published("r.never").empty());
}

// Each load tags its pong, ticks and q.sub replies with a generation number, so events from before
// and after the reload can be told apart.
TEST(LuaRuntime, ReloadCancelsEverythingAndLoadsAfresh) {
  TempDir dir;
  auto init = [&](int gen) {
    dir.write("init.lua", "GEN = " + std::to_string(gen) + R"(
      PING = quarn.on('test.ping', function() quarn.emit('test.pong', {id = PING, custom = quarn.custom}) end)
      quarn.custom = GEN
      quarn.every(10, function() quarn.emit('r.tick', {gen = GEN}) end)
      quarn.on('q.sub', function() quarn.emit('r.sub', {gen = GEN}) end)
    )");
  };
  init(1);
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  // A generation 1 tick shows the first load's every timer is running before the reload.
  ASSERT_TRUE(engine.wait_event([](const Event& e) { return e.event == "r.tick" && e.data["gen"] == 1; }));
  // The latest generation 1 pong, produced by ready(), records the old PING subscription id for
  // comparison with the new load's.
  auto before = engine.published("test.pong").back().data;

  init(2);
  ASSERT_TRUE(engine.reload().ok());
  // A pong of the new load comes after every event and command the old one
  // sent, so from here on nothing of the old load is still on its way.
  size_t mark = engine.published_count();
  // Pings until a pong reports custom 2. Each attempt waits at most 50 ms and searches only what
  // was published since mark, so a pong of the first load cannot satisfy it.
  ASSERT_TRUE(wait_until([&] {
    engine.emit("test.ping");
    return engine
        .wait_event([](const Event& e) { return e.event == "test.pong" && e.data["custom"] == 2; }, mark, 50ms)
        .has_value();
  }));
  // From here on only the new load runs, so every tick or q.sub reply published after from must
  // carry gen 2.
  size_t from = engine.published_count();
  // The engine was told to forget subscriptions, then modules.
  auto cmds = engine.commands();
  auto clear_subs = std::find_if(cmds.begin(), cmds.end(),
                                 [](const StateCommand& c) { return std::holds_alternative<cmd::ClearSubscriptions>(c); });
  ASSERT_NE(clear_subs, cmds.end());
  ASSERT_NE(clear_subs + 1, cmds.end());
  // ClearModules must come directly after ClearSubscriptions in the recorded commands, not merely
  // somewhere later.
  EXPECT_TRUE(std::holds_alternative<cmd::ClearModules>(*(clear_subs + 1)));

  auto after = engine.published("test.pong").back().data;
  EXPECT_GT(after["id"].get<uint64_t>(), before["id"].get<uint64_t>());  // ids are never reused
  EXPECT_EQ(after["custom"], 2);                                           // quarn is a new table
  ASSERT_TRUE(engine.wait_event([](const Event& e) { return e.event == "r.tick" && e.data["gen"] == 2; }, from));
  engine.emit("q.sub");
  ASSERT_TRUE(engine.wait_event("r.sub", from));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(engine.ready());
  size_t end = engine.published_count();
  // wait_event with an always-true predicate and start index i returns the i-th published event,
  // so this loop walks everything published since from.
  for (size_t i = from; i < end; ++i) {
    auto e = engine.wait_event([](const Event&) { return true; }, i);
    if (e->event == "r.tick" || e->event == "r.sub") {
      EXPECT_EQ(e->data["gen"], 2) << e->event;
    }
  }
  // Only the new load's q.sub handler answers, because the old one went with its subscriptions.
  EXPECT_EQ(engine.published("r.sub").size(), 1u);
}

// A first load that fails to parse leaves the thread running and able to reload. The failed
// reload's error carries the chunk name and line, and a reload after the file is fixed succeeds
// and is logged.
TEST(LuaRuntime, FailedFirstLoadStillAnswersReload) {
  LogCapture log;
  TempDir dir;
  dir.write("init.lua", "this is not lua");
  EngineHarness engine(lua_config(dir));
  EXPECT_TRUE(log.wait_line({"ERROR", "initial lua load failed", "init.lua:1:"}));
  auto failed = engine.reload();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("init.lua:1:"), std::string::npos) << failed.error().message;
  dir.write("init.lua", kPingPong);
  ASSERT_TRUE(engine.reload().ok());
  EXPECT_TRUE(engine.ready());
  EXPECT_TRUE(log.wait_line({"INFO", "quarnd::lua", "lua runtime reloaded"}));
}

// Each entry under /proc/self/task is one thread of the process, and its comm file holds the
// thread's name; the test passes if any thread is named quarnd-lua.
TEST(LuaRuntime, ThreadIsNamedQuarndLua) {
  TempDir dir;
  dir.write("init.lua", kPingPong);
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  bool found = false;
  DIR* d = ::opendir("/proc/self/task");
  ASSERT_NE(d, nullptr);
  while (dirent* ent = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + ent->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    found |= name == "quarnd-lua";
  }
  ::closedir(d);
  EXPECT_TRUE(found);
}

// Stops the runtime, then queues a reload behind the stop. The reply oneshot must be dropped
// rather than left pending, so recv_blocking returns an empty value instead of blocking.
TEST(LuaRuntime, ReloadQueuedBehindShutdownIsAnsweredDropped) {
  TempDir dir;
  dir.write("init.lua", "");
  auto [cmd_tx, cmd_rx] = make_unbounded<StateCommand>();
  // No state engine: the first load's wait for the engine ends at once.
  cmd_rx.close();
  auto handle = start_lua_runtime(lua_config(dir), make_state(), cmd_tx);
  ASSERT_TRUE(handle.ok());
  auto [reply, answer] = make_oneshot<ReloadOutcome>();
  stop_lua_runtime(handle.value());
  // This send can still be accepted while the thread winds down; the Reload carrying the reply is
  // then dropped unanswered.
  handle->commands.send(luacmd::Reload{std::move(reply)});
  auto got = answer.recv_blocking();  // must not hang
  EXPECT_FALSE(got.has_value());
  // Once the thread is gone the send itself fails.
  ASSERT_TRUE(wait_until([&] {
    // Retried because the thread exits asynchronously, and until it has gone a send can still
    // succeed.
    auto st = request_lua_reload_blocking(handle.value());
    return !st.ok() && st.error().message == "lua runtime channel closed";
  }));
}
