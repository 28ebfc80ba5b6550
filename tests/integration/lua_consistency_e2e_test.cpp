// What a script does, applied and answered as the Lua API describes it, in a
// running daemon: a script's subscriptions and emits in the order it made
// them, watches called once per change, waits that fail leaving nothing
// behind, workflow records that always end, log calls that never raise, and
// event data that reaches handlers in its JSON form.
#include "tests/integration/lua_e2e_fixture.hpp"

using namespace quarn::test;

namespace {

class LuaConsistency : public LuaE2E {
 protected:
  // Emits `trigger` and returns the data of the one `answer` that follows.
  json ask(const std::string& trigger, const std::string& answer, std::chrono::milliseconds timeout = 10s) {
    emit(trigger);
    auto got = wait_event(answer, timeout);
    EXPECT_TRUE(got) << trigger << " was not answered by " << answer << "\n" << daemon.process().out();
    return got ? (*got)["data"] : json(nullptr);
  }

  json workflow(const std::string& name) {
    for (const auto& w : result("workflows.list"))
      if (w["name"] == name) return w;
    return nullptr;
  }
};

}  // namespace

// A handler registered just before the script emits its event is called for
// it: at start-up in init.lua, and from timers while events keep flowing.
TEST_F(LuaConsistency, SubscriptionsBeforeAnEmitAreInPlaceForIt) {
  init(R"(
    -- init.lua: each pattern subscribed, then emitted three times. The
    -- engine is up and waiting by the time they go out (the first load's
    -- commands and events do not all wait for it in its queues).
    local spent = os.clock()
    while os.clock() - spent < 0.2 do end
    local init_calls = 0
    for i = 1, 100 do
      quarn.on('quarn.test.init.' .. i, function() init_calls = init_calls + 1 end)
      for _ = 1, 3 do quarn.emit('quarn.test.init.' .. i, {}) end
    end
    quarn.on('quarn.test.count_init', function() quarn.emit('quarn.test.got.init', {calls = init_calls}) end)

    -- Timers: one round per timer, a once-handler then its event. The last
    -- timer's own event is delivered after every earlier one.
    local rounds, ran = 300, 0
    local function round(n)
      quarn.once('quarn.test.x.' .. n, function() ran = ran + 1 end)
      quarn.emit('quarn.test.x.' .. n, {})
      if n < rounds then
        quarn.after(0, function() round(n + 1) end)
      else
        quarn.emit('quarn.test.rounds_done', {})
      end
    end
    quarn.on('quarn.test.rounds_done', function() quarn.emit('quarn.test.got.rounds', {ran = ran}) end)
    quarn.on('quarn.test.run_rounds', function() quarn.after(0, function() round(1) end) end)
  )");
  start();

  EXPECT_EQ(ask("quarn.test.count_init", "quarn.test.got.init")["calls"], 300);
  EXPECT_EQ(ask("quarn.test.run_rounds", "quarn.test.got.rounds", 30s)["ran"], 300);
  EXPECT_EQ(daemon.stop(), 0);
}

// Watches on one path: one event per change, one call per watch.
TEST_F(LuaConsistency, EachWatchIsCalledOncePerChange) {
  init(R"(
    local calls = {0, 0, 0}
    for i = 1, 3 do
      quarn.state.watch('profile.active', function(new, old) calls[i] = calls[i] + 1 end)
    end
    quarn.on('quarn.test.count_watch', function() quarn.emit('quarn.test.got.watch', calls) end)
  )");
  start();

  ASSERT_TRUE(call("profile.activate", json{{"name", "work"}}));
  json changes = collect_until_mark({"quarn.state.changed."});
  EXPECT_EQ(changes, json::array({json{{"event", "quarn.state.changed.profile.active"},
                                       {"data", {{"new", "work"}, {"old", "default"}, {"path", "profile.active"}}}}}));
  EXPECT_EQ(ask("quarn.test.count_watch", "quarn.test.got.watch"), json::array({1, 1, 1}));
  EXPECT_EQ(daemon.stop(), 0);
}

