// Every Lua example of README.md and docs/lua-api.md, run as written in one
// real daemon, with the events it reacts to produced by the adapters: udev
// messages injected in a private network namespace, dbusmock's UPower and
// BlueZ, a notification daemon on the session bus for notify-send, and a
// scripted compositor. An example the table below does not know, or a known
// one that is gone from the documents, fails the test, so that the two
// documents cannot drift from what runs.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/integration/lua_e2e_fixture.hpp"
#include "tests/support/dbus_standin.hpp"
#include "tests/support/fake_hyprland.hpp"
#include "tests/support/uevent_inject.hpp"

using namespace quarn::test;

namespace {

using Bus = DbusStandIn::Bus;

struct Example {
  std::string document;
  std::string heading;
  std::string code;
};

// The ```lua blocks of a Markdown file, each with the heading above it.
std::vector<Example> lua_examples(const std::string& rel) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/" + rel);
  std::vector<Example> out;
  std::string line, heading, code;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (!inside && trimmed.rfind("#", 0) == 0) heading = trimmed;
    if (!inside && trimmed == "```lua") {
      inside = true;
      code.clear();
    } else if (inside && trimmed == "```") {
      inside = false;
      out.push_back({rel, heading, code});
    } else if (inside) {
      code += line + "\n";
    }
  }
  return out;
}

// Where an example runs: as a chunk of the init script, as a module file of
// its own (the documents show modules whole), as a module listing the
// builtins it uses in `after` (as the documents say builtins are used), or
// as devices.lua or profiles.lua.
enum class Place { Init, Module, ModuleAfter, Devices, Profiles };

struct Use {
  const char* key;  // a text that only this example holds (below `within`)
  Place place;
  const char* after = "";    // ModuleAfter: the builtin it uses
  const char* follows = "";  // the key of the example this one continues
  const char* within = "";   // the heading it stands under, when the key is not enough
};

bool holds(const Example& e, const Use& u) {
  return e.code.find(u.key) != std::string::npos && e.heading.find(u.within) != std::string::npos;
}

const Use kUses[] = {
    {"quarn.on(\"quarn.device.*.connected\"", Place::Init},
    {"quarn.once(\"quarn.system.startup\"", Place::Init},
    {"quarn.filter(\"quarn.power.battery.*\"", Place::Init},
    {"local id = quarn.on(\"quarn.window.focused\"", Place::Init},
    {"quarn.emit(\"quarn.user.arrived\"", Place::Init},
    {"quarn.hyprland.on_raw(\"openlayer\"", Place::Init},
    {"local on_ac = quarn.state.get", Place::Init},
    {"quarn.log(\"profile: \"", Place::Init},
    {"quarn.state.watch(\"profile.active\"", Place::Init},
    {"quarn.profile.activate(\"work\")\n", Place::Init},
    {"quarn.after(5000", Place::Init},
    {"local t = quarn.every(60000", Place::Init},
    {"quarn.cancel(t)", Place::Init, "", "local t = quarn.every(60000"},
    {"local save = quarn.debounce(500", Place::Init},
    {"quarn.wait(\"quarn.device.connected\", { timeout = 10000 })", Place::Init},
    {"quarn.wait_any({ \"quarn.power.ac.connected\"", Place::Init},
    {"quarn.wait_all({ \"quarn.monitor.connected\"", Place::Init},
    {"quarn.workflow.define(\"backup\"", Place::Init},
    {"quarn.warn(\"disk almost full\")", Place::Init},
    {"local M = quarn.module({ name = \"counter\" })", Place::Module},
    {"local util = require(\"quarn.lib.util\")", Place::Init},
    {"quarn-note.txt", Place::Init},
    {"quarn.machine.has_tag(\"work\")", Place::Init},
    {"quarn.exec(\"brightnessctl set 50%\")", Place::Init},
    {"quarn.notify(\"Build finished\"", Place::Init},
    {"pcall(quarn.hyprland.dispatch, \"workspace\", \"2\")", Place::Init},
    {"quarn.bluetooth.connect(\"AA:BB:CC:DD:EE:FF\")", Place::Init},
    {"monitors.layout(\"docked\"", Place::ModuleAfter, "quarn.monitors"},
    {"require(\"quarn.devices\").on(", Place::ModuleAfter, "quarn.devices"},
    {"ws.pin({ app = \"firefox\", workspace = 2 })", Place::ModuleAfter, "quarn.workspaces"},
    {"local binds = require(\"quarn.binds\")", Place::ModuleAfter, "quarn.binds", "", "### `quarn.binds`"},
    {"quarn.module({ name = \"desk\"", Place::Module},
    {"device = \"dock\", vendor_id = \"17ef\"", Place::Devices},
    {"home = function(event) quarn.notify(\"home profile active\")", Place::Profiles},
};

