// Modules (declarations, order, hooks, statuses, failing handlers, stores),
// devices.lua, require, workflows, the waiting helpers, debounce and logging.
#include "tests/unit/lua_harness.hpp"

using namespace quarnd;
using namespace quarnd::testing;

namespace {

// A missing event becomes the string "<no event>", so a timeout appears as a readable JSON
// mismatch instead of a dereference of an empty optional.
json data_of(const std::optional<Event>& e) { return e ? e->data : json("<no event>"); }

// A module file that reports each of its hooks as an "r.hook" event.
std::string hook_module(const std::string& name, const std::string& after = "") {
  // after is spliced raw into a Lua table constructor, so callers pass quoted names such as
  // "'alpha'"; an empty string gives no dependencies.
  return "local M = quarn.module({name = '" + name + "', version = '1.0', after = {" + after + "}})\n" +
         "for _, h in ipairs({'on_load', 'on_unload', 'on_reload'}) do\n"
         "  M[h] = function() quarn.emit('r.hook', {m = M.name, h = h}) end\n"
         "end\n"
         "return M\n";
}

// The "r.hook" events published at or after from are returned in publication order as
// "hook:module", for example "on_load:zeta".
std::vector<std::string> hooks(EngineHarness& engine, size_t from) {
  std::vector<std::string> out;
  for (const auto& e : engine.published("r.hook", from))
    out.push_back(e.data["h"].get<std::string>() + ":" + e.data["m"].get<std::string>());
  return out;
}

}  // namespace

TEST(LuaModules, DependencyOrderAndHooks) {
  TempDir dir;
  dir.write("init.lua", kPingPong);
  dir.write("modules/alpha.lua", hook_module("alpha"));
  dir.write("modules/zeta.lua", hook_module("zeta"));
  dir.write("modules/sub/beta.lua", hook_module("beta", "'alpha'"));
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  using V = std::vector<std::string>;
  // Every on_load comes before any on_reload, both in the order zeta, alpha, beta. beta, found in
  // a subfolder, follows its dependency alpha.
  EXPECT_EQ(hooks(engine, 0), (V{"on_load:zeta", "on_load:alpha", "on_load:beta", "on_reload:zeta",
                                 "on_reload:alpha", "on_reload:beta"}));
  for (const char* m : {"alpha", "beta", "zeta"}) {
    ASSERT_TRUE(engine.wait_module_status(m, ModuleStatus::Loaded)) << m;
    EXPECT_FALSE(engine.module(m)->builtin);
    EXPECT_FALSE(engine.module(m)->last_error);
  }

  // from marks where the reload's hooks begin, so the startup round is left out.
  size_t from = engine.published_count();
  ASSERT_TRUE(engine.reload().ok());
  ASSERT_TRUE(engine.ready());
  // A reload first runs on_unload in reverse load order (beta, alpha, zeta), then a fresh round of
  // on_load and on_reload.
  EXPECT_EQ(hooks(engine, from), (V{"on_unload:beta", "on_unload:alpha", "on_unload:zeta", "on_load:zeta",
                                    "on_load:alpha", "on_load:beta", "on_reload:zeta", "on_reload:alpha",
                                    "on_reload:beta"}));
}

