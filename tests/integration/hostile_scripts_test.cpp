// A careless script against a running daemon: os.exit, endless loops, a
// reload asked for from inside a handler, huge error messages. The daemon
// must stay up, answer, and report each failure on the usual path.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <signal.h>

#include "shared/utf8.hpp"
#include "tests/integration/lua_e2e_fixture.hpp"
#include "tests/support/cli_runner.hpp"

using namespace quarn::test;

namespace {

class HostileScripts : public LuaE2E {
 protected:
  // Limits lowered for the daemon started by this test, and taken back after
  // it, so that a run of several tests in one process leaves the next
  // fixture's daemon with its defaults.
  void SetUp() override {
    ::setenv("QUARND_TEST_SCRIPT_LIMIT_MS", "300", 1);
    ::setenv("QUARND_TEST_RELOAD_WAIT_MS", "1000", 1);
    ::setenv("QUARN_TEST_REPLY_TIMEOUT_MS", "3000", 1);
  }
  void TearDown() override {
    for (const char* name : {"QUARND_TEST_SCRIPT_LIMIT_MS", "QUARND_TEST_RELOAD_WAIT_MS", "QUARN_TEST_REPLY_TIMEOUT_MS",
                             "QUARND_TEST_FAIL_ENGINE_ON", "QUARND_TEST_LUA_QUEUE_LIMIT"})
      ::unsetenv(name);
    LuaE2E::TearDown();
  }

  std::string log() const { return const_cast<Daemon&>(daemon).process().out(); }
  bool log_has(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    return daemon.process().wait_for_output(needle, timeout);
  }
};

}  // namespace

TEST_F(HostileScripts, OsExitRaisesInsteadOfEndingTheDaemon) {
  file("modules/quitter.lua", R"(
    local M = quarn.module({name = 'quitter'})
    quarn.on('quarn.test.quit', function() os.exit(0) end)
    return M
  )");
  init(R"(
    local ok, err = pcall(os.exit, 3)
    __pong = {ok = ok, err = err}
  )");
  json pong = start();
  EXPECT_EQ(pong["ok"], false);
  EXPECT_NE(pong["err"].get<std::string>().find("os.exit is disabled in quarnd scripts"), std::string::npos);

  emit("quarn.test.quit");
  collect_until_mark({});  // the daemon still runs handlers after the handler's failure
  json m = poll([&] { return module_entry("quitter"); }, [](const json& m) { return m["status"] == "degraded"; });
  EXPECT_EQ(m["status"], "degraded");
  EXPECT_NE(m["last_error"].get<std::string>().find("os.exit is disabled in quarnd scripts"), std::string::npos);
  EXPECT_TRUE(daemon.process().running());
}

TEST_F(HostileScripts, LongRunningLuaIsStoppedAndTimeInCIsNot) {
  file("modules/spinner.lua", R"(
    local M = quarn.module({name = 'spinner'})
    function M.on_error(msg) quarn.emit('quarn.test.on_error', {msg = msg}) return true end
    quarn.on('quarn.test.spin', function() while true do end end)
    return M
  )");
  init(R"(
    -- A loop that catches the stop keeps being stopped until its call returns.
    quarn.on('quarn.test.stubborn', function()
      while true do pcall(function() while true do end end) end
    end)
    -- Waiting on a child takes no CPU and runs to its end.
    quarn.on('quarn.test.sleep', function()
      os.execute('sleep 1')
      quarn.emit('quarn.test.slept', {})
    end)
    quarn.after(10, function() while true do end end)
  )");
  // A module body is its own call: the module fails, init.lua goes on.
  file("modules/stuck.lua", "local M = quarn.module({name = 'stuck'})\nwhile true do end\nreturn M\n");
  start();
  json stuck = module_entry("stuck");
  EXPECT_EQ(stuck["status"], "load_error");
  EXPECT_NE(stuck["last_error"].get<std::string>().find("script ran longer than 300 ms"), std::string::npos) << stuck;

  emit("quarn.test.spin");
  auto on_error = wait_event("quarn.test.on_error");
  ASSERT_TRUE(on_error);
  EXPECT_EQ((*on_error)["data"]["msg"], "script ran longer than 300 ms");
  // The status goes through the state engine's command queue, the event
  // through its event queue: the status may land a moment after the event.
  EXPECT_EQ(poll([&] { return module_entry("spinner")["status"]; }, [](const json& st) { return st == "degraded"; }),
            "degraded");

  emit("quarn.test.stubborn");
  emit("quarn.test.sleep");
  EXPECT_TRUE(wait_event("quarn.test.slept"));
  collect_until_mark({});
  EXPECT_TRUE(log_has("lua timer callback failed"));
  // The stubborn handler and the timer were both stopped with the same text.
  std::string out = log();
  size_t hits = 0;
  for (size_t at = out.find("script ran longer than 300 ms"); at != std::string::npos;
       at = out.find("script ran longer than 300 ms", at + 1))
    ++hits;
  EXPECT_GE(hits, 3u) << out;
}

// Lua calls an xpcall's message handler for the limit's error too, from the
// limit's own check and with that check off: a handler that loops there
// would hold the Lua thread for good. The limit's error passes the handler
// by; the script's own errors still reach it, and a body may still wait.
TEST_F(HostileScripts, XpcallMessageHandlersCannotHoldOffTheLimit) {
  file("modules/catcher.lua", R"(
    local M = quarn.module({name = 'catcher'})
    function M.on_error(msg) quarn.emit('quarn.test.on_error', {msg = msg}) return true end
    -- The error comes from the script: the handler loops, the limit ends it.
    quarn.on('quarn.test.handler_loops', function()
      xpcall(error, function(m) while true do end end, 'own error')
    end)
    -- The body loops: the handler that loops would catch the limit's error.
    quarn.on('quarn.test.both_loop', function()
      xpcall(function() while true do end end, function(m) while true do end end)
    end)
    -- A handler that swallows the error does not end the stop either.
    quarn.on('quarn.test.swallows', function()
      local ok, m = xpcall(function() while true do end end, function(m) return 'swallowed' end)
      quarn.emit('quarn.test.went_on', {ok = ok, m = m})
    end)
    return M
  )");
  init(R"(
    quarn.on('quarn.test.plain', function()
      local r = {}
      r.handled = {xpcall(error, function(m) return 'handled: ' .. m end, 'boom', 0)}
      r.args = {xpcall(function(a, b) return a + b end, print, 2, 3)}
      quarn.spawn(function()
        local ok, got = xpcall(function() return quarn.wait('quarn.test.resume').event end,
                               function(m) return m end)
        r.waited = {ok, got}
        quarn.emit('quarn.test.plain_done', r)
      end)
    end)
  )");
  start();

  for (const char* trigger : {"quarn.test.handler_loops", "quarn.test.both_loop", "quarn.test.swallows"}) {
    emit(trigger);
    auto on_error = wait_event("quarn.test.on_error", 20s);
    ASSERT_TRUE(on_error) << trigger << "\n" << log();
    EXPECT_EQ((*on_error)["data"]["msg"], "script ran longer than 300 ms") << trigger;
  }
  // Another handler answers afterwards: the Lua thread is free.
  emit("quarn.test.plain");
  auto plain = emit_until("quarn.test.resume", json::object(), "quarn.test.plain_done");
  ASSERT_TRUE(plain) << log();
  EXPECT_EQ((*plain)["data"], (json{{"handled", {false, "handled: boom"}},
                                    {"args", {true, 5}},
                                    {"waited", {true, "quarn.test.resume"}}}));
  for (const auto& e : seen) EXPECT_NE(e["event"], "quarn.test.went_on") << e;
  ASSERT_TRUE(log_has("lua callback failed"));
  EXPECT_EQ(poll([&] { return json(count_of(log(), "lua callback failed")); },
                 [](const json& n) { return n.get<size_t>() >= 3; }),
            3u)
      << log();
  json reloaded = result("modules.reload");
  EXPECT_EQ(reloaded["ok"], true);
  EXPECT_EQ(daemon.stop(), 0);
}

