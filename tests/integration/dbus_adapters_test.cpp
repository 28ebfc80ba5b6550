// The D-Bus adapters of the running daemon against private buses with
// dbusmock's UPower, BlueZ and systemd.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "tests/support/daemon_fixture.hpp"
#include "tests/support/dbus_standin.hpp"

using namespace quarn::test;

namespace {

using Bus = DbusStandIn::Bus;

// The value at a JSON pointer, null when absent.
json at(const json& e, const char* pointer) {
  json::json_pointer p(pointer);
  return e.contains(p) ? e.at(p) : json();
}

constexpr const char* kUpowerSetup = R"(
up = bus.get_object('org.freedesktop.UPower', '/org/freedesktop/UPower')
ac = up.AddAC('ac', 'Mains', dbus_interface=MOCK)
bus.get_object('org.freedesktop.UPower', ac).AddProperty('org.freedesktop.UPower.Device', 'Type', dbus.UInt32(1), dbus_interface=MOCK)
up.AddDischargingBattery('bat0', 'Battery', 50.0, 3600, dbus_interface=MOCK)
up.SetDeviceProperties('/org/freedesktop/UPower/devices/DisplayDevice', {'Percentage': 50.0, 'IsPresent': True}, dbus_interface=MOCK)
)";

constexpr const char* kUpower = "up = bus.get_object('org.freedesktop.UPower', '/org/freedesktop/UPower')\n";
constexpr const char* kBluez = "bz = bus.get_object('org.bluez', '/org/bluez')\nBM = 'org.bluez.Mock'\n";

class DbusDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(buses.start_bus(Bus::System));
    ASSERT_TRUE(buses.start_bus(Bus::Session));
  }

  bool start(const std::map<std::string, std::string>& adapters, const std::string& extra = "") {
    home.write_config_with_adapters(adapters, extra);
    daemon = std::make_unique<Daemon>(home, buses.env());
    return daemon->start();
  }

  std::optional<json> call(const std::string& method, const json& params = nullptr) {
    IpcClient c(home.socket_path());
    auto reply = c.request(method, params);
    if (!reply) return std::nullopt;
    return (*reply)["result"];
  }

  void subscribe(const std::string& filter) {
    stream = std::make_unique<IpcClient>(home.socket_path());
    ASSERT_TRUE(stream->request("events.subscribe", json{{"filter", filter}}));
  }

  // The next streamed event named `name` (and passing `pred`), within `timeout`.
  std::optional<json> next_event(const std::string& name, std::chrono::milliseconds timeout = 10s,
                                 const std::function<bool(const json&)>& pred = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = stream->read_line(std::max(left, 1ms));
      if (!line) return std::nullopt;
      json e = json::parse(*line);
      if (pred && !pred(e)) continue;
      if (e["event"] == name) return e;
    }
    return std::nullopt;
  }

  // Repeats `action` until `name` is streamed: the adapter has then set up
  // its match rules, and later signals reach it.
  std::optional<json> until_event(Bus b, const std::string& action, const std::string& name,
                                  const std::function<bool(const json&)>& pred = nullptr) {
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(buses.py(b, action)) << action;
      if (auto e = next_event(name, 400ms, pred)) return e;
    }
    return std::nullopt;
  }

  json health_adapters() {
    auto h = call("health");
    return h ? (*h)["adapters"] : json();
  }

  DbusStandIn buses;
  TempHome home;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<IpcClient> stream;
};