TEST(LuaModules, LoadFailuresAndTheirStatuses) {
  LogCapture log;
  TempDir dir;
  // quarn.module called from init.lua outside any module load raises. pcall keeps the message in a
  // global so the q.init handler can report it later.
  dir.write("init.lua", std::string(kPingPong) + R"(
    local ok, err = pcall(quarn.module, {name = 'init'})
    INIT_MODULE_ERR = err
    quarn.on('q.init', function() quarn.emit('r.init', {err = INIT_MODULE_ERR}) end)
  )");
  // md needs two undeclared modules and waiter needs md. The table below expects md to list both
  // missing names, and waiter to be reported as a circular dependency.
  dir.write("modules/md.lua", "quarn.module({name = 'md', after = {'nope', 'nope2'}})");
  dir.write("modules/waiter.lua", "quarn.module({name = 'waiter', after = {'md'}})");
  dir.write("modules/c1.lua", "quarn.module({name = 'c1', after = {'c2'}})");
  dir.write("modules/c2.lua", "quarn.module({name = 'c2', after = {'c1'}})");
  dir.write("modules/self.lua", "quarn.module({name = 'selfish', after = {'selfish'}})");
  dir.write("modules/dup_a.lua", "return quarn.module({name = 'dup'})");
  dir.write("modules/dup_b.lua", "return quarn.module({name = 'dup'})");
  // The only quarn.module call sits in a function that never runs, so the entry is named from its
  // path, "net.wifi", and reports a missing declaration.
  dir.write("modules/net/wifi.lua", "local function never() quarn.module({name = 'wifi'}) end");
  dir.write("modules/raises.lua", "quarn.module({name = 'raises'})\nerror('boom at load')");
  // noreg declares only when quarn.on is absent. The expected "did not call quarn.module" shows
  // that the declaration is still seen, while the load that has quarn.on returns early.
  dir.write("modules/noreg.lua", "if rawget(quarn, 'on') then return end\nquarn.module({name = 'noreg'})");
  dir.write("modules/onload.lua",
            "local M = quarn.module({name = 'onload'})\nfunction M.on_load() error('on_load boom') end\nreturn M");
  dir.write("modules/syntax.lua", "quarn.module({name = 'syntax'}) end end");
  dir.write("modules/early.lua", "quarn.on('q.early', function() quarn.emit('r.early') end)\n"
                                 "quarn.module({name = 'early', version = 2})");
  // Files under lib/ never become modules, but libs/x.lua does, as "libs.x". The exclusion is for
  // the exact lib folder only.
  dir.write("modules/lib/util.lua", "quarn.module({name = 'libutil'})");
  dir.write("modules/libs/x.lua", "quarn.module({name = 'libs.x'})");
  // Library code required before the declaration serves the declaration
  // scan too.
  dir.write("modules/lib/plain.lua", "return { name = 'uses_lib' }");
  dir.write("modules/uses_lib.lua", "local plain = require('quarn.lib.plain')\nquarn.module({name = plain.name})");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());

  // Statuses are awaited first, since they reach the state tree through commands applied on the
  // harness thread.
  struct {
    const char* module;
    ModuleStatus status;
    const char* error_part;  // nullptr: no last_error
  } cases[] = {
      {"md", ModuleStatus::LoadError, "missing dependency: nope, nope2"},
      {"waiter", ModuleStatus::LoadError, "circular dependency"},
      {"c1", ModuleStatus::LoadError, "circular dependency"},
      {"c2", ModuleStatus::LoadError, "circular dependency"},
      {"selfish", ModuleStatus::LoadError, "circular dependency"},
      {"dup", ModuleStatus::Loaded, nullptr},
      {"net.wifi", ModuleStatus::LoadError, "module missing quarn.module declaration"},
      {"raises", ModuleStatus::LoadError, "boom at load"},
      {"noreg", ModuleStatus::LoadError, "module did not call quarn.module"},
      {"onload", ModuleStatus::LoadError, "on_load boom"},
      {"syntax", ModuleStatus::LoadError, "syntax.lua:1:"},
      {"early", ModuleStatus::Loaded, nullptr},
      {"libs.x", ModuleStatus::Loaded, nullptr},
      {"uses_lib", ModuleStatus::Loaded, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(engine.wait_module_status(c.module, c.status)) << c.module;
    auto m = engine.module(c.module);
    if (c.error_part) {
      ASSERT_TRUE(m->last_error) << c.module;
      EXPECT_NE(m->last_error->find(c.error_part), std::string::npos) << c.module << ": " << *m->last_error;
    } else {
      EXPECT_FALSE(m->last_error) << c.module << ": " << *m->last_error;
    }
  }
  // The lib file is absent under both its declared name and its path name, and so is plain.lua.
  EXPECT_FALSE(engine.module("libutil"));
  EXPECT_FALSE(engine.module("lib.util"));
  EXPECT_FALSE(engine.module("lib.plain"));
  EXPECT_TRUE(log.wait_line({"ERROR", "module on_load failed", "module=onload", "on_load boom"}));

  // quarn.module outside a module load, and a handler registered before the declaration.
  engine.emit("q.init");
  // Only the init handler's stored pcall message is checked here; the early module's handler,
  // registered before its declaration, still fires.
  EXPECT_EQ(data_of(engine.wait_event("r.init")), json::parse(R"({"err":"module name does not match current load"})"));
  engine.emit("q.early");
  EXPECT_TRUE(engine.wait_event("r.early"));
}

