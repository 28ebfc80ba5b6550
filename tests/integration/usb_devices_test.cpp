// USB devices as udev really reports them, replayed into the running daemon:
// one physical device arrives as its USB device, its interface, its input
// device and its event node (parents first, within milliseconds, all with
// the same vendor and product ids) and leaves the other way round.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/daemon_fixture.hpp"
#include "tests/support/uevent_inject.hpp"

using namespace quarn::test;

namespace {

using Props = std::map<std::string, std::string>;
struct UdevDevice {
  std::string devpath;
  Props props;
};

// The devices of one USB keyboard on `port` ("1-2"), parents first. Every
// one carries the USB ids; only the input device and its node say keyboard.
std::vector<UdevDevice> usb_keyboard(const std::string& port, int input) {
  const std::string root = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
  const std::string iface = root + "/" + port + ":1.0";
  const std::string in = iface + "/0003:046D:C31C.000" + std::to_string(input % 10) + "/input/input" +
                         std::to_string(input);
  const Props ids{{"ID_VENDOR", "Logitech"}, {"ID_VENDOR_ID", "046d"}, {"ID_MODEL", "USB_Keyboard"},
                  {"ID_MODEL_ID", "c31c"}};
  auto with = [&](Props p) {
    p.insert(ids.begin(), ids.end());
    return p;
  };
  return {
      {root, with({{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"DEVNAME", "/dev/bus/usb/001/00" + std::to_string(input % 10)},
                   {"ID_USB_INTERFACES", ":030101:030000:"}})},
      {iface, with({{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_interface"}, {"ID_USB_CLASS", "03"}})},
      {in, with({{"SUBSYSTEM", "input"}, {"NAME", "Logitech USB Keyboard"}, {"ID_INPUT", "1"}, {"ID_INPUT_KEYBOARD", "1"}})},
      {in + "/event" + std::to_string(input), with({{"SUBSYSTEM", "input"}, {"DEVNAME", "/dev/input/event" + std::to_string(input)},
                                                    {"ID_INPUT", "1"}, {"ID_INPUT_KEYBOARD", "1"}})},
  };
}

std::string sys(const UdevDevice& d) { return "/sys" + d.devpath; }

class UsbDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_private_netns()) GTEST_SKIP() << "cannot unshare the network namespace";
    // Its socket in the namespace the daemon will inherit.
    inject = std::make_unique<UeventInjector>();
    ASSERT_TRUE(inject->ok());
    home.modules_section = "builtin = true\n";
    home.write_config_with_adapters({{"udev", "subsystems = " + subsystems() + "\n"}}, events_section());
    // The devices file of the README, and a quarn.devices handler each way.
    home.write_file("cfg/quarn/devices.lua",
                    "return {\n"
                    "  { device = \"keyboard\", match = { { id_input_keyboard = true, name_contains = \"logitech\" } } },\n"
                    "  { device = \"headset\", match = { { vendor_id = \"046d\", product_id = \"0a44\" } } },\n"
                    "  { device = \"keyboard\", match = { { id_input_keyboard = true } } },\n"
                    "}\n");
    home.write_file("cfg/quarn/init.lua", "");
    home.write_file("cfg/quarn/modules/keyboard.lua", R"(
local M = quarn.module({ name = "keyboard", after = { "quarn.devices" } })
local devices = require("quarn.devices")
for _, when in ipairs({ "connected", "disconnected" }) do
  devices.on({ when = when, device = "keyboard", run = function(e)
    quarn.emit("quarn.test.keyboard", { when = when, id = e.data.id })
  end })
end
-- Answered once every event published before the ping has been handled.
quarn.on("quarn.test.ping", function() quarn.emit("quarn.test.pong", {}) end)
return M
)");
    if (hold_listing()) return;
    daemon = std::make_unique<Daemon>(home);
    ASSERT_TRUE(daemon->start());
    ASSERT_NO_FATAL_FAILURE(stream_when_ready());
  }

  virtual std::string subsystems() const { return "[\"usb\", \"input\"]"; }
  // Whether the test starts the daemon itself, with its listing held.
  virtual bool hold_listing() const { return false; }
  virtual std::string events_section() const { return ""; }

  // Subscribes to the stream once the monitor reports devices.
  void stream_when_ready() {
    stream = std::make_unique<IpcClient>(home.socket_path());
    ASSERT_TRUE(stream->request("events.subscribe", json{{"filter", "quarn.**"}}, "s"));
    // The monitor is set up once a device of its own comes through.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      inject->send("add", "/devices/virtual/input/input99", {{"SUBSYSTEM", "input"}, {"NAME", "Probe"}});
      for (const json& e : read_for(200ms)) ready |= e["event"] == "quarn.device.connected";
    }
    ASSERT_TRUE(ready) << daemon->process().out() << daemon->process().err();
  }

  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0);
    }
  }

  // Every event streamed within `d`.
  std::vector<json> read_for(std::chrono::milliseconds d) {
    std::vector<json> out;
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto line = stream->read_line(std::max(left, 1ms));
      if (line) out.push_back(json::parse(*line));
    }
    return out;
  }

  // Every event streamed until `done` holds for one (which is kept too).
  std::vector<json> read_until(const std::function<bool(const json&)>& done, std::chrono::milliseconds timeout = 10s) {
    std::vector<json> out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto line = stream->read_line(std::max(left, 1ms));
      if (!line) break;
      out.push_back(json::parse(*line));
      if (done(out.back())) return out;
    }
    ADD_FAILURE() << "not seen in time: " << json(out).dump();
    return out;
  }
  std::vector<json> until_event(const std::string& name, const std::string& id) {
    return read_until([&](const json& e) { return e["event"] == name && e["data"]["id"] == id; });
  }
  // Every event that the messages sent so far gave: a device of its own is
  // added after them, and the stream read until it is connected.
  std::vector<json> settle() {
    const std::string id = "/devices/virtual/quarn/sentinel" + std::to_string(++sentinels);
    EXPECT_TRUE(inject->send("add", id, {{"SUBSYSTEM", "input"}, {"NAME", "Sentinel"}}));
    auto events = until_event("quarn.device.connected", "/sys" + id);
    if (!events.empty()) events.pop_back();
    return events;
  }
  // The same, and then what the Lua handlers did on those events.
  std::vector<json> settle_with_handlers() {
    auto events = settle();
    IpcClient c(home.socket_path());
    EXPECT_TRUE(c.request("emit", json{{"event", "quarn.test.ping"}}));
    auto more = read_until([](const json& e) { return e["event"] == "quarn.test.pong"; });
    events.insert(events.end(), more.begin(), more.end());
    return events;
  }
  // The device events about the device at `id` or below it, by name.
  static std::vector<std::string> device_events(const std::vector<json>& events, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (std::string(e["event"]).starts_with("quarn.device.") && std::string(e["data"].value("id", "")).starts_with(id))
        out.push_back(e["event"]);
    return out;
  }

  void plug(const std::vector<UdevDevice>& devs) {
    for (const auto& d : devs) ASSERT_TRUE(inject->send("add", d.devpath, d.props));
  }
  void unplug(const std::vector<UdevDevice>& devs) {
    for (auto it = devs.rbegin(); it != devs.rend(); ++it) ASSERT_TRUE(inject->send("remove", it->devpath, it->props));
  }

  // The ids of devices.connected, the probe left out.
  std::vector<std::string> listed() {
    IpcClient c(home.socket_path());
    auto r = c.request("state.get", json{{"key", "devices.connected"}});
    std::vector<std::string> ids;
    if (!r) return ids;
    for (const auto& d : (*r)["result"])
      if (d["id"] != "/sys/devices/virtual/input/input99" && std::string(d["id"]).find("/sentinel") == std::string::npos)
        ids.push_back(d["id"]);
    return ids;
  }

  static std::vector<json> named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : events)
      if (e["event"] == name) out.push_back(e);
    return out;
  }

  std::unique_ptr<UeventInjector> inject;
  TempHome home;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<IpcClient> stream;
  int sentinels = 0;
};

