// The D-Bus adapters of the running daemon against private buses with
// dbusmock's UPower, BlueZ and systemd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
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

constexpr const char* kRegister = kBluezRegister;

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

  // Once the charger is out, readings fall to 15 %: "quarn.power.battery.low"
  // comes with the battery alone, and nothing before it repeats the
  // unplugging (each reading sends only what changed).
  void expect_battery_low_once_unplugged(std::chrono::milliseconds timeout) {
    std::vector<json> seen;
    auto low = next_event("quarn.power.battery.low", timeout, [&](const json& e) {
      seen.push_back(e);
      return true;
    });
    ASSERT_TRUE(low) << daemon->process().out();
    EXPECT_EQ((*low)["data"], (json{{"battery_percent", 15}}));
    for (const auto& e : seen) EXPECT_NE(e["event"], "quarn.power.ac.disconnected") << e;
  }

  // BlueZ with hci0 registered with `devices` (a list for register(), the
  // headset 11:22:33:44:55:66 among them), the daemon following it without
  // a duplicate window, and the headset connected once the run reads.
  void bluez_back_without_the_keyboard(const std::string& before, std::chrono::seconds wait);

  void start_with_headset_connected(const std::string& devices, pid_t& mock) {
    mock = buses.start_mock(Bus::System, "bluez5", "org.bluez");
    ASSERT_GT(mock, 0);
    ASSERT_TRUE(buses.py(Bus::System, std::string(kBluezRegister) + "register('hci0', " + devices + ")\n"));
    ASSERT_TRUE(start({{"bluetooth", ""}}, "[events]\ndedup_window_ms = 0\n")) << daemon->process().out();
    subscribe("quarn.**");
    ASSERT_TRUE(until_event(Bus::System, std::string(kBluez) + "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)",
                            "quarn.device.connected"))
        << daemon->process().out();
  }

  // The systemd stand-in on the session bus with `args` (options, then
  // units) around the bus address; its pid, or -1.
  pid_t start_manager(std::vector<std::string> options = {}, const std::vector<std::string>& units = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/support/systemd_user_manager.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(buses.address(Bus::Session));
    argv.insert(argv.end(), units.begin(), units.end());
    return buses.start_service(Bus::Session, argv, "org.freedesktop.systemd1");
  }

  // The daemon following web, job and db without a duplicate window, once
  // the last is watched; the stream subscribed to the service events.
  void start_following_units() {
    ASSERT_TRUE(start({{"systemd", R"(units = ["web.service", "job.service", "db.service"])" "\n"}},
                      "[events]\ndedup_window_ms = 0\n"))
        << daemon->process().out();
    ASSERT_TRUE(daemon->process().wait_for_output("systemd resolved unit 'db.service'")) << daemon->process().out();
    subscribe("quarn.service.**");
  }

  static json service_event(const char* kind, const char* unit, std::optional<const char*> result = std::nullopt) {
    json e{{"event", std::string("quarn.service.") + kind}, {"data", {{"unit", unit}}}};
    if (result) e["data"]["result"] = *result;
    return e;
  }

  // The next `n` streamed events as event and data, in the order they came
  // (fewer when `wait` passes without one).
  std::vector<json> next_events(size_t n, std::chrono::milliseconds wait = 10s) {
    std::vector<json> out;
    while (out.size() < n) {
      auto line = stream->read_line(wait);
      if (!line) break;
      json e = json::parse(*line);
      out.push_back({{"event", e["event"]}, {"data", e["data"]}});
    }
    return out;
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
  EXPECT_FALSE((*low)["data"].contains("ac_connected")) << "the AC did not change";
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

// UPower as it really behaves: one PropertiesChanged per property, often an
// UpdateTime-only one beside it, and properties the reading does not need.
TEST_F(DbusDaemon, UpowerPublishesChangesOnlyAndReadsOnceAfterABurst) {
  ASSERT_GT(buses.start_mock(Bus::System, "upower", "org.freedesktop.UPower"), 0);
  const std::string bat = "/org/freedesktop/UPower/devices/bat0";
  const std::string display = "/org/freedesktop/UPower/devices/DisplayDevice";
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpowerSetup) + R"(
for p in [')" + bat + "', '" + display + R"(']:
    bus.get_object('org.freedesktop.UPower', p).AddProperty('org.freedesktop.UPower.Device', 'UpdateTime', dbus.UInt64(1), dbus_interface=MOCK)
)"));
  ASSERT_TRUE(start({{"power", ""}})) << daemon->process().out();
  subscribe("quarn.power.**");
  ASSERT_TRUE(until_event(
      Bus::System, std::string(kUpower) + "up.SetDeviceProperties('" + bat + "', {'UpdateTime': dbus.UInt64(2)}, dbus_interface=MOCK)",
      "quarn.power.changed", [&](const json& e) { return at(e, "/data/path") == bat; }))
      << daemon->process().out();
  auto power = [&] { return *call("state.get", json{{"key", "power"}}); };
  EXPECT_EQ(power(), (json{{"ac_connected", true}, {"battery_percent", 50}, {"battery_low", false}}));

  // Unplugged, then the battery drains through seven readings to 15 %: one
  // AC event in all, and the level events carry the battery alone.
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) + "up.SetDeviceProperties('/org/freedesktop/UPower/devices/ac', "
                                                          "{'Online': False}, dbus_interface=MOCK)\n"));
  auto unplugged = next_event("quarn.power.ac.disconnected");
  ASSERT_TRUE(unplugged) << daemon->process().out();
  EXPECT_EQ((*unplugged)["data"], (json{{"ac_connected", false}}));
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) + "for i, p in enumerate([49, 48, 47, 46, 45, 44, 15]):\n"
                                                          "    up.SetDeviceProperties('" + display + "', {'Percentage': float(p), 'UpdateTime': dbus.UInt64(10 + i)}, dbus_interface=MOCK)\n"
                                                          "    up.SetDeviceProperties('" + bat + "', {'UpdateTime': dbus.UInt64(10 + i)}, dbus_interface=MOCK)\n"));
  expect_battery_low_once_unplugged(10s);
  EXPECT_EQ(power(), (json{{"ac_connected", false}, {"battery_percent", 15}, {"battery_low", true}}));

  // A property the reading does not need, too large to convert, fails
  // nothing; then a burst of signals costs a reading or two, not one each.
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) + R"(
bus.get_object('org.freedesktop.UPower', ')" + display + R"(').AddProperty('org.freedesktop.UPower.Device', 'Blob', dbus.Array([dbus.Byte(1)] * 100001, signature='y'), dbus_interface=MOCK)
b = bus.get_object('org.freedesktop.UPower', ')" + bat + R"(')
b.AddMethod('com.example.Burst', 'Burst', '', '', """
for i in range(120):
    self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                    ['org.freedesktop.UPower.Device', {'UpdateTime': dbus.UInt64(100 + i, variant_level=1)}, dbus.Array([], signature='s')])
""", dbus_interface=MOCK)
up.ClearCalls(dbus_interface=MOCK)
b.Burst(dbus_interface='com.example.Burst')
up.SetDeviceProperties(')" + display + R"(', {'Percentage': 9.0}, dbus_interface=MOCK)
)"));
  auto very_low = next_event("quarn.power.battery.very_low");
  ASSERT_TRUE(very_low) << daemon->process().out();
  EXPECT_EQ((*very_low)["data"], (json{{"battery_percent", 9}}));
  auto reads = buses.py(Bus::System, std::string(kUpower) + "print(len(up.GetMethodCalls('EnumerateDevices', dbus_interface=MOCK)))");
  ASSERT_TRUE(reads);
  EXPECT_LE(std::stoi(*reads), 5) << "121 device signals";

  // A reading that fails (a device without a Type) warns once a minute at
  // most and leaves the state as it was.
  auto& p = daemon->process();
  const std::string failed = "upower snapshot read failed: ";
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) +
                                        "up.AddObject('/org/freedesktop/UPower/devices/broken', 'org.freedesktop.UPower.Device', {}, [], dbus_interface=MOCK)\n"
                                        "up.SetDeviceProperties('" + display + "', {'Percentage': 40.0}, dbus_interface=MOCK)"));
  ASSERT_TRUE(p.wait_for_output("WARN quarnd::adapters::power_upower: " + failed)) << p.out();
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) +
                                        "up.SetDeviceProperties('" + display + "', {'Percentage': 41.0}, dbus_interface=MOCK)"));
  ASSERT_TRUE(p.wait_for_output("DEBUG quarnd::adapters::power_upower: " + failed)) << p.out();
  size_t warnings = 0;
  for (size_t at = 0; (at = p.out().find("WARN quarnd::adapters::power_upower: " + failed, at)) != std::string::npos; ++at)
    ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(power(), (json{{"ac_connected", false}, {"battery_percent", 9}, {"battery_low", true}}));

  // Readable again; then the battery taken out reads null.
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) +
                                        "up.RemoveObject('/org/freedesktop/UPower/devices/broken', dbus_interface=MOCK)\n"
                                        "up.SetDeviceProperties('" + display + "', {'Percentage': 42.0}, dbus_interface=MOCK)"));
  auto back = next_event("quarn.power.changed", 10s, [](const json& e) { return at(e, "/data/battery_percent") == 42; });
  ASSERT_TRUE(back) << p.out();
  ASSERT_TRUE(buses.py(Bus::System, std::string(kUpower) + "up.RemoveDevice('" + bat + "', dbus_interface=MOCK)\n" +
                                        "up.SetDeviceProperties('" + display + "', {'IsPresent': False}, dbus_interface=MOCK)"));
  auto removed = next_event("quarn.power.changed", 10s, [](const json& e) {
    return e["data"].contains("battery_percent") && e["data"]["battery_percent"].is_null();
  });
  ASSERT_TRUE(removed) << p.out();
  EXPECT_EQ(power(), (json{{"ac_connected", false}, {"battery_percent", nullptr}, {"battery_low", false}}));
}