TEST_F(DbusDaemon, UpowerBatteryAndAcFollowTheSnapshot) {
  ASSERT_GT(buses.start_mock(Bus::System, "upower", "org.freedesktop.UPower"), 0);
  ASSERT_TRUE(buses.py(Bus::System, kUpowerSetup));
  ASSERT_TRUE(start({{"power", ""}})) << daemon->process().out();
  EXPECT_TRUE(daemon->process().wait_for_output("UPower adapter starting (attempting DBus subscription)"));
  EXPECT_EQ(health_adapters()["upower"], "connected") << health_adapters();
  EXPECT_FALSE(health_adapters().contains("power"));

  subscribe("quarn.power.**");
  const std::string bat = "/org/freedesktop/UPower/devices/bat0";
  auto changed = until_event(
      Bus::System, std::string(kUpower) + "up.SetDeviceProperties('" + bat + "', {'TimeToEmpty': dbus.Int64(5400)}, dbus_interface=MOCK)",
      "quarn.power.changed", [&](const json& e) { return at(e, "/data/path") == bat; });
  ASSERT_TRUE(changed) << daemon->process().out();
  EXPECT_EQ((*changed)["data"]["properties"]["TimeToEmpty"], 5400);
  EXPECT_EQ((*changed)["data"]["normalized"]["time_to_empty"], 5400);
  EXPECT_EQ((*changed)["data"]["invalidated"], json::array());

  // The display device drops to 15 %: a low-battery event with the figures.
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) +
                                        "up.SetDeviceProperties('/org/freedesktop/UPower/devices/DisplayDevice', "
                                        "{'Percentage': 15.2}, dbus_interface=MOCK)"));
  auto low = next_event("quarn.power.battery.low");
  ASSERT_TRUE(low) << daemon->process().out();
  EXPECT_EQ((*low)["data"]["battery_percent"], 15);
  EXPECT_EQ((*low)["data"]["ac_connected"], true);
  json power = *call("state.get", json{{"key", "power"}});
  EXPECT_EQ(power["battery_percent"], 15) << power;
  EXPECT_EQ(power["battery_low"], true);

  // The AC unplugged.
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) +
                                        "up.SetDeviceProperties('/org/freedesktop/UPower/devices/ac', {'Online': False}, "
                                        "dbus_interface=MOCK)"));
  auto unplugged = next_event("quarn.power.ac.disconnected");
  ASSERT_TRUE(unplugged);
  EXPECT_EQ((*unplugged)["data"]["ac_connected"], false);
  EXPECT_EQ((*call("state.get", json{{"key", "power.ac_connected"}})), false);

  // A device that goes away: its own event, then a reading that changed.
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) + "up.RemoveDevice('" + bat + "', dbus_interface=MOCK)"));
  auto removed = next_event("quarn.power.changed", 10s, [&](const json& e) { return at(e, "/data/device_path") == bat; });
  EXPECT_TRUE(removed);
}

TEST_F(DbusDaemon, SystemBusWithoutUpowerFallsBack) {
  ASSERT_TRUE(start({{"power", ""}})) << daemon->process().out();
  EXPECT_TRUE(daemon->process().wait_for_output(
      "upower unavailable (org.freedesktop.UPower is not on the system bus), falling back to sysfs power poller"))
      << daemon->process().out();
  EXPECT_FALSE(health_adapters().contains("upower"));
}

TEST_F(DbusDaemon, BluetoothDeviceLifecycle) {
  ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) +
                                        "bz.AddAdapter('hci0', 'host', dbus_interface=BM)\n"
                                        "bz.AddDevice('hci0', '11:22:33:44:55:66', 'Early', dbus_interface=BM)\n"
                                        "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)\n"));
  ASSERT_TRUE(start({{"bluetooth", ""}})) << daemon->process().out();
  EXPECT_TRUE(daemon->process().wait_for_output("bluetooth enumerated 1 connected device(s)"));

  // Connected before start-up: in the state once the enumeration's events,
  // sent before that log line, have passed the normalizer and the engine.
  json devices;
  for (int i = 0; i < 100; ++i) {
    devices = (*call("state.get", json{{"key", "devices"}}))["connected"];
    if (!devices.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(devices.size(), 1u) << devices;
  EXPECT_EQ(devices[0]["id"], "/org/bluez/hci0/dev_11_22_33_44_55_66");
  EXPECT_EQ(devices[0]["name"], "Early");

  subscribe("quarn.**");
  ASSERT_TRUE(until_event(Bus::System,
                          std::string(kBluez) + "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)",
                          "quarn.device.connected"))
      << daemon->process().out();

  const std::string path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + "bz.AddDevice('hci0', 'AA:BB:CC:DD:EE:FF', 'Phone', dbus_interface=BM)"));
  auto paired = next_event("quarn.bluetooth.device.paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["source"], "bluetooth");
  EXPECT_EQ((*paired)["data"]["id"], path);
  EXPECT_EQ((*paired)["data"]["address"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ((*paired)["data"]["name"], "Phone");
  EXPECT_EQ((*paired)["data"]["raw"]["properties"]["RSSI"], -79);

  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + "bz.ConnectDevice('hci0', 'AA:BB:CC:DD:EE:FF', dbus_interface=BM)"));
  auto connected = next_event("quarn.device.connected", 10s, [&](const json& e) { return at(e, "/data/id") == path; });
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["data"]["raw"]["properties"], (json{{"Blocked", false}, {"Connected", true}}));
  devices = (*call("state.get", json{{"key", "devices"}}))["connected"];
  EXPECT_EQ(devices.size(), 2u) << devices;

  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + "bz.DisconnectDevice('hci0', 'AA:BB:CC:DD:EE:FF', dbus_interface=BM)"));
  auto gone = next_event("quarn.device.disconnected", 10s, [&](const json& e) { return at(e, "/data/id") == path; });
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["data"]["address"], "AA:BB:CC:DD:EE:FF");
  devices = (*call("state.get", json{{"key", "devices"}}))["connected"];
  EXPECT_EQ(devices.size(), 1u) << devices;

  ASSERT_TRUE(buses.py(Bus::System, "bus.get_object('org.bluez', '/org/bluez/hci0').RemoveDevice('" + path +
                                        "', dbus_interface='org.bluez.Adapter1')"));
  auto unpaired = next_event("quarn.bluetooth.device.unpaired");
  ASSERT_TRUE(unpaired);
  EXPECT_EQ((*unpaired)["data"]["id"], path);
  EXPECT_EQ((*unpaired)["data"]["address"], "AA:BB:CC:DD:EE:FF");
}