// A call that holds the Lua thread (here a child it waits for; a finalizer
// that loops holds it the same way, and no limit can end that) shows in
// the health report while it lasts.
TEST_F(HostileScripts, HealthShowsALuaThreadHeldInOneCall) {
  daemon.set_env("QUARND_TEST_LUA_BEHIND_MS", "300");
  init("quarn.on('quarn.test.hold', function() quarn.emit('quarn.test.holding', {}) os.execute('sleep 3') end)\n");
  start();
  auto busy_entries = [&] {
    json found = json::array();
    const json health = result("health");
    for (const auto& e : health["recent_errors"])
      if (e["message"].get<std::string>().rfind("lua runtime is busy: one call has run for ", 0) == 0)
        found.push_back(e);
    return found;
  };
  EXPECT_EQ(busy_entries(), json::array());
  emit("quarn.test.hold");
  ASSERT_TRUE(wait_event("quarn.test.holding"));
  emit("quarn.test.ping");  // a delivery that waits behind the call
  json busy = poll(busy_entries, [](const json& v) {
    return !v.empty() && v[0]["message"].get<std::string>().find(", 1 deliveries waiting") != std::string::npos;
  });
  ASSERT_EQ(busy.size(), 1u) << log();
  EXPECT_EQ(busy[0]["module"], nullptr);
  unsigned long ran_ms = 0, waiting = 0;
  ASSERT_EQ(std::sscanf(busy[0]["message"].get<std::string>().c_str(),
                        "lua runtime is busy: one call has run for %lu ms, %lu deliveries waiting", &ran_ms, &waiting),
            2)
      << busy;
  EXPECT_GT(ran_ms, 300u);
  // The call ends: the report no longer shows it.
  collect_until_mark({});
  EXPECT_EQ(busy_entries(), json::array());
}

TEST_F(HostileScripts, ReloadAskedForFromAHandlerDoesNotDeadlock) {
  // The handler waits for `quarn reload`, whose reload waits for the Lua
  // thread the handler holds: the daemon's bounded wait breaks the cycle.
  init(std::string("quarn.on('quarn.test.reload_me', function()\n") + "  local ok = os.execute('" + QUARN_BINARY +
       " reload >/dev/null 2>&1')\n" + "  quarn.emit('quarn.test.reload_returned', {ok = ok == true})\n" + "end)\n");
  start();
  emit("quarn.test.reload_me");
  auto returned = wait_event("quarn.test.reload_returned");
  ASSERT_TRUE(returned) << log();
  EXPECT_EQ((*returned)["data"]["ok"], false);  // the client saw the daemon's error
  EXPECT_TRUE(log_has("lua runtime reloaded"));

  // Later reloads answer at once again.
  json reloaded = result("modules.reload");
  EXPECT_EQ(reloaded["ok"], true);
}

TEST_F(HostileScripts, ReloadWaitIsBoundedWhileTheLuaThreadIsBusy) {
  // The second block outlasts the start of the client, slow on a loaded machine.
  init("quarn.on('quarn.test.block', function() quarn.emit('quarn.test.blocking', {}) os.execute('sleep 2') end)\n"
       "quarn.on('quarn.test.block_long', function() quarn.emit('quarn.test.blocking', {}) os.execute('sleep 8') end)\n");
  start();
  emit("quarn.test.block");
  ASSERT_TRUE(wait_event("quarn.test.blocking"));
  auto reply = call("modules.reload");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], "lua runtime did not answer the reload within 1 s");
  // The queued reload runs once the handler returns; then the client's own
  // wait is shown bounded as well.
  json settled = poll([&] { return json(call("modules.reload").value_or(json())["result"]["ok"] == true); },
                      [](const json& ok) { return ok == true; });
  ASSERT_EQ(settled, true);
  ::setenv("QUARN_TEST_REPLY_TIMEOUT_MS", "500", 1);
  emit("quarn.test.block_long");
  ASSERT_TRUE(wait_event("quarn.test.blocking"));
  auto cli = run_quarn(home, {"reload"});
  EXPECT_EQ(cli.status, 1);
  EXPECT_NE(cli.err.find("the daemon did not answer within 500 ms"), std::string::npos) << cli.err;
}

