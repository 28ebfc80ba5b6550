/*
 * Checks what start_adapters does for a given config: which adapters it spawns and in what order,
 * which events it queues first, and how a failed enumeration or a closed queue stops it. StartRig
 * builds an adapter manager over a bounded raw queue and replaces its seams. The executor points
 * at a context that is never run, so spawned supervisors never execute; spawning only records a
 * name; device enumeration returns a scripted result. start() drives start_adapters to completion
 * on its own io_context, and queued() drains whatever it sent.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "daemon/adapters/startup.hpp"
#include "daemon/core/device_rules.hpp"
#include "daemon/core/normalizer.hpp"
#include "daemon/core/state_command.hpp"
#include "daemon/log.hpp"

using namespace quarnd;
namespace fs = std::filesystem;

namespace {

// Every adapter switch is set false here, so each test turns on only what it checks.
Config all_disabled() {
  Config c;
  auto& a = c.adapters;
  a.udev.enabled = a.hyprland.enabled = a.power.enabled = a.bluetooth.enabled = a.network.enabled = false;
  a.filesystem.enabled = a.git.enabled = a.systemd.enabled = a.podman.enabled = false;
  return c;
}

// start_adapters against a fake raw queue; the supervisors go to a context
// that never runs, so no adapter actually starts.
struct StartRig {
  asio::io_context io;
  asio::io_context never_run;
  WatchSender<bool> flag{false};
  // Room for the few events these tests queue.
  std::pair<Sender<Event>, Receiver<Event>> raw = make_bounded<Event>(64);
  std::vector<std::string> spawned;
  std::vector<std::vector<std::string>> enumerated;
  // Defaults to an empty device list, so enumeration succeeds and queues nothing unless a test
  // sets devices, or an error.
  quarn::Result<std::vector<EnumeratedDevice>> devices = std::vector<EnumeratedDevice>{};
  AdapterManager manager;

  // The manager is built in the initializer list because it needs the queue's sender and the
  // flag's subscription; the seams are replaced before any start().
  explicit StartRig(Config config) : manager(new_adapter_manager(raw.first, std::move(config), flag.subscribe())) {
    manager.seams.executor = never_run.get_executor();
    manager.seams.spawned = [this](std::string_view name) { spawned.emplace_back(name); };
    // Records each subsystem list requested and returns the scripted devices or error.
    manager.seams.enumerate_devices = [this](const std::vector<std::string>& subsystems) {
      enumerated.push_back(subsystems);
      return devices;
    };
  }

  quarn::Status start() {
    std::optional<quarn::Status> out;
    // An exception becomes Error("exception"), so out holds a status once the coroutine completes.
    asio::co_spawn(io, start_adapters(manager), [&](std::exception_ptr ep, quarn::Status st) {
      if (ep) st = quarn::Error("exception");
      out = std::move(st);
    });
    io.run();
    return std::move(*out);
  }

  std::vector<Event> queued() {
    std::vector<Event> out;
    Event ev;
    while (raw.second.try_recv(ev) == Poll::Ready) out.push_back(ev);
    return out;
  }
};

TEST(AdapterStartup, EveryAdapterDisabledStartsNothing) {
  StartRig rig(all_disabled());
  // Logging at info is installed before the capture so "starting adapters" reaches stdout; it is
  // switched off afterwards so later tests stay quiet.
  log::install("info");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(rig.start().ok());
  const std::string out = testing::internal::GetCapturedStdout();
  log::install("off");
  EXPECT_NE(out.find("starting adapters"), std::string::npos) << out;
  EXPECT_TRUE(rig.spawned.empty());
  EXPECT_TRUE(rig.enumerated.empty());
  EXPECT_TRUE(rig.queued().empty());
  EXPECT_TRUE(rig.manager.status->stopped.empty());
}

// The udev enumeration comes first and its events precede everything; list
// adapters need a non-empty list; "detected" carries the root's markers.
TEST(AdapterStartup, OrderGatesAndEnumerationEvents) {
  // The pid suffix keeps concurrent runs from sharing the directory.
  const fs::path dir = fs::temp_directory_path() / ("quarn-start-" + std::to_string(::getpid()));
  // proj has .git and go.mod at its top level, while plain has a marker only in a subdirectory, so
  // only proj is "detected" even though plain is listed first.
  fs::create_directories(dir / "proj/.git");
  std::ofstream(dir / "proj/go.mod") << "module x";
  fs::create_directories(dir / "plain/sub");
  std::ofstream(dir / "plain/sub/Cargo.toml") << "";

  Config c = all_disabled();
  c.adapters.udev.enabled = true;
  c.adapters.udev.subsystems = {"input", "usb"};
  c.adapters.filesystem.enabled = true;
  c.adapters.filesystem.roots = {(dir / "plain").string(), (dir / "proj").string()};
  c.adapters.hyprland.enabled = true;
  c.adapters.git.enabled = true;
  c.adapters.git.roots = {(dir / "proj").string()};
  // Enabled but given no units, systemd is not spawned; hyprland needs no list and is spawned.
  c.adapters.systemd.enabled = true;  // no units: not started
  c.adapters.podman.enabled = true;
  StartRig rig(c);
  rig.devices = std::vector<EnumeratedDevice>{{"/sys/a", "Keyboard", "input"}, {"/sys/b", "hub", "usb"}};
  ASSERT_TRUE(rig.start().ok());
  // Removed right after start, because detection happens during start.
  fs::remove_all(dir);

  // Spawn order is udev, hyprland, filesystem, git, podman.
  EXPECT_EQ(rig.spawned, (std::vector<std::string>{"udev", "hyprland", "filesystem", "git", "podman"}));
  EXPECT_EQ(rig.enumerated, (std::vector<std::vector<std::string>>{{"input", "usb"}}));
  auto events = rig.queued();
  // The two enumerated devices come first, as "add" events keyed by their sysfs path, and the
  // detection event follows.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "udev.enumerate");
  EXPECT_EQ(events[0].source, AdapterSource(AdapterSource::Udev));
  EXPECT_EQ(events[0].data, (json{{"action", "add"}, {"id", "/sys/a"}, {"name", "Keyboard"}, {"subsystem", "input"}}));
  EXPECT_EQ(events[1].data["id"], "/sys/b");
  EXPECT_EQ(events[2].event, "detected");
  EXPECT_EQ(events[2].source, AdapterSource(AdapterSource::Filesystem));
  EXPECT_EQ(events[2].data, (json{{"root", (dir / "proj").string()}, {"markers", {".git", "go.mod"}}}));

  // With empty root lists, filesystem and git are not spawned.
  Config empty_roots = all_disabled();
  empty_roots.adapters.filesystem.enabled = true;
  empty_roots.adapters.git.enabled = true;
  StartRig rig2(empty_roots);
  ASSERT_TRUE(rig2.start().ok());
  EXPECT_TRUE(rig2.spawned.empty());
}

// A USB mouse present at start-up is enumerated as its USB device, its
// interface, its input device and two nodes: it is announced once, under its
// USB device, with its nodes' mouse flag, so a rule on id_input_mouse labels
// it. A keyboard outside any USB device is announced on its own.
TEST(AdapterStartup, AUsbMouseWithItsNodesIsAnnouncedOnce) {
  Config c = all_disabled();
  c.adapters.udev.enabled = true;
  StartRig rig(c);
  const std::string root = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
  const std::string input = root + "/1-3:1.0/0003:046D:C077.0002/input/input7";
  // Every key starts false or null, and then the given ids overwrite them.
  auto keys = [](bool mouse, json ids) {
    json k{{"id_input_keyboard", false}, {"id_input_mouse", mouse}, {"id_vendor", nullptr}, {"vendor_id", nullptr},
           {"product_id", nullptr}, {"id_usb_class", nullptr}};
    k.update(ids);
    return k;
  };
  const json ids{{"id_vendor", "Logitech"}, {"vendor_id", "046d"}, {"product_id", "c077"}};
  rig.devices = std::vector<EnumeratedDevice>{
      {root, "USB_Optical_Mouse", "usb", keys(false, ids), true},
      {root + "/1-3:1.0", "1-3:1.0", "usb", keys(false, {{"id_usb_class", "03"}})},
      {input, "Logitech USB Optical Mouse", "input", keys(true, ids)},
      {input + "/event3", "event3", "input", keys(true, ids)},
      {input + "/mouse1", "mouse1", "input", keys(true, ids)},
      {"/sys/devices/platform/i8042/serio0/input/input1", "AT Translated Set 2 keyboard", "input",
       keys(false, {{"id_input_keyboard", true}})},
  };
  ASSERT_TRUE(rig.start().ok());
  auto events = rig.queued();
  // Six enumerated entries give two events: the mouse's five collapse into one under its USB
  // device, and the keyboard stands alone.
  ASSERT_EQ(events.size(), 2u);
  DeviceMatch mouse;
  mouse.id_input_mouse = true;
  const std::vector<DeviceRule> rules{DeviceRule{"mouse", {mouse}}};
  auto normalizer = new_normalizer(100);
  auto announced = normalize_event(*normalizer, events[0]);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].event, "quarn.device.connected");
  EXPECT_EQ(announced[0].data["id"], root);
  EXPECT_EQ(announced[0].data["name"], "USB_Optical_Mouse");
  EXPECT_EQ(announced[0].data["vendor_id"], "046d");
  // The interface's class reaches the announced device's raw data, and the mouse flag from the
  // input nodes makes the rule match.
  EXPECT_EQ(announced[0].data["raw"]["id_usb_class"], "03");
  EXPECT_EQ(match_device_rules(rules, announced[0].data), "mouse");
  EXPECT_EQ(events[1].data["id"], "/sys/devices/platform/i8042/serio0/input/input1");
  EXPECT_EQ(events[1].data["id_input_keyboard"], true);
}

// A failed enumeration, or a queue closed under it, ends the start-up before
// any adapter is spawned.
TEST(AdapterStartup, UdevEnumerationFailureOrClosedQueueEndsStartUp) {
  Config c = all_disabled();
  c.adapters.udev.enabled = true;
  c.adapters.podman.enabled = true;
  {
    StartRig rig(c);
    // Enumeration returns an error, which start passes back with the same message, before podman
    // or any other adapter is spawned.
    rig.devices = quarn::Error::os(EINVAL);
    auto st = rig.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, quarn::Error::os(EINVAL).message);
    EXPECT_TRUE(rig.spawned.empty());
  }
  {
    StartRig rig(c);
    rig.devices = std::vector<EnumeratedDevice>{{"/sys/a", "a", "input"}};
    // The receiver is closed before start, so queuing the enumerated device fails with "channel
    // closed".
    rig.raw.second.close();
    auto st = rig.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "channel closed");
    EXPECT_TRUE(rig.spawned.empty());
  }
}

// Power runs as the sysfs poller for now; network follows the rtnetlink
// probe, silently falling back to the poller; both in their places.
TEST(AdapterStartup, PowerAndNetworkFollowTheProbe) {
  Config c = all_disabled();
  c.adapters.hyprland.enabled = c.adapters.power.enabled = true;
  c.adapters.network.enabled = c.adapters.podman.enabled = true;
  for (const bool netlink : {true, false}) {
    StartRig rig(c);
    // A successful probe spawns "rtnetlink-network" and a failed one spawns "network"; either way
    // start succeeds and nothing is queued.
    rig.manager.seams.rtnetlink_available = [netlink]() -> quarn::Status {
      if (netlink) return {};
      return quarn::Error::os(EACCES);
    };
    ASSERT_TRUE(rig.start().ok());
    EXPECT_EQ(rig.spawned, (std::vector<std::string>{"hyprland", "power", netlink ? "rtnetlink-network" : "network",
                                                     "podman"}));
    EXPECT_TRUE(rig.queued().empty());
  }
}

}  // namespace