TEST(LuaModules, InitScriptErrorsStopTheLoad) {
  TempDir dir;
  dir.write("init.lua", "error('init broke')");
  dir.write("modules/m.lua", "quarn.module({name = 'm'})");
  EngineHarness engine(lua_config(dir));
  // The constructor does not throw on a broken init.lua, but an explicit reload reports the init
  // error. ready() is not used, because this init script has no ping handler.
  auto st = engine.reload();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("init broke"), std::string::npos);
  // The pause gives any module status command time to reach the engine, so the absence of "m" is
  // not just a race.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(engine.module("m"));

  // A missing init script only reports "not_found" and the modules load.
  std::filesystem::remove(dir.file("init.lua"));
  ASSERT_TRUE(engine.reload().ok());
  EXPECT_TRUE(engine.wait_module_status("init", ModuleStatus::NotFound));
  EXPECT_TRUE(engine.wait_module_status("m", ModuleStatus::Loaded));
}

TEST(LuaModules, FailingHandlersDegradeTheirModule) {
  LogCapture log;
  TempDir dir;
  dir.write("init.lua", std::string(kPingPong) + "quarn.on('boom.init', function() error('init handler') end)");
  // flaky: its on_error returns nothing, so the failing subscription goes.
  dir.write("modules/flaky.lua", R"(
    local M = quarn.module({name = 'flaky'})
    quarn.on('boom.flaky', function() error('kaboom') end)
    function M.on_error(msg) quarn.emit('r.on_error', {m = 'flaky', msg = msg}) end
    function M.on_load() quarn.on('boom.onload', function() error('from on_load') end) end
    return M
  )");
  // sturdy: its on_error keeps the subscription.
  dir.write("modules/sturdy.lua", R"(
    local M = quarn.module({name = 'sturdy'})
    local n = 0
    quarn.on('boom.sturdy', function() n = n + 1; error('sturdy ' .. n) end)
    function M.on_error(msg) return true end
    return M
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  ASSERT_TRUE(engine.wait_module_status("flaky", ModuleStatus::Loaded));

  // Handlers of init.lua and of on_load are only logged.
  engine.emit("boom.init");
  engine.emit("boom.onload");
  ASSERT_TRUE(engine.ready());
  EXPECT_TRUE(log.wait_line({"ERROR", "lua callback failed", "init handler"}));
  EXPECT_TRUE(log.wait_line({"ERROR", "lua callback failed", "from on_load"}));
  EXPECT_TRUE(engine.lua.recent_errors->snapshot().empty());
  EXPECT_EQ(engine.module("flaky")->status, ModuleStatus::Loaded);

  engine.emit("boom.flaky");
  auto on_error = engine.wait_event("r.on_error");
  ASSERT_TRUE(on_error);
  EXPECT_NE(on_error->data["msg"].get<std::string>().find("kaboom"), std::string::npos);
  ASSERT_TRUE(engine.wait_module_status("flaky", ModuleStatus::Degraded));
  EXPECT_NE(engine.module("flaky")->last_error->find("kaboom"), std::string::npos);
  auto ring = engine.lua.recent_errors->snapshot();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].module, "flaky");
  EXPECT_NE(ring[0].message.find("kaboom"), std::string::npos);
  EXPECT_GT(ring[0].timestamp, 0u);
  // Removed on both sides once on_error has returned.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& s : engine.subscriptions())
      if (s.pattern == "boom.flaky") return false;
    return true;
  }));
  // A second boom.flaky reaches no handler, so on_error ran only once.
  engine.emit("boom.flaky");
  ASSERT_TRUE(engine.ready());
  EXPECT_EQ(engine.published("r.on_error").size(), 1u);

  // The ring keeps the newest 50.
  for (int i = 0; i < 55; ++i) engine.emit("boom.sturdy");
  ASSERT_TRUE(wait_until([&] {
    auto r = engine.lua.recent_errors->snapshot();
    return !r.empty() && r.back().message.find("sturdy 55") != std::string::npos;
  }));
  ring = engine.lua.recent_errors->snapshot();
  ASSERT_EQ(ring.size(), 50u);
  EXPECT_NE(ring.front().message.find("sturdy 6"), std::string::npos) << ring.front().message;
  // The Lua thread fills the ring itself; the status reaches the state tree
  // later, through the engine.
  EXPECT_TRUE(engine.wait_module_status("sturdy", ModuleStatus::Degraded));
}