// Lua does not check bytecode: a changed byte in a binary chunk can crash
// the interpreter. Every way a script loads code takes text only, whatever
// mode it asks for, and says so in an error the script can catch.
TEST_F(HostileScripts, BinaryChunksAreRefusedEverywhereAndTheDaemonLives) {
  file("modules/lib/text.lua", "return {name = 'text'}\n");
  init(R"(
    local home = os.getenv('HOME')
    local dumped = string.dump(function() return 42 end)
    local function write(path, bytes)
      local f = assert(io.open(path, 'wb'))
      f:write(bytes)
      f:close()
    end
    local lib = os.getenv('XDG_CONFIG_HOME') .. '/quarn/modules/lib/'
    write(home .. '/chunk.luac', dumped)
    write(lib .. 'dumped.lua', dumped)
    package.path = lib .. '?.lua'  -- a path of the script's own
    local pieces = {dumped}
    local r = {}
    r.load = select(2, load(dumped))
    r.load_binary_mode = select(2, load(dumped, 'd', 'b'))
    r.load_reader = select(2, load(function() return table.remove(pieces) end, 'r', 'bt'))
    r.loadfile = select(2, loadfile(home .. '/chunk.luac', 'b'))
    r.dofile = select(2, pcall(dofile, home .. '/chunk.luac'))
    r.require = select(2, pcall(require, 'dumped'))
    r.require_quarn = select(2, pcall(require, 'quarn.lib.dumped'))
    -- Each byte changed in turn: none of them loads, so none can run.
    local loaded = 0
    for i = 1, #dumped do
      local changed = dumped:sub(1, i - 1) .. string.char((dumped:byte(i) + 1) % 256) .. dumped:sub(i + 1)
      local fn = load(changed, 'changed', 'b')
      if fn then
        loaded = loaded + 1
        pcall(fn)
      end
    end
    r.changed_loaded = loaded
    -- Text loads as before, an environment given to load included.
    r.text = load('return x * 7', 't', 't', {x = 6})()
    r.text_require = require('text').name
    __pong = r
  )");
  json pong = start();
  for (const char* way : {"load", "load_binary_mode", "load_reader", "loadfile", "dofile", "require"}) {
    ASSERT_TRUE(pong[way].is_string()) << way << ": " << pong;
    EXPECT_NE(pong[way].get<std::string>().find("attempt to load a binary chunk"), std::string::npos)
        << way << ": " << pong[way];
  }
  // The modules directory's own loader reads UTF-8 text: a dumped chunk
  // fails there, one way or the other.
  EXPECT_TRUE(pong["require_quarn"].is_string()) << pong;
  EXPECT_EQ(pong["changed_loaded"], 0);
  EXPECT_EQ(pong["text"], 42);
  EXPECT_EQ(pong["text_require"], "text");
  EXPECT_TRUE(daemon.process().running());
  EXPECT_TRUE(result("health")["ok"] == true);
}

// A daemon started from a directory other users can write to never runs a
// file of theirs through require: only the modules directory and the
// builtins are searched.
TEST_F(HostileScripts, RequireSearchesTheModuleDirectoryNotTheWorkingDirectory) {
  namespace fs = std::filesystem;
  home.write_file("shared/json.lua", "__planted_ran = true\nreturn {planted = true}\n");
  file("modules/lib/helper.lua", "return {name = 'helper'}\n");
  init(R"(
    local ok, json = pcall(require, 'json')
    __pong = {json_loaded = ok, planted_ran = __planted_ran == true, helper = require('quarn.lib.helper').name}
  )");
  const fs::path before = fs::current_path();
  fs::current_path(home.root() + "/shared");
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};
  json pong = start();
  EXPECT_EQ(pong["json_loaded"], false) << pong;
  EXPECT_EQ(pong["planted_ran"], false) << pong;
  EXPECT_EQ(pong["helper"], "helper") << pong;
}

TEST_F(HostileScripts, StoredErrorsAreCutAt4KiB) {
  file("modules/loud.lua", R"(
    local M = quarn.module({name = 'loud'})
    quarn.on('quarn.test.loud', function() error(string.rep('\u{e9}', 20000), 0) end)
    return M
  )");
  init("");
  start();
  emit("quarn.test.loud");
  collect_until_mark({});
  json health = poll([&] { return result("health"); }, [](const json& h) { return !h["recent_errors"].empty(); });
  ASSERT_FALSE(health["recent_errors"].empty());
  json loud = poll([&] { return module_entry("loud"); }, [](const json& m) { return m["last_error"].is_string(); });
  ASSERT_TRUE(loud["last_error"].is_string()) << loud;
  for (const std::string& text : {health["recent_errors"][0]["message"].get<std::string>(),
                                  loud["last_error"].get<std::string>()}) {
    EXPECT_LE(text.size(), 4096u);
    EXPECT_GE(text.size(), 4090u);
    EXPECT_TRUE(quarn::is_valid_utf8(text));
    EXPECT_EQ(text.substr(text.size() - 3), "\u2026");
  }
  // The log line has its own, larger cap. It reaches the test through a
  // pipe read on another thread, so it may come after the health report.
  ASSERT_TRUE(log_has("lua callback failed"));
  std::string out;
  size_t at = std::string::npos, end = std::string::npos;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    out = log();
    at = out.find("lua callback failed");
    end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) break;
  }
  ASSERT_NE(end, std::string::npos) << "the log line never ended";
  size_t len = end - at;
  EXPECT_GT(len, 4096u);
  EXPECT_LT(len, 17 * 1024u);
}

TEST_F(HostileScripts, ACoreTaskFailureEndsTheDaemonWithStatus1) {
  ::setenv("QUARND_TEST_FAIL_ENGINE_ON", "quarn.test.boom", 1);
  init("");
  start();
  emit("quarn.test.boom");
  auto status = daemon.process().wait(10s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(log().find("core task failed task=\"state engine\" error=std::bad_alloc"), std::string::npos) << log();
  EXPECT_NE(daemon.process().err().find("state engine failed"), std::string::npos) << daemon.process().err();
}

TEST_F(HostileScripts, ASecondDaemonForTheSameSocketIsRefused) {
  init("");
  start();
  {
    Daemon second(home);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.process().wait(10s), 1);
    EXPECT_NE(second.process().err().find("another quarnd is already serving " + home.socket_path()), std::string::npos)
        << second.process().err();
  }
  EXPECT_TRUE(call("ping"));
  EXPECT_EQ(result("health")["pid"], daemon.process().pid());

  // A socket left by a killed daemon is stale: the next one replaces it.
  daemon.process().signal(SIGKILL);
  daemon.process().wait(10s);
  Daemon next(home);
  EXPECT_TRUE(next.start()) << next.process().out();
  EXPECT_EQ(result("health")["pid"], next.process().pid());
}

TEST_F(HostileScripts, TwoDaemonsStartingAtOnceLeaveOne) {
  init("");
  home.write_config();
  Daemon a(home), b(home);
  bool started_a = false, started_b = false;
  std::thread ta([&] { started_a = a.start(); });
  std::thread tb([&] { started_b = b.start(); });
  ta.join();
  tb.join();
  EXPECT_NE(started_a, started_b);
  Daemon& winner = started_a ? a : b;
  EXPECT_EQ(result("health")["pid"], winner.process().pid());
}

TEST_F(HostileScripts, EscapeSequencesInNamesAndScriptLogsAreShownEscaped) {
  const std::string nasty = "quarn.test.\x1b]0;owned\x07\x1b[2J";
  init("quarn.on('quarn.test.say', function() quarn.log('\\27[2Jcleared\\r\\0') end)\n");
  start();
  emit(nasty, json{{"k\x1b[31m", 1}});
  emit("quarn.test.say");
  collect_until_mark({});

  Process events(quarn_argv({"events", "--since", "60"}), home.env());
  ASSERT_TRUE(events.wait_for_output("owned"));
  auto state = run_quarn(home, {"state"});
  for (const std::string& text : {events.out(), state.out, log()}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  }
  EXPECT_NE(events.out().find("quarn.test.\\u001b]0;owned\\u0007\\u001b[2J"), std::string::npos) << events.out();
  EXPECT_NE(log().find("\\u001b[2Jcleared\\r\\u0000"), std::string::npos) << log();

  // --json keeps the daemon's own JSON text.
  auto json_events = run_quarn(home, {"events", "--since", "60", "--json"}, {}, 2s);
  EXPECT_NE(json_events.out.find("\\u001b]0;owned"), std::string::npos);
}

