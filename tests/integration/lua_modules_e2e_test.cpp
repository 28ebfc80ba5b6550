// Lua modules and reloads in a running daemon: load order and hooks,
// statuses, handler failures and the recent-errors ring, driven over the
// socket.
#include <filesystem>

#include "tests/integration/lua_e2e_fixture.hpp"

using namespace quarn::test;

namespace {

// A module that records its hooks in the global __hooks and emits each one.
std::string hooked_module(const std::string& name, const std::string& after) {
  // The name and the after text are spliced straight into Lua source, so after must already be a
  // Lua list body such as "'b'", or "" for none. Only the module named a also subscribes to
  // quarn.test.store: that handler writes two store keys and emits the count it reads back, plus
  // whether a key it never set reads as nil.
  return "local M = quarn.module({name = '" + name + "', after = {" + after + R"(}})
local function note(hook)
  table.insert(__hooks, hook .. ':' .. M.name)
  quarn.emit('quarn.test.hook', {hook = hook, module = M.name})
end
function M.on_load() note('load') end
function M.on_unload() note('unload') end
function M.on_reload() note('reload') end
)" + (name == "a" ? R"(
quarn.on('quarn.test.store', function()
  M.store.set('count', 5)
  M.store.set('list', {1, 2})
  quarn.emit('quarn.test.stored', {count = M.store.get('count'), never = M.store.get('never') == nil})
end)
)"
                  : "") +
         "return M\n";
}

// An empty subclass that gives these tests their own suite name while they use the LuaE2E helpers.
class LuaModules : public LuaE2E {};

}  // namespace

