#include <gtest/gtest.h>
#include <libudev.h>
#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "daemon/adapters/startup.hpp"
#include "daemon/adapters/udev.hpp"
#include "daemon/core/supervisor.hpp"
#include "daemon/log.hpp"
#include "tests/support/uevent_inject.hpp"

using namespace quarnd;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

DeviceFields fields(std::map<std::string, std::string> props, std::optional<std::string> devnode = std::nullopt,
                    std::optional<std::string> sysname = std::string("event3")) {
  DeviceFields f;
  f.action = "add";
  f.syspath = "/sys/devices/virtual/input/input7/event3";
  f.subsystem = "input";
  f.devnode = std::move(devnode);
  f.sysname = std::move(sysname);
  f.properties = std::move(props);
  return f;
}

TEST(UdevDeviceEvent, NamesFallBackFromModelToNameToNodeToUnknown) {
  struct Row {
    std::map<std::string, std::string> props;
    std::optional<std::string> devnode;
    std::optional<std::string> sysname;
    std::string change_name, enumerated_name;
  };
  const std::vector<Row> rows = {
      {{{"ID_MODEL", "K120"}, {"NAME", "\"Logitech\""}}, "/dev/input/event3", "event3", "K120", "K120"},
      {{{"NAME", "\"Logitech\""}}, "/dev/input/event3", "event3", "\"Logitech\"", "\"Logitech\""},
      {{}, "/dev/input/event3", "event3", "/dev/input/event3", "event3"},
      {{}, std::nullopt, "event3", "unknown", "event3"},
      {{}, std::nullopt, std::string("ev\xFF"), "unknown", "unknown"},  // kernel name not UTF-8
      {{}, std::nullopt, std::nullopt, "unknown", "unknown"},
  };
  for (const auto& r : rows) {
    auto f = fields(r.props, r.devnode, r.sysname);
    EXPECT_EQ(device_event_data(f)["name"], r.change_name);
    EXPECT_EQ(enumerated_device(f).name, r.enumerated_name);
  }
}

TEST(UdevDeviceEvent, BooleansAreTrueOnlyForExactlyOne) {
  const std::vector<std::pair<std::optional<std::string>, bool>> rows = {
      {"1", true}, {"1 ", false}, {"yes", false}, {"0", false}, {"", false}, {"\xFF", false}, {std::nullopt, false},
  };
  for (const auto& [value, expected] : rows) {
    std::map<std::string, std::string> props;
    if (value) props["ID_INPUT_MOUSE"] = *value;
    json d = device_event_data(fields(props));
    EXPECT_EQ(d["id_input_mouse"], json(expected)) << testing::PrintToString(value);
    for (auto key : {"id_input_keyboard", "id_input_joystick", "id_input_touchpad", "id_input_tablet"})
      EXPECT_EQ(d[key], json(false));
  }
}

TEST(UdevDeviceEvent, TextsAreNullWhenAbsentAndReplaceInvalidUtf8) {
  auto f = fields({{"ID_VENDOR", "Logi\xFFtech"}, {"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "c31c"},
                   {"ID_USB_INTERFACES", ":030101:"}});
  f.syspath = "/sys/devices/x\xFE";
  f.action.reset();
  f.subsystem.reset();
  json d = device_event_data(f);
  EXPECT_EQ(d.size(), 15u);
  EXPECT_EQ(d["action"], "change");
  EXPECT_EQ(d["subsystem"], "unknown");
  EXPECT_EQ(d["id"], "/sys/devices/x\xEF\xBF\xBD");
  EXPECT_EQ(d["id_vendor"], "Logi\xEF\xBF\xBDtech");
  EXPECT_EQ(d["vendor_id"], "046d");
  EXPECT_EQ(d["product_id"], "c31c");
  EXPECT_EQ(d["id_usb_interfaces"], ":030101:");
  EXPECT_TRUE(d["id_usb_class"].is_null());
  EXPECT_TRUE(d["id_model"].is_null());
  EXPECT_EQ(device_event(f).event, "udev.change");
  EXPECT_EQ(device_event(f).source, AdapterSource(AdapterSource::Udev));
}

TEST(UdevEnumeration, NulInASubsystemIsAnInvalidArgument) {
  auto listed = enumerate_devices({"in\0put"s});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message, quarn::Error::os(EINVAL).message);
}