TEST_F(HostileScripts, RapidProfileSwitchesApplyOnceEachInOrder) {
  init(R"(
    quarn.state.watch('profile.active', function(new)
      quarn.emit('quarn.test.watched', {active = new})
    end)
    quarn.on('quarn.test.switch', function()
      for i = 1, 20 do quarn.profile.activate('p' .. i) end
    end)
  )");
  start();
  emit("quarn.test.switch");
  json activated = json::array(), watched = json::array();
  wait_for([&](const json& e) {
    if (e["event"] == "quarn.profile.activated") activated.push_back(e["data"]["name"]);
    if (e["event"] == "quarn.test.watched") watched.push_back(e["data"]["active"]);
    return watched.size() >= 20;
  });
  collect_until_mark({"quarn.test.watched"});  // and no watch fires after the twentieth
  json expected = json::array();
  for (int i = 1; i <= 20; ++i) expected.push_back("p" + std::to_string(i));
  EXPECT_EQ(activated, expected);
  EXPECT_EQ(watched, expected);
  json profile = result("state.get", json{{"key", "profile"}});
  EXPECT_EQ(profile["active"], "p20");
  json history = profile["history"];
  ASSERT_GE(history.size(), 5u);
  for (size_t k = 1; k < history.size(); ++k)  // the newest entries, oldest first: ..., p18, p19
    EXPECT_EQ(history[history.size() - k], "p" + std::to_string(20 - k)) << history;
}

TEST_F(HostileScripts, AFeedbackLoopIsBoundedAndAReloadEndsIt) {
  ::setenv("QUARND_TEST_LUA_QUEUE_LIMIT", "500", 1);
  init(R"(
    quarn.on('quarn.test.x.*', function() quarn.emit('quarn.test.x.a', {}) quarn.emit('quarn.test.x.b', {}) end)
  )");
  start();
  stream.reset();  // the storm is not read event by event
  emit("quarn.test.x.go");
  ASSERT_TRUE(log_has("lua runtime is behind; dropping event deliveries dropped=")) << log();
  EXPECT_TRUE(call("ping"));
  json health = result("health");
  bool reported = false;
  for (const auto& e : health["recent_errors"])
    reported |= e["message"].get<std::string>().rfind("lua runtime is behind; dropping event deliveries (", 0) == 0;
  EXPECT_TRUE(reported) << health["recent_errors"];

  // A fixed init.lua ends the storm: the reload drops the looping handler.
  init("");
  auto reloaded = call("modules.reload");
  ASSERT_TRUE(reloaded && (*reloaded)["result"]["ok"] == true) << (reloaded ? reloaded->dump() : "no reply");
  stream = std::make_unique<IpcClient>(home.socket_path());
  ASSERT_TRUE(stream->request("events.subscribe", json{{"filter", "quarn.**"}}));
  // Deliveries queued before the reload find no handler, but the storm's
  // events already queued are still published, and on a slow machine their
  // deliveries can keep the queue full for a while, so a mark may be
  // dropped meanwhile. Once a mark comes back with no storm event before
  // it, the storm is over, and stays over.
  bool ended = false;
  for (int i = 0; i < 15 && !ended; ++i) {
    auto got = try_collect_until_mark({"quarn.test.x."}, 2s);
    ended = got && got->empty();
  }
  EXPECT_TRUE(ended) << log();
  EXPECT_TRUE(collect_until_mark({"quarn.test.x."}).empty());
}

// Handlers slower than the events they get: once the oldest waiting delivery
// has waited longer than the limit (lowered to 300 ms here), one warning
// with the number waiting and the age of the oldest, kept among the recent
// errors, and no second one within the minute.
TEST_F(HostileScripts, DeliveriesWaitingTooLongAreReportedOnceAMinute) {
  daemon.set_env("QUARND_TEST_LUA_BEHIND_MS", "300");
  daemon.set_env("QUARND_TEST_SCRIPT_LIMIT_MS", "10000");
  init(R"(
    quarn.on('quarn.test.slow', function()
      local t = os.time() + 1
      while os.time() < t do end
    end)
  )");
  start();
  // The first slow handler holds the thread for up to a second while the
  // others wait behind it.
  for (int i = 0; i < 3; ++i) emit("quarn.test.slow");
  ASSERT_TRUE(log_has("lua runtime is behind waiting=", 20s)) << log();
  const std::string out = log();
  const size_t at = out.find("lua runtime is behind waiting=");
  const std::string line = out.substr(at, out.find('\n', at) - at);
  unsigned long waiting = 0, oldest_ms = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "lua runtime is behind waiting=%lu oldest_ms=%lu", &waiting, &oldest_ms), 2)
      << line;
  EXPECT_GE(waiting, 1u);
  EXPECT_LE(waiting, 2u);
  EXPECT_GT(oldest_ms, 300u);

  json health = result("health");
  std::vector<std::string> behind;
  for (const auto& e : health["recent_errors"])
    if (e["message"].get<std::string>().rfind("lua runtime is behind: ", 0) == 0) behind.push_back(e["message"]);
  ASSERT_EQ(behind.size(), 1u) << health["recent_errors"];
  EXPECT_EQ(behind[0], "lua runtime is behind: " + std::to_string(waiting) + " deliveries waiting, the oldest for " +
                           std::to_string(oldest_ms) + " ms");

  // Behind again within the minute: not reported again.
  for (int i = 0; i < 3; ++i) emit("quarn.test.slow");
  collect_until_mark({});
  const std::string later = log();
  EXPECT_EQ(later.find("lua runtime is behind waiting=", at + 1), std::string::npos) << later;
}