TEST_F(LuaModules, LoadOrderHooksStatusesAndReload) {
  // __pong and __hooks are the same table, so the reply start() returns holds the hooks recorded
  // up to the ping.
  init("__hooks = {}\n__pong = {hooks = __hooks}\n");
  // File order is the reverse of the dependency order.
  file("modules/1.lua", hooked_module("c", "'b'"));
  file("modules/2.lua", hooked_module("b", "'a'"));
  file("modules/3.lua", hooked_module("a", ""));
  // cyc1 and cyc2 each list the other in after, so neither can be ordered, and both are expected
  // to end as load_error.
  file("modules/cyc1.lua", "return quarn.module({name = 'cyc1', after = {'cyc2'}})");
  file("modules/cyc2.lua", "return quarn.module({name = 'cyc2', after = {'cyc1'}})");
  file("modules/load_fails.lua", R"(
    local M = quarn.module({name = 'load_fails'})
    function M.on_load() error('load broke') end
    return M
  )");
  // Only on_reload raises here, and the expected table ties that to degraded rather than
  // load_error.
  file("modules/reload_fails.lua", R"(
    local M = quarn.module({name = 'reload_fails'})
    function M.on_reload() error('reload broke') end
    return M
  )");
  // This file runs code but never calls quarn.module, so it is listed as load_error with the
  // missing-declaration message.
  file("modules/undeclared.lua", "quarn.log('no declaration')");
  // A file in a subdirectory is listed under the dotted name net.wifi, as the expected table
  // shows.
  file("modules/net/wifi.lua", "return {}");
  // The call is never closed, so this is a syntax error. Only the file name is checked in
  // last_error, not the parser's wording.
  file("modules/syntax.lua", "quarn.module({name = 'syntax'}");
  // The module is declared but not returned, yet the expected table lists it as loaded with no
  // error.
  file("modules/returns_nothing.lua", "quarn.module({name = 'returns_nothing'})");

  json pong = start();
  // The hooks come as a, b, c, which is the dependency order and not the file order. Every load
  // comes before any on_reload, so reload runs as a second pass once loading ends. Failing modules
  // are absent because only hooked_module modules write __hooks.
  EXPECT_EQ(pong["hooks"], json::parse(R"(["load:a","load:b","load:c","reload:a","reload:b","reload:c"])"));

  struct Expected {
    std::string name, status, error;  // error: a part of last_error, "" for none
  };
  // Eleven entries, one for each module file written above. The failing modules stay listed, with
  // their load_error or degraded status.
  const std::vector<Expected> expected = {
      {"a", "loaded", ""},
      {"b", "loaded", ""},
      {"c", "loaded", ""},
      {"returns_nothing", "loaded", ""},
      {"cyc1", "load_error", "circular dependency"},
      {"cyc2", "load_error", "circular dependency"},
      {"load_fails", "load_error", "load broke"},
      {"reload_fails", "degraded", "reload broke"},
      {"undeclared", "load_error", "module missing quarn.module declaration"},
      {"net.wifi", "load_error", "module missing quarn.module declaration"},
      {"syntax", "load_error", "syntax.lua"},
  };
  // Polls modules.list until it holds exactly the expected name and status pairs, because statuses
  // can settle after start returns. It then checks builtin and last_error for each entry. The when
  // argument labels the phase in failure messages.
  auto check_statuses = [&](const char* when) {
    auto matches = [&](const json& list) {
      // The size check comes first, so a list with extra modules fails the match even when each
      // expected pair is found.
      if (list.size() != expected.size()) return false;
      for (const auto& x : expected) {
        bool found = false;
        for (const auto& m : list)
          found |= m["name"] == x.name && m["status"] == x.status;
        if (!found) return false;
      }
      return true;
    };
    json list = poll([&] { return result("modules.list"); }, matches);
    // Checking the polled list again means a list that never matched fails here, printed in full.
    ASSERT_TRUE(matches(list)) << when << ": " << list.dump(1);
    for (const auto& x : expected)
      for (const auto& m : list) {
        if (m["name"] != x.name) continue;
        EXPECT_EQ(m["builtin"], false) << x.name;
        // An empty fragment means last_error must be JSON null. Otherwise last_error must be a
        // string that contains the fragment, not one equal to it.
        if (x.error.empty()) {
          EXPECT_TRUE(m["last_error"].is_null()) << when << ": " << m;
        } else {
          ASSERT_TRUE(m["last_error"].is_string()) << when << ": " << m;
          EXPECT_NE(m["last_error"].get<std::string>().find(x.error), std::string::npos) << when << ": " << m;
        }
      }
  };
  check_statuses("after start");

  // A module store lives in the module's entry until the next reload.
  auto stored = emit_until("quarn.test.store", json::object(), "quarn.test.stored");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["data"], json::parse(R"({"count":5,"never":true})"));
  // The store is exposed as JSON in the module's entry, and the Lua sequence {1, 2} comes back as
  // an array.
  EXPECT_EQ(module_entry("a")["store"], json::parse(R"({"count":5,"list":[1,2]})"));

  // Reload: on_unload in reverse load order, then a fresh load.
  auto reload = call("modules.reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ((*reload)["result"]["ok"], true) << reload->dump();
  std::vector<std::string> hooks;
  // Collects the hook events in arrival order and stops at reload:c, the last hook of the fresh
  // load. The hooks reach the test as quarn.test.hook events because note emits each one.
  auto last = wait_for([&](const json& e) {
    if (e["event"] != "quarn.test.hook") return false;
    hooks.push_back(e["data"]["hook"].get<std::string>() + ":" + e["data"]["module"].get<std::string>());
    return hooks.back() == "reload:c";
  });
  ASSERT_TRUE(last);
  // Unload runs c, b, a, the reverse of the load order, and then the fresh load repeats the load
  // pass and the reload pass.
  EXPECT_EQ(hooks, (std::vector<std::string>{"unload:c", "unload:b", "unload:a", "load:a", "load:b", "load:c",
                                             "reload:a", "reload:b", "reload:c"}));
  // The statuses after the reload must match those at startup, so the failing modules fail the
  // same way again.
  check_statuses("after reload");
  // The store written before the reload is gone, and a's entry starts over with an empty object.
  EXPECT_EQ(module_entry("a")["store"], json::object());
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaModules, FailingHandlersAreChargedToTheirModule) {
  // This init.lua handler raises, but it belongs to no module, so it must not reach recent_errors.
  init("quarn.on('quarn.test.init_fails', function() error('init handler broke') end)");
  file("modules/e.lua", R"(
    local M = quarn.module({name = 'e'})
    quarn.on('quarn.test.fail_keep', function(e) error('kept ' .. e.data.n) end)
    quarn.on('quarn.test.fail_drop', function(e) error('dropped ' .. e.data.n) end)
    function M.on_error(msg)
      local keep = msg:find('kept') ~= nil
      quarn.emit('quarn.test.got.on_error', {msg = msg})
      if keep then return true end
    end
    function M.on_load()
      quarn.on('quarn.test.load_fails', function() error('on_load handler broke') end)
    end
    quarn.on('quarn.test.e_ready', function() quarn.emit('quarn.test.e_is_ready', {}) end)
    return M
  )");
  start();
  // The ready round trip shows that e's handlers are subscribed before any failure is provoked.
  ASSERT_TRUE(emit_until("quarn.test.e_ready", json::object(), "quarn.test.e_is_ready"));

  // Handlers of init.lua and of on_load belong to no module: logged only.
  for (const char* name : {"quarn.test.init_fails", "quarn.test.load_fails"}) {
    emit(name);
    // An empty collection under quarn.test.got. means on_error was not called for this failure.
    EXPECT_EQ(collect_until_mark({"quarn.test.got."}), json::array()) << name;
  }
  EXPECT_TRUE(daemon.process().wait_for_output("init handler broke"));
  EXPECT_TRUE(daemon.process().wait_for_output("on_load handler broke"));
  // Both failures above were only logged, so the ring is still empty and e stays loaded.
  EXPECT_EQ(result("health")["recent_errors"], json::array());
  EXPECT_EQ(module_entry("e")["status"], "loaded");

  // on_error returning true keeps the handler; returning nothing removes it.
  struct Case {
    std::string event;
    int n;
    std::string message;  // part of on_error's argument; "" when no call is due
  };
  // fail_keep fails twice and reaches on_error each time, because on_error returns true for "kept"
  // messages. fail_drop's first failure reaches on_error, which returns nil, so the handler is
  // removed and the second emit expects no call.
  const std::vector<Case> cases = {
      {"quarn.test.fail_keep", 1, "kept 1"},
      {"quarn.test.fail_keep", 2, "kept 2"},
      {"quarn.test.fail_drop", 1, "dropped 1"},
      {"quarn.test.fail_drop", 2, ""},
  };
  // Holds the message fragments that should appear in recent_errors, in the order they were
  // raised.
  std::vector<std::string> recorded;
  for (const auto& c : cases) {
    emit(c.event, json{{"n", c.n}});
    json got = collect_until_mark({"quarn.test.got."});
    if (c.message.empty()) {
      EXPECT_EQ(got, json::array()) << c.event << " " << c.n;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.event << " " << c.n << ": " << got;
    EXPECT_NE(got[0]["data"]["msg"].get<std::string>().find(c.message), std::string::npos) << got;
    recorded.push_back(c.message);
  }

  // recent_errors holds one entry for each failure that reached on_error, oldest first, each
  // charged to module e with a nonzero timestamp.
  json errors = result("health")["recent_errors"];
  ASSERT_EQ(errors.size(), recorded.size()) << errors;
  for (size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(errors[i]["module"], "e");
    EXPECT_NE(errors[i]["message"].get<std::string>().find(recorded[i]), std::string::npos) << errors[i];
    EXPECT_GT(errors[i]["timestamp"].get<uint64_t>(), 0u);
  }
  // Polled until e is degraded. Its last_error is the failure whose handler was dropped, not a
  // later kept one.
  json e = poll([&] { return module_entry("e"); }, [](const json& m) { return m["status"] == "degraded"; });
  EXPECT_EQ(e["status"], "degraded");
  EXPECT_NE(e["last_error"].get<std::string>().find("dropped 1"), std::string::npos) << e;
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaModules, RecentErrorsKeepTheLatestFifty) {
  init("");
  file("modules/f.lua", R"(
    local M = quarn.module({name = 'f'})
    quarn.on('quarn.test.boom', function(e) error('boom ' .. e.data.n .. ';') end)
    function M.on_error(msg) quarn.emit('quarn.test.got.on_error', {msg = msg}); return true end
    quarn.on('quarn.test.f_ready', function() quarn.emit('quarn.test.f_is_ready', {}) end)
    return M
  )");
  start();
  ASSERT_TRUE(emit_until("quarn.test.f_ready", json::object(), "quarn.test.f_is_ready"));

  // Sixty failures from a handler that on_error keeps, ten more than the fifty the ring is tested
  // to hold.
  for (int n = 1; n <= 60; ++n) emit("quarn.test.boom", json{{"n", n}});
  // boom 60 is the last event emitted, so its on_error call marks the end of the burst before
  // health is read.
  ASSERT_TRUE(wait_for([](const json& e) {
    return e["event"] == "quarn.test.got.on_error" &&
           e["data"]["msg"].get<std::string>().find("boom 60;") != std::string::npos;
  }));
  json errors = result("health")["recent_errors"];
  ASSERT_EQ(errors.size(), 50u);
  for (size_t i = 0; i < errors.size(); ++i) {
    // The ten oldest are gone. Entry i holds boom 11+i, so i = 0 gives "boom 11;" and i = 49 gives
    // "boom 60;".
    std::string want = "boom " + std::to_string(11 + i) + ";";
    EXPECT_NE(errors[i]["message"].get<std::string>().find(want), std::string::npos) << i << ": " << errors[i];
    EXPECT_EQ(errors[i]["module"], "f");
  }
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaModules, ReloadCancelsTimersAndSubscriptionsAndLoadsAfresh) {
  // The first load sets a 20 ms repeating timer, a 100 ms one-shot, a hello handler and a watch,
  // each emitting under quarn.test.v1. or tagged version 1, so anything that outlives the reload
  // can be seen.
  init(R"(
    quarn.every(20, function() quarn.emit('quarn.test.v1.tick', {}) end)
    quarn.after(100, function() quarn.emit('quarn.test.v1.after', {}) end)
    quarn.on('quarn.test.hello', function() quarn.emit('quarn.test.got.hello', {version = 1}) end)
    quarn.state.watch('power.ac_connected', function() quarn.emit('quarn.test.got.watch', {version = 1}) end)
    __pong = {version = 1}
  )");
  file("modules/m.lua", R"(
    local M = quarn.module({name = 'm'})
    quarn.on('quarn.test.hello', function() quarn.emit('quarn.test.got.module_hello', {version = 1}) end)
    return M
  )");
  EXPECT_EQ(start(), (json{{"version", 1}}));
  // One tick shows the old timers were running before the reload.
  ASSERT_TRUE(wait_event("quarn.test.v1.tick"));

  // The new configuration: no timers, no watch, no module.
  init(R"(
    quarn.on('quarn.test.hello', function() quarn.emit('quarn.test.got.hello', {version = 2}) end)
    quarn.on('quarn.test.later', function()
      quarn.after(200, function() quarn.emit('quarn.test.later_done', {}) end)
    end)
    __pong = {version = 2}
  )");
  // With m.lua removed the reload finds no module, so modules.list has to end up empty.
  std::filesystem::remove(home.quarn_dir() + "/modules/m.lua");
  auto reload = call("modules.reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ((*reload)["result"]["ok"], true) << reload->dump();

  // Everything the old interpreter emitted precedes the new pong.
  size_t after_pong = seen.size();
  auto pong = emit_until("quarn.test.ping", json::object(), "quarn.test.pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["data"], (json{{"version", 2}}));
  while (after_pong < seen.size() && seen[after_pong] != *pong) ++after_pong;
  // The search begins at seen's size before the ping, and this step moves one past the pong, so
  // the final scan sees only events after the new interpreter answered.
  ++after_pong;

  emit("quarn.test.hello");
  emit("quarn.power.ac.connected", json{{"ac_connected", true}});
  // Only the new hello handler answers. With the old watch gone, no quarn.state.changed event is
  // expected from the AC change either.
  json got = collect_until_mark({"quarn.test.got.", "quarn.test.v1.", "quarn.state.changed."});
  EXPECT_EQ(got, json::array({(json{{"event", "quarn.test.got.hello"}, {"data", {{"version", 2}}}})}));
  // A while of the new load, long enough for old timers to have shown up.
  emit("quarn.test.later");
  // later_done comes 200 ms after the request, past the old 100 ms one-shot and many 20 ms
  // periods.
  ASSERT_TRUE(wait_event("quarn.test.later_done"));
  // Nothing of the old load is left to run either.
  for (const std::string& log : {daemon.process().out(), daemon.process().err()}) {
    // Neither output stream may carry a timer-handler or event-handler failure line.
    EXPECT_EQ(log.find("lua timer handler failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("lua event handler failed"), std::string::npos) << log;
  }
  // No quarn.test.v1. event may come after the new pong.
  for (size_t i = after_pong; i < seen.size(); ++i)
    EXPECT_NE(seen[i]["event"].get<std::string>().rfind("quarn.test.v1.", 0), 0u) << seen[i];

  // The engine holds only the new subscriptions: hello, later, mark and ping.
  EXPECT_EQ(result("health")["subscriptions"], 4);
  // Polled until the list is empty, then compared so that a timeout prints what is left.
  json modules = poll([&] { return result("modules.list"); }, [](const json& l) { return l.empty(); });
  EXPECT_EQ(modules, json::array());
  EXPECT_EQ(daemon.stop(), 0);
}
