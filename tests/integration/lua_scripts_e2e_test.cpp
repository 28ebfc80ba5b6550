// Lua scripts in a running daemon: subscriptions, state, profiles, timers,
// device rules, workflows and require, driven over the socket.
#include "tests/integration/lua_e2e_fixture.hpp"

using namespace quarn::test;

namespace {

// Builds an expected event in the {event, data} shape that collected events are compared against.
json ev(const std::string& name, const json& data) { return json{{"event", name}, {"data", data}}; }

class LuaScripts : public LuaE2E {
 protected:
  // Emits each step's event, collects the events under the given prefixes up to the fixture's
  // mark, and compares both sides sorted, so the order of events within one step does not matter.
  // A failure names the step index, its event and its data.
  void run_steps(const std::vector<Step>& steps, const std::vector<std::string>& prefixes) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      emit(s.event, s.data);
      json got = collect_until_mark(prefixes);
      EXPECT_EQ(sorted(got), sorted(s.expect)) << "step " << i << ": " << s.event << " " << s.data.dump();
    }
  }
};

}  // namespace

TEST_F(LuaScripts, HandlersReactToEventsAndEmitTheirOwn) {
  // Each handler answers under quarn.test.got., the prefix run_steps collects. timestamp is sent
  // as math.type, so the test checks that it is an integer without knowing its value. filter_usage
  // reports the pcall of quarn.filter without an opts table.
  init(R"(
    quarn.on('quarn.test.on.*', function(e)
      quarn.emit('quarn.test.got.on', {event = e.event, source = e.source, data = e.data,
                                       timestamp = math.type(e.timestamp)})
    end)
    quarn.once('quarn.test.once', function(e) quarn.emit('quarn.test.got.once', e.data) end)
    quarn.filter('quarn.test.filtered', function(e) quarn.emit('quarn.test.got.filter', e.data) end,
                 {filter = function(e) return e.data.n > 1 end})
    quarn.hyprland.on_raw('workspacev2', function(e) quarn.emit('quarn.test.got.raw', e.data) end)
    local off_id = quarn.on('quarn.test.off', function() quarn.emit('quarn.test.got.off', {}) end)
    quarn.on('quarn.test.do_off', function()
      quarn.off(off_id)
      quarn.off(999999)  -- never handed out: no error
      quarn.emit('quarn.test.got.do_off', {})
    end)
    local ok, err = pcall(quarn.filter, 'quarn.test.x', function() end)
    quarn.on('quarn.test.filter_usage', function()
      quarn.emit('quarn.test.got.filter_usage', {ok = ok, err = err})
    end)
  )");
  start();

  // This mirrors a compositor event: its kind, the raw line and the split fields. on_raw selects
  // on kind.
  const json raw = json{{"kind", "workspacev2"}, {"raw", "workspacev2>>2,dev"}, {"data", json::array({"2", "dev"})}};
  // Cases: quarn.test.on.a.deeper gets nothing, so the pattern's * does not match two segments.
  // The list {1, 2.5, null} survives the round trip. Socket-sent events carry source "system".
  // filtered with no n gets nothing because the filter raises. A missing or numeric kind, or the
  // right data under another event name, reaches no on_raw handler. off on an id never handed out
  // raises no error.
  std::vector<Step> steps = {
      // on: every matching event, with the event table's keys.
      {"quarn.test.on.a", {{"x", 1}},
       json::array({ev("quarn.test.got.on", {{"event", "quarn.test.on.a"},
                                             {"source", "system"},
                                             {"data", {{"x", 1}}},
                                             {"timestamp", "integer"}})})},
      {"quarn.test.on.b", {{"list", {1, 2.5, nullptr}}},
       json::array({ev("quarn.test.got.on", {{"event", "quarn.test.on.b"},
                                             {"source", "system"},
                                             {"data", {{"list", {1, 2.5, nullptr}}}},
                                             {"timestamp", "integer"}})})},
      {"quarn.test.on.a.deeper", json::object(), json::array()},
      // once: the first event only.
      {"quarn.test.once", {{"n", 1}}, json::array({ev("quarn.test.got.once", {{"n", 1}})})},
      {"quarn.test.once", {{"n", 2}}, json::array()},
      // filter: a false or raising filter stops delivery.
      {"quarn.test.filtered", {{"n", 1}}, json::array()},
      {"quarn.test.filtered", json::object(), json::array()},
      {"quarn.test.filtered", {{"n", 2}}, json::array({ev("quarn.test.got.filter", {{"n", 2}})})},
      // on_raw: only compositor events of its kind.
      {"quarn.hyprland.event", {{"kind", "openwindow"}, {"raw", "openwindow>>x"}}, json::array()},
      {"quarn.hyprland.event", {{"raw", "workspacev2>>2,dev"}}, json::array()},
      {"quarn.hyprland.event", {{"kind", 5}}, json::array()},
      {"quarn.test.workspacev2", raw, json::array()},
      {"quarn.hyprland.event", raw, json::array({ev("quarn.test.got.raw", raw)})},
      // off: the handler stops.
      {"quarn.test.off", json::object(), json::array({ev("quarn.test.got.off", json::object())})},
      {"quarn.test.do_off", json::object(), json::array({ev("quarn.test.got.do_off", json::object())})},
      {"quarn.test.off", json::object(), json::array()},
      {"quarn.test.filter_usage", json::object(),
       json::array({ev("quarn.test.got.filter_usage",
                       {{"ok", false},
                        {"err",
                         "quarn.filter requires an opts table with a 'filter' function: quarn.filter(pattern, fn, "
                         "{ filter = fn })"}})})},
  };
  run_steps(steps, {"quarn.test.got."});
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaScripts, StateGettersAndWatchesSeeEngineChanges) {
  // ac keeps the watch id, so quarn.off can cancel a watch the way it cancels a subscription. The
  // read handler gathers the getters into one event. pcall captures the error for a missing path,
  // and the type of get('') shows that an empty path returns the whole state as a table.
  init(R"(
    local ac = quarn.state.watch('power.ac_connected', function(new, old)
      quarn.emit('quarn.test.got.ac', {new = new, old = old})
    end)
    quarn.state.watch('power.battery_percent', function(new, old)
      quarn.emit('quarn.test.got.battery', {new = new, old = old})
    end)
    quarn.state.watch('active_window', function(new, old)
      quarn.emit('quarn.test.got.window', {new = new, old = old})
    end)
    quarn.on('quarn.test.unwatch', function() quarn.off(ac); quarn.emit('quarn.test.got.unwatched', {}) end)
    quarn.on('quarn.test.read', function()
      local ok, err = pcall(quarn.state.get, 'power.nope')
      quarn.emit('quarn.test.got.read', {
        power = quarn.state.power(), percent = quarn.state.get('power.battery_percent'),
        window = quarn.state.active_window(), profile = quarn.state.profile().active,
        whole = type(quarn.state.get('')), missing = err})
    end)
  )");
  start();

  // The expected engine event for one change: quarn.state.changed.<path>, carrying path, new and
  // old.
  auto changed = [](const std::string& path, const json& next, const json& old) {
    return ev("quarn.state.changed." + path, {{"path", path}, {"new", next}, {"old", old}});
  };
  // The read step expects battery_low true, which no step sent, so the engine adds it. After the
  // unwatch, the disconnect gives no event, yet ac_connected false is still recorded, as the read
  // shows.
  std::vector<Step> steps = {
      {"quarn.power.ac.connected", {{"ac_connected", true}},
       json::array({changed("power.ac_connected", true, false),
                    ev("quarn.test.got.ac", {{"new", true}, {"old", false}})})},
      // The same value again changes nothing.
      {"quarn.power.ac.connected", {{"ac_connected", true}}, json::array()},
      // A value that was null before: the handler gets the null marker.
      {"quarn.power.changed", {{"battery_percent", 15}},
       json::array({changed("power.battery_percent", 15, nullptr),
                    ev("quarn.test.got.battery", {{"new", 15}, {"old", nullptr}})})},
      {"quarn.window.focused", {{"window", "kitty"}},
       json::array({changed("active_window", "kitty", nullptr),
                    ev("quarn.test.got.window", {{"new", "kitty"}, {"old", nullptr}})})},
      // off on a watch removes the handler and the engine's watch.
      {"quarn.test.unwatch", json::object(), json::array({ev("quarn.test.got.unwatched", json::object())})},
      {"quarn.power.ac.disconnected", {{"ac_connected", false}}, json::array()},
      {"quarn.test.read", json::object(),
       json::array({ev("quarn.test.got.read", {{"power", {{"ac_connected", false}, {"battery_percent", 15},
                                                          {"battery_low", true}}},
                                               {"percent", 15},
                                               {"window", "kitty"},
                                               {"profile", "default"},
                                               {"whole", "table"},
                                               {"missing", "state path not found"}})})},
  };
  run_steps(steps, {"quarn.test.got.", "quarn.state.changed."});
  // The socket's view of power matches what the Lua getters read.
  EXPECT_EQ(result("state.get", (json{{"key", "power"}})),
            json::parse(R"({"ac_connected":false,"battery_percent":15,"battery_low":true})"));
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaScripts, ProfileActivationReachesProfilesLua) {
  // profiles.lua returns a table of names, mostly mapped to functions. plain maps to 5, which is
  // not a function.
  file("profiles.lua", R"(
    return {
      work = function(e) quarn.emit('quarn.test.got.profile', {name = e.data.name, via = 'work'}) end,
      home = function(e) quarn.emit('quarn.test.got.profile', {name = e.data.name, via = 'home'}) end,
      plain = 5,
    }
  )");
  init("quarn.on('quarn.test.activate', function(e) quarn.profile.activate(e.data.name) end)");
  start();
  const std::vector<std::string> prefixes = {"quarn.test.got."};

  // Over the socket.
  EXPECT_EQ(result("profile.activate", (json{{"name", "work"}})), (json{{"active", "work"}}));
  auto work = wait_event("quarn.test.got.profile");
  ASSERT_TRUE(work);
  EXPECT_EQ((*work)["data"], json::parse(R"({"name":"work","via":"work"})"));
  // Nothing else follows, so no other profile function ran.
  EXPECT_EQ(collect_until_mark(prefixes), json::array());

  // From Lua.
  emit("quarn.test.activate", json{{"name", "home"}});
  auto home_event = wait_event("quarn.test.got.profile");
  ASSERT_TRUE(home_event);
  EXPECT_EQ((*home_event)["data"], json::parse(R"({"name":"home","via":"home"})"));

  // Names without a function under them reach no handler.
  for (const char* name : {"plain", "nosuch"}) {
    // The activation still succeeds and sets active. Only the handler call is missing.
    EXPECT_EQ(result("profile.activate", (json{{"name", name}})), (json{{"active", name}}));
    EXPECT_EQ(collect_until_mark(prefixes), json::array()) << name;
  }
  // Polled because the stored profile.active may be read before it is set to nosuch.
  json active = poll([&] { return result("state.get", json{{"key", "profile.active"}}); },
                     [](const json& v) { return v == "nosuch"; });
  EXPECT_EQ(active, "nosuch");

  // A profiles.lua that does not compile: the reload still succeeds, with a
  // warning, and no handler is left.
  file("profiles.lua", "return { work = function(e) end");
  auto reload = call("modules.reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ((*reload)["result"]["ok"], true) << reload->dump();
  EXPECT_TRUE(daemon.process().wait_for_output("profiles.lua failed to load"));
  // The ping round trip shows the reloaded interpreter is answering before work is activated
  // again.
  ASSERT_TRUE(emit_until("quarn.test.ping", json::object(), "quarn.test.pong"));
  EXPECT_EQ(result("profile.activate", (json{{"name", "work"}})), (json{{"active", "work"}}));
  EXPECT_EQ(collect_until_mark(prefixes), json::array());
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaScripts, AfterEveryAndCancel) {
  // pcall catches every with a period of 0. The math.maxinteger one-shot and the cancelled 10 ms
  // one-shot must never fire. The repeating timer cancels itself on its third tick and schedules
  // done 100 ms later, so a fourth tick, if any, would arrive before done.
  init(R"(
    quarn.on('quarn.test.timers', function()
      local ok, err = pcall(quarn.every, 0, function() quarn.emit('quarn.test.got.zero', {}) end)
      quarn.emit('quarn.test.got.every0', {ok = ok, err = err})
      quarn.after(math.maxinteger, function() quarn.emit('quarn.test.got.huge', {}) end)
      local cancelled = quarn.after(10, function() quarn.emit('quarn.test.got.cancelled', {}) end)
      quarn.cancel(cancelled)
      quarn.after(10, function() quarn.emit('quarn.test.got.after', {}) end)
      local n, id = 0, nil
      id = quarn.every(10, function()
        n = n + 1
        quarn.emit('quarn.test.got.tick', {n = n})
        if n == 3 then
          quarn.cancel(id)
          quarn.after(100, function() quarn.emit('quarn.test.got.done', {n = n}) end)
        end
      end)
    end)
  )");
  start();

  emit("quarn.test.timers");
  auto done = wait_event("quarn.test.got.done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["data"], (json{{"n", 3}}));
  // Every timer event seen up to the end, in order.
  std::vector<json> got;
  // seen is in arrival order. every0 is left out here and checked on its own below.
  for (const auto& e : seen) {
    std::string name = e["event"];
    if (name.rfind("quarn.test.got.", 0) == 0 && name != "quarn.test.got.every0") got.push_back(e);
  }
  std::vector<json> ticks;
  bool after = false;
  for (const auto& e : got) {
    if (e["event"] == "quarn.test.got.tick") ticks.push_back(e["data"]);
    after |= e["event"] == "quarn.test.got.after";
    EXPECT_NE(e["event"], "quarn.test.got.cancelled");
    EXPECT_NE(e["event"], "quarn.test.got.huge");
    EXPECT_NE(e["event"], "quarn.test.got.zero");
  }
  EXPECT_TRUE(after);
  // Exactly three ticks, in order, so cancel from inside the timer's own callback stopped it.
  EXPECT_EQ(ticks, (std::vector<json>{{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}));

  json every0;
  for (const auto& e : seen)
    if (e["event"] == "quarn.test.got.every0") every0 = e["data"];
  ASSERT_TRUE(every0.is_object());
  EXPECT_EQ(every0["ok"], false);
  std::string err = every0["err"];
  // "#1" marks the first argument, in the usual form of a Lua argument error.
  EXPECT_NE(err.find("#1"), std::string::npos) << err;
  EXPECT_NE(err.find("period must be greater than 0 ms"), std::string::npos) << err;
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaScripts, DeviceRulesLabelDevices) {
  // The file is a bare table constructor with no return, and it loads. never holds two match
  // tables, and a device that satisfies only the first one is not given that label.
  file("devices.lua", R"(
    {
      { device = 'keyboard', match = { { vendor_id = '046d', product_id = 'c52b' } } },
      { device = 'dock', name_contains = 'thunderbolt' },
      { device = 'never', match = { { vendor_id = '1234' }, { vendor_id = '5678' } } },
    }
  )");
  init(R"(
    quarn.on('quarn.device.*.connected', function(e)
      quarn.emit('quarn.test.got.labelled', {event = e.event, data = e.data})
    end)
  )");
  start();

  struct Case {
    json data;
    std::string label;
  };
  // vendor_id and product_id are sent in upper case and the name has a capital letter, so matching
  // ignores case. usb-3 fits no rule and gets the label "unknown".
  const std::vector<Case> cases = {
      {{{"id", "usb-1"}, {"name", "Receiver"}, {"subsystem", "usb"}, {"vendor_id", "046D"}, {"product_id", "C52B"}},
       "keyboard"},
      {{{"id", "usb-2"}, {"name", "CalDigit Thunderbolt Dock"}, {"subsystem", "usb"}}, "dock"},
      {{{"id", "usb-3"}, {"name", "Stick"}, {"subsystem", "usb"}, {"vendor_id", "1234"}}, "unknown"},
  };
  json expected_connected = json::array();
  for (const auto& c : cases) {
    emit("quarn.device.connected", c.data);
    json got = collect_until_mark({"quarn.device.", "quarn.test.got."});
    // The expected connected data is the sent data with the device label added.
    json connected = c.data;
    connected["device"] = c.label;
    // The labelled event carries the same data.
    const json& follow = connected;
    // One connect gives three events: the generic connected event with device added, the labelled
    // quarn.device.<label>.connected, and the handler's echo of the labelled one.
    EXPECT_EQ(sorted(got), sorted(json::array({
                               ev("quarn.device.connected", connected),
                               ev("quarn.device." + c.label + ".connected", follow),
                               ev("quarn.test.got.labelled",
                                  {{"event", "quarn.device." + c.label + ".connected"}, {"data", follow}}),
                           })))
        << c.label;
    expected_connected.push_back(connected);
  }
  // The devices state lists the connected devices in arrival order, each with its label.
  EXPECT_EQ(result("state.get", (json{{"key", "devices"}})), (json{{"connected", expected_connected}}));

  // Leaving keeps the label the device arrived with.
  emit("quarn.device.disconnected", json{{"id", "usb-1"}});
  json got = collect_until_mark({"quarn.device."});
  // Both disconnect events carry only the id and the label taken from the stored device.
  EXPECT_EQ(sorted(got), sorted(json::array({
                             ev("quarn.device.disconnected", {{"id", "usb-1"}, {"device", "keyboard"}}),
                             ev("quarn.device.keyboard.disconnected", {{"device", "keyboard"}, {"id", "usb-1"}}),
                         })));
  json left = result("state.get", json{{"key", "devices.connected"}});
  // Two devices remain after usb-1 leaves, and usb-2 comes first, so removal keeps the order of
  // the rest.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["id"], "usb-2");

  // Broken rule files stop the reload with their texts.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"return 5", "devices.lua must return a table of rules"},
      {"return { 5 }", "devices.lua rule error: invalid type: number, expected a table"},
      {"return {", "devices.lua error: "},
      {"error('rules broke')", "devices.lua error: "},
  };
  // Each broken file makes modules.reload reply with an error. The check is a prefix test, rfind
  // at 0, so the last two pin only the prefix and not the Lua error text that follows.
  for (const auto& [text, message] : broken) {
    file("devices.lua", text);
    auto reply = call("modules.reload");
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->contains("error")) << text << ": " << reply->dump();
    EXPECT_EQ((*reply)["error"].get<std::string>().rfind(message, 0), 0u) << text << ": " << reply->dump();
  }
  EXPECT_EQ(daemon.stop(), 0);
}

// A key that device rules do not read, or a match written as one match
// table instead of a list of them, silently changes what a rule matches:
// each is logged as a warning at every load, and the rules are read as
// before (the misspelt key ignored, the flat match matching nothing).
TEST_F(LuaScripts, DeviceRuleKeysThatAreNotReadAreWarnedAtEachLoad) {
  file("devices.lua", R"(
    {
      { device = 'flat', match = { id_input_mouse = true } },
      { devcie = 'dock', vendor_id = '17ef' },
      { device = 'listed', match = { 'usb', { vendor_idd = 'ffff' } } },
      { device = 'keyboard', venodr_id = '17ef' },
      { device = 'fine', match = { { vendor_id = '1234' } } },
    }
  )");
  init("");
  start();

  // Rule 1's flat match fails, rules 2 and 4 drop their misspelt keys, and rule 3 is the first
  // that matches.
  emit("quarn.device.connected", json{{"id", "usb-1"}, {"name", "Mouse"}, {"subsystem", "usb"}, {"vendor_id", "046d"}});
  json got = collect_until_mark({"quarn.device.connected"});
  ASSERT_EQ(got.size(), 1u) << got;
  // Rule 3's one match table holds no key that is read: it matches any device.
  EXPECT_EQ(got[0]["data"]["device"], "listed");

  // rule and entry are 1-based positions in the file. Rule 5 is well formed and has no warning.
  const std::vector<std::string> warnings = {
      "devices.lua rule's match is not a list of match tables rule=1",
      "devices.lua rule has a key that rules do not read rule=2 key=devcie",
      "devices.lua rule's match entry is not a table rule=3 entry=1",
      "devices.lua rule has a key that rules do not read rule=3 entry=2 key=vendor_idd",
      "devices.lua rule has a key that rules do not read rule=4 key=venodr_id",
  };
  // Waits until the last warning has been counted the given number of times, then requires each
  // warning exactly that many times. It also requires that no other devices.lua rule warning
  // appears, so a load warns again rather than once.
  auto expect_each = [&](size_t times) {
    // The log is read as the daemon writes it: wait for the last warning.
    poll([&] { return json(count_of(daemon.process().out(), warnings.back())); },
         [&](const json& n) { return n.get<size_t>() >= times; });
    const std::string out = daemon.process().out();
    for (const auto& w : warnings) EXPECT_EQ(count_of(out, " WARN quarnd::lua: " + w + "\n"), times) << w << "\n" << out;
    EXPECT_EQ(count_of(out, " WARN quarnd::lua: devices.lua rule"), warnings.size() * times) << out;
  };
  expect_each(1);
  // A reload reads devices.lua again, which should double each count.
  ASSERT_EQ(result("modules.reload")["ok"], true);
  expect_each(2);
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaScripts, WorkflowsRecordStepsDeadlinesAndEnds) {
  init(R"(
    quarn.workflow.define('quick', function(args)
      quarn.workflow.step('one')
      quarn.workflow.step(args.last)
    end)
    quarn.workflow.define('bad', function()
      quarn.workflow.step('before')
      error('workflow broke')
    end)
    quarn.workflow.define('slow', function()
      quarn.workflow.step('waiting')
      quarn.wait('quarn.test.release')
      quarn.workflow.step('released')
    end)
    quarn.on('quarn.test.wf', function(e)
      quarn.workflow.start(e.data.name, e.data.opts)
      quarn.emit('quarn.test.got.started', {name = e.data.name, status = quarn.workflow.status(e.data.name),
                                            unknown = quarn.workflow.status('nosuch') == nil})
    end)
  )");
  start();

  // Finds a workflow by name in workflows.list, or returns null when it is absent.
  auto workflow = [&](const std::string& name) {
    for (const auto& w : result("workflows.list"))
      if (w["name"] == name) return w;
    return json(nullptr);
  };
  // Emits the start request and returns the started event's data, whose status was read just after
  // quarn.workflow.start returned.
  auto start_workflow = [&](const std::string& name, const json& opts) {
    emit("quarn.test.wf", json{{"name", name}, {"opts", opts}});
    auto started = wait_event("quarn.test.got.started");
    EXPECT_TRUE(started) << name;
    return started ? (*started)["data"] : json(nullptr);
  };

  // quick never waits, so its status right after start is done, with step two taken from args.
  // status of an unknown name is nil.
  json quick = start_workflow("quick", {{"args", {{"last", "two"}}}});
  EXPECT_EQ(quick["unknown"], true);
  EXPECT_EQ(quick["status"]["state"], "done");
  EXPECT_EQ(quick["status"]["step"], "two");
  EXPECT_TRUE(quick["status"]["error"].is_null());

  start_workflow("bad", json::object());
  // The slow one blocks on its wait until the deadline marks it.
  json slow = start_workflow("slow", {{"deadline", 20}});
  EXPECT_EQ(slow["status"]["state"], "running");
  EXPECT_EQ(slow["status"]["step"], "waiting");
  // The deadline moves it to timed_out while step stays at the wait's step.
  json timed_out = poll([&] { return workflow("slow"); }, [](const json& w) { return w["state"] == "timed_out"; });
  EXPECT_EQ(timed_out["state"], "timed_out");
  EXPECT_EQ(timed_out["step"], "waiting");

  // Its wait may reach the engine after a release: release until it ends.
  json released;
  // Up to 200 tries 50 ms apart, about ten seconds in all.
  for (int i = 0; i < 200; ++i) {
    emit("quarn.test.release");
    released = workflow("slow");
    if (released["state"] == "done") break;
    std::this_thread::sleep_for(50ms);
  }
  // timed_out was not final: once released, the wait ran the rest of the workflow and it ended
  // done.
  EXPECT_EQ(released["state"], "done");
  EXPECT_EQ(released["step"], "released");

  json list = result("workflows.list");
  // The list is in start order, with one entry per name.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["name"], "quick");
  EXPECT_EQ(list[1]["name"], "bad");
  EXPECT_EQ(list[2]["name"], "slow");
  EXPECT_EQ(list[1]["state"], "failed");
  EXPECT_EQ(list[1]["step"], "before");
  EXPECT_NE(list[1]["error"].get<std::string>().find("workflow broke"), std::string::npos) << list[1];
  for (const auto& w : list) {
    // started_at is an unsigned number, and updated_at is never earlier than it.
    EXPECT_TRUE(w["started_at"].is_number_unsigned()) << w;
    EXPECT_GE(w["updated_at"].get<uint64_t>(), w["started_at"].get<uint64_t>()) << w;
  }

  // Starting a name again resets its entry instead of adding one.
  json again = start_workflow("bad", json::object());
  EXPECT_EQ(again["status"]["state"], "failed");
  EXPECT_EQ(result("workflows.list").size(), 3u);
  EXPECT_EQ(daemon.stop(), 0);
}

// A newcomer's two first mistakes: a builtin required from the init script
// (which runs before the builtins load) is refused with a line that says how
// builtins are used, and a module directory that is not there is warned of.
TEST_F(LuaScripts, RequireOfABuiltinTooEarlyAndAMissingModuleDirectorySayWhy) {
  // builtin = true has the daemon load builtin modules, including quarn.devices, after the init
  // script.
  home.modules_section = "builtin = true\n";
  init(R"(
    local ok, err = pcall(require, 'quarn.devices')
    local other_ok, other = pcall(require, 'quarn.nothing')
    __pong = {ok = ok, err = err, other = other}
  )");
  // The pcall results come back through __pong, because a require error would otherwise stop the
  // init script.
  json pong = start();
  EXPECT_EQ(pong["ok"], false);
  const std::string err = pong["err"].get<std::string>();
  EXPECT_NE(err.find("module 'quarn.devices' not found:"), std::string::npos) << err;
  EXPECT_NE(err.find("\n\t'quarn.devices' is a builtin module, loaded after the init script when [modules] builtin = "
                     "true: use it from a module of your own that lists it in after, as in quarn.module({name = "
                     "\"mine\", after = {\"quarn.devices\"}})"),
            std::string::npos)
      << err;
  // Any other name keeps require's own message.
  EXPECT_EQ(pong["other"].get<std::string>().find("builtin"), std::string::npos) << pong;
  // No module file is written in this test, so the module directory does not exist and the daemon
  // warns with its path.
  EXPECT_TRUE(daemon.process().wait_for_output("WARN quarnd::lua: module directory does not exist; no user modules "
                                               "loaded path=" + home.quarn_dir() + "/modules"))
      << daemon.process().out();
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaScripts, RequireFindsFilesInTheModuleDirectory) {
  // Files below modules/lib are reached by require under the quarn. prefix.
  file("modules/lib/util.lua", R"(
    local U = {}
    function U.greet(who) return 'hello ' .. who end
    return U
  )");
  file("modules/lib/deep/more.lua", "return { value = 42 }");
  file("modules/lib/bad.lua", "return {");
  // A quarn. prefix maps onto the module directory, and a doubled quarn.quarn. prefix still finds
  // the same file. A bare lib.util fails. A file that does not compile fails with an error naming
  // its path.
  init(R"(
    local util = require('quarn.lib.util')
    local more = require('quarn.lib.deep.more')
    local doubled = require('quarn.quarn.lib.util')
    local missing_ok, missing = pcall(require, 'quarn.lib.missing')
    local bare_ok = pcall(require, 'lib.util')
    local bad_ok, bad = pcall(require, 'quarn.lib.bad')
    __pong = {greet = util.greet('lua'), value = more.value, doubled = doubled.greet('again'),
              missing_ok = missing_ok, missing = missing, bare_ok = bare_ok, bad_ok = bad_ok, bad = bad}
  )");
  json pong = start();
  EXPECT_EQ(pong["greet"], "hello lua");
  EXPECT_EQ(pong["value"], 42);
  EXPECT_EQ(pong["doubled"], "hello again");
  EXPECT_EQ(pong["missing_ok"], false);
  EXPECT_NE(pong["missing"].get<std::string>().find("module 'quarn.lib.missing' not found"), std::string::npos)
      << pong;
  EXPECT_EQ(pong["bare_ok"], false);
  EXPECT_EQ(pong["bad_ok"], false);
  EXPECT_NE(pong["bad"].get<std::string>().find("lib/bad.lua"), std::string::npos) << pong;
  // Files below lib are libraries, not modules.
  EXPECT_EQ(result("modules.list"), json::array());
  EXPECT_EQ(daemon.stop(), 0);
}