// A wait that raises (its time-out refused, options that are not a table or
// whose reading raises, a coroutine that cannot be suspended where it
// waits) leaves no subscription that could resume the coroutine later, in
// the middle of its next wait.
TEST_F(LuaConsistency, AFailedWaitLeavesNothingBehind) {
  init(R"(
    local helpers = {
      wait = function(p, o) return quarn.wait(p, o) end,
      wait_any = function(p, o) return quarn.wait_any({p}, o) end,
      wait_all = function(p, o) return quarn.wait_all({'quarn.test.other', p}, o) end,
    }
    local raising = setmetatable({}, {__index = function() error('options broke', 0) end})
    local failures = {
      timeout = function(h) return h('quarn.test.first', {timeout = -1}) end,
      number_opts = function(h) return h('quarn.test.first', 5) end,
      raising_opts = function(h) return h('quarn.test.first', raising) end,
      in_sort = function(h)
        table.sort({2, 1}, function(a, b) h('quarn.test.first') return a < b end)
      end,
    }
    quarn.on('quarn.test.wait_start', function(e)
      local helper, failure = e.data.helper, e.data.failure
      quarn.spawn(function()
        local ok, err = pcall(failures[failure], helpers[helper])
        local got = quarn.wait('quarn.test.second')
        quarn.emit('quarn.test.got.waited', {ok = ok, err = tostring(err), event = got.event})
      end)
    end)
  )");
  start();

  const std::vector<std::pair<std::string, std::string>> failures = {
      {"timeout", "non-negative"},
      {"number_opts", "(table expected, got number)"},
      {"raising_opts", "options broke"},
      {"in_sort", "cannot wait here: attempt to yield across a C-call boundary"},
  };
  for (const auto& [failure, text] : failures)
    for (const std::string helper : {"wait", "wait_any", "wait_all"}) {
      const std::string what = helper + " " + failure;
      emit("quarn.test.wait_start", json{{"helper", helper}, {"failure", failure}});
      // Once the mark is back the coroutine waits for its second event.
      EXPECT_EQ(collect_until_mark({"quarn.test.got."}), json::array()) << what;
      emit("quarn.test.first");
      emit("quarn.test.second");
      json got = collect_until_mark({"quarn.test.got."});
      ASSERT_EQ(got.size(), 1u) << what << ": " << got << "\n" << daemon.process().out();
      const json& data = got[0]["data"];
      EXPECT_EQ(data["ok"], false) << what;
      EXPECT_NE(data["err"].get<std::string>().find(text), std::string::npos) << what << ": " << data;
      if (failure == "number_opts" || failure == "in_sort") {
        EXPECT_NE(data["err"].get<std::string>().find("quarn." + helper), std::string::npos) << what << ": " << data;
      }
      EXPECT_EQ(data["event"], "quarn.test.second") << what;
    }
  EXPECT_EQ(result("health")["subscriptions"], 3) << "the harness's two handlers and wait_start";
  EXPECT_FALSE(daemon.process().wait_for_output("cannot resume dead coroutine", 0ms)) << daemon.process().out();
  EXPECT_EQ(daemon.stop(), 0);
}

// Numbers of milliseconds and ids refuse every negative value, fractions
// included; an empty wait_all has nothing to wait for; `off` takes effect at
// once, also for the event emitted just before it.
TEST_F(LuaConsistency, NegativeFractionsEmptyWaitAllAndOffAtOnce) {
  init(R"(
    quarn.on('quarn.test.numbers', function()
      local function err(f, ...)
        local ok, e = pcall(f, ...)
        return ok and 'ok' or tostring(e)
      end
      quarn.emit('quarn.test.got.numbers', {
        after = err(quarn.after, -0.5, print),
        every = err(quarn.every, -0.5, print),
        cancel = err(quarn.cancel, '-0.9'),
        off = err(quarn.off, -0.99),
        debounce = err(quarn.debounce, -0.5, print),
        fraction = err(quarn.cancel, 0.5),
        negative_zero = err(quarn.cancel, -0.0),
      })
    end)
    quarn.on('quarn.test.wait_all_empty', function()
      quarn.spawn(function()
        local plain = quarn.wait_all({})
        local timed = quarn.wait_all({}, {timeout = 60000})
        quarn.emit('quarn.test.got.wait_all', {plain = plain, timed = timed})
      end)
    end)
    local called = false
    quarn.on('quarn.test.on_emit_off', function()
      local id = quarn.on('quarn.test.emitted', function() called = true end)
      quarn.emit('quarn.test.emitted', {})
      quarn.off(id)
    end)
    quarn.on('quarn.test.was_called', function() quarn.emit('quarn.test.got.called', {called = called}) end)
  )");
  start();

  json numbers = ask("quarn.test.numbers", "quarn.test.got.numbers");
  for (const char* f : {"after", "every", "cancel", "off"})
    EXPECT_NE(numbers[f].get<std::string>().find("number is not a non-negative 64-bit integer"), std::string::npos)
        << f << ": " << numbers;
  EXPECT_NE(numbers["debounce"].get<std::string>().find("quarn.debounce requires a non-negative delay"),
            std::string::npos)
      << numbers;
  EXPECT_EQ(numbers["fraction"], "ok");
  EXPECT_EQ(numbers["negative_zero"], "ok");

  EXPECT_EQ(ask("quarn.test.wait_all_empty", "quarn.test.got.wait_all"),
            (json{{"plain", json::object()}, {"timed", json::object()}}));

  emit("quarn.test.on_emit_off");
  EXPECT_EQ(collect_until_mark({"quarn.test.emitted"}).size(), 1u);
  EXPECT_EQ(ask("quarn.test.was_called", "quarn.test.got.called"), (json{{"called", false}}));
  EXPECT_EQ(daemon.stop(), 0);
}