namespace {

// One way for script code to fail, and the text its failure is recorded with.
struct FailureKind {
  const char* name;
  const char* lua;
  const char* text;
};

const FailureKind kFailureKinds[] = {
    {"text", "error('failed: text', 0)", "failed: text"},
    {"tostring", "error(setmetatable({}, {__tostring = function() error('tostring failed', 0) end}))",
     "(error object is a table value)"},
    {"utf8", "error('failed: \\255 utf8', 0)", "failed: \xef\xbf\xbd utf8"},
    {"limit", "while true do end", "script ran longer than 300 ms"},
};

// The log lines holding `message` and, as a field, error="text".
size_t logged(const std::string& log, const std::string& message, const std::string& text) {
  size_t n = 0;
  const std::string field = "error=\"" + text + "\"";
  for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
    const size_t end = log.find('\n', at);
    if (log.substr(at, end - at).find(field) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

// Every place that records a script's failure records every kind of it: an
// error text, an error whose __tostring raises, text that is not UTF-8, and
// the time limit, whose error is raised again at every instruction once the
// call's time is spent, so no Lua code of the recorder's own can run after
// it. profiles.lua is skipped with its warning (the load goes on), a
// workflow body after a wait reads "failed", a spawned coroutine after a
// wait, a handler and a rule (made in on_load) are charged to their module
// once each, a timer is logged.
TEST_F(HostileScripts, EveryRecorderRecordsEveryKindOfFailure) {
  home.modules_section = "builtin = true\n";
  daemon.set_env("QUARND_TEST_RELOAD_WAIT_MS", "60000");
  std::string init_lua;
  for (const auto& k : kFailureKinds) {
    const std::string kind = k.name;
    const std::string fail = k.lua;
    file("modules/r_handler_" + kind + ".lua", "local M = quarn.module({name = 'r_handler_" + kind +
                                                   "'})\nquarn.on('quarn.test.go.handler_" + kind +
                                                   "', function() " + fail + " end)\nreturn M\n");
    file("modules/r_spawn_" + kind + ".lua", "local M = quarn.module({name = 'r_spawn_" + kind +
                                                 "'})\nquarn.spawn(function() quarn.wait('quarn.test.go.spawn_" +
                                                 kind + "') " + fail + " end)\nreturn M\n");
    file("modules/r_rule_" + kind + ".lua",
         "local M = quarn.module({name = 'r_rule_" + kind + "', after = {'quarn.devices'}})\n" +
             "function M.on_load()\n  require('quarn.devices').on({when = 'connected', name = '^r_rule_" + kind +
             "$', run = function() " + fail + " end})\nend\nreturn M\n");
    init_lua += "quarn.workflow.define('wf_" + kind + "', function() quarn.wait('quarn.test.go.workflow_" + kind +
                "') " + fail + " end)\nquarn.workflow.start('wf_" + kind + "')\n";
    init_lua += "quarn.on('quarn.test.go.timer_" + kind + "', function() quarn.after(0, function() " + fail +
                " end) end)\n";
  }
  init(init_lua);
  start();

  for (const auto& k : kFailureKinds) {
    const std::string kind = k.name;
    for (const char* recorder : {"handler", "spawn", "workflow", "timer"})
      emit(std::string("quarn.test.go.") + recorder + "_" + kind);
    emit("quarn.device.connected", json{{"id", "r_rule_" + kind}, {"name", "r_rule_" + kind}});
  }
  // Five calls run to the limit before the mark is handled.
  ASSERT_TRUE(try_collect_until_mark({}, 60s)) << log();

  const auto recent_for = [&](const std::string& module) {
    json found = json::array();
    const json health = result("health");
    for (const auto& e : health["recent_errors"])
      if (e["module"] == module) found.push_back(e["message"]);
    return found;
  };
  for (const auto& k : kFailureKinds) {
    const std::string kind = k.name;
    for (const char* recorder : {"handler", "spawn", "rule"}) {
      const std::string module = std::string("r_") + recorder + "_" + kind;
      json m = poll([&] { return module_entry(module); }, [](const json& m) { return m["status"] == "degraded"; });
      EXPECT_EQ(m["status"], "degraded") << module << ": " << m;
      EXPECT_EQ(m["last_error"], k.text) << module;
      EXPECT_EQ(recent_for(module), json::array({k.text})) << module;
    }
    json wf = poll([&] { return result("workflows.list"); },
                   [&](const json& list) {
                     for (const auto& w : list)
                       if (w["name"] == "wf_" + kind) return w["state"] != "running";
                     return false;
                   });
    json entry;
    for (const auto& w : wf)
      if (w["name"] == "wf_" + kind) entry = w;
    EXPECT_EQ(entry["state"], "failed") << entry;
    EXPECT_EQ(entry["error"], k.text) << entry;
    ASSERT_TRUE(log_has("lua timer callback failed"));
    EXPECT_EQ(poll([&] { return json(logged(log(), "lua timer callback failed", k.text)); },
                   [](const json& n) { return n == 1; }),
              1)
        << kind << "\n" << log();
  }

  // profiles.lua, one kind per load: skipped with its warning, and the rest
  // of the load (init.lua, the modules) goes on.
  // A loaded machine can take seconds for the limit's 300 ms of CPU time:
  // the reply to the reload is awaited for as long as it takes.
  const auto reload = [&] {
    IpcClient c(home.socket_path());
    if (!c.send_raw(R"({"id":"1","method":"modules.reload"})" "\n")) return json(nullptr);
    auto line = c.read_line(60s);
    return line ? json::parse(*line) : json(nullptr);
  };
  for (const auto& k : kFailureKinds) {
    file("profiles.lua", std::string(k.lua) + "\n");
    json reloaded = reload();
    EXPECT_EQ(reloaded["result"]["ok"], true) << k.name << ": " << reloaded;
    EXPECT_EQ(poll([&] { return json(logged(log(), "profiles.lua failed to load", k.text)); },
                   [](const json& n) { return n == 1; }),
              1)
        << k.name << "\n" << log();
    EXPECT_EQ(module_entry("r_handler_text")["status"], "loaded") << k.name;
    EXPECT_TRUE(emit_until("quarn.test.ping", json::object(), "quarn.test.pong")) << k.name;
  }
  EXPECT_EQ(daemon.stop(), 0);

  // The stop, raised at every instruction as the limit's error is, reaches
  // only the code of the first load: profiles.lua, a workflow body and a
  // spawned coroutine before their first wait (handlers, rules and timers do
  // not run before that load has ended). Each recorder in a daemon of its
  // own, stopped while its code spins.
  const std::string spin = "quarn.log('spinning') while true do end";
  const std::string stopping = "the daemon is stopping";
  struct StopCase {
    const char* recorder;
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;  // the log line that records it, with error="the daemon is stopping"
  } stop_cases[] = {
      {"profiles", {{"profiles.lua", spin}}, "profiles.lua failed to load"},
      {"workflow",
       {{"modules/wf.lua", "local M = quarn.module({name = 'wf'})\n"
                           "function M.on_unload() local w = quarn.workflow.status('wf') "
                           "quarn.error('workflow ' .. w.state .. ' error=\"' .. tostring(w.error) .. '\"') end\n"
                           "quarn.workflow.define('wf', function() " + spin + " end)\n"
                           "quarn.workflow.start('wf')\nreturn M\n"}},
       "quarn.lua: workflow failed"},
      {"spawn",
       {{"modules/sp.lua", "local M = quarn.module({name = 'sp'})\nquarn.spawn(function() " + spin +
                               " end)\nreturn M\n"}},
       "module failed to load module=sp"},
  };
  for (const auto& c : stop_cases) {
    TempHome stop_home;
    stop_home.write_config("", "info");
    stop_home.write_file("cfg/quarn/init.lua", "");
    for (const auto& [rel, text] : c.files) stop_home.write_file("cfg/quarn/" + rel, text);
    Process p({QUARND_BINARY}, stop_home.env());
    ASSERT_TRUE(p.wait_for_output("spinning")) << c.recorder << "\n" << p.out() << p.err();
    p.signal(SIGTERM);
    auto status = p.wait(10s);
    ASSERT_TRUE(status.has_value()) << c.recorder << "\n" << p.out();
    EXPECT_EQ(*status, 0) << c.recorder;
    EXPECT_EQ(logged(p.out(), c.message, stopping), 1u) << c.recorder << "\n" << p.out();
  }
}

namespace {

// The log line holding `message` and the field `field`, or the empty text.
std::string line_with(const std::string& log, const std::string& message, const std::string& field) {
  for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    if (line.find(field) != std::string::npos) return line;
  }
  return "";
}

}  // namespace

// The failures that only the time limit ends: the call's time is spent, so
// the module's on_error runs once the call has returned, and its answer
// counts as an immediate one's. For each of a handler, a rule (made in
// on_load), a timer and a coroutine spawned at load that run past the limit,
// with an on_error that returns nothing, true, or raises: run twice. A handler
// or rule whose on_error returns nothing is dropped (it runs once), kept
// otherwise (an on_error that raises keeps it, and is logged); a timer is only
// logged (no on_error); a coroutine's failure is charged once, and the
// coroutine is gone.
TEST_F(HostileScripts, OnErrorOfCodeThatRanPastTheLimitIsObeyed) {
  home.modules_section = "builtin = true\n";
  struct Answer {
    const char* name;
    const char* lua;
    bool keeps;
  } answers[] = {{"nothing", "", false}, {"true", "return true", true}, {"raises", "error('on_error raised', 0)", true}};
  const char* recorders[] = {"handler", "rule", "timer", "spawn"};
  const std::string spin = "quarn.emit('quarn.test.ran', {module = M.name}) while true do end";
  for (const char* r : recorders)
    for (const auto& a : answers) {
      const std::string name = std::string("d_") + r + "_" + a.name;
      std::string text = "local M = quarn.module({name = '" + name + "', after = {'quarn.devices'}})\n" +
                         "function M.on_error(msg) quarn.emit('quarn.test.on_error', {module = M.name, msg = msg}) " +
                         a.lua + " end\n";
      const std::string r_name = r;
      if (r_name == "handler")
        text += "quarn.on('quarn.test.go." + name + "', function() " + spin + " end)\n";
      else if (r_name == "rule")
        text += "function M.on_load() require('quarn.devices').on({when = 'connected', name = '^" + name +
                "$', run = function() " + spin + " end}) end\n";
      else if (r_name == "timer")
        text += "quarn.on('quarn.test.go." + name + "', function() quarn.after(0, function() " + spin + " end) end)\n";
      else
        text += "quarn.spawn(function() while true do quarn.wait('quarn.test.go." + name + "') " + spin + " end end)\n";
      file("modules/" + name + ".lua", text + "return M\n");
    }
  init("");
  start();

  const auto go = [&] {
    for (const char* r : recorders)
      for (const auto& a : answers) {
        const std::string name = std::string("d_") + r + "_" + a.name;
        if (std::string(r) == "rule") emit("quarn.device.connected", json{{"id", name}, {"name", name}});
        else emit("quarn.test.go." + name);
      }
  };
  json seen_events = json::array();
  for (int round = 0; round < 2; ++round) {
    go();
    auto got = try_collect_until_mark({"quarn.test.ran", "quarn.test.on_error"}, 120s);
    ASSERT_TRUE(got) << "round " << round << "\n" << log();
    // A timer fires after the handler that started it: it may come after
    // the mark.
    size_t timers = 0;
    const auto timer_ran = [](const json& e) {
      return e["event"] == "quarn.test.ran" && e["data"]["module"].get<std::string>().rfind("d_timer_", 0) == 0;
    };
    for (auto& e : *got) {
      timers += timer_ran(e);
      seen_events.push_back(e);
    }
    for (; timers < 3; ++timers) {
      auto e = wait_for(timer_ran, 60s);
      ASSERT_TRUE(e) << "round " << round << "\n" << log();
      seen_events.push_back(json{{"event", (*e)["event"]}, {"data", (*e)["data"]}});
    }
  }
  const std::string limit = "script ran longer than 300 ms";
  for (const char* r : recorders)
    for (const auto& a : answers) {
      const std::string name = std::string("d_") + r + "_" + a.name;
      const std::string recorder = r;
      size_t ran = 0, on_error = 0;
      for (const auto& e : seen_events) {
        if (e["data"]["module"] != name) continue;
        if (e["event"] == "quarn.test.ran") ++ran;
        if (e["event"] == "quarn.test.on_error") {
          ++on_error;
          EXPECT_EQ(e["data"]["msg"], limit) << name;
        }
      }
      size_t runs = 2, answered = 0;
      if (recorder == "handler" || recorder == "rule") runs = answered = a.keeps ? 2 : 1;
      if (recorder == "spawn") runs = answered = 1;
      EXPECT_EQ(ran, runs) << name << "\n" << seen_events.dump();
      EXPECT_EQ(on_error, answered) << name << "\n" << seen_events.dump();
      if (std::string(a.name) == "raises")
        EXPECT_EQ(count_of(log(), "module on_error failed module=" + name + " "), answered) << name << "\n" << log();
      const json m = module_entry(name);
      EXPECT_EQ(m["status"], recorder == "timer" ? "loaded" : "degraded") << name << ": " << m;
    }
  // A timer's failure is logged after the event it sent before spinning.
  EXPECT_EQ(poll([&] { return json(logged(log(), "lua timer callback failed", limit)); },
                 [](const json& n) { return n == 6; }),
            6)
      << log();
}

// Code that a module's on_error starts is the module's, as code its other
// hooks start is: a coroutine spawned there that fails after a wait is
// logged with the module and charged to it. A workflow body that raises
// after a wait is logged as a warning, besides its record.
TEST_F(HostileScripts, ACoroutineFromOnErrorIsTheModulesAndAFailedWorkflowIsLogged) {
  file("modules/oe.lua", R"(
    local M = quarn.module({name = 'oe'})
    function M.on_error(msg)
      if msg == 'first failure' then
        quarn.spawn(function() quarn.wait('quarn.test.go.late') error('late failure', 0) end)
      end
      return true
    end
    quarn.on('quarn.test.go.first', function() error('first failure', 0) end)
    return M
  )");
  init(R"(
    quarn.workflow.define('wf_late', function() quarn.wait('quarn.test.go.wf') error('workflow failure', 0) end)
    quarn.workflow.start('wf_late')
  )");
  start();
  emit("quarn.test.go.first");
  collect_until_mark({});
  emit("quarn.test.go.late");
  emit("quarn.test.go.wf");
  collect_until_mark({});
  json m = poll([&] { return module_entry("oe"); }, [](const json& m) { return m["last_error"] == "late failure"; });
  EXPECT_EQ(m["last_error"], "late failure") << m;
  size_t charged = 0;
  const json recent = result("health")["recent_errors"];
  for (const auto& e : recent) charged += e["module"] == "oe" && e["message"] == "late failure";
  EXPECT_EQ(charged, 1u) << recent;
  ASSERT_TRUE(log_has("lua coroutine failed"));
  EXPECT_NE(line_with(log(), "lua coroutine failed", "error=\"late failure\"").find("module=oe"), std::string::npos)
      << log();
  ASSERT_TRUE(log_has("lua workflow failed"));
  EXPECT_NE(line_with(log(), "lua workflow failed", "error=\"workflow failure\"").find("workflow=wf_late"),
            std::string::npos)
      << log();
}

namespace {

// init.lua text: a handler of quarn.test.hold that holds the Lua thread in
// os.execute until the test makes the file $HOME/gate, and then says so.
const char* kHoldUntilGate = R"(
quarn.on('quarn.test.hold', function()
  quarn.emit('quarn.test.holding', {})
  os.execute('while [ ! -e "$HOME/gate" ]; do sleep 0.01; done')
  quarn.emit('quarn.test.released', {})
end)
)";

}  // namespace

// While the Lua thread is held, deliveries past the limit are dropped. A
// once-subscription and a wait whose delivery was dropped have not seen
// their event: both stay for the next one, and health counts the drop.
TEST_F(HostileScripts, ADroppedDeliveryUsesUpNoOnceAndNoWait) {
  daemon.set_env("QUARND_TEST_LUA_QUEUE_LIMIT", "3");
  init(std::string(kHoldUntilGate) + R"(
    quarn.on('quarn.test.filler', function() end)
    quarn.once('quarn.test.target', function(e) quarn.emit('quarn.test.once_ran', {n = e.data.n}) end)
    quarn.spawn(function()
      local e = quarn.wait('quarn.test.target')
      quarn.emit('quarn.test.wait_returned', {n = e.data.n})
    end)
  )");
  start();
  emit("quarn.test.hold");
  ASSERT_TRUE(wait_event("quarn.test.holding"));
  for (int i = 0; i < 3; ++i) emit("quarn.test.filler");  // the queue is full
  emit("quarn.test.target", json{{"n", 1}});             // both deliveries dropped
  home.write_file("home/gate", "");
  ASSERT_TRUE(wait_event("quarn.test.released")) << log();
  // Marks may be dropped while the fillers drain.
  bool drained = false;
  for (int i = 0; i < 20 && !drained; ++i) drained = try_collect_until_mark({}, 1s).has_value();
  ASSERT_TRUE(drained) << log();

  emit("quarn.test.target", json{{"n", 2}});
  json got = collect_until_mark({"quarn.test.once_ran", "quarn.test.wait_returned"});
  EXPECT_EQ(sorted(got), sorted(json::array({{{"event", "quarn.test.once_ran"}, {"data", {{"n", 2}}}},
                                             {{"event", "quarn.test.wait_returned"}, {"data", {{"n", 2}}}}})))
      << log();
  // Each ran once: the third target reaches neither.
  emit("quarn.test.target", json{{"n", 3}});
  EXPECT_EQ(collect_until_mark({"quarn.test.once_ran", "quarn.test.wait_returned"}), json::array());
  bool reported = false;
  const json health = result("health");
  for (const auto& e : health["recent_errors"])
    reported |= e["message"].get<std::string>().rfind("lua runtime is behind; dropping event deliveries (", 0) == 0;
  EXPECT_TRUE(reported) << health["recent_errors"];
}

namespace {

// The sum of the counts that the log lines with `message` give in their
// field dropped=N.
uint64_t dropped_in_log(const std::string& log, const std::string& message) {
  uint64_t total = 0;
  const std::regex field("dropped=([0-9]+)");
  for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    std::smatch m;
    if (std::regex_search(line, m, field)) total += std::stoull(m[1]);
  }
  return total;
}

}  // namespace