// The keyboard is one device each way: one connected event with the USB
// device's id, name and ids and the keyboard flag of its input nodes, so the
// README's rule labels it and the quarn.devices handler runs once; its
// unplugging takes it off again.
TEST_F(UsbDevices, AKeyboardIsOneDeviceThatTheReadmeRuleMatches) {
  const auto kbd = usb_keyboard("1-2", 23);
  plug(kbd);
  auto events = read_for(1500ms);
  auto connected = named(events, "quarn.device.connected");
  ASSERT_EQ(connected.size(), 1u) << json(events).dump();
  const json& data = connected[0]["data"];
  EXPECT_EQ(data["id"], sys(kbd[0]));
  EXPECT_EQ(data["device"], "keyboard");
  EXPECT_EQ(data["name"], "USB_Keyboard");
  EXPECT_EQ(data["vendor"], "Logitech");
  EXPECT_EQ(data["vendor_id"], "046d");
  EXPECT_EQ(data["product_id"], "c31c");
  EXPECT_EQ(data["subsystem"], "usb");
  EXPECT_EQ(data["raw"]["id_input_keyboard"], true);
  EXPECT_EQ(data["raw"]["id_usb_class"], "03");
  // The labelled event tells the same device, from the same source.
  auto labelled = named(events, "quarn.device.keyboard.connected");
  ASSERT_EQ(labelled.size(), 1u);
  EXPECT_EQ(labelled[0]["source"], "udev");
  for (const char* key : {"id", "name", "vendor", "vendor_id", "product_id", "subsystem"})
    EXPECT_EQ(labelled[0]["data"][key], data[key]) << key;
  EXPECT_TRUE(named(events, "quarn.device.unknown.connected").empty()) << json(events).dump();
  auto ran = named(events, "quarn.test.keyboard");
  ASSERT_EQ(ran.size(), 1u) << json(events).dump();
  EXPECT_EQ(ran[0]["data"], (json{{"when", "connected"}, {"id", sys(kbd[0])}}));
  EXPECT_EQ(listed(), std::vector<std::string>{sys(kbd[0])});

  unplug(kbd);
  events = read_for(1000ms);
  auto gone = named(events, "quarn.device.disconnected");
  ASSERT_EQ(gone.size(), 1u) << json(events).dump();
  EXPECT_EQ(gone[0]["data"]["id"], sys(kbd[0]));
  EXPECT_EQ(named(events, "quarn.device.keyboard.disconnected").size(), 1u);
  ran = named(events, "quarn.test.keyboard");
  ASSERT_EQ(ran.size(), 1u) << json(events).dump();
  EXPECT_EQ(ran[0]["data"]["when"], "disconnected");
  EXPECT_TRUE(listed().empty());
}

// Two keyboards of one model on two ports, the second 25 ms after the
// first, are two devices; each unplugging takes off its own.
TEST_F(UsbDevices, TwoIdenticalKeyboardsAreTwoDevices) {
  const auto a = usb_keyboard("1-2", 23), b = usb_keyboard("1-3", 24);
  plug(a);
  std::this_thread::sleep_for(25ms);
  plug(b);
  auto events = read_for(1500ms);
  EXPECT_EQ(named(events, "quarn.test.keyboard").size(), 2u) << json(events).dump();
  EXPECT_EQ(listed(), (std::vector<std::string>{sys(a[0]), sys(b[0])}));
  unplug(a);
  events = read_for(800ms);
  EXPECT_EQ(named(events, "quarn.device.disconnected").size(), 1u) << json(events).dump();
  EXPECT_EQ(listed(), std::vector<std::string>{sys(b[0])});
  unplug(b);
  read_for(800ms);
  EXPECT_TRUE(listed().empty());
}