// The real upowerd, over umockdev's sysfs and uevents, where it runs: an
// unplugged AC and a draining battery give one AC event and level events
// that carry the battery alone.
TEST_F(DbusDaemon, RealUpowerdOverUmockdev) {
  if (::geteuid() != 0 || ::access("/usr/libexec/upowerd", X_OK) != 0 ||
      ::access("/usr/bin/umockdev-wrapper", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root, upowerd, umockdev-wrapper and unshare (scripts/deps.sh installs them)";
  const std::string fifo = buses.dir() + "/upowerd.cmd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read and write: opening never waits for the driver, which may not run.
  const int commands = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(commands, 0);
  Process upowerd({"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                   "mkdir -p /var/lib/upower && mount -t tmpfs tmpfs /var/lib/upower && "
                   "exec /usr/bin/umockdev-wrapper /usr/bin/python3 \"$0\" \"$1\"",
                   QUARN_SOURCE_DIR "/tests/support/upowerd_umockdev.py", fifo},
                  home.env(buses.env()));
  auto send = [&](const std::string& command) {
    const std::string line = command + "\n";
    EXPECT_EQ(::write(commands, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return upowerd.wait_for_output("ok " + command + "\n", 15s);
  };
  if (!buses.wait_for_name(Bus::System, "org.freedesktop.UPower", true, 20s)) {
    ::close(commands);
    GTEST_SKIP() << "upowerd did not start here: " << upowerd.err();
  }
  ASSERT_TRUE(start({{"power", ""}})) << daemon->process().out();
  EXPECT_EQ(health_adapters()["upower"], "connected") << health_adapters();
  auto power = [&] { return *call("state.get", json{{"key", "power"}}); };
  // upowerd may still be adding its devices when the run reads first.
  json now;
  for (int i = 0; i < 200; ++i) {
    now = power();
    if (now == json{{"ac_connected", true}, {"battery_percent", 80}, {"battery_low", false}}) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(now, (json{{"ac_connected", true}, {"battery_percent", 80}, {"battery_low", false}}));

  subscribe("quarn.power.**");
  ASSERT_TRUE(send("set AC online 0")) << upowerd.out();
  auto unplugged = next_event("quarn.power.ac.disconnected");
  ASSERT_TRUE(unplugged) << daemon->process().out();
  EXPECT_EQ((*unplugged)["data"], (json{{"ac_connected", false}}));
  // Seven readings down to 15 % (of 60 Wh).
  for (const char* wh : {"47000000", "46000000", "45000000", "44000000", "43000000", "42000000", "9000000"})
    ASSERT_TRUE(send(std::string("set BAT0 energy_now ") + wh)) << upowerd.out();
  expect_battery_low_once_unplugged(15s);
  EXPECT_EQ(power(), (json{{"ac_connected", false}, {"battery_percent", 15}, {"battery_low", true}}));
  send("quit");
  ::close(commands);
  EXPECT_TRUE(upowerd.wait(10s));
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
  // Connected again: the signal carries only what changed, the name is the
  // one the device list gave.
  auto early = until_event(Bus::System,
                           std::string(kBluez) + "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)",
                           "quarn.device.connected");
  ASSERT_TRUE(early) << daemon->process().out();
  EXPECT_EQ((*early)["data"]["name"], "Early");

  // A scan finds devices, none of them paired: BlueZ makes an object for
  // each, and nothing is announced as paired. The first paired event is
  // the phone's, paired after them.
  const std::string path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + R"(
hci = bus.get_object('org.bluez', '/org/bluez/hci0')
hci.SetDiscoveryFilter({}, dbus_interface='org.bluez.Adapter1')
hci.StartDiscovery(dbus_interface='org.bluez.Adapter1')
for i in range(6):
    bz.AddDevice('hci0', '10:00:00:00:00:0%d' % i, 'Passer-by %d' % i, dbus_interface=BM)
bz.AddDevice('hci0', 'AA:BB:CC:DD:EE:FF', 'Phone', dbus_interface=BM)
hci.StopDiscovery(dbus_interface='org.bluez.Adapter1')
bz.PairDevice('hci0', 'AA:BB:CC:DD:EE:FF', 5898764, dbus_interface=BM)
)"));
  auto paired = next_event("quarn.bluetooth.device.paired");
  ASSERT_TRUE(paired) << daemon->process().out();
  EXPECT_EQ((*paired)["source"], "bluetooth");
  EXPECT_EQ((*paired)["data"]["id"], path);
  EXPECT_EQ((*paired)["data"]["address"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ((*paired)["data"]["name"], "Phone");
  EXPECT_EQ((*paired)["data"]["raw"]["properties"]["RSSI"], -79);
  EXPECT_EQ((*paired)["data"]["raw"]["properties"]["Paired"], true);

  // Device1.Connect sends Connected alone, as BlueZ does.
  ASSERT_TRUE(buses.py(Bus::System, "bus.get_object('org.bluez', '" + path + "').Connect(dbus_interface='org.bluez.Device1')"));
  auto connected = next_event("quarn.device.connected", 10s, [&](const json& e) { return at(e, "/data/id") == path; });
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["data"]["raw"]["properties"], (json{{"Connected", true}}));
  EXPECT_EQ((*connected)["data"]["name"], "Phone");
  devices = (*call("state.get", json{{"key", "devices"}}))["connected"];
  ASSERT_EQ(devices.size(), 2u) << devices;
  EXPECT_EQ(devices[1]["name"], "Phone");

  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + "bz.DisconnectDevice('hci0', 'AA:BB:CC:DD:EE:FF', dbus_interface=BM)"));
  auto gone = next_event("quarn.device.disconnected", 10s, [&](const json& e) { return at(e, "/data/id") == path; });
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["data"]["address"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ((*gone)["data"]["name"], "Phone");
  devices = (*call("state.get", json{{"key", "devices"}}))["connected"];
  EXPECT_EQ(devices.size(), 1u) << devices;

  // A device object the run never heard of (no InterfacesAdded): its name
  // is asked for.
  const std::string quiet = "/org/bluez/hci0/dev_12_34_56_78_9A_BC";
  ASSERT_TRUE(buses.py(Bus::System, R"(
bus.get_object('org.bluez', '/').AddObject(')" + quiet + R"(', 'org.bluez.Device1',
    {'Address': '12:34:56:78:9A:BC', 'Name': 'Quiet', 'Alias': 'Quiet', 'Paired': True, 'Connected': False}, [], dbus_interface=MOCK)
bus.get_object('org.bluez', ')" + quiet + R"(').EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
    ['org.bluez.Device1', {'Connected': dbus.Boolean(True, variant_level=1)}, dbus.Array([], signature='s')], dbus_interface=MOCK)
)"));
  auto asked = next_event("quarn.device.connected", 10s, [&](const json& e) { return at(e, "/data/id") == quiet; });
  ASSERT_TRUE(asked) << daemon->process().out();
  EXPECT_EQ((*asked)["data"]["name"], "Quiet");

  // Scanned devices going out of range are not unpaired; the phone removed
  // after them is, and its event is the first.
  ASSERT_TRUE(buses.py(Bus::System, R"(
hci = bus.get_object('org.bluez', '/org/bluez/hci0')
for i in range(6):
    hci.RemoveDevice('/org/bluez/hci0/dev_10_00_00_00_00_0%d' % i, dbus_interface='org.bluez.Adapter1')
hci.RemoveDevice(')" + path + R"(', dbus_interface='org.bluez.Adapter1')
)"));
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

// BlueZ stopped and started again with a paired device that was connected:
// while it is gone the device is disconnected (and off the state); the new
// service announces its paired devices again, which is no new pairing.
TEST_F(DbusDaemon, BluetoothServiceRestartDisconnectsAndKeepsPairings) {
  pid_t mock = buses.start_mock(Bus::System, "bluez5", "org.bluez");
  ASSERT_GT(mock, 0);
  const std::string path = "/org/bluez/hci0/dev_11_22_33_44_55_66";
  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) +
                                        "bz.AddAdapter('hci0', 'host', dbus_interface=BM)\n"
                                        "bz.AddDevice('hci0', '11:22:33:44:55:66', 'Headset', dbus_interface=BM)\n"
                                        "bz.PairDevice('hci0', '11:22:33:44:55:66', 5898764, dbus_interface=BM)\n"));
  ASSERT_TRUE(start({{"bluetooth", ""}})) << daemon->process().out();
  subscribe("quarn.**");
  const std::string connect = std::string(kBluez) + "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)";
  ASSERT_TRUE(until_event(Bus::System, connect, "quarn.device.connected")) << daemon->process().out();
  auto listed = [&] { return (*call("state.get", json{{"key", "devices"}}))["connected"]; };
  ASSERT_EQ(listed().size(), 1u);

  buses.stop_mock(mock);
  auto gone = next_event("quarn.device.disconnected");
  ASSERT_TRUE(gone) << daemon->process().out();
  EXPECT_EQ((*gone)["data"]["id"], path);
  EXPECT_EQ((*gone)["data"]["name"], "Headset");
  EXPECT_EQ(listed(), json::array());

  // The new service registers its adapter with its paired device, as
  // bluetoothd does at start, then connects it.
  ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
  ASSERT_TRUE(buses.py(Bus::System, std::string(kRegister) +
                                        "register('hci0', [('11:22:33:44:55:66', 'Headset', True, False)])\n"));
  std::vector<json> seen;
  auto back = until_event(Bus::System, R"(
bus.get_object('org.bluez', ')" + path + R"(').EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
    ['org.bluez.Device1', {'Connected': dbus.Boolean(True, variant_level=1)}, dbus.Array([], signature='s')], dbus_interface=MOCK)
)",
                          "quarn.device.connected", [&](const json& e) {
                            seen.push_back(e);
                            return true;
                          });
  ASSERT_TRUE(back) << daemon->process().out();
  for (const auto& e : seen) {
    EXPECT_NE(e["event"], "quarn.bluetooth.device.paired") << e;
    EXPECT_NE(e["event"], "quarn.bluetooth.device.unpaired") << e;
  }
  EXPECT_EQ(listed().size(), 1u);
}

// A connected device whose object goes: removed by its adapter, removed
// with its adapter (a dongle pulled: bluetoothd removes the devices first),
// or its adapter gone without a word for it. It is told disconnected (and
// unpaired when its object went), leaves the state, and stays gone through
// a restart of the bus and BlueZ.
TEST_F(DbusDaemon, AConnectedDeviceWhoseObjectGoesIsDisconnected) {
  const std::string path = "/org/bluez/hci0/dev_11_22_33_44_55_66";
  const struct {
    const char* what;
    std::string code;
    std::vector<std::string> want;
  } rows[] = {
      {"removed by its adapter",
       "bus.get_object('org.bluez', '/org/bluez/hci0').RemoveDevice('" + path + "', dbus_interface='org.bluez.Adapter1')",
       {"quarn.device.disconnected", "quarn.bluetooth.device.unpaired"}},
      {"removed with its adapter", "bz.RemoveAdapterWithDevices('hci0', dbus_interface=BM)",
       {"quarn.device.disconnected", "quarn.bluetooth.device.unpaired"}},
      {"its adapter gone alone", "bz.RemoveAdapter('hci0', dbus_interface=BM)", {"quarn.device.disconnected"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    pid_t mock = -1;
    start_with_headset_connected("[('11:22:33:44:55:66', 'Headset', True, False)]", mock);
    if (HasFatalFailure()) return;
    auto& p = daemon->process();
    auto listed = [&] { return (*call("state.get", json{{"key", "devices"}}))["connected"]; };
    ASSERT_EQ(listed().size(), 1u);

    ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + row.code));
    std::vector<std::string> told;
    const std::set<std::string> kinds{"quarn.device.connected", "quarn.device.disconnected",
                                      "quarn.bluetooth.device.paired", "quarn.bluetooth.device.unpaired"};
    next_event(row.want.back(), 10s, [&](const json& e) {
      if (!kinds.count(e["event"].get<std::string>())) return false;
      // Repeats of the connection above may still come first.
      if (told.empty() && e["event"] == "quarn.device.connected") return false;
      told.push_back(e["event"].get<std::string>());
      EXPECT_EQ(at(e, "/data/id"), path) << e;
      return true;
    });
    EXPECT_EQ(told, row.want) << p.out();
    EXPECT_EQ(listed(), json::array());

    // The bus and BlueZ come back with the adapter and no device; a speaker
    // paired and connected then is all there is.
    buses.stop_bus(Bus::System);
    ASSERT_TRUE(p.wait_for_output("bluetooth D-Bus unavailable: ")) << p.out();
    ASSERT_TRUE(buses.start_bus(Bus::System));
    ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
    ASSERT_TRUE(buses.py(Bus::System, std::string(kRegister) + "register('hci0', [])\n"
                                      "bz.AddDevice('hci0', '33:44:55:66:77:88', 'Speaker', dbus_interface=BM)\n"
                                      "bz.PairDevice('hci0', '33:44:55:66:77:88', 5898764, dbus_interface=BM)\n"));
    told.clear();
    auto speaker = until_event(Bus::System, std::string(kBluez) + "bz.ConnectDevice('hci0', '33:44:55:66:77:88', dbus_interface=BM)",
                               "quarn.device.connected", [&](const json& e) {
                                 if (at(e, "/data/id") == path && kinds.count(e["event"].get<std::string>()))
                                   told.push_back(e["event"].get<std::string>());
                                 return at(e, "/data/address") == "33:44:55:66:77:88";
                               });
    ASSERT_TRUE(speaker) << p.out();
    // After a bare adapter removal the pairing is settled when it is back.
    EXPECT_EQ(told, row.want.size() == 1 ? std::vector<std::string>{"quarn.bluetooth.device.unpaired"}
                                         : std::vector<std::string>{});
    json now = listed();
    ASSERT_EQ(now.size(), 1u) << now;
    EXPECT_EQ(now[0]["id"], "/org/bluez/hci0/dev_33_44_55_66_77_88");
    daemon->stop();
    daemon.reset();
    stream.reset();
    buses.stop_bus(Bus::System);
    ASSERT_TRUE(buses.start_bus(Bus::System));
  }
}

// BlueZ comes back without a device it had paired, and registers its
// adapter only after it owns its name (bluetoothd sets its controllers up
// after it joins the bus): the pairing is told over once the adapter is
// shown without it, and pairing the device again is told. `before` runs on
// the new BlueZ before its adapter is registered; `wait` bounds the wait for
// the unpairing.
void DbusDaemon::bluez_back_without_the_keyboard(const std::string& before, std::chrono::seconds wait) {
  const std::string keyboard = "/org/bluez/hci0/dev_22_33_44_55_66_77";
  pid_t mock = -1;
  start_with_headset_connected(
      "[('22:33:44:55:66:77', 'Keyboard', True, False), ('11:22:33:44:55:66', 'Headset', True, False)]", mock);
  if (HasFatalFailure()) return;
  auto& p = daemon->process();

  buses.stop_mock(mock);
  ASSERT_TRUE(buses.wait_for_name(Bus::System, "org.bluez", false));
  ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
  if (!before.empty()) ASSERT_TRUE(buses.py(Bus::System, before));
  ASSERT_TRUE(buses.py(Bus::System, std::string(kRegister) + "register('hci0', [('11:22:33:44:55:66', 'Headset', True, False)])\n"));
  std::vector<std::string> told;
  const std::set<std::string> kinds{"quarn.bluetooth.device.paired", "quarn.bluetooth.device.unpaired"};
  auto unpaired = next_event("quarn.bluetooth.device.unpaired", wait, [&](const json& e) {
    if (kinds.count(e["event"].get<std::string>())) told.push_back(e["event"].get<std::string>() + " " + at(e, "/data/id").get<std::string>());
    return true;
  });
  ASSERT_TRUE(unpaired) << p.out();
  EXPECT_EQ(told, std::vector<std::string>{"quarn.bluetooth.device.unpaired " + keyboard});

  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) +
                                          "bz.AddDevice('hci0', '22:33:44:55:66:77', 'Keyboard', dbus_interface=BM)\n"
                                          "bz.PairDevice('hci0', '22:33:44:55:66:77', 5898764, dbus_interface=BM)\n"));
  auto again = next_event("quarn.bluetooth.device.paired");
  ASSERT_TRUE(again) << p.out();
  EXPECT_EQ((*again)["data"]["id"], keyboard);
  EXPECT_EQ((*again)["data"]["name"], "Keyboard");
}

