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
    home.write_config_with_adapters({{"udev", "subsystems = " + subsystems() + "\n"}});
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
    daemon = std::make_unique<Daemon>(home);
    ASSERT_TRUE(daemon->start());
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

  virtual std::string subsystems() const { return "[\"usb\", \"input\"]"; }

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

}  // namespace