// What the compositor answers: its JSON for the queries the examples make,
// "ok" to every command.
std::optional<std::string> compositor_reply(const std::string& request) {
  if (request.find("monitors") != std::string::npos) return std::string(R"([{"id":0,"name":"DP-1"}])");
  return std::string("ok");
}

class DocsExamples : public LuaE2E {
 protected:
  void SetUp() override {
    // The injected device messages must stay in this test: the daemon is
    // started from this thread and inherits its namespace.
    if (!enter_private_netns()) GTEST_SKIP() << "cannot unshare the network namespace";
    inject.emplace();
    ASSERT_TRUE(inject->ok());
    ASSERT_TRUE(buses.start_bus(Bus::System));
    ASSERT_TRUE(buses.start_bus(Bus::Session));
    ASSERT_GT(buses.start_mock(Bus::System, "upower", "org.freedesktop.UPower"), 0);
    ASSERT_TRUE(buses.py(Bus::System, R"(
up = bus.get_object('org.freedesktop.UPower', '/org/freedesktop/UPower')
ac = up.AddAC('ac', 'Mains', dbus_interface=MOCK)
bus.get_object('org.freedesktop.UPower', ac).AddProperty('org.freedesktop.UPower.Device', 'Type', dbus.UInt32(1), dbus_interface=MOCK)
up.AddDischargingBattery('bat0', 'Battery', 50.0, 3600, dbus_interface=MOCK)
up.SetDeviceProperties('/org/freedesktop/UPower/devices/DisplayDevice', {'Percentage': 50.0, 'IsPresent': True}, dbus_interface=MOCK)
)"));
    ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
    ASSERT_TRUE(buses.py(Bus::System, "bus.get_object('org.bluez', '/org/bluez').AddAdapter('hci0', 'host', "
                                      "dbus_interface='org.bluez.Mock')\n"));
    ASSERT_GT(buses.start_mock(Bus::Session, "notification_daemon", "org.freedesktop.Notifications"), 0);
    for (const auto& [k, v] : buses.env()) daemon.set_env(k, v);
    daemon.set_env("HYPRLAND_INSTANCE_SIGNATURE", "sig");
    home.modules_section = "builtin = true\n";
    adapters = {{"udev", "subsystems = [\"input\", \"usb\"]\n"}, {"power", ""}, {"hyprland", ""}};
  }

  // The recorded events named `name`.
  std::vector<json> recorded(const std::string& name) {
    std::vector<json> out;
    for (const auto& e : result("events.replay", json{{"since_ms", 3600000}}))
      if (e["event"] == name) out.push_back(e);
    return out;
  }
  // Whether a notification with `message` was sent, within 10 s.
  bool notified(const std::string& message) {
    json sent = poll([&] { return json(recorded("quarn.notify.sent")); },
                     [&](const json& all) {
                       return std::any_of(all.begin(), all.end(),
                                          [&](const json& e) { return e["data"]["message"] == message; });
                     });
    return std::any_of(sent.begin(), sent.end(), [&](const json& e) { return e["data"]["message"] == message; });
  }
  bool logged(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return daemon.process().wait_for_output(text, timeout);
  }
  bool requested(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : hypr.requests())
        if (r.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::optional<UeventInjector> inject;  // made inside the namespace
  DbusStandIn buses;
  FakeHyprland hypr{home.run(), "sig", compositor_reply};
  FakeCompositor compositor{home.run() + "/hypr/sig/.socket2.sock"};
};

TEST_F(DocsExamples, EveryLuaExampleRunsAsWritten) {
  std::vector<Example> examples = lua_examples("docs/lua-api.md");
  for (auto& e : lua_examples("README.md")) examples.push_back(std::move(e));

  // Each example is known by exactly one entry, and each entry finds one.
  std::map<std::string, const Example*> by_key;
  for (const auto& e : examples) {
    std::vector<const char*> keys;
    for (const auto& u : kUses)
      if (holds(e, u)) keys.push_back(u.key);
    EXPECT_EQ(keys.size(), 1u) << e.document << ", " << e.heading << ": an example that runs nowhere here:\n" << e.code;
    if (keys.size() == 1) by_key[keys.front()] = &e;
  }
  for (const auto& u : kUses) EXPECT_TRUE(by_key.count(u.key)) << "no example holds " << u.key;
  ASSERT_FALSE(HasFailure());

  // The init script runs each of its examples as a chunk of its own, in
  // document order, and reports those that raised with the pong.
  std::string chunks;
  int n = 0;
  for (const auto& e : examples) {
    const Use* use = nullptr;
    for (const auto& u : kUses)
      if (holds(e, u)) use = &u;
    const std::string name = "example" + std::to_string(++n);
    switch (use->place) {
      case Place::Init:
        if (*use->follows) break;  // run with the example it continues
        {
          std::string code = e.code;
          for (const auto& u : kUses)
            if (std::string(u.follows) == use->key) code += by_key[u.key]->code;
          file("examples/" + name + ".lua", code);
          chunks += "'" + home.quarn_dir() + "/examples/" + name + ".lua',\n";
        }
        break;
      case Place::Module:
        file("modules/" + name + ".lua", e.code);
        break;
      case Place::ModuleAfter:
        file("modules/" + name + ".lua", "local M = quarn.module({ name = \"" + name + "\", after = { \"" + use->after +
                                            "\" } })\n" + e.code + "return M\n");
        break;
      case Place::Devices:
        file("devices.lua", e.code);
        break;
      case Place::Profiles:
        file("profiles.lua", e.code);
        break;
    }
  }
  file("modules/lib/util.lua", "return { answer = 42 }\n");
  file("sync.toml", "[machine]\nname = \"laptop\"\ntags = [\"work\", \"docked\"]\n");
  init("__pong = { failed = {} }\nfor _, path in ipairs({\n" + chunks +
       "}) do\n"
       "  local chunk, err = loadfile(path, 't')\n"
       "  local ok = chunk ~= nil\n"
       "  if ok then ok, err = pcall(chunk) end\n"
       "  if not ok then __pong.failed[path] = tostring(err) end\n"
       "end\n");

  json pong = start();
  EXPECT_EQ(pong["failed"], json::object()) << pong;
  for (const auto& m : result("modules.list")) EXPECT_EQ(m["status"], "loaded") << m;
  ASSERT_TRUE(compositor.accept()) << daemon.process().out();

  // Devices: a keyboard the first rule of devices.lua names, the dock of the
  // second, and a mouse no rule matches. The monitor is held back until
  // a device has been seen, so that the wait for both sees them one after
  // the other.
  std::optional<json> keyboard;
  for (int i = 0; i < 100 && !keyboard; ++i) {
    inject->send("add", "/devices/virtual/input/input90",
                {{"SUBSYSTEM", "input"}, {"ID_INPUT_KEYBOARD", "1"}, {"ID_MODEL", "Keychron_K2"},
                 {"ID_VENDOR_ID", "05ac"}, {"ID_MODEL_ID", "024f"}});
    keyboard = wait_event("quarn.device.keyboard.connected", 100ms);
  }
  ASSERT_TRUE(keyboard) << daemon.process().out();
  inject->send("add", "/devices/pci0000:00/0000:00:14.0/usb1/1-4",
              {{"SUBSYSTEM", "usb"}, {"ID_VENDOR_ID", "17ef"}, {"ID_MODEL_ID", "3066"}, {"ID_MODEL", "Dock"}});
  EXPECT_TRUE(wait_event("quarn.device.dock.connected"));
  inject->send("add", "/devices/virtual/input/input91",
              {{"SUBSYSTEM", "input"}, {"ID_INPUT_MOUSE", "1"}, {"ID_MODEL", "Plain_Mouse"}});
  EXPECT_TRUE(wait_event("quarn.device.unknown.connected"));
  EXPECT_TRUE(logged("quarn.lua: connected: quarn.device.keyboard.connected"));
  EXPECT_TRUE(logged("quarn.lua: connected: quarn.device.dock.connected"));
  EXPECT_TRUE(logged("quarn.lua: connected: quarn.device.unknown.connected"));
  EXPECT_TRUE(logged("quarn.lua: device connected"));
  EXPECT_TRUE(logged("cmd=\"setxkbmap us\"")) << "the builtin devices example runs its command";

  // The compositor: a monitor, a focus change and a new window, a layer.
  compositor.send("monitoradded>>DP-1\nmonitoraddedv2>>1,DP-1,Dell\n"
                  "activewindow>>firefox,Mozilla Firefox\nactivewindowv2>>55d1c2a0b8f0\n"
                  "openwindow>>55d1c2a0b8f0,2,firefox,Mozilla Firefox\nopenlayer>>rofi\n");
  EXPECT_TRUE(logged("quarn.lua: docked"));
  EXPECT_TRUE(logged("quarn.lua: settled on quarn.window."));
  EXPECT_TRUE(logged("quarn.lua: layer opened: rofi"));
  EXPECT_TRUE(requested("monitor DP-1,preferred,auto,1")) << "the layout of the monitors example";
  EXPECT_TRUE(requested("moveworkspacetomonitor 1 DP-1")) << "the assignment of the workspaces example";
  EXPECT_TRUE(requested("movetoworkspacesilent 2,address:0x55d1c2a0b8f0")) << "the pin of the workspaces example";
  EXPECT_TRUE(requested("bind SUPER, Return, exec, kitty")) << "the binds example";
  EXPECT_TRUE(requested("dispatch workspace 2")) << "the dispatch example";
  EXPECT_TRUE(logged("quarn.lua: DP-1")) << "the monitors of the compositor example";
  json counter = poll([&] { return module_entry("counter"); },
                      [](const json& m) { return m.is_object() && m["store"].contains("focus"); });
  EXPECT_GE(counter["store"]["focus"], 1) << counter;

  // Power: the battery falls to 12 %, then the charger is pulled.
  ASSERT_TRUE(buses.py(Bus::System, "bus.get_object('org.freedesktop.UPower', '/org/freedesktop/UPower')"
                                    ".SetDeviceProperties('/org/freedesktop/UPower/devices/DisplayDevice', "
                                    "{'Percentage': 12.0}, dbus_interface=MOCK)\n"));
  EXPECT_TRUE(notified("battery at 12 %")) << daemon.process().out();
  ASSERT_TRUE(buses.py(Bus::System, "bus.get_object('org.freedesktop.UPower', '/org/freedesktop/UPower')"
                                    ".SetDeviceProperties('/org/freedesktop/UPower/devices/ac', {'Online': False}, "
                                    "dbus_interface=MOCK)\n"));
  EXPECT_TRUE(logged("quarn.lua: power change: quarn.power.ac."));

  // Profiles: the machine's tag and the profile example made "work" active,
  // which ran its function; "home" notifies.
  EXPECT_TRUE(logged("quarn.lua: profile: default"));
  EXPECT_TRUE(logged("quarn.lua: default -> work"));
  EXPECT_TRUE(logged("cmd=\"nmcli radio wifi on\"")) << "the work profile of profiles.lua";
  result("profile.activate", json{{"name", "home"}});
  EXPECT_TRUE(notified("home profile active"));
  json listed = result("profile.list")["profiles"];
  EXPECT_TRUE(listed.contains("work") && listed.contains("home")) << listed;

  // The rest, from their own output.
  EXPECT_TRUE(notified("quarnd is up"));
  EXPECT_TRUE(notified("Build finished"));
  auto arrived = recorded("quarn.user.arrived");
  ASSERT_FALSE(arrived.empty());
  EXPECT_EQ(arrived.front()["data"], (json{{"where", "desk"}}));
  EXPECT_TRUE(logged("WARN quarn.lua: disk almost full"));
  EXPECT_TRUE(logged("quarn.lua: running")) << "the workflow example's status";
  json backup;
  for (const auto& w : result("workflows.list"))
    if (w["name"] == "backup") backup = w;
  EXPECT_EQ(backup["step"], "wait") << backup;
  EXPECT_TRUE(logged("cmd=\"rsync -a ~/notes /mnt/backup\""));
  EXPECT_TRUE(logged("cmd=\"brightnessctl set 50%\""));
  std::ifstream note(home.home() + "/.cache/quarn-note.txt");
  std::stringstream text;
  text << note.rdbuf();
  EXPECT_EQ(text.str(), "first run\n");
  EXPECT_TRUE(logged("quarn.lua: first run"));
  EXPECT_TRUE(logged("quarn.lua: five seconds later", 15s));

  // Nothing an example did failed later, in a handler, a timer or a hook.
  std::istringstream out(daemon.process().out());
  std::string line;
  while (std::getline(out, line)) {
    const bool failure = line.find(" ERROR ") != std::string::npos ||
                         (line.find(" WARN ") != std::string::npos && line.find("quarn.lua:") == std::string::npos);
    if (failure && (line.find("/examples/") != std::string::npos || line.find("/modules/") != std::string::npos ||
                    line.find("profiles.lua") != std::string::npos || line.find("devices.lua") != std::string::npos))
      ADD_FAILURE() << line;
  }
}

}  // namespace