// Signals count only from the current owner of org.bluez: a restarted
// service is followed under its new unique name, and a client that forges
// NameOwnerChanged or the service's own signals is ignored.
TEST_F(DbusDaemon, BluetoothFollowsTheOwnerAndIgnoresForgeries) {
  pid_t mock = buses.start_mock(Bus::System, "bluez5", "org.bluez");
  ASSERT_GT(mock, 0);
  const std::string setup = std::string(kBluez) +
                            "bz.AddAdapter('hci0', 'host', dbus_interface=BM)\n"
                            "bz.AddDevice('hci0', '11:22:33:44:55:66', 'Dev', dbus_interface=BM)\n";
  ASSERT_TRUE(buses.py(Bus::System, setup));
  ASSERT_TRUE(start({{"bluetooth", ""}})) << daemon->process().out();
  subscribe("quarn.**");
  const std::string connect = std::string(kBluez) + "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)";
  ASSERT_TRUE(until_event(Bus::System, connect, "quarn.device.connected"));

  // A forger sends, straight to every connection, a NameOwnerChanged naming
  // itself the owner, then a device signal of its own.
  ASSERT_TRUE(buses.py(Bus::System, R"(
me = bus.get_unique_name()
for name in bus.list_names():
    if not name.startswith(':') or name == me:
        continue
    m = dbus.lowlevel.SignalMessage('/org/freedesktop/DBus', 'org.freedesktop.DBus', 'NameOwnerChanged')
    m.append('org.bluez', '', me, signature='sss')
    m.set_destination(name)
    bus.send_message(m)
    s = dbus.lowlevel.SignalMessage('/org/bluez/hci0/dev_66_66_66_66_66_66', 'org.freedesktop.DBus.Properties', 'PropertiesChanged')
    s.append('org.bluez.Device1', {'Connected': dbus.Boolean(True, variant_level=1)}, dbus.Array([], signature='s'), signature='sa{sv}as')
    s.set_destination(name)
    bus.send_message(s)
bus.flush()
)"));
  // A real signal after the forgeries: the only one to arrive.
  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + "bz.DisconnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)"));
  // Had the forged owner been taken, the real signal would be dropped; had
  // the forged signal been taken, its device would show before it.
  std::vector<json> seen;
  auto line = next_event("quarn.device.disconnected", 10s, [&](const json& e) {
    seen.push_back(e);
    return true;
  });
  for (const auto& e : seen) EXPECT_NE(at(e, "/data/address"), "66:66:66:66:66:66") << e;
  ASSERT_TRUE(line) << daemon->process().out();
  EXPECT_EQ((*line)["data"]["address"], "11:22:33:44:55:66");

  // The service restarts under a new unique name: events go on.
  buses.stop_mock(mock);
  ASSERT_TRUE(buses.wait_for_name(Bus::System, "org.bluez", false));
  ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
  ASSERT_TRUE(buses.py(Bus::System, setup));
  auto again = until_event(Bus::System, connect, "quarn.device.connected");
  ASSERT_TRUE(again) << daemon->process().out();
  EXPECT_EQ((*again)["data"]["address"], "11:22:33:44:55:66");
}