// No workflow record reads "running" once nothing can end it.
TEST_F(LuaConsistency, WorkflowRecordsAlwaysEnd) {
  init(R"(
    quarn.workflow.define('waiting', function()
      quarn.workflow.step('waiting')
      quarn.wait('quarn.test.never')
    end)
    quarn.workflow.define('bad_text', function() error('broke \xff here', 0) end)
    quarn.workflow.define('bad_deadline', function() quarn.emit('quarn.test.got.body_ran', {}) end)
    quarn.on('quarn.test.wf_start', function()
      quarn.workflow.start('waiting')
      quarn.workflow.start('bad_text')
      local ok, err = pcall(quarn.workflow.start, 'bad_deadline', {deadline = -1})
      quarn.emit('quarn.test.got.started', {ok = ok, err = err,
                                            recorded = quarn.workflow.status('bad_deadline') ~= nil})
    end)
    quarn.on('quarn.test.wf_status', function()
      quarn.emit('quarn.test.got.status', quarn.workflow.status('waiting'))
    end)
  )");
  start();

  json started = ask("quarn.test.wf_start", "quarn.test.got.started");
  EXPECT_EQ(started["ok"], false);
  EXPECT_NE(started["err"].get<std::string>().find("non-negative"), std::string::npos) << started;
  EXPECT_EQ(started["recorded"], false);
  EXPECT_EQ(collect_until_mark({"quarn.test.got.body_ran"}), json::array());
  EXPECT_EQ(workflow("bad_deadline"), nullptr);

  json bad_text = workflow("bad_text");
  EXPECT_EQ(bad_text["state"], "failed") << bad_text;
  EXPECT_EQ(bad_text["error"], "broke \xEF\xBF\xBD here") << bad_text;

  EXPECT_EQ(workflow("waiting")["state"], "running");
  auto reloaded = call("modules.reload");
  ASSERT_TRUE(reloaded && reloaded->contains("result")) << (reloaded ? reloaded->dump() : "no reply");
  json waiting = workflow("waiting");
  EXPECT_EQ(waiting["state"], "failed") << waiting;
  EXPECT_EQ(waiting["step"], "waiting") << waiting;
  EXPECT_EQ(waiting["error"], "the scripts were reloaded while the workflow was running") << waiting;
  // The fresh interpreter reads the same record.
  json status = emit_until("quarn.test.wf_status", json::object(), "quarn.test.got.status").value_or(json())["data"];
  EXPECT_EQ(status["state"], "failed") << status;
  EXPECT_EQ(daemon.stop(), 0);
}