// Every drop is counted in a report, the log's and the recent errors', and
// the last drops of a burst are told when it ends, with no later drop to
// bring them: 50 quarn.exec calls past the 32 running and the 2 waiting, and
// 13 deliveries past the 3 that the held Lua thread has waiting.
TEST_F(HostileScripts, DropReportsCountEveryDrop) {
  daemon.set_env("QUARND_TEST_LUA_QUEUE_LIMIT", "3");
  daemon.set_env("QUARND_TEST_LUA_CHILD_QUEUE_LIMIT", "2");
  init(std::string(kHoldUntilGate) + R"(
    quarn.on('quarn.test.filler', function() end)
    quarn.on('quarn.test.flood', function(e)
      for i = 1, e.data.n do quarn.exec('while [ ! -e "$HOME/gate" ] && [ -d "$HOME" ]; do sleep 0.2; done') end
      quarn.emit('quarn.test.flooded', {})
    end)
  )");
  start();
  const auto recent_total = [&](const std::string& prefix, const std::string& suffix) {
    uint64_t total = 0;
    const json recent = result("health")["recent_errors"];
    for (const auto& e : recent) {
      const std::string msg = e["message"];
      if (msg.rfind(prefix, 0) == 0) total += std::stoull(msg.substr(prefix.size()));
      EXPECT_TRUE(msg.rfind(prefix, 0) != 0 || msg.ends_with(suffix)) << msg;
    }
    return total;
  };
  const std::string exec_line = "too many quarn.exec and quarn.notify calls waiting; dropping calls";
  const std::string exec_recent = "too many quarn.exec and quarn.notify calls waiting; ";
  emit("quarn.test.flood", json{{"n", 32 + 2 + 50}});
  ASSERT_TRUE(wait_event("quarn.test.flooded"));
  EXPECT_EQ(poll([&] { return json(dropped_in_log(log(), exec_line)); }, [](const json& n) { return n == 50; }), 50)
      << log();
  EXPECT_EQ(recent_total(exec_recent, " dropped"), 50u);

  const std::string delivery_line = "lua runtime is behind; dropping event deliveries";
  const std::string delivery_recent = "lua runtime is behind; dropping event deliveries (";
  emit("quarn.test.hold");
  ASSERT_TRUE(wait_event("quarn.test.holding"));
  for (int i = 0; i < 3 + 13; ++i) emit("quarn.test.filler");
  EXPECT_EQ(poll([&] { return json(dropped_in_log(log(), delivery_line)); }, [](const json& n) { return n == 13; }),
            13)
      << log();
  EXPECT_EQ(recent_total(delivery_recent, " dropped)"), 13u);
  // Nothing counted twice: past the report's period, still the same counts.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(dropped_in_log(log(), delivery_line), 13u) << log();
  EXPECT_EQ(dropped_in_log(log(), exec_line), 50u) << log();
  home.write_file("home/gate", "");
  ASSERT_TRUE(wait_event("quarn.test.released")) << log();
}