TEST_F(DbusDaemon, BluetoothSurvivesTheBusGoingAway) {
  const std::string setup = std::string(kBluez) +
                            "bz.AddAdapter('hci0', 'host', dbus_interface=BM)\n"
                            "bz.AddDevice('hci0', '11:22:33:44:55:66', 'Dev', dbus_interface=BM)\n";
  const std::string connect = std::string(kBluez) + "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)";
  ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
  ASSERT_TRUE(buses.py(Bus::System, setup));
  ASSERT_TRUE(start({{"bluetooth", ""}})) << daemon->process().out();
  EXPECT_EQ(health_adapters()["bluetooth"], "connected");
  // The run is reading once a signal comes through.
  subscribe("quarn.**");
  ASSERT_TRUE(until_event(Bus::System, connect, "quarn.device.connected")) << daemon->process().out();

  buses.stop_bus(Bus::System);
  auto& p = daemon->process();
  ASSERT_TRUE(p.wait_for_output("adapter task exited cleanly")) << p.out();
  ASSERT_TRUE(p.wait_for_output("bluetooth D-Bus unavailable: ")) << p.out();
  ASSERT_TRUE(p.wait_for_output("delay_ms=1000", 15s)) << p.out();
  ASSERT_TRUE(p.wait_for_output("delay_ms=2000", 15s)) << p.out();
  EXPECT_EQ(health_adapters()["bluetooth"], "disconnected");

  // The bus comes back at the same address, with BlueZ on it.
  ASSERT_TRUE(buses.start_bus(Bus::System));
  ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
  ASSERT_TRUE(buses.py(Bus::System, setup));
  subscribe("quarn.**");
  // The next attempt comes after the 4000 ms back-off at the latest.
  ASSERT_TRUE(until_event(Bus::System, connect, "quarn.device.connected")) << p.out();
  EXPECT_EQ(health_adapters()["bluetooth"], "connected");
}