// A monitor loop on its own thread inside a private network namespace, fed
// by injected udev messages.
struct MonitorRig {
  std::pair<Sender<Event>, Receiver<Event>> raw;
  std::shared_ptr<StopSignal> stop = StopSignal::create().value();
  std::future<quarn::Status> done;

  MonitorRig(UdevAdapter adapter, size_t capacity) : raw(make_bounded<Event>(capacity)) {
    done = std::async(std::launch::async, [adapter, tx = raw.first, stop = stop]() mutable {
      return udev_monitor_loop(adapter, tx, *stop);
    });
    raw.first.reset();
  }
  ~MonitorRig() {
    stop->raise();
    if (done.valid()) done.wait();
  }
  std::optional<Event> next(std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      Event ev;
      if (raw.second.try_recv(ev) == Poll::Ready) return ev;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
};

UdevAdapter quiet_adapter(std::vector<std::string> subsystems) {
  UdevAdapter a;
  a.subsystems = std::move(subsystems);
  a.list_devices = [](const std::vector<std::string>&) {
    return quarn::Result<std::vector<GroupedDevice>>(std::vector<GroupedDevice>{});
  };
  return a;
}

// Injection only reaches monitors of the same namespace; the test process
// moves into a private one first (each test runs as its own process).
#define ENTER_PRIVATE_NETNS()                                                       \
  if (!quarn::test::enter_private_netns()) GTEST_SKIP() << "cannot unshare the network namespace"; \
  quarn::test::UeventInjector inject;                                                \
  ASSERT_TRUE(inject.ok())

std::map<std::string, std::string> keyboard() {
  return {{"SUBSYSTEM", "input"}, {"ID_INPUT_KEYBOARD", "1"}, {"ID_MODEL", "K120"}, {"ID_VENDOR_ID", "046d"},
          {"ID_MODEL_ID", "c31c"}};
}

// Waits until the rig's monitor is bound: probes sent before that are lost,
// so each probe has a name of its own, and the wait ends with the last one
// sent, after which no earlier probe is still on its way.
bool wait_bound(MonitorRig& rig, quarn::test::UeventInjector& inject) {
  for (int i = 0; i < 200; ++i) {
    auto props = keyboard();
    props["ID_MODEL"] = "probe" + std::to_string(i);
    if (!inject.send("add", "/devices/virtual/input/probe" + std::to_string(i), props)) return false;
    while (auto ev = rig.next(100ms))
      if (ev->data["name"] == props["ID_MODEL"]) return true;
  }
  return false;
}

// A libudev monitor of every subsystem, receiving, for the tests that read
// it themselves.
struct RawMonitor {
  udev* u = udev_new();
  udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
  bool ok = mon && udev_monitor_enable_receiving(mon) >= 0;
  ~RawMonitor() {
    if (mon) udev_monitor_unref(mon);
    if (u) udev_unref(u);
  }
};

// A device node comes from the message's DEVNAME: a relative one is put
// under /dev, any other is kept as it is. libudev's own node getter aborts
// the process on a node outside /dev or with a component over 255 bytes.
TEST(UdevMonitor, AnyDeviceNodeIsReadWithoutAborting) {
  ENTER_PRIVATE_NETNS();
  RawMonitor raw;
  ASSERT_TRUE(raw.ok);
  udev_monitor* mon = raw.mon;
  const std::string long_name(300, 'e');
  const std::pair<std::string, std::string> rows[] = {
      {"input/event3", "/dev/input/event3"},
      {"/dev/input/event4", "/dev/input/event4"},
      {"/tmp/event5", "/tmp/event5"},
      {"/devices/event6", "/devices/event6"},
      {"/", "/"},
      {"input/" + long_name, "/dev/input/" + long_name},
      {long_name, "/dev/" + long_name},
  };
  for (const auto& [devname, node] : rows) {
    ASSERT_TRUE(inject.send("add", "/devices/virtual/input/input9", {{"SUBSYSTEM", "input"}, {"DEVNAME", devname}}));
    pollfd p{udev_monitor_get_fd(mon), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << devname;
    udev_device* d = udev_monitor_receive_device(mon);
    ASSERT_TRUE(d) << devname;
    DeviceFields f = read_device(d);
    udev_device_unref(d);
    EXPECT_EQ(f.devnode, node) << devname;
    EXPECT_EQ(device_event_data(f)["name"], node) << devname;
  }
}

// libudev crashes reading a device whose message has a TAGS or
// CURRENT_TAGS entry naming no tag: the loop skips such a message and reads
// on; tag lists that name tags pass.
TEST(UdevMonitor, AMessageWithAnEmptyTagListIsSkipped) {
  ENTER_PRIVATE_NETNS();
  MonitorRig rig(quiet_adapter({"input"}), 64);
  ASSERT_TRUE(wait_bound(rig, inject));
  const std::map<std::string, std::string> tags[] = {
      {{"TAGS", ""}},
      {{"TAGS", ":"}},
      {{"TAGS", ":seat:"}, {"CURRENT_TAGS", ""}},
      {{"CURRENT_TAGS", "::"}},
      {{"TAGS", ":seat:uaccess:"}, {"CURRENT_TAGS", ":seat:"}},
  };
  for (size_t i = 0; i < std::size(tags); ++i) {
    auto props = keyboard();
    props.insert(tags[i].begin(), tags[i].end());
    props["ID_MODEL"] = "kbd" + std::to_string(i);
    ASSERT_TRUE(inject.send("add", "/devices/virtual/input/in" + std::to_string(i), props));
  }
  auto ev = rig.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data["name"], "kbd4");
  EXPECT_FALSE(rig.next(300ms));
}

// The look before libudev reads: a message with an empty tag list is taken
// off, a good one left for libudev, and an empty socket said empty, so that
// the loop stops there rather than let libudev read what arrives next
// unlooked at (a message with an empty tag list arriving then crashed it).
TEST(UdevMonitor, TheLookBeforeEachReadTellsAnEmptySocketApart) {
  ENTER_PRIVATE_NETNS();
  RawMonitor raw;
  ASSERT_TRUE(raw.ok);
  udev_monitor* mon = raw.mon;
  const int fd = udev_monitor_get_fd(mon);
  auto queued = [&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  };
  EXPECT_EQ(drop_udev_message_with_empty_tags(fd), UdevPeek::Empty);
  auto props = keyboard();
  props["TAGS"] = ":";
  ASSERT_TRUE(inject.send("add", "/devices/virtual/input/in1", props));
  ASSERT_TRUE(queued());
  EXPECT_EQ(drop_udev_message_with_empty_tags(fd), UdevPeek::Dropped);
  EXPECT_EQ(drop_udev_message_with_empty_tags(fd), UdevPeek::Empty);
  ASSERT_TRUE(inject.send("add", "/devices/virtual/input/in2", keyboard()));
  ASSERT_TRUE(queued());
  EXPECT_EQ(drop_udev_message_with_empty_tags(fd), UdevPeek::Readable);
  udev_device* d = udev_monitor_receive_device(mon);
  ASSERT_TRUE(d);
  EXPECT_EQ(read_device(d).syspath, "/sys/devices/virtual/input/in2");
  udev_device_unref(d);
  EXPECT_EQ(drop_udev_message_with_empty_tags(fd), UdevPeek::Empty);
}

// The queue holds 2048; 3000 events arrive while nobody reads: the loop
// waits in its send and then delivers every event, in order. Other
// subsystems are filtered out.
TEST(UdevMonitor, StalledQueueLosesNothingAndKeepsOrder) {
  ENTER_PRIVATE_NETNS();
  MonitorRig rig(quiet_adapter({"input"}), 2048);
  ASSERT_TRUE(wait_bound(rig, inject));
  ASSERT_TRUE(inject.send("add", "/devices/other/x", {{"SUBSYSTEM", "block"}}));
  for (int i = 0; i < 3000; ++i) {
    auto props = keyboard();
    props["ID_MODEL"] = "kbd" + std::to_string(i);
    ASSERT_TRUE(inject.send("add", "/devices/virtual/input/in" + std::to_string(i), props));
  }
  // Let the loop fill the queue and block in its send.
  for (int i = 0; i < 500 && rig.raw.second.size() < 2048; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.raw.second.size(), 2048u);
  for (int i = 0; i < 3000; ++i) {
    auto ev = rig.next();
    ASSERT_TRUE(ev) << "event " << i;
    EXPECT_EQ(ev->data["name"], "kbd" + std::to_string(i));
    EXPECT_EQ(ev->data["subsystem"], "input");
    EXPECT_EQ(ev->data["id_input_keyboard"], true);
    EXPECT_EQ(ev->data["id"], "/sys/devices/virtual/input/in" + std::to_string(i));
  }
}

TEST(UdevMonitor, ClosedQueueEndsTheLoopWithSuccess) {
  ENTER_PRIVATE_NETNS();
  MonitorRig rig(quiet_adapter({}), 8);
  rig.raw.second.close();
  ASSERT_EQ(rig.done.wait_for(5s), std::future_status::ready);  // the close stops the loop
  EXPECT_TRUE(rig.done.get().ok());
}

// A burst larger than the monitor's small receive buffer while the queue is
// held full: the loop warns, lists the devices again and reports the
// difference with what it knew as "add" and "remove"; another device found
// under a known path (another serial number there) is both.
TEST(UdevMonitor, OverrunResynchronisesFromTheDeviceList) {
  ENTER_PRIVATE_NETNS();
  auto listings = std::make_shared<std::atomic<int>>(0);
  UdevAdapter a;
  a.subsystems = {"input"};
  a.receive_buffer_bytes = 4096;
  a.list_devices = [listings](const std::vector<std::string>&) {
    auto dev = [](const char* id, const char* serial = "") {
      return GroupedDevice{json{{"action", "add"}, {"id", id}, {"name", id}, {"subsystem", "input"}}, false, serial};
    };
    // At the start the loop knows "old"; after the overrun "new" is present,
    // and another device where "other" was.
    const bool first = ++*listings == 1;
    std::vector<GroupedDevice> out{dev(first ? "/sys/old" : "/sys/new"), dev("/sys/kept"),
                                   dev("/sys/other", first ? "A1" : "B2")};
    return quarn::Result<std::vector<GroupedDevice>>(std::move(out));
  };
  log::install("warn");
  testing::internal::CaptureStdout();
  MonitorRig rig(a, 1);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(inject.send("add", "/devices/first", keyboard()));  // fills the queue
  auto first = rig.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(inject.send("add", "/devices/second", keyboard()));  // the loop now waits to send it
  std::this_thread::sleep_for(100ms);
  // New devices, each sent on at once: the loop blocks on the full queue
  // while the burst overruns the socket.
  for (int i = 0; i < 400; ++i) inject.send("add", "/devices/burst" + std::to_string(i), keyboard());
  std::vector<std::string> seen;  // the resync events, as action and id
  for (int i = 0; i < 1000 && seen.size() < 4; ++i) {
    auto ev = rig.next(1s);
    if (!ev) break;
    std::string id = ev->data["id"];
    if (id == "/sys/old" || id == "/sys/new" || id == "/sys/kept" || id == "/sys/other") seen.push_back(std::string(ev->data["action"]) + " " + id);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  log::install("off");
  EXPECT_NE(out.find("udev monitor overrun, resynchronising"), std::string::npos) << out;
  EXPECT_EQ(seen, (std::vector<std::string>{"remove /sys/other", "remove /sys/old", "add /sys/new", "add /sys/other"}));
}

}  // namespace

namespace {

// Under the real supervisor a subsystem the monitor refuses fails every run,
// and the restarts back off.
TEST(UdevMonitor, ARefusedSubsystemFailsEachRunWithBackOff) {
  ::setenv("NO_COLOR", "1", 1);
  asio::io_context io;
  WatchSender<bool> flag(false);
  auto raw = make_bounded<Event>(8);
  auto status = std::make_shared<AdapterStatusMap>();
  UdevAdapter adapter = quiet_adapter({"in\0put"s});
  std::vector<uint64_t> delays;
  Sleeper sleeper = [&](uint64_t delay_ms, WatchReceiver<bool>& rx) -> asio::awaitable<SleepOutcome> {
    delays.push_back(delay_ms);
    if (delays.size() < 3) co_return SleepOutcome::Elapsed;
    flag.set(true);
    co_return co_await sleep_or_shutdown(600'000, rx);
  };
  asio::co_spawn(io, supervise_adapter("udev", adapter, raw.first, flag.subscribe(), status, sleeper), asio::detached);
  log::install("info");
  testing::internal::CaptureStdout();
  io.run();
  const std::string out = testing::internal::GetCapturedStdout();
  log::install("off");
  EXPECT_EQ(delays, (std::vector<uint64_t>{1000, 2000, 4000}));
  EXPECT_NE(out.find("adapter task failed adapter=udev error=\"" + quarn::Error::os(EINVAL).message + "\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("restarting adapter after failure adapter=udev delay_ms=4000"), std::string::npos) << out;
  std::shared_lock rd(status->lock);
  EXPECT_EQ(status->stopped.at("udev"), true);
}


// Start-up opens the monitor before it lists the devices: a keyboard that
// leaves while they are listed (its removal sent from within the listing)
// is announced, then reported gone by the adapter's first run.
TEST(UdevStartUp, ADeviceThatLeavesWhileTheDevicesAreListedIsReportedGone) {
  ENTER_PRIVATE_NETNS();
  Config c;
  auto& a = c.adapters;
  a.hyprland.enabled = a.power.enabled = a.bluetooth.enabled = a.network.enabled = false;
  a.filesystem.enabled = a.git.enabled = a.systemd.enabled = a.podman.enabled = false;
  a.udev.subsystems = {"input"};
  auto raw = make_bounded<Event>(64);
  WatchSender<bool> flag(false);
  AdapterManager manager = new_adapter_manager(raw.first, c, flag.subscribe());
  const std::string path = "/devices/virtual/input/input77";
  manager.seams.enumerate_devices = [&](const std::vector<std::string>&) {
    EXPECT_TRUE(inject.send("remove", path, {{"SUBSYSTEM", "input"}, {"NAME", "K380"}}));
    return quarn::Result<std::vector<EnumeratedDevice>>(
        std::vector<EnumeratedDevice>{{"/sys" + path, "K380", "input", json::object()}});
  };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, start_adapters(manager), asio::detached);
  std::thread runner([&] { io.run(); });
  std::vector<std::pair<std::string, std::string>> seen;  // kind, action
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
    Event ev;
    if (raw.second.try_recv(ev) == Poll::Ready && ev.data.value("id", "") == "/sys" + path)
      seen.emplace_back(ev.event, ev.data.value("action", ""));
    else
      std::this_thread::sleep_for(1ms);
  }
  flag.set(true);
  raw.second.close();
  work.reset();
  io.stop();
  runner.join();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"udev.enumerate", "add"},
                                                                    {"udev.change", "remove"}}));
}

}  // namespace