// What waits for Lua is bounded in bytes as well as in number: while the
// Lua thread is held, large events stop being queued for it once they hold
// the budget (lowered to 256 KiB here), and the drop is reported; an event
// larger than the whole budget is still delivered when nothing else waits.
TEST_F(HostileScripts, TheLuaBacklogIsBoundedInBytes) {
  daemon.set_env("QUARND_TEST_LUA_QUEUE_BYTES", std::to_string(256 * 1024));
  init(std::string(kHoldUntilGate) + R"(
    quarn.on('quarn.test.large', function(e) quarn.emit('quarn.test.large_seen', {n = e.data.n}) end)
  )");
  start();
  emit("quarn.test.large", json{{"n", 0}, {"blob", std::string(600 * 1024, 'x')}});
  auto alone = wait_event("quarn.test.large_seen");
  ASSERT_TRUE(alone) << log();
  EXPECT_EQ((*alone)["data"]["n"], 0);

  emit("quarn.test.hold");
  ASSERT_TRUE(wait_event("quarn.test.holding"));
  for (int n = 1; n <= 8; ++n) emit("quarn.test.large", json{{"n", n}, {"blob", std::string(100 * 1024, 'x')}});
  home.write_file("home/gate", "");
  ASSERT_TRUE(wait_event("quarn.test.released")) << log();
  json seen = json::array();
  for (int i = 0; i < 20; ++i) {
    auto got = try_collect_until_mark({"quarn.test.large_seen"}, 1s);
    if (got) {
      for (const auto& e : *got) seen.push_back(e["data"]["n"]);
      break;
    }
  }
  // The first events fit the budget; the later ones were dropped.
  ASSERT_FALSE(seen.empty()) << log();
  EXPECT_LT(seen.size(), 8u) << seen;
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], k + 1) << seen;
  ASSERT_TRUE(log_has("lua runtime is behind; dropping event deliveries dropped=")) << log();
}