TEST_F(DbusDaemon, BluezBackWithoutAPairedDeviceTellsItUnpaired) { bluez_back_without_the_keyboard("", 15s); }

// The same, but BlueZ fails the list asked when the adapter appears (busy
// registering its devices): the run fails and the next one settles the
// pairings, so the keyboard is told unpaired and its next pairing is told.
TEST_F(DbusDaemon, BluezListFailingWhenTheAdapterAppearsIsSettledByTheNextRun) {
  // The first list with an adapter in it fails.
  bluez_back_without_the_keyboard(R"(root = bus.get_object('org.bluez', '/')
root.AddMethod('org.freedesktop.DBus.ObjectManager', 'GetManagedObjects', '', 'a{oa{sa{sv}}}',
    "if '/org/bluez/hci0' in objects and not getattr(self, 'listing_failed', False):\n"
    "    self.listing_failed = True\n"
    "    raise dbus.exceptions.DBusException('busy', name='org.bluez.Error.Failed')\n"
    "ret = {dbus.ObjectPath(k): objects[k].props for k in objects.keys() if k != '/'}\n",
    dbus_interface=MOCK)
)", 60s);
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

// The system bus dies and comes back with a BlueZ that has other objects:
// the headset it brings back paired but not connected is told disconnected,
// the paired keyboard it lacks is told unpaired, the speaker it brings
// paired is told paired; pairing the keyboard again is told. The daemon is
// held (SIGSTOP) while the new BlueZ is set up, so that its next run finds
// it whole.
TEST_F(DbusDaemon, BluetoothAfterTheBusCameBackTellsWhatChanged) {
  const std::string headset = "/org/bluez/hci0/dev_11_22_33_44_55_66";
  const std::string keyboard = "/org/bluez/hci0/dev_22_33_44_55_66_77";
  const std::string speaker = "/org/bluez/hci0/dev_33_44_55_66_77_88";
  ASSERT_GT(buses.start_mock(Bus::System, "bluez5", "org.bluez"), 0);
  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) + R"(
bz.AddAdapter('hci0', 'host', dbus_interface=BM)
for address, name in (('11:22:33:44:55:66', 'Headset'), ('22:33:44:55:66:77', 'Keyboard')):
    bz.AddDevice('hci0', address, name, dbus_interface=BM)
    bz.PairDevice('hci0', address, 5898764, dbus_interface=BM)
bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)
)"));
  ASSERT_TRUE(start({{"bluetooth", ""}})) << daemon->process().out();
  auto& p = daemon->process();
  ASSERT_TRUE(p.wait_for_output("bluetooth enumerated 1 connected device(s)")) << p.out();
  subscribe("quarn.**");
  // The run reads once a signal comes through.
  ASSERT_TRUE(until_event(Bus::System, std::string(kBluez) + "bz.ConnectDevice('hci0', '11:22:33:44:55:66', dbus_interface=BM)",
                          "quarn.device.connected"))
      << p.out();
  auto listed = [&] { return (*call("state.get", json{{"key", "devices"}}))["connected"]; };
  ASSERT_EQ(listed().size(), 1u);

  buses.stop_bus(Bus::System);
  ASSERT_TRUE(p.wait_for_output("bluetooth D-Bus unavailable: ")) << p.out();
  p.signal(SIGSTOP);
  const bool back = buses.start_bus(Bus::System) && buses.start_mock(Bus::System, "bluez5", "org.bluez") > 0 &&
                    buses.py(Bus::System, std::string(kBluez) + "bz.AddAdapter('hci0', 'host', dbus_interface=BM)\n" + R"(
for path, address, name in ((')" + headset + R"(', '11:22:33:44:55:66', 'Headset'),
                            (')" + speaker + R"(', '33:44:55:66:77:88', 'Speaker')):
    bus.get_object('org.bluez', '/').AddObject(path, 'org.bluez.Device1',
        {'Address': address, 'Name': name, 'Alias': name, 'Paired': True, 'Connected': False}, [], dbus_interface=MOCK)
)");
  p.signal(SIGCONT);
  ASSERT_TRUE(back);

  // What the next run tells, until the speaker's pairing (the last of it).
  std::vector<std::string> told;
  const std::set<std::string> kinds{"quarn.device.connected", "quarn.device.disconnected",
                                    "quarn.bluetooth.device.paired", "quarn.bluetooth.device.unpaired"};
  auto paired = next_event("quarn.bluetooth.device.paired", 20s, [&](const json& e) {
    if (!kinds.count(e["event"].get<std::string>())) return false;
    told.push_back(e["event"].get<std::string>() + " " + at(e, "/data/id").get<std::string>());
    return true;
  });
  ASSERT_TRUE(paired) << p.out();
  // The headset may be told disconnected when BlueZ leaves the old bus or by
  // the next run, once either way; a repeated connection above may still
  // come before it.
  while (!told.empty() && told.front() == "quarn.device.connected " + headset) told.erase(told.begin());
  EXPECT_EQ(told, (std::vector<std::string>{"quarn.device.disconnected " + headset,
                                            "quarn.bluetooth.device.unpaired " + keyboard,
                                            "quarn.bluetooth.device.paired " + speaker}));
  EXPECT_EQ((*paired)["data"]["name"], "Speaker");
  EXPECT_EQ(listed(), json::array());

  ASSERT_TRUE(buses.py(Bus::System, std::string(kBluez) +
                                        "bz.AddDevice('hci0', '22:33:44:55:66:77', 'Keyboard', dbus_interface=BM)\n"
                                        "bz.PairDevice('hci0', '22:33:44:55:66:77', 5898764, dbus_interface=BM)\n"));
  auto again = next_event("quarn.bluetooth.device.paired");
  ASSERT_TRUE(again) << p.out();
  EXPECT_EQ((*again)["data"]["id"], keyboard);
}