TEST(LuaModules, StoresLiveInTheStateTree) {
  TempDir dir;
  dir.write("init.lua", kPingPong);
  dir.write("modules/st.lua", R"(
    local M = quarn.module({name = 'st'})
    quarn.on('q.store', function()
      M.store.set('nilv', nil)
      M.store.set('fn', function() end)
      M.store.set('seq', {1, 2})
      M.store.set('empty', {})
      M.store.set(7, 'seven')
      local seq = M.store.get('seq')
      quarn.emit('r.store', {
        nilv = type(M.store.get('nilv')),
        fn = type(M.store.get('fn')),
        seq = seq, seq_type = math.type(seq[1]),
        empty = M.store.get('empty'),
        seven = M.store.get('7'),
        missing = M.store.get('missing') == nil,
        colon = (pcall(M.store.get, M.store)),
      })
    end)
    quarn.on('q.read', function() quarn.emit('r.read', {v = M.store.get('seq') == nil}) end)
    return M
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  // nil and functions are stored as null and read back as userdata rather than nil. Sequence
  // integers stay integers, and the key 7 is stored as "7". Calling get with the store table as
  // key fails, so the colon form gives false.
  engine.emit("q.store");
  EXPECT_EQ(data_of(engine.wait_event("r.store")),
            json::parse(R"({"nilv":"userdata","fn":"userdata","seq":[1,2],"seq_type":"integer","empty":{},
                            "seven":"seven","missing":true,"colon":false})"));
  auto m = engine.module("st");
  ASSERT_TRUE(m);
  // The store is held in the module's state-tree entry as JSON, where a function is kept as null.
  EXPECT_EQ(dump_json(m->store.at("seq")), "[1,2]");
  EXPECT_TRUE(m->store.at("fn").is_null());

  // A reload empties every store.
  ASSERT_TRUE(engine.reload().ok());
  ASSERT_TRUE(engine.ready());
  // After the reload the same key reads as nil.
  engine.emit("q.read");
  EXPECT_EQ(data_of(engine.wait_event("r.read")), json::parse(R"({"v":true})"));
}

TEST(LuaModules, DeviceRules) {
  TempDir dir;
  dir.write("init.lua", kPingPong);
  // devices.lua may be a bare table expression without return. Rules without a label or with an
  // empty one are dropped, and so is a match that is a single table instead of a list. A numeric
  // label and product_id become text.
  dir.write("devices.lua", R"({
    { device = 'keyboard', vendor_id = '046d' },
    { device = 'mixed', match = { { name = 'A', id_input_mouse = 1 }, 'skip me', { vendor = 'B', usb_hub = true } } },
    { device = 'flat', match = { name = 'not a list' } },
    { vendor_id = 'no label' },
    { device = '', vendor_id = 'empty label' },
    { device = 42, product_id = 7 },
  })");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  auto rules = engine.device_rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].device, "keyboard");
  ASSERT_EQ(rules[0].matches.size(), 1u);
  // A rule without match becomes one match built from its own fields; every other field stays
  // unset or false.
  const auto& k = rules[0].matches[0];
  EXPECT_EQ(k.vendor_id, "046d");
  EXPECT_FALSE(k.product_id || k.name || k.vendor || k.name_contains || k.id_usb_class || k.subsystem);
  EXPECT_EQ(k.id_input_keyboard, false);
  EXPECT_EQ(k.id_input_mouse, false);
  EXPECT_EQ(k.id_input_tablet, false);
  EXPECT_FALSE(k.usb_hub);
  EXPECT_EQ(rules[1].device, "mixed");
  // The string entry "skip me" inside match is skipped, leaving the two table entries.
  ASSERT_EQ(rules[1].matches.size(), 2u);
  EXPECT_EQ(rules[1].matches[0].name, "A");
  EXPECT_EQ(rules[1].matches[0].id_input_mouse, true);
  EXPECT_TRUE(rules[1].matches[1].usb_hub);
  EXPECT_EQ(rules[2].device, "42");
  EXPECT_EQ(rules[2].matches[0].product_id, "7");

  // The same rules written as a block.
  dir.write("devices.lua", "local rules = {}\nrules[1] = { device = 'kb', vendor_id = 'x' }\nreturn rules");
  ASSERT_TRUE(engine.reload().ok());
  ASSERT_TRUE(engine.ready());
  rules = engine.device_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].device, "kb");

  struct {
    const char* text;
    const char* error_prefix;
  } failures[] = {
      {"return 5", "devices.lua must return a table of rules"},
      {"return nil", "devices.lua must return a table of rules"},
      {"{ 'a string rule' }", "devices.lua rule error: "},
      {"{ device = ", "devices.lua error: devices.lua:1:"},
      {"error('bad rules')", "devices.lua error: devices.lua:1: bad rules"},
  };
  // rfind with position 0 checks that the message starts with the prefix. Each failing file leaves
  // the previously loaded rules in place.
  for (const auto& f : failures) {
    dir.write("devices.lua", f.text);
    auto st = engine.reload();
    ASSERT_FALSE(st.ok()) << f.text;
    EXPECT_EQ(st.error().message.rfind(f.error_prefix, 0), 0u) << f.text << " -> " << st.error().message;
  }
  // A failed reload keeps the old rules; an empty table clears them.
  EXPECT_EQ(engine.device_rules().size(), 1u);
  // An empty table is a valid file and clears the rules, which a failing file never does.
  dir.write("devices.lua", "{}");
  ASSERT_TRUE(engine.reload().ok());
  ASSERT_TRUE(engine.ready());
  EXPECT_TRUE(engine.device_rules().empty());
}