TEST_F(DbusDaemon, SystemdUnitsStartStopAndFail) {
  ASSERT_GT(buses.start_mock(Bus::Session, "systemd", "org.freedesktop.systemd1"), 0);
  ASSERT_TRUE(buses.py(Bus::Session, R"(
sd = bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1')
sd.AddMethod('org.freedesktop.systemd1.Manager', 'Subscribe', '', '', '', dbus_interface=MOCK)
sd.AddMockUnit('web.service', dbus_interface=MOCK)
sd.AddMockUnit('db.service', dbus_interface=MOCK)
sd.AddMockUnit('other.service', dbus_interface=MOCK)
)"));
  ASSERT_TRUE(start({{"systemd", "units = [\"web.service\", \"ghost.service\", \"db.service\"]\n"}}))
      << daemon->process().out();
  auto& p = daemon->process();
  EXPECT_TRUE(p.wait_for_output("systemd: could not resolve unit 'ghost.service' (not loaded?): ")) << p.out();

  subscribe("quarn.service.**");
  const std::string sd = "sd = bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1')\n";
  auto started = until_event(Bus::Session, sd + "sd.StartUnit('web.service', 'replace', dbus_interface='org.freedesktop.systemd1.Manager')",
                             "quarn.service.started");
  ASSERT_TRUE(started) << p.out();
  EXPECT_EQ((*started)["data"], (json{{"unit", "web.service"}}));
  EXPECT_EQ((*started)["source"], "systemd");

  // An unconfigured unit gives nothing; the configured one after it does.
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.StartUnit('other.service', 'replace', dbus_interface='org.freedesktop.systemd1.Manager')\n" +
                                         "sd.StopUnit('web.service', 'replace', dbus_interface='org.freedesktop.systemd1.Manager')"));
  auto stopped = next_event("quarn.service.stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["data"], (json{{"unit", "web.service"}}));

  // Failed with and without a Result.
  ASSERT_TRUE(buses.py(Bus::Session, R"(
u = bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1/unit/web_service')
u.AddProperty('org.freedesktop.systemd1.Unit', 'Result', 'success', dbus_interface=MOCK)
u.UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': 'failed', 'Result': 'exit-code'}, dbus_interface=MOCK)
d = bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1/unit/db_service')
d.UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': 'failed'}, dbus_interface=MOCK)
)"));
  auto failed = next_event("quarn.service.failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["data"], (json{{"unit", "web.service"}, {"result", "exit-code"}}));
  failed = next_event("quarn.service.failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["data"], (json{{"unit", "db.service"}, {"result", nullptr}}));
}

TEST_F(DbusDaemon, SystemdWithoutSubscribeFailsTheRun) {
  ASSERT_GT(buses.start_mock(Bus::Session, "systemd", "org.freedesktop.systemd1"), 0);
  ASSERT_TRUE(start({{"systemd", "units = [\"web.service\"]\n"}})) << daemon->process().out();
  auto& p = daemon->process();
  ASSERT_TRUE(p.wait_for_output("systemd Manager.Subscribe failed: ")) << p.out();
  EXPECT_TRUE(p.wait_for_output("adapter task failed"));
}

}  // namespace

namespace {

constexpr const char* kLuaInit = R"(
quarn.on('quarn.test.ping', function() quarn.emit('quarn.test.pong', {}) end)
local bt = quarn.bluetooth
quarn.on('quarn.test.query', function()
  local devices = bt.devices()
  local list = {}
  for i, d in ipairs(devices or {}) do
    list[i] = d.address .. '|' .. d.name .. '|' .. tostring(d.connected) .. '|' .. tostring(d.paired)
  end
  quarn.emit('quarn.test.result', {powered = tostring(bt.powered('ignored', 1)), devices = devices == nil and 'nil' or list,
    empty = devices ~= nil and #devices == 0})
end)
quarn.on('quarn.test.act', function(e)
  local d = e.data
  local f = bt[d.fn]
  local arg = d.arg
  if d.kind == 'number' then arg = tonumber(arg) elseif d.kind == 'table' then arg = {} elseif d.kind == 'none' then arg = nil end
  local ok, err = pcall(function() if d.kind == 'none' then return f() end return f(arg) end)
  quarn.emit('quarn.test.acted', {ok = ok, err = err and tostring(err) or ''})
end)
)";

class LuaBluetooth : public DbusDaemon {
 protected:
  void start_lua(bool enumerate = false) {
    home.write_file("cfg/quarn/init.lua", kLuaInit);
    ASSERT_TRUE(start(enumerate ? std::map<std::string, std::string>{{"bluetooth", ""}}
                                : std::map<std::string, std::string>{}))
        << daemon->process().out();
    subscribe("quarn.test.**");
    std::optional<json> pong;
    for (int i = 0; i < 100 && !pong; ++i) {
      call("emit", json{{"event", "quarn.test.ping"}});
      pong = next_event("quarn.test.pong", 50ms);
    }
    ASSERT_TRUE(pong);
  }
  json query() {
    call("emit", json{{"event", "quarn.test.query"}});
    auto r = next_event("quarn.test.result", 30s);
    EXPECT_TRUE(r) << daemon->process().out();
    return r ? (*r)["data"] : json();
  }
  json act(const std::string& fn, const std::string& kind, const json& arg = nullptr) {
    call("emit", json{{"event", "quarn.test.act"}, {"data", {{"fn", fn}, {"kind", kind}, {"arg", arg}}}});
    auto r = next_event("quarn.test.acted");
    EXPECT_TRUE(r);
    return r ? (*r)["data"] : json();
  }
  // A property of the mock's adapter hci0, read from Python.
  std::string adapter_property(const std::string& name) {
    auto out = buses.py(Bus::System, "print(bool(bus.get_object('org.bluez', '/org/bluez/hci0').Get('org.bluez.Adapter1', '" +
                                         name + "', dbus_interface='org.freedesktop.DBus.Properties')))");
    return out ? out->substr(0, out->find('\n')) : "?";
  }
  bool wait_property(const std::string& name, const std::string& want) {
    for (int i = 0; i < 50; ++i) {
      if (adapter_property(name) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(LuaBluetooth, QueriesAndActionsAgainstBluez) {
  ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
  start_lua();

  // BlueZ without adapter: no powered state, an empty device list.
  json r = query();
  EXPECT_EQ(r["powered"], "nil");
  EXPECT_EQ(r["empty"], true);
  EXPECT_EQ(act("connect", "string", "AA:BB:CC:DD:EE:FF")["ok"], true);
  EXPECT_TRUE(daemon->process().wait_for_output("quarn.bluetooth.connect failed: no Bluetooth adapter found"));

  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) +
                                        "bz.AddAdapter('hci0', 'host', dbus_interface=BM)\n"
                                        "bz.AddDevice('hci0', 'AA:BB:CC:DD:EE:FF', 'Phone', dbus_interface=BM)\n"
                                        "bz.AddDevice('hci0', '11:22:33:44:55:66', 'Watch', dbus_interface=BM)\n"
                                        "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)\n"
                                        "bus.get_object('org.bluez', '/org/bluez/hci0').SetDiscoveryFilter({}, "
                                        "dbus_interface='org.bluez.Adapter1')\n"));
  r = query();
  EXPECT_EQ(r["powered"], "true");
  // Listed by object path.
  EXPECT_EQ(r["devices"], json::array({"11:22:33:44:55:66|Watch|true|false", "AA:BB:CC:DD:EE:FF|Phone|false|false"}));

  // power with no argument switches off; any value but nil and false is true.
  EXPECT_EQ(act("power", "none")["ok"], true);
  EXPECT_TRUE(wait_property("Powered", "False"));
  EXPECT_EQ(query()["powered"], "false");
  EXPECT_EQ(act("power", "number", 0)["ok"], true);
  EXPECT_TRUE(wait_property("Powered", "True"));

  EXPECT_EQ(act("scan", "string", "")["ok"], true);
  EXPECT_TRUE(wait_property("Discovering", "True"));
  EXPECT_EQ(act("scan", "none")["ok"], true);
  EXPECT_TRUE(wait_property("Discovering", "False"));

  // connect reaches the device object under the adapter.
  EXPECT_EQ(act("connect", "string", "AA:BB:CC:DD:EE:FF")["ok"], true);
  bool called = false;
  for (int i = 0; i < 50 && !called; ++i) {
    auto calls = buses.py(Bus::System,
                          "print(len(bus.get_object('org.bluez', '/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF')"
                          ".GetMethodCalls('Connect', dbus_interface=MOCK)))");
    called = calls && calls->rfind("1", 0) == 0;
    if (!called) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(called);

  // Addresses that name no device, or would leave the adapter's subtree,
  // fail with a warning; bad argument types are Lua errors.
  EXPECT_EQ(act("connect", "number", "12")["ok"], true);
  EXPECT_TRUE(daemon->process().wait_for_output("quarn.bluetooth.connect failed: "));
  EXPECT_EQ(act("disconnect", "string", "AA-BB-CC")["ok"], true);
  EXPECT_TRUE(daemon->process().wait_for_output("quarn.bluetooth.disconnect failed: invalid device object path"));
  EXPECT_EQ(act("connect", "string", "../../hci1/dev_AA")["ok"], true);
  EXPECT_TRUE(daemon->process().wait_for_output("invalid device object path: /org/bluez/hci0/dev_../../hci1/dev_AA"));
  // No argument, a table, a boolean (the JSON true arrives as one).
  const std::pair<const char*, json> refused[] = {{"none", nullptr}, {"table", nullptr}, {"string", true}};
  for (const auto& [kind, arg] : refused) {
    json res = act("connect", kind, arg);
    EXPECT_EQ(res["ok"], false) << kind;
    EXPECT_NE(res["err"].get<std::string>().find("bad argument #1"), std::string::npos) << res;
  }
}

// A BlueZ that stops answering holds nothing for long: start-up completes
// after the enumeration's limit, and a query gives nil after its own.
TEST_F(LuaBluetooth, StoppedServiceIsBounded) {
  pid_t mock = buses.start_mock(Bus::System, "bluez5", "org.bluez");
  ASSERT_GT(mock, 0);
  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + "bz.AddAdapter('hci0', 'host', dbus_interface=BM)"));
  ::kill(mock, SIGSTOP);
  start_lua(true);
  EXPECT_TRUE(daemon->process().wait_for_output("bluetooth enumeration skipped: "));

  // The mock stays stopped: without a bound the handler would never end.
  json r = query();
  EXPECT_EQ(r["powered"], "nil");
  EXPECT_EQ(r["devices"], "nil");
  // Handlers go on afterwards.
  call("emit", json{{"event", "quarn.test.ping"}});
  EXPECT_TRUE(next_event("quarn.test.pong"));
  ::kill(mock, SIGCONT);
}

}  // namespace
