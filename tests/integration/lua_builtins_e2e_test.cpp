// The builtin modules in a running daemon, set up from a user module that
// lists them in `after`, with a scripted compositor recording the requests.
#include <filesystem>

#include "tests/integration/lua_e2e_fixture.hpp"
#include "tests/support/fake_hyprland.hpp"

using namespace quarn::test;

namespace {

json ev(const std::string& name, const json& data) { return json{{"event", name}, {"data", data}}; }

class LuaBuiltins : public LuaE2E {
 protected:
  LuaBuiltins() {
    home.modules_section = "builtin = true\n";
    daemon.set_env("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  }

  // Emits `name`, waits until the Lua thread has handled it, and returns the
  // compositor requests and the quarn.test.ran events it caused.
  std::pair<std::vector<std::string>, json> step(const std::string& name, const json& data) {
    const size_t before = hypr.requests().size();
    emit(name, data);
    json ran = collect_until_mark({"quarn.test.ran"});
    auto all = hypr.requests();
    return {std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), ran};
  }

  FakeHyprland hypr{home.run(), "sig", reply_ok};
};

constexpr const char* kSetupModule = R"(
local M = quarn.module({ name = "setup", after = { "quarn.monitors", "quarn.devices", "quarn.workspaces", "quarn.binds" } })
local monitors = require("quarn.monitors")
local devices = require("quarn.devices")
local workspaces = require("quarn.workspaces")
local binds = require("quarn.binds")

local function ran(tag) return function(e) quarn.emit("quarn.test.ran", { tag = tag, event = e.event }) end end

monitors.on({ when = "connected", monitors = { "A" }, run = ran("A connected") })
monitors.on({ when = "connected", monitors = {}, run = ran("any connected") })
monitors.on({ when = "disconnected", run = ran("any disconnected") })
monitors.on({ when = "plugged", run = ran("never") })
monitors.on({ when = "connected", monitors = { "A" }, run = "touch " .. os.getenv("HOME") .. "/ran-by-shell" })
local apply_later = monitors.apply("late")

devices.on({ when = "connected", name = "Logi", run = ran("logi") })
devices.on({ when = "disconnected", device = "unknown", run = ran("unknown gone") })
devices.on({ when = "disconnected", device = "mouse", run = ran("mouse gone") })
devices.on({ run = ran("any device") })

workspaces.assign(1, "A")
workspaces.assign(2, "B")
workspaces.pin({ app = "^firefox$", workspace = 3 })

quarn.on("quarn.test.layout", function()
  apply_later()
  monitors.layout("late", function(...) quarn.emit("quarn.test.ran", { tag = "layout", args = select("#", ...) }) end)
  apply_later()
end)
quarn.on("quarn.test.bind", function(e)
  local d = e.data
  if d.op == "add" then
    quarn.emit("quarn.test.ran", { tag = "add", key = binds.add(d.opts) })
  elseif d.op == "remove" then
    binds.remove(d.key)
  elseif d.op == "replace" then
    quarn.emit("quarn.test.ran", { tag = "replace", key = binds.replace(d.key, d.opts) })
  end
end)

function M.on_load()
  binds.add({ key = "F1", dispatch = "exec", args = "kitty" })
end

return M
)";

}  // namespace

TEST_F(LuaBuiltins, LoadOrderDisableAndRequire) {
  home.modules_section = "builtin = true\ndisable = [\"quarn.devices\", \"setup\"]\n";
  file("modules/user.lua", R"(
local M = quarn.module({ name = "user", after = { "quarn.binds" } })
local binds = require("quarn.binds")
quarn.on("quarn.test.user", function() quarn.emit("quarn.test.ran", { tag = "user", binds = type(binds.add) }) end)
return M
)");
  init("");
  start();

  json modules = poll([&] { return result("modules.list"); },
                      [](const json& m) { return m.size() >= 4; });
  std::vector<std::string> names;
  for (const auto& m : modules) {
    names.push_back(m["name"]);
    const bool builtin = m["name"].get<std::string>().rfind("quarn.", 0) == 0;
    EXPECT_EQ(m["builtin"], builtin) << m;
    if (m["name"] != "init") {
      EXPECT_EQ(m["status"], "loaded") << m;
    }
  }
  // quarn.devices is disabled (no status at all); naming a user module in
  // `disable` has no effect.
  EXPECT_EQ(names, (std::vector<std::string>{"quarn.monitors", "quarn.workspaces", "quarn.binds", "user"}));
  // The user module reached the builtin's table through require.
  auto ran = emit_until("quarn.test.user", json::object(), "quarn.test.ran");
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["data"], (json{{"tag", "user"}, {"binds", "function"}}));
}