// The user manager as systemd 252 behaves (tests/support/systemd_user_manager.py):
// units not loaded until asked for and unloaded after their stop job, Result
// in the Service interface's own signal, every signal carrying the whole
// property set. Each step's events are read one by one, so an event too many
// or out of order fails the step.
TEST_F(DbusDaemon, SystemdUnitTransitions) {
  ASSERT_GT(buses.start_service(Bus::Session,
                                {"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/support/systemd_user_manager.py",
                                 buses.address(Bus::Session)},
                                "org.freedesktop.systemd1"),
            0);
  // Without the duplicate window, every transition shows.
  ASSERT_TRUE(start({{"systemd", R"(units = ["web.service", "job.service", "2fast.service", "deps.target", "bad"])"
                                 "\n"}},
                    "[events]\ndedup_window_ms = 0\n"))
      << daemon->process().out();
  auto& p = daemon->process();
  // The last unit is set up: every unit is watched from here on.
  ASSERT_TRUE(p.wait_for_output("systemd resolved unit 'bad' -> /org/freedesktop/systemd1/unit/bad")) << p.out();
  // Units that are not loaded are the usual case, not a fault; a name the
  // manager refuses is one.
  EXPECT_EQ(p.out().find("could not resolve unit 'web.service'"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("systemd: could not resolve unit 'bad' (not loaded?): Unit name bad is not valid."),
            std::string::npos)
      << p.out();
  subscribe("quarn.service.**");

  auto ev = [](const char* kind, const char* unit) { return json{{"event", std::string("quarn.service.") + kind},
                                                                 {"data", {{"unit", unit}}}}; };
  auto failed = [](const char* unit, json result) {
    return json{{"event", "quarn.service.failed"}, {"data", {{"unit", unit}, {"result", result}}}};
  };
  const std::string unloaded = R"(
m = dbus.Interface(bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1'), 'org.freedesktop.systemd1.Manager')
try:
    m.GetUnit('web.service')
    sys.exit('web.service is still loaded')
except dbus.exceptions.DBusException as e:
    assert e.get_dbus_message() == 'Unit web.service not loaded.', e
)";
  struct Step {
    const char* what;
    std::string code;
    std::vector<json> want;
  } steps[] = {
      {"start", "sd.Start('web.service')", {ev("started", "web.service")}},
      {"stop; the unit is unloaded", "sd.Stop('web.service')" + unloaded, {ev("stopped", "web.service")}},
      {"start after the unload", "sd.Start('web.service')", {ev("started", "web.service")}},
      {"crash", "sd.Exit('web.service', 'exit-code')", {failed("web.service", "exit-code")}},
      {"restart of the failed unit, failing again",
       "sd.Start('web.service')\nsd.Exit('web.service', 'signal')",
       {ev("started", "web.service"), failed("web.service", "signal")}},
      {"exits by itself", "sd.Start('web.service')\nsd.Exit('web.service', 'success')",
       {ev("started", "web.service"), ev("stopped", "web.service")}},
      {"oneshot", "sd.Oneshot('job.service')", {ev("started", "job.service"), ev("stopped", "job.service")}},
      {"a start that fails", "sd.FailStart('job.service', 'exit-code')", {failed("job.service", "exit-code")}},
      {"only configured units", "sd.Start('other.service')\nsd.Start('2fast.service')", {ev("started", "2fast.service")}},
      {"a unit type without Result", "sd.Fail('deps.target')", {failed("deps.target", nullptr)}},
      {"nothing else came", "sd.Stop('2fast.service')", {ev("stopped", "2fast.service")}},
  };
  const std::string sd = kSystemdControl;
  for (const auto& step : steps) {
    ASSERT_TRUE(buses.py(Bus::Session, sd + step.code)) << step.what;
    for (const json& want : step.want) {
      auto line = stream->read_line(10s);
      ASSERT_TRUE(line) << step.what << ": no " << want.dump() << "\n" << p.out();
      json e = json::parse(*line);
      EXPECT_EQ((json{{"event", e["event"]}, {"data", e["data"]}}), want) << step.what;
      EXPECT_EQ(e["source"], "systemd");
    }
  }
}

// The user manager restarts on the same bus (a new owner of its name) and
// comes back with other units running: what changed while it was away is
// told, and the new manager's signals are followed from then on.
TEST_F(DbusDaemon, SystemdFollowsARestartedManager) {
  pid_t manager = start_manager();
  ASSERT_GT(manager, 0);
  start_following_units();
  auto& p = daemon->process();
  const std::string sd = kSystemdControl;
  auto ev = [](const char* kind, const char* unit) { return service_event(kind, unit); };
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Start('web.service')\nsd.Start('db.service')"));
  EXPECT_EQ(next_events(2), (std::vector<json>{ev("started", "web.service"), ev("started", "db.service")}));

  buses.stop_mock(manager);
  ASSERT_TRUE(buses.wait_for_name(Bus::Session, "org.freedesktop.systemd1", false));
  manager = start_manager({}, {"job.service", "db.service"});
  ASSERT_GT(manager, 0);
  auto changed = next_events(2);
  std::sort(changed.begin(), changed.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(changed, (std::vector<json>{ev("started", "job.service"), ev("stopped", "web.service")})) << p.out();

  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Stop('job.service')\nsd.Start('web.service')"));
  EXPECT_EQ(next_events(2), (std::vector<json>{ev("stopped", "job.service"), ev("started", "web.service")})) << p.out();
}

// The session bus dies and a new one starts on the same address, with a
// manager whose units moved meanwhile (one failed, one started), and one
// more stopped while the adapter waits to try again: each change is told
// once the adapter is back, the failure with its result, and the manager's
// signals are followed from then on. Then the new manager's first Subscribe
// goes unanswered: the run that waited for it fails, and the next one tells
// what changed across both. Last, a unit found failed with another result
// than the one told has failed again.
TEST_F(DbusDaemon, SystemdTellsWhatChangedWhileTheBusOrTheRunWasAway) {
  pid_t manager = start_manager();
  ASSERT_GT(manager, 0);
  start_following_units();
  auto& p = daemon->process();
  const std::string sd = kSystemdControl;
  auto ev = [](const char* kind, const char* unit) { return service_event(kind, unit); };
  // A run that failed waits out its back-off (up to 32 s after failures in
  // a row) before the next one tells what changed.
  const auto backoff = 60s;
  // The next `n` events, in order of their text.
  auto next = [&](size_t n, std::chrono::milliseconds wait) {
    std::vector<json> out = next_events(n, wait);
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return out;
  };
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Start('web.service')\nsd.Start('db.service')"));
  EXPECT_EQ(next(2, 10s), (std::vector<json>{ev("started", "db.service"), ev("started", "web.service")}));

  buses.stop_mock(manager);
  buses.stop_bus(Bus::Session);
  ASSERT_TRUE(p.wait_for_output("systemd session bus unavailable: ", backoff)) << p.out();
  ASSERT_TRUE(buses.start_bus(Bus::Session));
  manager = start_manager({}, {"web.service=failed:exit-code", "job.service", "db.service"});
  ASSERT_GT(manager, 0);
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Stop('db.service')"));
  EXPECT_EQ(next(3, backoff), (std::vector<json>{service_event("failed", "web.service", "exit-code"),
                                             ev("stopped", "db.service"), ev("started", "job.service")}))
      << p.out();
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Stop('job.service')"));
  EXPECT_EQ(next(1, 10s), (std::vector<json>{ev("stopped", "job.service")})) << p.out();

  // A new manager that does not answer the first Subscribe in time.
  buses.stop_mock(manager);
  ASSERT_TRUE(buses.wait_for_name(Bus::Session, "org.freedesktop.systemd1", false));
  manager = start_manager({"--hang-first-subscribe"}, {"db.service=failed:signal"});
  ASSERT_GT(manager, 0);
  ASSERT_TRUE(p.wait_for_output("systemd Manager.Subscribe failed: ", backoff)) << p.out();
  EXPECT_EQ(next(1, backoff), (std::vector<json>{service_event("failed", "db.service", "signal")})) << p.out();
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Start('web.service')"));
  EXPECT_EQ(next(1, 10s), (std::vector<json>{ev("started", "web.service")})) << p.out();

  // Failed again meanwhile, with another result: told; a unit as it was
  // told is not told again.
  buses.stop_mock(manager);
  ASSERT_TRUE(buses.wait_for_name(Bus::Session, "org.freedesktop.systemd1", false));
  manager = start_manager({}, {"web.service", "db.service=failed:timeout"});
  ASSERT_GT(manager, 0);
  EXPECT_EQ(next(1, backoff), (std::vector<json>{service_event("failed", "db.service", "timeout")})) << p.out();
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Stop('web.service')"));
  EXPECT_EQ(next(1, 10s), (std::vector<json>{ev("stopped", "web.service")})) << p.out();
}

// A manager that leaves a unit's state unread (too busy to answer in time)
// fails the run: the unit is not passed for inactive, which would lose its
// later stop, or tell a stop that never happened after a manager restart.
// The next run reads it, silently the first time, else telling what changed.
TEST_F(DbusDaemon, SystemdUnitStateLeftUnreadFailsTheRun) {
  pid_t manager = start_manager({"--hang-first-state"}, {"web.service"});
  ASSERT_GT(manager, 0);
  ASSERT_TRUE(start({{"systemd", R"(units = ["web.service", "job.service", "db.service"])" "\n"}},
                    "[events]\ndedup_window_ms = 0\n"))
      << daemon->process().out();
  auto& p = daemon->process();
  const std::string sd = kSystemdControl;
  auto ev = [](const char* kind, const char* unit) { return service_event(kind, unit); };
  const auto backoff = 60s;
  ASSERT_TRUE(p.wait_for_output("systemd resolved unit 'db.service'", backoff)) << p.out();
  subscribe("quarn.service.**");
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Stop('web.service')\nsd.Start('db.service')"));
  EXPECT_EQ(next_events(2), (std::vector<json>{ev("stopped", "web.service"), ev("started", "db.service")}))
      << p.out();

  // A new manager with db still running leaves db's state unread at first.
  buses.stop_mock(manager);
  ASSERT_TRUE(buses.wait_for_name(Bus::Session, "org.freedesktop.systemd1", false));
  manager = start_manager({"--hang-first-state"}, {"db.service"});
  ASSERT_GT(manager, 0);
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Start('job.service')"));
  EXPECT_EQ(next_events(1, backoff), (std::vector<json>{ev("started", "job.service")})) << p.out();
  ASSERT_TRUE(buses.py(Bus::Session, sd + "sd.Stop('db.service')"));
  EXPECT_EQ(next_events(1, backoff), (std::vector<json>{ev("stopped", "db.service")})) << p.out();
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