// The three log functions take any value and never raise: text that is not
// UTF-8 is logged with U+FFFD, and a value whose __tostring raises (or
// gives no text) as a placeholder naming the failure.
TEST_F(LuaConsistency, LogFunctionsTakeAnyValueAndNeverRaise) {
  init(R"(
    local values = {
      not_utf8 = ' says \xff\xfe here',
      raises = setmetatable({}, {__tostring = function() error('tostring broke', 0) end}),
      no_text = setmetatable({}, {__tostring = function() return {} end}),
      error_object = setmetatable({}, {__tostring = function() error({}) end}),
    }
    quarn.on('quarn.test.log', function()
      local raised = {}
      for _, f in ipairs({'log', 'warn', 'error'}) do
        for name, value in pairs(values) do
          if name == 'not_utf8' then value = f .. value end
          local ok, err = pcall(quarn[f], value)
          if not ok then raised[f .. ' ' .. name] = tostring(err) end
        end
      end
      quarn.emit('quarn.test.got.logged', raised)
    end)
  )");
  start();

  EXPECT_EQ(ask("quarn.test.log", "quarn.test.got.logged"), json::object());
  for (const std::string level : {"INFO", "WARN", "ERROR"}) {
    const std::string f = level == "INFO" ? "log" : level == "WARN" ? "warn" : "error";
    for (const std::string& message :
         {f + " says \xEF\xBF\xBD\xEF\xBF\xBD here", std::string("(table value: __tostring failed: tostring broke)"),
          std::string("(table value: __tostring failed: '__tostring' must return a string)"),
          std::string("(table value: __tostring failed: an error object of type table)")})
      EXPECT_TRUE(daemon.process().wait_for_output(" " + level + " quarn.lua: " + message + "\n"))
          << level << " " << message << "\n" << daemon.process().out();
  }
  EXPECT_EQ(daemon.stop(), 0);
}

// Handlers receive what a script emitted in its JSON form, the form the
// event stream shows, and whatever emit accepts they receive.
TEST_F(LuaConsistency, EmittedDataReachesHandlersInItsJsonForm) {
  init(R"(
    local function nest(n)
      local t = {}
      for _ = 2, n do t = {t} end
      return t
    end
    local function depth(v)
      local d = 0
      while type(v) == 'table' do d, v = d + 1, v[1] end
      return d
    end
    local function kind(v)
      if v == nil then return 'nil' end
      if type(v) == 'userdata' then return 'null' end
      return type(v) .. ' ' .. tostring(v)
    end
    quarn.on('quarn.test.conv.deep.*', function(e)
      quarn.emit('quarn.test.got.deep', {name = e.event, depth = depth(e.data), empty = next(e.data) == nil})
    end)
    quarn.on('quarn.test.conv.nan', function(e)
      quarn.emit('quarn.test.got.nan', {nan = kind(e.data.nan), inf = kind(e.data.inf), list = kind(e.data.list[1])})
    end)
    quarn.on('quarn.test.conv.hole', function(e)
      quarn.emit('quarn.test.got.hole', {data = e.data, empty = next(e.data) == nil})
    end)
    quarn.on('quarn.test.convert', function()
      for _, n in ipairs({199, 200, 201}) do quarn.emit('quarn.test.conv.deep.' .. n, nest(n)) end
      quarn.emit('quarn.test.conv.nan', {nan = 0/0, inf = -1/0, list = {1/0}})
      quarn.emit('quarn.test.conv.hole', {nil, 2})
    end)
  )");
  start();

  emit("quarn.test.convert");
  // The first mark follows the emitted events, the second their handlers' answers.
  const std::vector<std::string> prefixes = {"quarn.test.got.", "quarn.test.conv.nan", "quarn.test.conv.hole"};
  json got = collect_until_mark(prefixes);
  for (auto& e : collect_until_mark(prefixes)) got.push_back(std::move(e));
  auto first = [&](const std::string& name) {
    for (const auto& e : got)
      if (e["event"] == name) return e["data"];
    ADD_FAILURE() << "no " << name << " in " << got << "\n" << daemon.process().out();
    return json(nullptr);
  };
  json deep = json::array();
  for (const auto& e : got)
    if (e["event"] == "quarn.test.got.deep") deep.push_back(e["data"]);
  // Past the limit the event goes out with {} as its whole data.
  EXPECT_EQ(deep, json::parse(R"([
    {"name": "quarn.test.conv.deep.199", "depth": 199, "empty": false},
    {"name": "quarn.test.conv.deep.200", "depth": 200, "empty": false},
    {"name": "quarn.test.conv.deep.201", "depth": 1, "empty": true}])"));

  EXPECT_EQ(first("quarn.test.conv.nan"), json::parse(R"({"inf": null, "list": [null], "nan": null})"));
  EXPECT_EQ(first("quarn.test.got.nan"), json::parse(R"({"inf": "null", "list": "null", "nan": "null"})"));
  // No first element: an object, and with a key that is not a string it has
  // no JSON form.
  EXPECT_EQ(first("quarn.test.conv.hole"), json::object());
  EXPECT_EQ(first("quarn.test.got.hole"), json::parse(R"({"data": {}, "empty": true})"));
  EXPECT_EQ(daemon.stop(), 0);
}