TEST_F(LuaBuiltins, MonitorsDevicesAndWorkspacesReact) {
  file("modules/setup.lua", kSetupModule);
  init("");
  start();
  auto tags = [](const json& ran) {
    std::vector<std::string> out;
    for (const auto& e : ran) out.push_back(e["data"]["tag"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Tags = std::vector<std::string>;
  using Requests = std::vector<std::string>;

  {
    auto [requests, ran] = step("quarn.monitor.connected", {{"name", "A"}});
    EXPECT_EQ(tags(ran), (Tags{"A connected", "any connected"}));
    // Only A is connected: one move, for workspace 1.
    EXPECT_EQ(requests, (Requests{"dispatch moveworkspacetomonitor 1 A"}));
  }
  {
    // A has had its assignment since it connected: nothing to move.
    auto [requests, ran] = step("quarn.monitor.connected", {{"name", "C"}});
    EXPECT_EQ(tags(ran), (Tags{"any connected"}));
    EXPECT_TRUE(requests.empty()) << json(requests).dump();
  }
  {
    auto [requests, ran] = step("quarn.monitor.disconnected", {{"name", "A"}});
    EXPECT_EQ(tags(ran), (Tags{"any disconnected"}));
    EXPECT_TRUE(requests.empty());
  }
  EXPECT_TRUE(poll([&] { return json(std::filesystem::exists(home.home() + "/ran-by-shell")); },
                   [](const json& v) { return v == true; }) == true);
  {
    // Layouts are looked up when the returned function runs.
    auto [requests, ran] = step("quarn.test.layout", json::object());
    EXPECT_EQ(tags(ran), (Tags{"layout"}));
  }

  // Without device rules every device is labelled "unknown" (its data's
  // device becomes the label), and each connect or disconnect is followed by
  // "quarn.device.unknown.<what>". A rule runs once per device event: the
  // labelled follow-up is not taken again, and a rule on the name runs only
  // for a device that has a name.
  struct DeviceCase {
    const char* event;
    json data;
    Tags tags;
  } devices[] = {
      {"quarn.device.connected", {{"name", "Logitech USB Receiver"}, {"id", "d1"}}, {"any device", "logi"}},
      {"quarn.device.connected", {{"name", "Other"}, {"id", "d2"}}, {"any device"}},
      {"quarn.device.connected", {{"id", "d3"}}, {"any device"}},
      {"quarn.device.disconnected", {{"id", "d2"}}, {"any device", "unknown gone"}},
      // Data that is not a table counts as empty.
      {"quarn.device.changed", "kbd", {"any device"}},
      {"quarn.device.dock.connected", "kbd", {}},
  };
  for (const auto& c : devices) {
    auto [requests, ran] = step(c.event, c.data);
    EXPECT_EQ(tags(ran), c.tags) << c.event << " " << c.data.dump();
  }

  struct WindowCase {
    json data;
    Requests requests;
  } windows[] = {
      {{{"class", "firefox"}, {"address", "0xabc"}}, {"dispatch movetoworkspacesilent 3,address:0xabc"}},
      // The compositor's events write addresses as bare hexadecimal; its
      // selector wants one 0x in front.
      {{{"class", "firefox"}, {"address", "55d1c2a0b8f0"}}, {"dispatch movetoworkspacesilent 3,address:0x55d1c2a0b8f0"}},
      {{{"class", "firefox"}}, {"dispatch movetoworkspacesilent 3,address:"}},
      // An address goes into the dispatch text: only hexadecimal is taken.
      // One that a window title broke could carry a request of its own.
      {{{"class", "firefox"}, {"address", "abc\ndispatch exec touch /tmp/x"}}, {}},
      {{{"class", "firefox"}, {"address", "0xabc;dispatch exec x"}}, {}},
      {{{"class", "firefox"}, {"address", "0x"}}, {}},
      {{{"class", "firefox"}, {"address", "0x0x1"}}, {}},
      {{{"class", "firefox"}, {"address", "window"}}, {}},
      {{{"class", "firefox-dev"}, {"address", "0x1"}}, {}},
      {{{"address", "0x2"}}, {}},
      {"firefox", {}},
  };
  for (const auto& c : windows) {
    auto [requests, ran] = step("quarn.window.opened", c.data);
    EXPECT_EQ(requests, c.requests) << c.data.dump();
  }
}

TEST_F(LuaBuiltins, BindsSendTheirTextsAndAreRemovedAtReload) {
  file("modules/setup.lua", kSetupModule);
  init("");
  start();
  // on_load of the setup module bound F1, after unbinding the chord.
  EXPECT_EQ(hypr.wait_requests(2), (std::vector<std::string>{"keyword unbind , F1", "keyword bind , F1, exec, kitty"}));

  using Requests = std::vector<std::string>;
  struct Case {
    json data;
    Requests requests;
    json ran;
  } cases[] = {
      {json::parse(R"({"op": "add", "opts": {"mods": ["SUPER", "SHIFT"], "key": "Q", "dispatch": "killactive"}})"),
       {"keyword unbind SUPER SHIFT, Q", "keyword bind SUPER SHIFT, Q, killactive, "},
       json::array({ev("quarn.test.ran", {{"tag", "add"}, {"key", "Q"}})})},
      {{{"op", "remove"}, {"key", "Q"}}, {"keyword unbind SUPER SHIFT, Q, killactive, "}, json::array()},
      {{{"op", "remove"}, {"key", "Q"}}, {}, json::array()},
      {{{"op", "remove"}, {"key", "never"}}, {}, json::array()},
      // Without modifiers the modifier field stays, empty.
      {json::parse(R"({"op": "add", "opts": {"key": "Q", "dispatch": "killactive"}})"),
       {"keyword unbind , Q", "keyword bind , Q, killactive, "},
       json::array({ev("quarn.test.ran", {{"tag", "add"}, {"key", "Q"}})})},
      {json::parse(R"({"op": "replace", "key": "Q", "opts": {"mods": ["ALT"], "key": "W", "dispatch": "exec", "args": "foot"}})"),
       {"keyword unbind , Q, killactive, ", "keyword unbind ALT, W", "keyword bind ALT, W, exec, foot"},
       json::array({ev("quarn.test.ran", {{"tag", "replace"}, {"key", "W"}})})},
  };
  for (const auto& c : cases) {
    auto [requests, ran] = step("quarn.test.bind", c.data);
    EXPECT_EQ(requests, c.requests) << c.data.dump();
    EXPECT_EQ(ran, c.ran) << c.data.dump();
  }

  // A reload unbinds what the old load bound (in any order), then the new
  // load binds F1 again.
  const size_t before = hypr.requests().size();
  ASSERT_TRUE(result("modules.reload")["ok"] == true);
  auto all = hypr.wait_requests(before + 4);
  Requests after(all.begin() + static_cast<long>(before), all.end());
  ASSERT_EQ(after.size(), 4u) << json(after).dump();
  Requests unbinds(after.begin(), after.begin() + 2);
  std::sort(unbinds.begin(), unbinds.end());
  EXPECT_EQ(unbinds, (Requests{"keyword unbind , F1, exec, kitty", "keyword unbind ALT, W, exec, foot"}));
  EXPECT_EQ(Requests(after.begin() + 2, after.end()), (Requests{"keyword unbind , F1", "keyword bind , F1, exec, kitty"}));
}

// The compositor keeps a binding when the daemon that added it is gone: a
// daemon started again unbinds the chord before binding it, so the key acts
// once, and a daemon stopped with SIGTERM removes its bindings.
TEST_F(LuaBuiltins, BindingsSurviveNoRestartTwice) {
  file("modules/setup.lua", R"(
local M = quarn.module({ name = "setup", after = { "quarn.binds" } })
local binds = require("quarn.binds")
function M.on_load()
  binds.add({ mods = { "SUPER" }, key = "Return", dispatch = "exec", args = "kitty" })
end
return M
)");
  init("");
  using Requests = std::vector<std::string>;
  const Requests bound = {"keyword unbind SUPER, Return", "keyword bind SUPER, Return, exec, kitty"};
  const std::string unbound = "keyword unbind SUPER, Return, exec, kitty";
  start();
  EXPECT_EQ(hypr.wait_requests(2), bound);
  stream.reset();
  ASSERT_EQ(daemon.stop(), 0);
  EXPECT_EQ(hypr.wait_requests(3, 2s).size(), 3u) << daemon.process().out();

  // The same again: the compositor has each binding once at every moment.
  ASSERT_TRUE(daemon.start()) << daemon.process().out();
  hypr.wait_requests(5);
  ASSERT_EQ(daemon.stop(), 0);
  Requests expected = bound;
  expected.push_back(unbound);
  expected.insert(expected.end(), bound.begin(), bound.end());
  expected.push_back(unbound);
  EXPECT_EQ(hypr.wait_requests(6, 2s), expected) << daemon.process().out();
}

// A rule given to a builtin module (a monitor workflow, a device rule, a
// workspace assignment or pin) that raises does not stop the rules after
// it, and counts against the module whose code made it, as that module's
// own failing handler would: degraded, among the recent errors, on_error.
// An on_error that returns nothing drops the rule.
TEST_F(LuaBuiltins, AFailingRuleIsChargedToItsModuleAndTheNextRulesRun) {
  file("modules/rules.lua", R"(
local M = quarn.module({ name = "rules", after = { "quarn.monitors", "quarn.devices", "quarn.workspaces" } })
local monitors = require("quarn.monitors")
local devices = require("quarn.devices")
local workspaces = require("quarn.workspaces")
local function ran(tag) return function() quarn.emit("quarn.test.ran", { tag = tag }) end end
function M.on_error(msg) quarn.emit("quarn.test.on_error", { module = "rules", msg = msg }) return true end

monitors.on({ when = "connected", monitors = { "A" }, run = function() error("monitor rule broke", 0) end })
monitors.on({ when = "connected", monitors = { "A" }, run = ran("second monitor rule") })
devices.on({ when = "connected", run = function() error("device rule broke", 0) end })
devices.on({ when = "connected", run = ran("second device rule") })
workspaces.assign(setmetatable({}, { __tostring = function() error("assignment broke", 0) end }), "B")
workspaces.assign(2, "B")
workspaces.pin({ app = "^firefox$", workspace = setmetatable({}, { __tostring = function() error("pin broke", 0) end }) })
workspaces.pin({ app = "^firefox$", workspace = 4 })
return M
)");
  file("modules/dropper.lua", R"(
local M = quarn.module({ name = "dropper", after = { "quarn.devices" } })
function M.on_error(msg) quarn.emit("quarn.test.on_error", { module = "dropper", msg = msg }) end
require("quarn.devices").on({ when = "connected", run = function() error("dropped rule broke", 0) end })
return M
)");
  init("");
  start();

  using Texts = std::vector<std::string>;
  struct Case {
    const char* event;
    json data;
    Texts ran;
    Texts errors;  // module: message, from on_error
    Texts requests;
  } cases[] = {
      {"quarn.monitor.connected", {{"name", "A"}}, {"second monitor rule"}, {"rules: monitor rule broke"}, {}},
      {"quarn.monitor.connected",
       {{"name", "B"}},
       {},
       {"rules: assignment broke"},
       {"dispatch moveworkspacetomonitor 2 B"}},
      {"quarn.device.connected",
       {{"id", "d1"}},
       {"second device rule"},
       {"dropper: dropped rule broke", "rules: device rule broke"},
       {}},
      // The dropper's rule is gone: only the rules module's fails again.
      {"quarn.device.connected", {{"id", "d2"}}, {"second device rule"}, {"rules: device rule broke"}, {}},
      {"quarn.window.opened",
       {{"class", "firefox"}, {"address", "0xabc"}},
       {},
       {"rules: pin broke"},
       {"dispatch movetoworkspacesilent 4,address:0xabc"}},
  };
  for (const auto& c : cases) {
    const size_t before = hypr.requests().size();
    emit(c.event, c.data);
    json got = collect_until_mark({"quarn.test.ran", "quarn.test.on_error"});
    Texts ran, errors;
    for (const auto& e : got) {
      if (e["event"] == "quarn.test.ran") ran.push_back(e["data"]["tag"]);
      else errors.push_back(e["data"]["module"].get<std::string>() + ": " + e["data"]["msg"].get<std::string>());
    }
    std::sort(errors.begin(), errors.end());
    auto all = hypr.requests();
    EXPECT_EQ(ran, c.ran) << c.event << " " << c.data;
    EXPECT_EQ(errors, c.errors) << c.event << " " << c.data;
    EXPECT_EQ(Texts(all.begin() + static_cast<long>(before), all.end()), c.requests) << c.event << " " << c.data;
  }

  for (const char* module : {"rules", "dropper"}) {
    json m = poll([&] { return module_entry(module); }, [](const json& m) { return m["status"] == "degraded"; });
    EXPECT_EQ(m["status"], "degraded") << m;
  }
  Texts recent;
  const json health = result("health");
  for (const auto& e : health["recent_errors"])
    recent.push_back(e["module"].get<std::string>() + ": " + e["message"].get<std::string>());
  std::sort(recent.begin(), recent.end());
  EXPECT_EQ(recent, (Texts{"dropper: dropped rule broke", "rules: assignment broke", "rules: device rule broke",
                           "rules: device rule broke", "rules: monitor rule broke",
                           "rules: pin broke"}));
  // The builtins' own status is untouched.
  EXPECT_EQ(module_entry("quarn.devices")["status"], "loaded");
}