// Unplugged and plugged again at once: it goes and comes back, and stays
// listed.
TEST_F(UsbDevices, AQuickReplugEndsListed) {
  const auto kbd = usb_keyboard("1-2", 23);
  plug(kbd);
  read_for(800ms);
  ASSERT_EQ(listed(), std::vector<std::string>{sys(kbd[0])});
  unplug(kbd);
  plug(kbd);
  auto events = read_for(1500ms);
  std::vector<std::string> seen;
  for (const auto& e : events)
    if ((e["event"] == "quarn.device.connected" || e["event"] == "quarn.device.disconnected") &&
        e["data"]["id"] == sys(kbd[0]))
      seen.push_back(e["event"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"quarn.device.disconnected", "quarn.device.connected"}))
      << json(events).dump();
  EXPECT_EQ(listed(), std::vector<std::string>{sys(kbd[0])});
}


// A USB device with its interfaces, each with the devices below it.
struct UsbDevice {
  UdevDevice root;
  std::vector<std::pair<UdevDevice, std::vector<UdevDevice>>> interfaces;
};
struct Message {
  std::string action;
  UdevDevice device;
};

UsbDevice usb_device(const std::string& port, const Props& ids, const std::string& interfaces) {
  UsbDevice d;
  d.root = {"/devices/pci0000:00/0000:00:14.0/usb1/" + port, ids};
  d.root.props.insert({{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"DRIVER", "usb"},
                       {"DEVNAME", "/dev/bus/usb/001/0" + port.substr(2)}, {"ID_USB_INTERFACES", interfaces}});
  return d;
}
void add_interface(UsbDevice& d, int number, const std::string& driver, std::vector<UdevDevice> below = {}) {
  UdevDevice iface{d.root.devpath + "/" + d.root.devpath.substr(d.root.devpath.rfind('/') + 1) + ":1." +
                       std::to_string(number),
                   d.root.props};
  iface.props.erase("DEVNAME");
  iface.props["DEVTYPE"] = "usb_interface";
  iface.props["DRIVER"] = driver;
  for (auto& b : below) {
    b.devpath = iface.devpath + b.devpath;
    for (const auto& [key, value] : d.root.props)  // the USB ids udev gives the devices below
      if (key.starts_with("ID_")) b.props.insert({key, value});
  }
  d.interfaces.emplace_back(std::move(iface), std::move(below));
}

// udev's order: the USB device, then each interface with the devices its
// driver makes below it and the driver's bind, the USB device's own bind
// last. Unplugged: each interface's devices, its unbind and its removal,
// then the USB device's unbind and removal.
std::vector<Message> plugged(const UsbDevice& d) {
  std::vector<Message> out{{"add", d.root}};
  for (const auto& [iface, below] : d.interfaces) {
    out.push_back({"add", iface});
    for (const auto& b : below) out.push_back({"add", b});
    out.push_back({"bind", iface});
  }
  out.push_back({"bind", d.root});
  return out;
}
std::vector<Message> unplugged(const UsbDevice& d) {
  std::vector<Message> out;
  for (const auto& [iface, below] : d.interfaces) {
    for (auto b = below.rbegin(); b != below.rend(); ++b) out.push_back({"remove", *b});
    out.push_back({"unbind", iface});
    out.push_back({"remove", iface});
  }
  out.push_back({"unbind", d.root});
  out.push_back({"remove", d.root});
  return out;
}