// A filter that removes its own subscription lets nothing through, whatever
// it returns: quarn.off takes effect at once.
TEST_F(HostileScripts, AFilterThatRemovesItsOwnSubscriptionBlocksTheEvent) {
  init(R"(
    local id
    id = quarn.filter('quarn.test.offed', function() quarn.emit('quarn.test.handler_ran', {}) end,
                      {filter = function() quarn.off(id) quarn.emit('quarn.test.filter_ran', {}) return true end})
  )");
  start();
  emit("quarn.test.offed");
  emit("quarn.test.offed");
  EXPECT_EQ(collect_until_mark({"quarn.test.handler_ran", "quarn.test.filter_ran"}),
            json::array({{{"event", "quarn.test.filter_ran"}, {"data", json::object()}}}));
}

// xpcall nests as deep as pcall does, the wrapper that keeps the time limit
// out of message handlers included.
TEST_F(HostileScripts, NestedXpcallGoesAsDeepAsPcall) {
  init(R"(
    local function deepest(call)
      local function nest(n)
        if n == 0 then return 'bottom' end
        local ok, r = call(nest, n - 1)
        if not ok then error(r, 0) end
        return r
      end
      local max = 0
      for n = 1, 400 do
        local ok, r = pcall(nest, n)
        if not ok or r ~= 'bottom' then break end
        max = n
      end
      return max
    end
    __pong = {
      pcall = deepest(pcall),
      xpcall = deepest(function(f, ...) return xpcall(f, function(m) return m end, ...) end),
    }
  )");
  json pong = start();
  ASSERT_TRUE(pong["pcall"].is_number()) << pong;
  EXPECT_GT(pong["pcall"].get<int>(), 150) << pong;
  EXPECT_GE(pong["xpcall"].get<int>(), pong["pcall"].get<int>() - 3) << pong;
}

namespace {

// A filter stopped by the time limit has held the runtime for the whole
// limit: it is a failure of its subscription as a handler's is (logged,
// charged to the module, answered by on_error, whose answer is obeyed),
// while a filter that merely raises still counts as false, unlogged.
TEST_F(HostileScripts, AFilterThatRunsPastTheLimitIsChargedAndAnswered) {
  struct Module {
    const char* name;
    const char* filter;    // its body
    const char* on_error;  // what on_error returns
    int runs;              // filter runs for two events
    int answers;           // on_error calls
  } modules[] = {
      {"spin_nothing", "while true do end", "", 1, 1},
      {"spin_true", "while true do end", "return true", 2, 2},
      {"raises", "error('not this one')", "", 2, 0},
  };
  for (const auto& m : modules)
    file(std::string("modules/") + m.name + ".lua",
         std::string("local M = quarn.module({name = '") + m.name + "'})\n" +
             "quarn.filter('quarn.test.go', function() end, {filter = function()\n"
             "  quarn.emit('quarn.test.filtered." + m.name + "', {})\n  " + m.filter + "\nend})\n" +
             "function M.on_error(msg)\n  quarn.emit('quarn.test.answered." + m.name + "', {msg = msg})\n  " +
             m.on_error + "\nend\nreturn M\n");
  init("");
  start();
  emit("quarn.test.go");
  emit("quarn.test.go");
  // Three spins of the limit's CPU time each: slow on a loaded machine.
  const auto collected = try_collect_until_mark({"quarn.test.filtered.", "quarn.test.answered."}, 120s);
  ASSERT_TRUE(collected) << log();
  const json& got = *collected;
  const std::string limit = "script ran longer than 300 ms";
  for (const auto& m : modules) {
    int runs = 0, answers = 0;
    for (const auto& e : got) {
      if (e["event"] == std::string("quarn.test.filtered.") + m.name) ++runs;
      if (e["event"] == std::string("quarn.test.answered.") + m.name) {
        ++answers;
        EXPECT_NE(e["data"]["msg"].get<std::string>().find(limit), std::string::npos) << e;
      }
    }
    EXPECT_EQ(runs, m.runs) << m.name << "\n" << got.dump();
    EXPECT_EQ(answers, m.answers) << m.name << "\n" << got.dump();
  }
  const json health = result("health");
  for (const auto& mod : health["modules"]) {
    const bool spun = mod["name"].get<std::string>().rfind("spin_", 0) == 0;
    EXPECT_EQ(mod["status"], spun ? "degraded" : "loaded") << mod;
  }
  const std::string out = log();
  EXPECT_NE(out.find("lua callback failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("not this one"), std::string::npos) << out;
}

}  // namespace