TEST(LuaModules, RequireFromTheLibFolder) {
  TempDir dir;
  dir.write("modules/lib/util.lua", "return { answer = 42, name = ... }");
  dir.write("modules/net.lua", "return { net = true }");
  dir.write("modules/lib/broken.lua", "return {");
  // The "quarn." prefix resolves from the modules folder, and even "quarn.quarn.lib.util" still
  // reaches lib/util.lua. The chunk's vararg receives the full name given to require. Standard
  // libraries still resolve, and exactly three searchers are installed.
  dir.write("init.lua", std::string(kPingPong) + R"(
    quarn.on('q.require', function()
      local r = {}
      r.util = require('quarn.lib.util').answer
      r.name = require('quarn.lib.util').name
      r.doubled = require('quarn.quarn.lib.util').answer
      r.net = require('quarn.net').net
      r.string = require('string') == string
      r.missing_ok, r.missing = pcall(require, 'quarn.nope')
      r.broken_ok = (pcall(require, 'quarn.lib.broken'))
      r.first_is_ours = package.searchers[1] ~= nil and #package.searchers == 3
      quarn.emit('r.require', r)
    end)
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  engine.emit("q.require");
  auto r = data_of(engine.wait_event("r.require"));
  EXPECT_EQ(r["util"], 42);
  EXPECT_EQ(r["name"], "quarn.lib.util");
  EXPECT_EQ(r["doubled"], 42);
  EXPECT_EQ(r["net"], true);
  EXPECT_EQ(r["string"], true);
  EXPECT_EQ(r["missing_ok"], false);
  EXPECT_NE(r["missing"].get<std::string>().find("module 'quarn.nope' not found"), std::string::npos) << r["missing"];
  EXPECT_EQ(r["broken_ok"], false);
  EXPECT_EQ(r["first_is_ours"], true);
}

TEST(LuaModules, Workflows) {
  TempDir dir;
  dir.write("init.lua", std::string(kPingPong) + R"(
    quarn.workflow.define('wf', function(args)
      quarn.workflow.step('one')
      local e = quarn.wait('wf.go')
      quarn.workflow.step('two')
      if e.data.fail then error('wf failed: ' .. args.who) end
    end)
    quarn.workflow.define('slow', function() quarn.wait('never.happens') end)
    quarn.workflow.define('late', function() quarn.wait('late.go') end)
    quarn.workflow.define('bare', function() quarn.wait('bare.go') end)
    quarn.on('q.start', function(e)
      quarn.workflow.start('wf', {args = {who = e.data.who}})
      quarn.workflow.start('slow', {deadline = 30})
      quarn.workflow.start('late', {deadline = 20})
      quarn.workflow.start('bare')
      local s = quarn.workflow.status('bare')
      quarn.emit('r.status', {step = type(s.step), state = s.state, missing = quarn.workflow.status('nope') == nil,
                              list = #quarn.workflow.list(),
                              undefined = select(2, pcall(quarn.workflow.start, 'undefined')),
                              outside = select(2, pcall(quarn.workflow.step, 'x'))})
    end)
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  // start returns before the bodies finish. The status table of bare shows state "running" and a
  // step that is userdata, not a string, before any step is marked. list counts all four started
  // workflows.
  engine.emit("q.start", {{"who", "me"}});
  auto st = data_of(engine.wait_event("r.status"));
  EXPECT_EQ(st["step"], "userdata");
  EXPECT_EQ(st["state"], "running");
  EXPECT_EQ(st["missing"], true);
  EXPECT_EQ(st["list"], 4);
  EXPECT_NE(st["undefined"].get<std::string>().find("quarn.workflow.start: no workflow defined with name 'undefined'"),
            std::string::npos);
  EXPECT_NE(st["outside"].get<std::string>().find("quarn.workflow.step must be called inside a running workflow body"),
            std::string::npos);

  // The entry is copied out under the state lock so it can be read after the lock is released.
  auto workflow = [&](const std::string& name) {
    std::shared_lock lk(engine.state->lock);
    for (const auto& w : engine.state->state.workflows)
      if (w.name == name) return std::optional<WorkflowInfo>(w);
    return std::optional<WorkflowInfo>();
  };
  auto wait_state = [&](const std::string& name, WorkflowRunState s) {
    return wait_until([&] {
      auto w = workflow(name);
      return w && w->state == s;
    });
  };
  EXPECT_EQ(workflow("wf")->step, "one");
  // slow (30 ms) and late (20 ms) pass their deadlines while waiting. When late.go then arrives,
  // late's body ends, and Done replaces TimedOut.
  ASSERT_TRUE(wait_state("slow", WorkflowRunState::TimedOut));
  ASSERT_TRUE(wait_state("late", WorkflowRunState::TimedOut));
  engine.emit("late.go");
  ASSERT_TRUE(wait_state("late", WorkflowRunState::Done));  // a body ending after its deadline is done

  // fail makes the body raise after step "two". The error keeps the args passed at start, so it
  // reads "wf failed: me".
  engine.emit("wf.go", {{"fail", true}});
  ASSERT_TRUE(wait_state("wf", WorkflowRunState::Failed));
  auto wf = workflow("wf");
  EXPECT_EQ(wf->step, "two");
  ASSERT_TRUE(wf->error);
  EXPECT_NE(wf->error->find("wf failed: me"), std::string::npos);

  // Starting again resets the entry instead of adding one.
  engine.emit("q.start", {{"who", "me"}});
  // Running as soon as it is started; the body waits for "wf.go" once it
  // has marked step "one" (the step is cleared at the start).
  ASSERT_TRUE(wait_until([&] {
    auto w = workflow("wf");
    return w && w->state == WorkflowRunState::Running && w->step == "one";
  }));
  engine.emit("wf.go");
  ASSERT_TRUE(wait_state("wf", WorkflowRunState::Done));
  // Restarting wf reused its entry, so the table still holds four entries.
  std::shared_lock lk(engine.state->lock);
  EXPECT_EQ(engine.state->state.workflows.size(), 4u);
}

// debounce and workflow.define refuse bad arguments where they are called,
// naming that line, instead of failing later inside a timer or a start; a
// delay is read as the timers read it.
TEST(LuaModules, DebounceAndWorkflowDefineCheckTheirArguments) {
  TempDir dir;
  dir.write("init.lua", std::string(kPingPong) + R"(
    quarn.on('q.check', function()
      local function err(f, ...)
        local ok, e = pcall(f, ...)
        return ok and 'ok' or e
      end
      quarn.emit('r.check', {
        no_fn = err(quarn.debounce, 100),
        table_fn = err(quarn.debounce, 100, {}),
        no_delay = err(quarn.debounce, nil, print),
        negative = err(quarn.debounce, -1, print),
        word = err(quarn.debounce, 'soon', print),
        text_delay = err(quarn.debounce, '250', print),
        fraction = err(quarn.debounce, 0.5, print),
        no_body = err(quarn.workflow.define, 'wf'),
        body = err(quarn.workflow.define, 'wf', function() end),
        line = select(2, pcall(function() quarn.debounce(1) end)),
      })
    end)
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  engine.emit("q.check");
  auto r = data_of(engine.wait_event("r.check"));
  const std::string fn = "quarn.debounce requires a function";
  const std::string delay = "quarn.debounce requires a non-negative delay in milliseconds";
  for (const char* key : {"no_fn", "table_fn"}) EXPECT_NE(r[key].get<std::string>().find(fn), std::string::npos) << key;
  for (const char* key : {"no_delay", "negative", "word"})
    EXPECT_NE(r[key].get<std::string>().find(delay), std::string::npos) << key << ": " << r[key];
  // A numeric string such as '250' and a fractional 0.5 are accepted as delays, while 'soon', nil
  // and -1 are refused.
  EXPECT_EQ(r["text_delay"], "ok");
  EXPECT_EQ(r["fraction"], "ok");
  EXPECT_NE(r["no_body"].get<std::string>().find("quarn.workflow.define requires a body function"), std::string::npos)
      << r["no_body"];
  EXPECT_EQ(r["body"], "ok");
  // The error points at the caller's line in init.lua, not at the prelude.
  EXPECT_NE(r["line"].get<std::string>().find("init.lua:"), std::string::npos) << r["line"];
}

TEST(LuaModules, WaitingHelpersAndDebounce) {
  TempDir dir;
  dir.write("init.lua", std::string(kPingPong) + R"(
    quarn.on('q.wait', function()
      local ok, err = pcall(quarn.wait, 'x')
      quarn.emit('r.outside', {ok = ok, err = err, nopattern = select(2, pcall(quarn.wait))})
      quarn.spawn(function()
        local e = quarn.wait('never', {timeout = 30})
        quarn.emit('r.timeout', {is_nil = e == nil})
      end)
      quarn.spawn(function()
        local e, p = quarn.wait_any({'any.a', 'any.b'})
        quarn.emit('r.any', {event = e.event, pattern = p})
      end)
      quarn.spawn(function()
        local r = quarn.wait_all({'all.a', 'all.a', 'all.b'})
        quarn.emit('r.all', {a = r['all.a'].event, b = r['all.b'].event, timed_out = r.timed_out == true})
      end)
      -- Long enough for part.a, sent once this wait's subscriptions are
      -- in, to arrive first even on a loaded machine.
      quarn.spawn(function()
        local r = quarn.wait_all({'part.a', 'part.b'}, {timeout = 1500})
        quarn.emit('r.part', {a = r['part.a'] ~= nil, b = r['part.b'] ~= nil, timed_out = r.timed_out})
      end)
      local d = quarn.debounce(20, function(...) quarn.emit('r.debounced', {...}) end)
      d(1); d(2); d(3, 'x')
    end)
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  engine.emit("q.wait");
  // part.a goes out as soon as the engine holds the wait's subscription: its
  // time-out then only ends the wait for part.b.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& s : engine.subscriptions())
      if (s.pattern == "part.a") return true;
    return false;
  }));
  engine.emit("part.a");
  auto outside = data_of(engine.wait_event("r.outside"));
  EXPECT_EQ(outside["ok"], false);
  EXPECT_NE(outside["err"].get<std::string>().find("quarn.wait must be called inside a coroutine"), std::string::npos);
  EXPECT_NE(outside["nopattern"].get<std::string>().find("quarn.wait requires a pattern string"), std::string::npos);
  EXPECT_EQ(data_of(engine.wait_event("r.timeout")), json::parse(R"({"is_nil":true})"));
  for (const auto& s : engine.subscriptions()) EXPECT_NE(s.pattern, "never");

  engine.emit("any.b");
  EXPECT_EQ(data_of(engine.wait_event("r.any")), json::parse(R"({"event":"any.b","pattern":"any.b"})"));
  engine.emit("all.a");
  engine.emit("all.b");
  EXPECT_EQ(data_of(engine.wait_event("r.all")), json::parse(R"({"a":"all.a","b":"all.b","timed_out":false})"));
  EXPECT_EQ(data_of(engine.wait_event("r.part")), json::parse(R"({"a":true,"b":false,"timed_out":true})"));
  // Three calls within 20 ms produce one trailing call with the last arguments, 3 and "x". ready()
  // then shows no second call arrived.
  EXPECT_EQ(data_of(engine.wait_event("r.debounced")), json::parse(R"([3,"x"])"));
  ASSERT_TRUE(engine.ready());
  EXPECT_EQ(engine.published("r.debounced").size(), 1u);
  // Once every wait has ended, only the two quarn.on subscriptions remain.
  for (const auto& s : engine.subscriptions())
    EXPECT_TRUE(s.pattern == "test.ping" || s.pattern == "q.wait") << s.pattern;
}

TEST(LuaModules, ScriptLogLines) {
  LogCapture log;
  TempDir dir;
  // Values that are not strings are logged in their tostring form, such as a table address or 42.
  // Logging still works through a saved reference while the global quarn is nil.
  dir.write("init.lua", std::string(kPingPong) + R"(
    quarn.log({})
    quarn.warn(42)
    quarn.error('plain text')
    local saved = quarn
    quarn = nil
    saved.log('after reassigning quarn')
    quarn = saved
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());
  EXPECT_TRUE(log.wait_line({" INFO ", "quarn.lua: table: 0x"}));
  EXPECT_TRUE(log.wait_line({" WARN ", "quarn.lua: 42"}));
  EXPECT_TRUE(log.wait_line({" ERROR ", "quarn.lua: plain text"}));
  EXPECT_TRUE(log.wait_line({" INFO ", "quarn.lua: after reassigning quarn"}));
}

TEST(LuaModules, FailingHooksAndDeclarationFields) {
  LogCapture log;
  TempDir dir;
  dir.write("init.lua", kPingPong);
  // h: version 2 is read as text; an after that is a single text means no dependencies.
  dir.write("modules/h.lua", R"(
    local M = quarn.module({name = 'h', version = 2, after = 'nothing'})
    function M.on_reload() error('reload boom') end
    quarn.on('q.h', function() quarn.emit('r.h', {version = M.version}) end)
    return M
  )");
  // u: a version that is not text is left out; its on_error raises, so the subscription stays.
  dir.write("modules/u.lua", R"(
    local M = quarn.module({name = 'u', version = {}})
    function M.on_unload() error('unload boom') end
    function M.on_error() error('on_error boom') end
    quarn.on('q.u', function() quarn.emit('r.u', {no_version = M.version == nil}); error('handler boom') end)
    return M
  )");
  EngineHarness engine(lua_config(dir));
  ASSERT_TRUE(engine.ready());

  // on_reload also runs at startup, so h is already Degraded with the hook error before any
  // reload.
  ASSERT_TRUE(engine.wait_module_status("h", ModuleStatus::Degraded));
  EXPECT_NE(engine.module("h")->last_error.value_or("").find("reload boom"), std::string::npos);
  EXPECT_TRUE(log.wait_line({"ERROR", "module on_reload failed", "module=h", "reload boom"}));
  engine.emit("q.h");
  // The number 2 is kept as the text "2".
  EXPECT_EQ(data_of(engine.wait_event("r.h")), json::parse(R"({"version":"2"})"));

  engine.emit("q.u");
  EXPECT_EQ(data_of(engine.wait_event("r.u")), json::parse(R"({"no_version":true})"));
  // An on_error that raises is logged and marks u Degraded, but the subscription stays, so the
  // next q.u still reaches the handler.
  EXPECT_TRUE(log.wait_line({"ERROR", "module on_error failed", "module=u", "on_error boom"}));
  ASSERT_TRUE(engine.wait_module_status("u", ModuleStatus::Degraded));
  size_t from = engine.published_count();
  engine.emit("q.u");
  EXPECT_TRUE(engine.wait_event("r.u", from));

  ASSERT_TRUE(engine.reload().ok());
  EXPECT_TRUE(log.wait_line({"ERROR", "module on_unload failed", "module=u", "unload boom"}));
  // The status goes out before ClearModules, which then empties the list.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& c : engine.commands())
      if (auto* s = std::get_if<cmd::SetModuleStatus>(&c))
        if (s->name == "u" && s->status == ModuleStatus::Degraded &&
            s->last_error.value_or("").find("unload boom") != std::string::npos)
          return true;
    return false;
  }));
}
