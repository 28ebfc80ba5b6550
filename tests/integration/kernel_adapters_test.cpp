// The udev and filesystem adapters in the real daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/integration/lua_e2e_fixture.hpp"
#include "tests/support/daemon_fixture.hpp"
#include "tests/support/uevent_inject.hpp"

using namespace quarn::test;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<IpcClient> subscribe(const std::string& socket, const std::string& filter) {
  auto c = std::make_unique<IpcClient>(socket);
  if (!c->connected()) return nullptr;
  auto ack = c->request("events.subscribe", json{{"filter", filter}}, "s");
  if (!ack || !ack->contains("result")) return nullptr;
  return c;
}

// Repeats `act` every 200 ms until the stream shows `name` (the adapter may
// still be setting up when the daemon starts listening).
std::optional<json> act_until(IpcClient& stream, const std::string& name, const std::function<void()>& act,
                              std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    act();
    const auto round = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < round) {
      auto line = stream.read_line(50ms);
      if (!line) continue;
      json ev = json::parse(*line);
      if (ev["event"] == name) return ev;
    }
  }
  return std::nullopt;
}

TEST(KernelAdaptersDaemon, AFileWriteIsPublishedAsProjectFileChanged) {
  TempHome home;
  const std::string proj = home.home() + "/proj";
  fs::create_directories(proj + "/.git");
  home.write_config_with_adapters({{"filesystem", "roots = [\"~/proj\"]\n"}});
  Daemon d(home);
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path(), "quarn.project.**");
  ASSERT_TRUE(stream);
  auto ev = act_until(*stream, "quarn.project.file.changed", [&] { std::ofstream(proj + "/main.go") << "package x"; });
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["data"]["path"], proj + "/main.go");
  EXPECT_EQ((*ev)["data"]["project_root"], proj);
  IpcClient c(home.socket_path());
  auto health = c.request("health");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["result"]["adapters"]["filesystem"], "connected") << health->dump();
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace

// A file written in two parts 150 ms apart, as an editor or a program that
// writes in pieces does: the change after the second part is told too, and
// a handler that reads the file on it reads all of it.
class FilesystemLua : public LuaE2E {};

TEST_F(FilesystemLua, TheLastChangeOfAFileIsToldAndReadWhole) {
  const std::string proj = home.home() + "/proj";
  fs::create_directories(proj);
  adapters = {{"filesystem", "roots = [\"" + proj + "\"]\n"}};
  init(R"(
quarn.on("quarn.project.file.changed", function(e)
  local f = io.open(e.data.path, "r")
  local text = f and f:read("a") or "<gone>"
  if f then f:close() end
  quarn.emit("quarn.test.read", { path = e.data.path, text = text })
end)
)");
  start();
  // The watch is in place once a probe's change comes through.
  bool watching = false;
  for (int i = 0; i < 50 && !watching; ++i) {
    std::ofstream(proj + "/probe") << i;
    watching = wait_event("quarn.project.file.changed", 200ms).has_value();
  }
  ASSERT_TRUE(watching) << daemon.process().out();

  const std::string path = proj + "/theme.toml";
  std::ofstream(path) << "theme = ";
  std::this_thread::sleep_for(150ms);
  const auto second_part = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(path, std::ios::app) << "\"dark\"";

  bool changed_after = false;
  auto whole = wait_for([&](const json& e) {
    if (e["event"] == "quarn.project.file.changed" && e["data"]["path"] == path)
      changed_after = changed_after || e["timestamp"].get<int64_t>() >= second_part;
    return e["event"] == "quarn.test.read" && e["data"]["path"] == path && e["data"]["text"] == "theme = \"dark\"";
  }, 3s);
  EXPECT_TRUE(changed_after);
  EXPECT_TRUE(whole) << json(seen).dump();
}