// A USB stick, a hub and a headset that a rule labels, each plugged and
// unplugged in udev's order: one connected and one disconnected each, the
// drivers' binds and unbinds in between publishing nothing. A real change
// of one of the headset's members is the headset's, labelled as it is.
TEST_F(UsbDevices, DriverBindsAndUnbindsAreNoChange) {
  const Props ids = {{"ID_VENDOR", "Logitech"}, {"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "0a44"},
                     {"ID_MODEL", "Logitech_USB_Headset"}};
  UsbDevice stick = usb_device("1-4", {{"ID_VENDOR", "SanDisk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"},
                                       {"ID_MODEL", "Cruzer_Blade"}},
                               ":080650:");
  add_interface(stick, 0, "usb-storage");
  UsbDevice hub = usb_device("1-5", {{"ID_VENDOR", "Genesys"}, {"ID_VENDOR_ID", "05e3"}, {"ID_MODEL_ID", "0608"},
                                     {"ID_MODEL", "USB2.0_Hub"}},
                             ":090000:");
  add_interface(hub, 0, "hub");
  UsbDevice headset = usb_device("1-6", ids, ":010100:010200:030000:");
  add_interface(headset, 0, "snd-usb-audio");
  add_interface(headset, 1, "snd-usb-audio");
  add_interface(headset, 3, "usbhid",
                {{"/0003:046D:0A44.0005/input/input30", {{"SUBSYSTEM", "input"}, {"NAME", "Logitech Logitech USB Headset"}}},
                 {"/0003:046D:0A44.0005/input/input30/event30",
                  {{"SUBSYSTEM", "input"}, {"DEVNAME", "/dev/input/event30"}, {"ID_INPUT_KEY", "1"}}}});

  for (const UsbDevice* d : {&stick, &hub, &headset}) {
    const std::string id = sys(d->root);
    const std::string label = d == &headset ? "headset" : "unknown";
    for (const auto& m : plugged(*d)) ASSERT_TRUE(inject->send(m.action, m.device.devpath, m.device.props));
    auto events = until_event("quarn.device.connected", id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["data"]["device"], label);
    auto more = settle();
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(listed(), std::vector<std::string>{id});
    std::vector<std::string> expected{"quarn.device.connected", "quarn.device." + label + ".connected"};
    if (d == &headset) {
      // Its consumer-control node changes: the headset changes.
      const UdevDevice& node = headset.interfaces.back().second.back();
      ASSERT_TRUE(inject->send("change", node.devpath, node.props));
      more = until_event("quarn.device.changed", id);
      ASSERT_FALSE(more.empty());
      EXPECT_EQ(more.back()["data"]["device"], "headset");
      EXPECT_EQ(more.back()["data"]["name"], "Logitech_USB_Headset");
      events.insert(events.end(), more.begin(), more.end());
      expected.push_back("quarn.device.changed");
    }
    for (const auto& m : unplugged(*d)) ASSERT_TRUE(inject->send(m.action, m.device.devpath, m.device.props));
    more = until_event("quarn.device.disconnected", id);
    events.insert(events.end(), more.begin(), more.end());
    more = settle();
    events.insert(events.end(), more.begin(), more.end());
    expected.insert(expected.end(), {"quarn.device.disconnected", "quarn.device." + label + ".disconnected"});
    EXPECT_EQ(device_events(events, id), expected) << json(events).dump();
    EXPECT_TRUE(listed().empty());
  }
}

// A Bluetooth keyboard (udev sees it below uhid) comes as an input device
// and its event node, both keyboards: one device, rooted at the input
// device, that the keyboard rule's handler sees once each way.
TEST_F(UsbDevices, AnInputDeviceWithItsNodeIsOneDevice) {
  const std::string input = "/devices/virtual/misc/uhid/0005:046D:B342.0001/input/input20";
  const UdevDevice kbd[] = {
      {input, {{"SUBSYSTEM", "input"}, {"NAME", "Keyboard K380"}, {"ID_INPUT", "1"}, {"ID_INPUT_KEY", "1"},
               {"ID_INPUT_KEYBOARD", "1"}, {"ID_BUS", "bluetooth"}}},
      {input + "/event20", {{"SUBSYSTEM", "input"}, {"DEVNAME", "/dev/input/event20"}, {"ID_INPUT", "1"},
                            {"ID_INPUT_KEY", "1"}, {"ID_INPUT_KEYBOARD", "1"}, {"ID_BUS", "bluetooth"}}},
  };
  const std::string id = "/sys" + input;
  for (const auto& d : kbd) ASSERT_TRUE(inject->send("add", d.devpath, d.props));
  auto events = until_event("quarn.device.connected", id);
  auto more = settle_with_handlers();
  events.insert(events.end(), more.begin(), more.end());
  EXPECT_EQ(device_events(events, id),
            (std::vector<std::string>{"quarn.device.connected", "quarn.device.keyboard.connected"}))
      << json(events).dump();
  auto connected = named(events, "quarn.device.connected");
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected[0]["data"]["name"], "Keyboard K380");
  EXPECT_EQ(connected[0]["data"]["raw"]["id_input_keyboard"], true);
  auto ran = named(events, "quarn.test.keyboard");
  ASSERT_EQ(ran.size(), 1u) << json(events).dump();
  EXPECT_EQ(ran[0]["data"], (json{{"when", "connected"}, {"id", id}}));
  EXPECT_EQ(listed(), std::vector<std::string>{id});

  for (auto d = std::rbegin(kbd); d != std::rend(kbd); ++d) ASSERT_TRUE(inject->send("remove", d->devpath, d->props));
  events = until_event("quarn.device.disconnected", id);
  more = settle_with_handlers();
  events.insert(events.end(), more.begin(), more.end());
  EXPECT_EQ(device_events(events, id),
            (std::vector<std::string>{"quarn.device.disconnected", "quarn.device.keyboard.disconnected"}))
      << json(events).dump();
  ran = named(events, "quarn.test.keyboard");
  ASSERT_EQ(ran.size(), 1u) << json(events).dump();
  EXPECT_EQ(ran[0]["data"]["when"], "disconnected");
  EXPECT_TRUE(listed().empty());
}

void send_all(UeventInjector& inject, const std::vector<Message>& messages) {
  for (const auto& m : messages) ASSERT_TRUE(inject.send(m.action, m.device.devpath, m.device.props));
}

// A member that goes and comes back while its USB device stays, in udev's
// order, with what tells it and the device events that follow.
struct MemberStep {
  const char* what;
  std::vector<Message> messages;
  const char* expect;  // the event awaited, about the USB device
};

class UsbMembers : public UsbDevices {
 protected:
  std::string subsystems() const override { return "[\"usb\", \"input\", \"block\"]"; }

  // Plugs `d`, runs `steps` and unplugs it (as `at_unplug` when its members
  // differ by then): connected once, one changed per step, listed
  // throughout, disconnected only when its USB device goes.
  void run(const UsbDevice& d, const std::vector<MemberStep>& steps, const UsbDevice* at_unplug = nullptr) {
    const std::string id = sys(d.root);
    auto here = [&] {
      std::vector<std::string> out;
      for (auto& l : listed())
        if (l.starts_with("/sys/devices/pci0000:00/0000:00:14.0/usb1/")) out.push_back(l);
      return out;
    };
    send_all(*inject, plugged(d));
    auto events = until_event("quarn.device.connected", id);
    auto more = settle();
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(here(), std::vector<std::string>{id});
    std::vector<std::string> expected{"quarn.device.connected", "quarn.device.unknown.connected"};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      send_all(*inject, step.messages);
      more = until_event(step.expect, id);
      ASSERT_FALSE(more.empty());
      EXPECT_EQ(more.back()["data"]["device"], "unknown");
      EXPECT_EQ(more.back()["data"]["name"], d.root.props.at("ID_MODEL"));
      events.insert(events.end(), more.begin(), more.end());
      more = settle();
      events.insert(events.end(), more.begin(), more.end());
      expected.push_back(step.expect);
      EXPECT_EQ(here(), std::vector<std::string>{id});
    }
    send_all(*inject, unplugged(at_unplug ? *at_unplug : d));
    more = until_event("quarn.device.disconnected", id);
    events.insert(events.end(), more.begin(), more.end());
    more = settle();
    events.insert(events.end(), more.begin(), more.end());
    expected.insert(expected.end(), {"quarn.device.disconnected", "quarn.device.unknown.disconnected"});
    EXPECT_EQ(device_events(events, id), expected) << json(events).dump();
    EXPECT_TRUE(here().empty());
  }
};

