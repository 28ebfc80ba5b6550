#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "daemon/adapters/mod.hpp"
#include "daemon/log.hpp"

using namespace quarnd;
namespace fs = std::filesystem;

namespace {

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
  std::pair<Sender<Event>, Receiver<Event>> raw = make_bounded<Event>(64);
  std::vector<std::string> spawned;
  std::vector<std::vector<std::string>> enumerated;
  quarn::Result<std::vector<EnumeratedDevice>> devices = std::vector<EnumeratedDevice>{};
  AdapterManager manager;

  explicit StartRig(Config config) : manager(new_adapter_manager(raw.first, std::move(config), flag.subscribe())) {
    manager.seams.executor = never_run.get_executor();
    manager.seams.spawned = [this](std::string_view name) { spawned.emplace_back(name); };
    manager.seams.enumerate_devices = [this](const std::vector<std::string>& subsystems) {
      enumerated.push_back(subsystems);
      return devices;
    };
  }

  quarn::Status start() {
    std::optional<quarn::Status> out;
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
  const fs::path dir = fs::temp_directory_path() / ("quarn-start-" + std::to_string(::getpid()));
  fs::create_directories(dir / "proj/.git");
  std::ofstream(dir / "proj/go.mod") << "module x";
  fs::create_directories(dir / "plain/sub");
  std::ofstream(dir / "plain/sub/Cargo.toml") << "";

  Config c = all_disabled();
  c.adapters.udev.enabled = true;
  c.adapters.udev.subsystems = {"input", "usb"};
  c.adapters.filesystem.enabled = true;
  c.adapters.filesystem.roots = {(dir / "plain").string(), (dir / "proj").string()};
  c.adapters.git.enabled = true;         // no roots: not started
  c.adapters.systemd.enabled = true;     // no units: not started
  StartRig rig(c);
  rig.devices = std::vector<EnumeratedDevice>{{"/sys/a", "Keyboard", "input"}, {"/sys/b", "hub", "usb"}};
  ASSERT_TRUE(rig.start().ok());
  fs::remove_all(dir);

  EXPECT_EQ(rig.spawned, (std::vector<std::string>{"udev", "filesystem"}));
  EXPECT_EQ(rig.enumerated, (std::vector<std::vector<std::string>>{{"input", "usb"}}));
  auto events = rig.queued();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "udev.enumerate");
  EXPECT_EQ(events[0].source, AdapterSource(AdapterSource::Udev));
  EXPECT_EQ(events[0].data, (json{{"action", "add"}, {"id", "/sys/a"}, {"name", "Keyboard"}, {"subsystem", "input"}}));
  EXPECT_EQ(events[1].data["id"], "/sys/b");
  EXPECT_EQ(events[2].event, "detected");
  EXPECT_EQ(events[2].source, AdapterSource(AdapterSource::Filesystem));
  EXPECT_EQ(events[2].data, (json{{"root", (dir / "proj").string()}, {"markers", {".git", "go.mod"}}}));

  Config empty_roots = all_disabled();
  empty_roots.adapters.filesystem.enabled = true;
  StartRig rig2(empty_roots);
  ASSERT_TRUE(rig2.start().ok());
  EXPECT_TRUE(rig2.spawned.empty());
}

// A failed enumeration, or a queue closed under it, ends the start-up before
// any adapter is spawned.
TEST(AdapterStartup, UdevEnumerationFailureOrClosedQueueEndsStartUp) {
  Config c = all_disabled();
  c.adapters.udev.enabled = true;
  c.adapters.podman.enabled = true;
  {
    StartRig rig(c);
    rig.devices = quarn::Error::os(EINVAL);
    auto st = rig.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, quarn::Error::os(EINVAL).message);
    EXPECT_TRUE(rig.spawned.empty());
  }
  {
    StartRig rig(c);
    rig.devices = std::vector<EnumeratedDevice>{{"/sys/a", "a", "input"}};
    rig.raw.second.close();
    auto st = rig.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "channel closed");
    EXPECT_TRUE(rig.spawned.empty());
  }
}

}  // namespace