// With roots "shared/*", an entry of the shared directory that is another
// user's link to / is skipped with one warning: nothing under / is watched.
TEST(KernelAdaptersDaemon, AnotherUsersRootIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  TempHome home;
  const std::string shared = home.root() + "/shared";
  fs::create_directories(shared + "/mine/src");
  ASSERT_EQ(::symlink("/", (shared + "/zz").c_str()), 0);
  const uid_t nobody = 54321;  // no such user: only the number matters
  ASSERT_EQ(::lchown((shared + "/zz").c_str(), nobody, nobody), 0);
  fs::create_directories(shared + "/theirs");
  ASSERT_EQ(::chown((shared + "/theirs").c_str(), nobody, nobody), 0);
  home.write_config_with_adapters({{"filesystem", "roots = [\"" + shared + "/*\"]\n"}});
  Daemon d(home);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.process().wait_for_output("filesystem adapter watching")) << d.process().out();
  const std::string out = d.process().out();
  for (const char* name : {"zz", "theirs"}) {
    const std::string warning = "filesystem: root " + shared + "/" + name + " belongs to another user, skipping";
    const size_t at = out.find(warning);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << "warned twice: " << out;
  }
  // mine and mine/src alone.
  EXPECT_NE(out.find("filesystem adapter watching roots=1 directories=2"), std::string::npos) << out;
  EXPECT_EQ(d.stop(), 0);
}

namespace {

TEST(KernelAdaptersDaemon, NulInAUdevSubsystemEndsStartUpWithStatusOne) {
  TempHome home;
  home.write_config_with_adapters({{"udev", "subsystems = [\"in\\u0000put\"]\n"}});
  auto r = run_process({QUARND_BINARY}, home.env(), 20s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: Invalid argument (os error 22)"), std::string::npos) << r.err;
}

// A root that does not exist is warned about once and looked for while the
// run goes on: no restart, and once it is made its changes are told.
TEST(KernelAdaptersDaemon, FilesystemWithoutExistingRootsWaitsForThem) {
  TempHome home;
  const std::string root = home.home() + "/later";
  home.write_config_with_adapters({{"filesystem", "roots = [\"" + root + "\"]\n"}});
  Daemon d(home);
  ASSERT_TRUE(d.start());
  const std::string warning = "filesystem: configured root " + root + " does not exist, skipping";
  ASSERT_TRUE(d.process().wait_for_output(warning));
  auto stream = subscribe(home.socket_path(), "quarn.project.**");
  ASSERT_TRUE(stream);
  std::this_thread::sleep_for(1200ms);
  std::filesystem::create_directories(root + "/src");
  std::ofstream(root + "/src/main.c") << "x";
  auto ev = act_until(*stream, "quarn.project.file.changed", [] {});
  ASSERT_TRUE(ev) << d.process().out();
  const std::string out = d.process().out();
  EXPECT_EQ(count_of(out, warning), 1u) << out;
  EXPECT_EQ(out.find("adapter task failed adapter=filesystem"), std::string::npos) << out;
  EXPECT_EQ(d.stop(), 0);
}

// A keyboard "add" injected as udev would send it, inside a private network
// namespace the daemon inherits.
TEST(KernelAdaptersDaemon, AnInjectedKeyboardIsConnected) {
  if (!enter_private_netns()) GTEST_SKIP() << "cannot unshare the network namespace";
  UeventInjector inject;
  ASSERT_TRUE(inject.ok());
  TempHome home;
  home.write_config_with_adapters({{"udev", "subsystems = [\"input\"]\n"}});
  Daemon d(home);
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path(), "quarn.device.**");
  ASSERT_TRUE(stream);
  auto ev = act_until(*stream, "quarn.device.connected", [&] {
    inject.send("add", "/devices/virtual/input/input99",
                {{"SUBSYSTEM", "input"}, {"ID_INPUT_KEYBOARD", "1"}, {"ID_MODEL", "QuarnTestKbd"},
                 {"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "c31c"}});
  });
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["data"]["name"], "QuarnTestKbd");
  EXPECT_EQ((*ev)["data"]["id"], "/sys/devices/virtual/input/input99");
  IpcClient c(home.socket_path());
  auto connected = c.request("state.get", json{{"key", "devices.connected"}});
  ASSERT_TRUE(connected);
  bool found = false;
  for (const auto& dev : (*connected)["result"]) found |= dev.dump().find("QuarnTestKbd") != std::string::npos;
  EXPECT_TRUE(found) << connected->dump();
  auto health = c.request("health");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["result"]["adapters"]["udev"], "connected") << health->dump();
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