// A wireless receiver whose paired mouse sleeps and wakes: the mouse's input
// device and nodes go and come back (with a new inputN) below the receiver's
// interface while the receiver stays plugged in.
TEST_F(UsbMembers, AReceiverStaysWhileItsPairedMouseGoesAndComesBack) {
  UsbDevice receiver = usb_device("1-3", {{"ID_VENDOR", "Logitech"}, {"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "c52b"},
                                          {"ID_MODEL", "USB_Receiver"}},
                                  ":030101:030102:030000:");
  add_interface(receiver, 0, "usbhid");
  add_interface(receiver, 1, "usbhid");
  const std::string hid = "/0003:046D:C52B.0003/0003:046D:4082.0004/input/input";
  auto mouse = [&](int input, int event) {
    const std::string in = hid + std::to_string(input);
    std::vector<UdevDevice> below{
        {in, {{"SUBSYSTEM", "input"}, {"NAME", "Logitech MX Master 3"}, {"ID_INPUT", "1"}, {"ID_INPUT_MOUSE", "1"}}},
        {in + "/mouse2", {{"SUBSYSTEM", "input"}, {"DEVNAME", "/dev/input/mouse2"}, {"ID_INPUT_MOUSE", "1"}}},
        {in + "/event" + std::to_string(event),
         {{"SUBSYSTEM", "input"}, {"DEVNAME", "/dev/input/event" + std::to_string(event)}, {"ID_INPUT_MOUSE", "1"}}},
    };
    UsbDevice holder = receiver;  // the same ids below the same interface
    holder.interfaces.clear();
    add_interface(holder, 2, "usbhid", below);
    return holder.interfaces.back();
  };
  auto [iface, asleep] = mouse(25, 9);
  receiver.interfaces.emplace_back(iface, asleep);
  auto awake = mouse(26, 9).second;
  std::vector<Message> gone, back;
  for (auto b = asleep.rbegin(); b != asleep.rend(); ++b) gone.push_back({"remove", *b});
  for (const auto& b : awake) back.push_back({"add", b});
  UsbDevice woken = receiver;  // unplugged with the mouse awake
  woken.interfaces.back().second = awake;
  run(receiver, {{"the mouse sleeps", gone, "quarn.device.changed"}, {"the mouse wakes", back, "quarn.device.changed"}},
      &woken);
}

// A card reader with block devices reported: taking the card out is a
// change of the disk and the removal of its partition, putting it back a
// change and the partition's addition; the reader stays.
TEST_F(UsbMembers, ACardReaderStaysWhileItsCardIsTakenOutAndPutBack) {
  UsbDevice reader = usb_device("1-4", {{"ID_VENDOR", "Generic"}, {"ID_VENDOR_ID", "05e3"}, {"ID_MODEL_ID", "0743"},
                                        {"ID_MODEL", "USB3.0_Card_Reader"}},
                                ":080650:");
  const std::string disk = "/host6/target6:0:0/6:0:0:0/block/sdb";
  add_interface(reader, 0, "usb-storage",
                {{disk, {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "/dev/sdb"}}},
                 {disk + "/sdb1", {{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"}, {"DEVNAME", "/dev/sdb1"}}}});
  UdevDevice sdb = reader.interfaces[0].second[0], sdb1 = reader.interfaces[0].second[1];
  sdb.props["DISK_MEDIA_CHANGE"] = "1";
  const std::vector<Message> out{{"change", sdb}, {"remove", sdb1}}, in{{"change", sdb}, {"add", sdb1}};
  run(reader, {{"the card is taken out", out, "quarn.device.changed"},
               {"the card is put back", in, "quarn.device.changed"},
               {"the card is taken out again", out, "quarn.device.changed"},
               {"the card is put back again", in, "quarn.device.changed"}});
}


// A USB keyboard in udev's order: its USB device (a boot keyboard
// interface listed), its interface with the input device and event node
// that say keyboard, and the drivers' binds.
UsbDevice hid_keyboard(const std::string& port, int input) {
  UsbDevice kbd = usb_device(port, {{"ID_VENDOR", "Logitech"}, {"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "c31c"},
                                    {"ID_MODEL", "USB_Keyboard"}},
                             ":030101:");
  const std::string in = "/0003:046D:C31C.0001/input/input" + std::to_string(input);
  add_interface(kbd, 0, "usbhid",
                {{in, {{"SUBSYSTEM", "input"}, {"NAME", "Logitech USB Keyboard"}, {"ID_INPUT", "1"},
                       {"ID_INPUT_KEYBOARD", "1"}}},
                 {in + "/event" + std::to_string(input),
                  {{"SUBSYSTEM", "input"}, {"DEVNAME", "/dev/input/event" + std::to_string(input)}, {"ID_INPUT", "1"},
                   {"ID_INPUT_KEYBOARD", "1"}}}});
  return kbd;
}

// The keyboard's device events (plain and labelled) and what the keyboard
// rule's handler did, in order.
std::vector<std::string> keyboard_story(const std::vector<json>& events, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string name = e["event"];
    if (name == "quarn.test.keyboard") out.push_back("rule " + std::string(e["data"]["when"]));
    else if (name.starts_with("quarn.device.") && e["data"].value("id", "") == id) out.push_back(name);
  }
  return out;
}

// udev may take most of a second between a keyboard's USB device and its
// input nodes. Its messages 150 ms or 400 ms apart: it is a keyboard from its
// connection, the keyboard rule runs once each way, and the node and binds
// that come after its announcement tell nothing more.
TEST_F(UsbDevices, AKeyboardWhoseMessagesComeSlowlyIsAKeyboardFromItsConnection) {
  for (const int gap : {150, 400}) {
    SCOPED_TRACE(std::to_string(gap) + " ms apart");
    const UsbDevice kbd = hid_keyboard("1-2", 40 + gap / 100);
    const std::string id = sys(kbd.root);
    for (const auto& m : plugged(kbd)) {
      ASSERT_TRUE(inject->send(m.action, m.device.devpath, m.device.props));
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    }
    auto events = settle_with_handlers();
    EXPECT_EQ(listed(), std::vector<std::string>{id});
    send_all(*inject, unplugged(kbd));
    auto more = until_event("quarn.device.disconnected", id);
    events.insert(events.end(), more.begin(), more.end());
    more = settle_with_handlers();
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(keyboard_story(events, id),
              (std::vector<std::string>{"quarn.device.connected", "quarn.device.keyboard.connected", "rule connected",
                                        "quarn.device.disconnected", "quarn.device.keyboard.disconnected",
                                        "rule disconnected"}))
        << json(events).dump();
    EXPECT_TRUE(listed().empty());
  }
}

// An input device that comes after the keyboard's announcement, later than
// any hold: the change it makes gives the keyboard its label. The change
// tells both labels, the device leaves its old one and joins the new one,
// the keyboard rule runs, the state holds the keyboard, and it is unplugged
// as the keyboard.
TEST_F(UsbDevices, AKeyboardWhoseInputDeviceComesAfterItsAnnouncementIsRelabelled) {
  const UsbDevice kbd = hid_keyboard("1-2", 47);
  const std::string id = sys(kbd.root);
  const auto messages = plugged(kbd);
  // The USB device and its interface, and nothing more until it is told.
  send_all(*inject, {messages[0], messages[1]});
  auto events = until_event("quarn.device.connected", id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["device"], "unknown");
  send_all(*inject, std::vector<Message>(messages.begin() + 2, messages.end()));
  auto more = until_event("quarn.device.keyboard.connected", id);
  events.insert(events.end(), more.begin(), more.end());
  more = settle_with_handlers();
  events.insert(events.end(), more.begin(), more.end());
  auto changed = named(events, "quarn.device.changed");
  ASSERT_EQ(changed.size(), 1u) << json(events).dump();
  EXPECT_EQ(changed[0]["data"]["device"], "keyboard");
  EXPECT_EQ(changed[0]["data"]["previous_device"], "unknown");
  EXPECT_EQ(changed[0]["data"]["raw"]["id_input_keyboard"], true);
  IpcClient c(home.socket_path());
  auto state = c.request("state.get", json{{"key", "devices.connected"}});
  ASSERT_TRUE(state);
  bool found = false;
  for (const auto& d : (*state)["result"])
    if (d["id"] == id) {
      found = true;
      EXPECT_EQ(d["device"], "keyboard");
    }
  EXPECT_TRUE(found);

  send_all(*inject, unplugged(kbd));
  more = until_event("quarn.device.disconnected", id);
  events.insert(events.end(), more.begin(), more.end());
  more = settle_with_handlers();
  events.insert(events.end(), more.begin(), more.end());
  EXPECT_EQ(keyboard_story(events, id),
            (std::vector<std::string>{"quarn.device.connected", "quarn.device.unknown.connected",
                                      "quarn.device.changed", "quarn.device.unknown.disconnected",
                                      "quarn.device.keyboard.connected", "rule connected", "quarn.device.disconnected",
                                      "quarn.device.keyboard.disconnected", "rule disconnected"}))
      << json(events).dump();
  EXPECT_TRUE(listed().empty());
}

// A device plugged where a known one was, its removal never told (lost to
// an overrun, or never sent): an "add" that names another vendor, product
// or serial number is a new connection, the one before it told gone first.
// An "add" told again for the same device (udevadm trigger) stays no news.
TEST_F(UsbDevices, AnotherDeviceUnderAKnownPathIsANewConnection) {
  auto stick = [](const char* vendor_id, const char* product_id, const char* serial) {
    UsbDevice d = usb_device("1-4", {{"ID_VENDOR", std::string("V") + vendor_id}, {"ID_VENDOR_ID", vendor_id},
                                     {"ID_MODEL_ID", product_id}, {"ID_MODEL", std::string("Stick_") + product_id},
                                     {"ID_SERIAL_SHORT", serial}},
                             ":080650:");
    add_interface(d, 0, "usb-storage");
    return d;
  };
  const UsbDevice first = stick("0781", "5567", "4C530001"), other_model = stick("0951", "1666", "60A44C41"),
                  other_serial = stick("0951", "1666", "60A44C42"), other_product = stick("0951", "1667", "60A44C42");
  const std::string id = sys(first.root);
  auto replay = [](const UsbDevice& d) {
    std::vector<Message> out;
    for (const auto& m : plugged(d))
      if (m.action == "add") out.push_back(m);
    return out;
  };
  // The connections told with each step: a device event about the port,
  // as its name and the product id it carries.
  auto step = [&](const std::vector<Message>& messages, bool told) {
    send_all(*inject, messages);
    std::vector<json> events;
    if (told) events = until_event("quarn.device.connected", id);
    else events = read_for(400ms);
    auto more = settle();
    events.insert(events.end(), more.begin(), more.end());
    std::vector<std::string> out;
    for (const auto& e : events)
      if ((e["event"] == "quarn.device.connected" || e["event"] == "quarn.device.disconnected") && e["data"]["id"] == id)
        out.push_back(std::string(e["event"]) + " " + std::string(e["data"]["product_id"]));
    return out;
  };
  using Told = std::vector<std::string>;
  EXPECT_EQ(step(plugged(first), true), Told{"quarn.device.connected 5567"});
  EXPECT_EQ(step(replay(first), false), Told{});
  EXPECT_EQ(step(plugged(other_model), true),
            (Told{"quarn.device.disconnected 5567", "quarn.device.connected 1666"}));
  EXPECT_EQ(step(plugged(other_serial), true),
            (Told{"quarn.device.disconnected 1666", "quarn.device.connected 1666"}));
  EXPECT_EQ(step(plugged(other_product), true),
            (Told{"quarn.device.disconnected 1666", "quarn.device.connected 1667"}));
  EXPECT_EQ(step(replay(other_product), false), Told{});
  EXPECT_EQ(listed(), std::vector<std::string>{id});
  send_all(*inject, unplugged(other_product));
  auto events = until_event("quarn.device.disconnected", id);
  auto more = settle();
  events.insert(events.end(), more.begin(), more.end());
  EXPECT_EQ(named(events, "quarn.device.disconnected").size(), 1u) << json(events).dump();
  EXPECT_TRUE(listed().empty());
}

// A hub with three USB devices plugged into it, in udev's order: the hub
// and each child with its interface and their drivers' binds, parents first;
// unplugged, the children go first.
struct Hub {
  UsbDevice hub;
  std::vector<UsbDevice> children;
};
Hub hub_with_children(const std::string& port) {
  Hub h;
  h.hub = usb_device(port, {{"ID_VENDOR", "Genesys"}, {"ID_VENDOR_ID", "05e3"}, {"ID_MODEL_ID", "0610"},
                            {"ID_MODEL", "USB2.1_Hub"}},
                     ":090000:");
  add_interface(h.hub, 0, "hub");
  const Props models[] = {
      {{"ID_VENDOR", "Logitech"}, {"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "c52b"}, {"ID_MODEL", "USB_Receiver"}},
      {{"ID_VENDOR", "SanDisk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}, {"ID_MODEL", "Cruzer_Blade"}},
      {{"ID_VENDOR", "Yubico"}, {"ID_VENDOR_ID", "1050"}, {"ID_MODEL_ID", "0407"}, {"ID_MODEL", "YubiKey"}},
  };
  for (int i = 0; i < 3; ++i) {
    const std::string child = port + "." + std::to_string(i + 1);
    UsbDevice d = usb_device(port + "/" + child, models[i], ":030000:");
    d.root.props["DEVNAME"] = "/dev/bus/usb/001/0" + std::to_string(20 + i);
    add_interface(d, 0, "usbhid");
    h.children.push_back(std::move(d));
  }
  return h;
}
std::vector<Message> plugged(const Hub& h) {
  auto out = plugged(h.hub);
  for (const auto& c : h.children)
    for (auto& m : plugged(c)) out.push_back(std::move(m));
  return out;
}
std::vector<Message> unplugged(const Hub& h) {
  std::vector<Message> out;
  for (auto c = h.children.rbegin(); c != h.children.rend(); ++c)
    for (auto& m : unplugged(*c)) out.push_back(std::move(m));
  for (auto& m : unplugged(h.hub)) out.push_back(std::move(m));
  return out;
}
// What `udevadm trigger --action=add` sends for the present devices: an
// "add" of each, parents first, and no binds.
std::vector<Message> replayed(const Hub& h) {
  std::vector<Message> out;
  for (const auto& m : plugged(h))
    if (m.action == "add") out.push_back(m);
  return out;
}
std::vector<std::string> roots(const Hub& h) {
  std::vector<std::string> out{sys(h.hub.root)};
  for (const auto& c : h.children) out.push_back(sys(c.root));
  return out;
}

// A hub and its three devices, announced, then told again by a replayed
// "add" of every device and unplugged 20 ms later, within the hold a new
// arrival would have: each is told gone once and is off the state, cycle
// after cycle. The replay itself is no new connection.
TEST_F(UsbDevices, AHubToldAgainThenUnpluggedWithinTheHoldIsToldGone) {
  const Hub h = hub_with_children("1-7");
  const auto ids = roots(h);
  auto here = [&] {
    std::vector<std::string> out;
    for (auto& l : listed())
      if (l.starts_with(ids[0])) out.push_back(l);
    return out;
  };
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    send_all(*inject, plugged(h));
    auto events = until_event("quarn.device.connected", ids.back());
    auto more = settle();
    events.insert(events.end(), more.begin(), more.end());
    ASSERT_EQ(here(), ids) << json(events).dump();
    send_all(*inject, replayed(h));
    std::this_thread::sleep_for(20ms);
    send_all(*inject, unplugged(h));
    more = until_event("quarn.device.disconnected", ids[0]);
    events.insert(events.end(), more.begin(), more.end());
    more = settle();
    events.insert(events.end(), more.begin(), more.end());
    for (const auto& id : ids) {
      std::vector<std::string> told;
      for (const auto& e : events)
        if (std::string(e["event"]).starts_with("quarn.device.") && e["data"]["id"] == id) told.push_back(e["event"]);
      EXPECT_EQ(told, (std::vector<std::string>{"quarn.device.connected", "quarn.device.unknown.connected",
                                                "quarn.device.disconnected", "quarn.device.unknown.disconnected"}))
          << id << "\n" << json(events).dump();
    }
    EXPECT_TRUE(here().empty());
  }
}

// The daemon started with its device listing held open after the monitor
// has opened: what udev sends meanwhile is queued on the monitor, as it is
// when devices come and go during a real listing. Lua handlers, in place
// before the listing ends, record every device event from the start.
class UsbStartUp : public UsbDevices {
 protected:
  bool hold_listing() const override { return true; }
  // Without the duplicate window, which would hide a device told connected
  // twice within it.
  std::string events_section() const override { return "[events]\ndedup_window_ms = 0\n"; }

  void start_held() {
    home.write_file("cfg/quarn/init.lua", R"(
local seen = {}
quarn.on("quarn.device.*", function(e) seen[#seen + 1] = e.event .. " " .. e.data.id end)
quarn.on("quarn.test.seen", function() quarn.emit("quarn.test.told", { seen = seen }) end)
quarn.log("device handlers ready")
)");
    listing = home.root() + "/listing.json";
    daemon = std::make_unique<Daemon>(home);
    daemon->set_env("QUARND_TEST_UDEV_LISTING", listing);
    EXPECT_FALSE(daemon->start(1ms));
    ASSERT_TRUE(daemon->process().wait_for_output("udev listing held")) << daemon->process().out();
    ASSERT_TRUE(daemon->process().wait_for_output("device handlers ready")) << daemon->process().out();
  }
  // Ends the hold: the listing finds `devices` (besides the machine's own).
  void release(const std::vector<UdevDevice>& devices) {
    json list = json::array();
    for (const auto& d : devices) {
      const Props& p = d.props;
      auto text = [&](const char* k) { return p.count(k) ? json(p.at(k)) : json(nullptr); };
      list.push_back({{"id", sys(d)},
                      {"name", p.count("ID_MODEL") ? p.at("ID_MODEL") : d.devpath.substr(d.devpath.rfind('/') + 1)},
                      {"subsystem", p.at("SUBSYSTEM")},
                      {"usb_device", p.count("DEVTYPE") && p.at("DEVTYPE") == "usb_device"},
                      {"keys", {{"id_vendor", text("ID_VENDOR")}, {"vendor_id", text("ID_VENDOR_ID")},
                                {"product_id", text("ID_MODEL_ID")}, {"id_model", text("ID_MODEL")},
                                {"id_usb_interfaces", text("ID_USB_INTERFACES")}}}});
    }
    home.write_file("listing.json.tmp", list.dump());
    std::filesystem::rename(home.root() + "/listing.json.tmp", listing);
    ASSERT_TRUE(daemon->process().wait_for_output("ipc server listening", 15s)) << daemon->process().out();
    ASSERT_NO_FATAL_FAILURE(stream_when_ready());
  }
  // The device events the handlers saw from the start, once every message
  // sent so far has been handled.
  std::vector<std::string> seen() {
    settle();
    IpcClient c(home.socket_path());
    EXPECT_TRUE(c.request("emit", json{{"event", "quarn.test.seen"}}));
    auto told = read_until([](const json& e) { return e["event"] == "quarn.test.told"; });
    std::vector<std::string> out;
    if (told.empty()) return out;
    for (const auto& s : told.back()["data"]["seen"])
      if (std::string(s).find("/usb1/") != std::string::npos) out.push_back(s);
    return out;
  }

  std::string listing;
};

std::vector<UdevDevice> devices_of(const std::vector<Message>& messages) {
  std::vector<UdevDevice> out;
  for (const auto& m : messages)
    if (m.action == "add") out.push_back(m.device);
  return out;
}

// While the listing is held: a hub with its devices is plugged and the
// listing finds it; a stick is unplugged that the listing no longer finds;
// a receiver is plugged after the listing passed its place; a headset that
// the listing found is unplugged. Each plug is one connection, and only
// what was told there is told gone.
TEST_F(UsbStartUp, DevicesThatComeAndGoWhileTheyAreListedAreToldOnce) {
  ASSERT_NO_FATAL_FAILURE(start_held());
  const Hub h = hub_with_children("1-7");
  UsbDevice stick = usb_device("1-4", {{"ID_VENDOR", "SanDisk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5591"},
                                       {"ID_MODEL", "Ultra_Flair"}},
                               ":080650:");
  add_interface(stick, 0, "usb-storage");
  UsbDevice receiver = usb_device("1-3", {{"ID_VENDOR", "Logitech"}, {"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "c548"},
                                          {"ID_MODEL", "USB_Receiver"}},
                                  ":030101:");
  add_interface(receiver, 0, "usbhid");
  UsbDevice headset = usb_device("1-6", {{"ID_VENDOR", "Jabra"}, {"ID_VENDOR_ID", "0b0e"}, {"ID_MODEL_ID", "0305"},
                                         {"ID_MODEL", "Jabra_Evolve"}},
                                 ":010100:");
  add_interface(headset, 0, "snd-usb-audio");

  send_all(*inject, plugged(h));
  send_all(*inject, unplugged(stick));
  send_all(*inject, plugged(receiver));
  send_all(*inject, unplugged(headset));
  auto found = devices_of(plugged(h));
  for (const auto& d : devices_of(plugged(headset))) found.push_back(d);
  ASSERT_NO_FATAL_FAILURE(release(found));

  std::vector<std::string> want;
  for (const auto& id : roots(h)) want.push_back("quarn.device.connected " + id);
  want.push_back("quarn.device.connected " + sys(headset.root));
  want.push_back("quarn.device.disconnected " + sys(headset.root));
  want.push_back("quarn.device.connected " + sys(receiver.root));
  auto got = seen();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(got), sorted(want)) << json(got).dump() << "\n" << daemon->process().out();
  auto present = roots(h);
  present.push_back(sys(receiver.root));
  std::vector<std::string> here;
  for (auto& l : listed())
    if (l.find("/usb1/") != std::string::npos) here.push_back(l);
  EXPECT_EQ(sorted(here), sorted(present));
}

}  // namespace
