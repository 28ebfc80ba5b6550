// The real daemon with the compositor, podman and git adapters: a scripted
// compositor socket, a stub podman on PATH and real git repositories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/support/daemon_fixture.hpp"
#include "tests/support/fake_compositor.hpp"
#include "tests/support/fake_hyprland.hpp"
#include "tests/support/process_group.hpp"

using namespace quarn::test;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<IpcClient> subscribe(const std::string& socket) {
  auto c = std::make_unique<IpcClient>(socket);
  if (!c->connected()) return nullptr;
  auto ack = c->request("events.subscribe", nullptr, "s");
  if (!ack || *ack != json{{"id", "s"}, {"result", {{"subscribed", true}}}}) return nullptr;
  return c;
}

// Stream events until one satisfies `done`; all events read are returned,
// but for the daemon's own "quarn.system.startup": the socket accepts
// before that event is published, so a stream opened at once may or may not
// see it.
std::vector<json> events_until(IpcClient& stream, const std::function<bool(const json&)>& done,
                               std::chrono::milliseconds timeout = 15s) {
  std::vector<json> seen;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = stream.read_line(500ms);
    if (!line) continue;
    json e = json::parse(*line);
    if (e["event"] == "quarn.system.startup") continue;
    seen.push_back(std::move(e));
    if (done(seen.back())) return seen;
  }
  return seen;
}

auto named(const std::string& name) {
  return [name](const json& e) { return e["event"] == name; };
}

bool has_event(const std::vector<json>& seen, const std::string& name) {
  for (auto& e : seen)
    if (e["event"] == name) return true;
  return false;
}

// A daemon with the compositor adapter alone (not started yet) and the
// scripted event socket of compositor instance "inst".
struct CompositorRig {
  TempHome home;
  FakeCompositor server{home.run() + "/hypr/inst/.socket2.sock"};
  Daemon d{home, {{"HYPRLAND_INSTANCE_SIGNATURE", "inst"}}};
  CompositorRig() { home.write_config_with_adapters({{"hyprland", ""}}); }

  // Starts the daemon, subscribes to its whole stream and waits for the
  // adapter to connect; nullptr when any of it fails.
  std::unique_ptr<IpcClient> start() {
    if (!server.ok() || !d.start()) return nullptr;
    auto stream = subscribe(home.socket_path());
    if (!stream || !server.accept()) return nullptr;
    return stream;
  }
};

}  // namespace

TEST(CompositorAdapter, LinesBecomeEventsAndStateAndReconnectsWithBackoff) {
  CompositorRig rig;
  auto& [home, server, d] = rig;
  auto stream = rig.start();
  ASSERT_TRUE(stream) << d.process().out();

  server.send("monitoradded>>DP-1\r\nworkspace>>3\nopenwindow>>0x1,3,kitty,a>>b\n" + std::string(20000, 'x') + "\n");
  auto seen = events_until(*stream, [](const json& e) { return e["event"] == "quarn.hyprland.event"; });
  ASSERT_TRUE(has_event(seen, "quarn.monitor.connected"));
  ASSERT_TRUE(has_event(seen, "quarn.workspace.changed"));
  ASSERT_TRUE(has_event(seen, "quarn.window.opened"));
  EXPECT_EQ(seen.back()["data"]["raw"].get<std::string>().size(), 20000u);  // a long line arrives whole
  for (auto& e : seen) {
    if (e["event"] == "quarn.window.opened") {
      EXPECT_EQ(e["data"]["title"], "a>>b");
    }
  }

  IpcClient c(home.socket_path());
  auto ws = c.request("state.get", json{{"key", "active_workspace"}});
  ASSERT_TRUE(ws);
  EXPECT_NE((*ws)["result"].dump().find('3'), std::string::npos) << ws->dump();
  IpcClient c2(home.socket_path());
  auto mons = c2.request("state.get", json{{"key", "monitors"}});
  ASSERT_TRUE(mons);
  EXPECT_NE((*mons)["result"].dump().find("DP-1"), std::string::npos) << mons->dump();

  // The compositor goes away twice: back-off 1000 then 2000 ms, and events resume.
  server.close_conn();
  ASSERT_TRUE(d.process().wait_for_output("hyprland socket closed"));
  ASSERT_TRUE(server.accept());
  server.close_conn();
  ASSERT_TRUE(server.accept());
  EXPECT_TRUE(d.process().wait_for_output("delay_ms=1000"));
  EXPECT_TRUE(d.process().wait_for_output("delay_ms=2000"));
  server.send("workspace>>9\n");
  auto again = events_until(*stream, named("quarn.workspace.changed"));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back()["data"]["workspace"], "9");
  EXPECT_EQ(d.stop(), 0);
}

// With the duplicate window on, changes that come back at once are all
// told: a scroll over workspaces 2 -> 1 -> 2, the focus going A -> B -> A -> B
// and a monitor removed, added and removed again, each change on the lines
// the compositor writes for it, all in one go. The state ends where the
// compositor does.
TEST(CompositorAdapter, ChangesThatComeBackAtOnceAreAllTold) {
  CompositorRig rig;
  auto& [home, server, d] = rig;
  auto stream = rig.start();
  ASSERT_TRUE(stream) << d.process().out();
  auto created = [](const std::string& name) {
    return [name](const json& e) { return e["event"] == "quarn.workspace.created" && e["data"]["workspace"] == name; };
  };
  // The monitor is there well before the window of what follows.
  server.send("monitoradded>>DP-2\nmonitoraddedv2>>1,DP-2,Dell\ncreateworkspace>>ready\n");
  ASSERT_TRUE(has_event(events_until(*stream, created("ready")), "quarn.monitor.connected"));
  std::this_thread::sleep_for(200ms);

  std::string lines;
  for (const char* ws : {"2", "1", "2"}) lines += std::string("workspace>>") + ws + "\nworkspacev2>>" + ws + "," + ws + "\n";
  for (const char* w : {"a", "b", "a", "b"})
    lines += std::string("activewindow>>app-") + w + ",title " + w + "\nactivewindowv2>>" + w + w + w + "\n";
  lines += "monitorremoved>>DP-2\nmonitorremovedv2>>1,DP-2,Dell\nmonitoradded>>DP-2\nmonitoraddedv2>>1,DP-2,Dell\n"
           "monitorremoved>>DP-2\nmonitorremovedv2>>1,DP-2,Dell\ncreateworkspace>>done\n";
  server.send(lines);
  auto seen = events_until(*stream, created("done"));
  std::vector<std::string> told;
  for (const auto& e : seen) {
    const std::string name = e["event"];
    if (name == "quarn.workspace.changed") told.push_back("workspace " + e["data"]["workspace"].get<std::string>());
    if (name == "quarn.window.focused") told.push_back("focus " + e["data"]["address"].get<std::string>());
    if (name == "quarn.monitor.connected") told.push_back("monitor+ " + e["data"]["name"].get<std::string>());
    if (name == "quarn.monitor.disconnected") told.push_back("monitor- " + e["data"]["name"].get<std::string>());
  }
  EXPECT_EQ(told, (std::vector<std::string>{"workspace 2", "workspace 1", "workspace 2", "focus aaa", "focus bbb",
                                            "focus aaa", "focus bbb", "monitor- DP-2", "monitor+ DP-2",
                                            "monitor- DP-2"}));
  auto state = [&](const std::string& key) {
    IpcClient c(home.socket_path());
    auto r = c.request("state.get", json{{"key", key}});
    return r ? (*r)["result"] : json("no reply");
  };
  EXPECT_EQ(state("active_workspace"), "2");
  EXPECT_EQ(state("active_window"), "bbb");
  const json monitors = state("monitors");
  ASSERT_TRUE(monitors.is_array() && monitors.size() == 1) << monitors;
  EXPECT_EQ(monitors[0]["name"], "DP-2");
  EXPECT_EQ(monitors[0]["connected"], false);
  EXPECT_EQ(d.stop(), 0);
}

TEST(CompositorAdapter, StartFailuresAreReportedAndRetried) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;  // in the log
  } cases[] = {
      {"no instance directory", {{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt}}, "no Hyprland instance found ("},
      {"refused signature", {{"HYPRLAND_INSTANCE_SIGNATURE", ".."}}, "invalid HYPRLAND_INSTANCE_SIGNATURE: .."},
      {"signature with a slash", {{"HYPRLAND_INSTANCE_SIGNATURE", "a/b"}}, "invalid HYPRLAND_INSTANCE_SIGNATURE: a/b"},
      {"over-long path", {{"HYPRLAND_INSTANCE_SIGNATURE", std::string(120, 's')}}, "File name too long (os error 36)"},
      {"no compositor", {{"HYPRLAND_INSTANCE_SIGNATURE", "gone"}}, "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    TempHome home;
    home.write_config_with_adapters({{"hyprland", ""}});
    Daemon d(home, c.env);
    ASSERT_TRUE(d.start()) << c.name;
    EXPECT_TRUE(d.process().wait_for_output(c.want)) << c.name << "\n" << d.process().out();
    EXPECT_TRUE(d.process().wait_for_output("restarting adapter after failure")) << c.name;
    EXPECT_EQ(d.stop(), 0);
  }
}

TEST(CompositorAdapter, InstanceScanWarnsAboutTwo) {
  TempHome home;
  home.write_config_with_adapters({{"hyprland", ""}});
  fs::create_directories(home.run() + "/hypr/plain");
  FakeCompositor a(home.run() + "/hypr/one/.socket2.sock");
  FakeCompositor b(home.run() + "/hypr/two/.socket2.sock");
  Daemon d(home, {{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt}});
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(d.process().wait_for_output("found 2 Hyprland instances, using first"));
  EXPECT_EQ(d.stop(), 0);
}

namespace {

constexpr const char* kPodmanStub = R"(#!/bin/sh
[ "$1 $2 $3 $#" = "events --format json 3" ] || { echo "bad args: $*" >> "$STUB_LOG"; exit 2; }
echo $$ >> "$STUB_LOG"
# The records go out once the test has subscribed to the daemon's stream.
while [ ! -e "$STUB_GO" ]; do sleep 0.05; done
cat "$STUB_RECORDS"
exec sleep 1000
)";

// Records in the Action/Actor shape, with a line that is not JSON and a blank one.
constexpr const char* kActorRecords = R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{"name":"web","image":"nginx"}}}
not json

{"Type":"container","Action":"stop","Actor":{"ID":"c1"}}
{"Type":"container","Action":"died","Actor":{"ID":"c1","Attributes":{"name":"web"}}}
)";

void install_podman_stub(TempHome& home) {
  home.write_file("bin/podman", kPodmanStub);
  ::chmod((home.root() + "/bin/podman").c_str(), 0755);
}

// quarnd with the podman adapter alone and the stub first on PATH, which
// logs its pid to stub.log and sends `records` once stub.go exists.
std::unique_ptr<Daemon> stub_podman_daemon(TempHome& home, const std::string& records) {
  home.write_config_with_adapters({{"podman", ""}});
  install_podman_stub(home);
  home.write_file("records.jsonl", records);
  return std::make_unique<Daemon>(home, std::map<std::string, std::optional<std::string>>{
                                            {"PATH", home.root() + "/bin:/usr/bin:/bin"},
                                            {"STUB_LOG", home.root() + "/stub.log"},
                                            {"STUB_GO", home.root() + "/stub.go"},
                                            {"STUB_RECORDS", home.root() + "/records.jsonl"}});
}

std::vector<pid_t> stub_pids(const std::string& log) {
  std::vector<pid_t> out;
  std::ifstream in(log);
  pid_t p;
  while (in >> p) out.push_back(p);
  return out;
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace

TEST(PodmanAdapter, StubRecordsRestartAndNoChildSurvives) {
  TempHome home;
  auto daemon = stub_podman_daemon(home, kActorRecords);
  Daemon& d = *daemon;
  const std::string log = home.root() + "/stub.log";
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  home.write_file("stub.go", "");
  auto seen = events_until(*stream, named("quarn.container.stopped"));
  ASSERT_TRUE(has_event(seen, "quarn.container.started"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["data"], (json{{"id", "c1"}, {"name", "web"}}));
  EXPECT_TRUE(d.process().wait_for_output("podman events: skipping unparseable line"));

  // Killed from outside: the run ends and a new child starts after the back-off.
  auto first = stub_pids(log);
  ASSERT_EQ(first.size(), 1u);
  ::kill(first[0], SIGKILL);
  EXPECT_TRUE(d.process().wait_for_output("podman events exited"));
  auto again = events_until(*stream, named("quarn.container.stopped"));
  ASSERT_TRUE(has_event(again, "quarn.container.stopped"));
  auto pids = stub_pids(log);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(gone_or_zombie(first[0]));

  EXPECT_EQ(d.stop(), 0);
  for (int i = 0; i < 50 && !gone_or_zombie(pids[1]); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone_or_zombie(pids[1])) << "the podman child outlived the daemon";
}

// A daemon killed outright runs nothing of its shutdown: the kernel ends
// its podman child (the parent-death signal).
TEST(PodmanAdapter, ADaemonKilledOutrightLeavesNoPodmanBehind) {
  TempHome home;
  auto daemon = stub_podman_daemon(home, kActorRecords);
  Daemon& d = *daemon;
  const std::string log = home.root() + "/stub.log";
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  home.write_file("stub.go", "");
  // The stub has sent its records and waits in `sleep 1000`, as itself.
  ASSERT_TRUE(has_event(events_until(*stream, named("quarn.container.stopped")), "quarn.container.stopped"));
  auto pids = stub_pids(log);
  ASSERT_EQ(pids.size(), 1u);

  d.process().signal(SIGKILL);
  ASSERT_TRUE(d.process().wait().has_value());
  for (int i = 0; i < 50 && !gone_or_zombie(pids[0]); ++i) std::this_thread::sleep_for(100ms);
  const bool gone = gone_or_zombie(pids[0]);
  if (!gone) ::kill(pids[0], SIGKILL);
  EXPECT_TRUE(gone) << "podman outlived the daemon killed outright";
}

// The real capture of podman 4.3.1 through the stub: podman's flat records
// give every start, every death (stopped, killed, exited by itself) and every
// health check, in order, and nothing for the other records.
TEST(PodmanAdapter, RealCaptureThroughTheDaemon) {
  TempHome home;
  // Without the duplicate window, the repeated "healthy" checks stay in.
  home.write_config_with_adapters({{"podman", ""}}, "[events]\ndedup_window_ms = 0\n");
  install_podman_stub(home);
  const std::string go = home.root() + "/stub.go";
  Daemon d(home, {{"PATH", home.root() + "/bin:/usr/bin:/bin"},
                  {"STUB_LOG", home.root() + "/stub.log"},
                  {"STUB_GO", go},
                  {"STUB_RECORDS", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/podman-4.3.1-events.jsonl"}});
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  home.write_file("stub.go", "");
  const std::string h = "9aba4331a63f7155b4aeb6e7a01f0f21d08ac5b85a3d0e3c1b1e15c2c493eb63";
  auto seen = events_until(*stream, [&](const json& e) {
    return e["event"] == "quarn.container.stopped" && e["data"]["id"] == h;
  });
  std::vector<std::string> got;
  for (auto& e : seen) {
    EXPECT_EQ(e["source"], "podman") << e.dump();
    const json& data = e["data"];
    std::string line = e["event"].get<std::string>() + " " + data.value("name", "-");
    if (data.contains("image")) line += " " + data["image"].get<std::string>();
    if (data.contains("health")) line += " " + data["health"].get<std::string>();
    got.push_back(line);
  }
  const std::vector<std::string> want = {
      "quarn.container.started probe21685-a localhost/probe2:latest",
      "quarn.container.stopped probe21685-a",
      "quarn.container.started probe21685-b localhost/probe2:latest",
      "quarn.container.stopped probe21685-b",
      "quarn.container.started probe21685-c localhost/probe2:latest",
      "quarn.container.stopped probe21685-c",
      "quarn.container.started probe21685-h localhost/probe2:latest",
      "quarn.container.health.changed probe21685-h starting",
      "quarn.container.health.changed probe21685-h healthy",
      "quarn.container.health.changed probe21685-h healthy",
      "quarn.container.health.changed probe21685-h healthy",
      "quarn.container.health.changed probe21685-h unhealthy",
      "quarn.container.stopped probe21685-h",
  };
  EXPECT_EQ(got, want);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["data"], (json{{"id", h}, {"name", "probe21685-h"}}));
  // Nothing in the capture is unreadable.
  EXPECT_EQ(d.process().out().find("podman events: skipping"), std::string::npos);
  IpcClient c(home.socket_path());
  auto health = c.request("health");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["result"]["adapters"]["podman"], "connected") << health->dump();
  EXPECT_EQ(d.stop(), 0);
}

// A container in a crash loop (restart on failure, exiting at once): podman
// writes its six rounds of records in one batch. With the duplicate window
// on, every start and every death is told.
TEST(PodmanAdapter, ACrashLoopInOneBatchIsToldWhole) {
  TempHome home;
  home.write_config_with_adapters({{"podman", ""}});
  install_podman_stub(home);
  std::string records;
  const std::string id = std::string(64, 'c');
  auto record = [&](const std::string& status, const std::string& extra = "") {
    records += "{" + extra + "\"ID\":\"" + id + "\",\"Image\":\"localhost/crash:latest\",\"Name\":\"crash\",\"Status\":\"" +
               status + "\",\"Time\":\"2026-12-15T12:38:46.318326051Z\",\"Type\":\"container\",\"Attributes\":{}}\n";
  };
  record("create");
  for (int round = 0; round < 6; ++round) {
    record("init");
    record("start");
    record("died", "\"ContainerExitCode\":1,");
    record("cleanup");
  }
  home.write_file("records.jsonl", records);
  Daemon d(home, {{"PATH", home.root() + "/bin:/usr/bin:/bin"},
                  {"STUB_LOG", home.root() + "/stub.log"},
                  {"STUB_GO", home.root() + "/stub.go"},
                  {"STUB_RECORDS", home.root() + "/records.jsonl"}});
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  home.write_file("stub.go", "");
  int started = 0, stopped = 0;
  events_until(*stream, [&](const json& e) {
    started += e["event"] == "quarn.container.started";
    stopped += e["event"] == "quarn.container.stopped";
    return stopped == 6;
  }, 5s);
  EXPECT_EQ(started, 6);
  EXPECT_EQ(stopped, 6);
  EXPECT_EQ(d.stop(), 0);
}

namespace {

// A program's full path from this process's PATH, or "".
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Real rootful podman with everything of its own under `dir`: storage, run
// root, temporary files and the event log (so that nothing else on the
// machine shows up in its events), runc, no network, explicit ulimits.
class RealPodman {
 public:
  explicit RealPodman(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    std::ofstream(dir + "/containers.conf") << "[containers]\n"
                                               "default_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
                                               "netns = \"none\"\n"
                                               "[engine]\n"
                                               "runtime = \"runc\"\n"
                                               "events_logger = \"file\"\n"
                                               "events_logfile_path = \"" + dir + "/events.log\"\n"
                                               "tmp_dir = \"" + dir + "/tmp\"\n";
    std::ofstream(dir + "/storage.conf") << "[storage]\ndriver = \"vfs\"\n"
                                            "graphroot = \"" + dir + "/graph\"\nrunroot = \"" + dir + "/run\"\n";
  }
  ~RealPodman() {
    if (!program_.empty()) run({"rm", "--all", "--force", "--time", "0"});
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"CONTAINERS_CONF", dir_ + "/containers.conf"}, {"CONTAINERS_STORAGE_CONF", dir_ + "/storage.conf"}};
  }

  // Why containers cannot run here, or "" once the image is in place.
  std::string prepare(const TempHome& home) {
    if (::geteuid() != 0) return "rootful podman needs root";
    program_ = on_path("podman");
    if (program_.empty()) return "podman is not installed";
    if (on_path("runc").empty() && ::access("/usr/sbin/runc", X_OK) != 0) return "runc is not installed";
    std::string busybox = "/bin/busybox";
    auto file = run_process({"/bin/sh", "-c", "ldd " + busybox + " 2>&1"}, home.env());
    if (::access(busybox.c_str(), X_OK) != 0 || file.out.find("not a dynamic executable") == std::string::npos)
      return "no static busybox (Debian busybox-static)";
    fs::create_directories(dir_ + "/rootfs/bin");
    fs::copy_file(busybox, dir_ + "/rootfs/bin/busybox");
    std::ofstream(dir_ + "/rootfs/ok") << "";  // the health check passes while it exists
    home_env_ = home.env(env());
    auto tar = run_process({"tar", "-C", dir_ + "/rootfs", "-cf", dir_ + "/rootfs.tar", "."}, home_env_);
    if (tar.status != 0) return "tar failed: " + tar.err;
    auto imported = run({"import", dir_ + "/rootfs.tar", kImage});
    if (imported.status != 0) return "podman import failed: " + imported.err;
    return "";
  }

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    return run_process(args, home_env_, 90s);
  }

  static constexpr const char* kImage = "localhost/quarn-e2e:latest";

 private:
  std::string dir_;
  std::string program_;
  std::vector<std::string> home_env_;
};

}  // namespace

// Real podman 4.3 running containers: one started and killed, with health
// checks passing and then failing, and one exiting by itself.
TEST(PodmanAdapter, RealPodmanContainers) {
  TempHome home;
  RealPodman podman(home.root() + "/podman");
  if (std::string why = podman.prepare(home); !why.empty()) GTEST_SKIP() << "real podman cannot run here: " << why;
  home.write_config_with_adapters({{"podman", ""}}, "[events]\ndedup_window_ms = 0\n");
  // Checks run when the test says so, and one failure makes it unhealthy.
  auto web = podman.run({"run", "--detach", "--name", "web", "--network", "none", "--health-cmd",
                         R"(["/bin/busybox","test","-e","/ok"])", "--health-interval", "disable", "--health-retries",
                         "1", RealPodman::kImage, "/bin/busybox", "sleep", "1000"});
  if (web.status != 0) GTEST_SKIP() << "real podman cannot run a container here: " << web.err;

  Daemon d(home, podman.env());
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  auto health_of_web = [](const json& e) {
    return e["event"] == "quarn.container.health.changed" && e["data"]["name"] == "web";
  };
  // Checks until the daemon's `podman events` reports one (it only sees
  // records written after it started).
  std::optional<json> first;
  for (int i = 0; i < 10 && !first; ++i) {
    ASSERT_EQ(podman.run({"healthcheck", "run", "web"}).status, 0);
    auto seen = events_until(*stream, health_of_web, 5s);
    if (!seen.empty() && health_of_web(seen.back())) first = seen.back();
  }
  ASSERT_TRUE(first) << d.process().out();
  // podman records the status from before each check: "starting" for the
  // very first one, "healthy" once one has passed.
  EXPECT_TRUE((*first)["data"]["health"] == "starting" || (*first)["data"]["health"] == "healthy") << first->dump();
  const std::string id = (*first)["data"]["id"].get<std::string>();
  EXPECT_EQ(id.size(), 64u);
  auto inspect = [&] {
    auto r = podman.run({"inspect", "--format", "{{.State.Health.Status}}", "web"});
    return r.out.substr(0, r.out.find('\n'));
  };
  EXPECT_EQ(inspect(), "healthy");

  // The check starts failing: podman turns unhealthy with this check and
  // says so with the next one.
  ASSERT_EQ(podman.run({"exec", "web", "/bin/busybox", "rm", "/ok"}).status, 0);
  EXPECT_NE(podman.run({"healthcheck", "run", "web"}).status, 0);
  EXPECT_EQ(inspect(), "unhealthy");
  auto seen = events_until(*stream, health_of_web, 30s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["data"], (json{{"id", id}, {"name", "web"}, {"health", "healthy"}}));
  EXPECT_NE(podman.run({"healthcheck", "run", "web"}).status, 0);
  seen = events_until(*stream, health_of_web, 30s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["data"], (json{{"id", id}, {"name", "web"}, {"health", "unhealthy"}}));

  ASSERT_EQ(podman.run({"kill", "web"}).status, 0);
  seen = events_until(*stream, named("quarn.container.stopped"), 30s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["data"], (json{{"id", id}, {"name", "web"}}));

  // A container that exits by itself: started, then stopped.
  auto quit = podman.run({"run", "--name", "quit", "--network", "none", RealPodman::kImage, "/bin/busybox", "sh",
                          "-c", "exit 3"});
  EXPECT_EQ(quit.status, 3) << quit.err;
  seen = events_until(*stream, [](const json& e) {
    return e["event"] == "quarn.container.stopped" && e["data"]["name"] == "quit";
  }, 30s);
  std::vector<json> quit_events;
  for (auto& e : seen)
    if (e["data"]["name"] == "quit") quit_events.push_back(e);
  ASSERT_EQ(quit_events.size(), 2u) << json(seen).dump();
  EXPECT_EQ(quit_events[0]["event"], "quarn.container.started");
  EXPECT_EQ(quit_events[0]["data"]["image"], RealPodman::kImage);
  EXPECT_EQ(quit_events[1]["event"], "quarn.container.stopped");
  EXPECT_EQ(d.stop(), 0);
}

TEST(PodmanAdapter, MissingProgram) {
  TempHome home;
  home.write_config_with_adapters({{"podman", ""}});
  fs::create_directories(home.root() + "/emptybin");
  Daemon d(home, {{"PATH", home.root() + "/emptybin"}});
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(d.process().wait_for_output("podman binary not found; will retry on backoff"));
  EXPECT_TRUE(d.process().wait_for_output("podman binary not found: No such file or directory (os error 2)"));
  EXPECT_EQ(d.stop(), 0);
}

TEST(GitAdapter, RepositoryChangesAndHealth) {
  TempHome home;
  const std::string repo = home.root() + "/repo";
  std::vector<std::string> env = home.env({{"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"GIT_AUTHOR_NAME", "T"},
                                           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                           {"GIT_COMMITTER_NAME", "T"},
                                           {"GIT_COMMITTER_EMAIL", "t@example.invalid"}});
  ASSERT_EQ(run_process({"git", "init", "-q", repo}, env).status, 0);
  home.write_file("repo/a", "a");
  ASSERT_EQ(run_process({"git", "-C", repo, "add", "a"}, env).status, 0);
  ASSERT_EQ(run_process({"git", "-C", repo, "commit", "-q", "-m", "a"}, env).status, 0);

  home.write_config_with_adapters({{"git", "roots = [\"" + repo + "\"]\n"}});
  Daemon d(home);
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  home.write_file("repo/untracked", "x");
  auto seen = events_until(*stream, named("quarn.git.state.dirty"));
  ASSERT_TRUE(has_event(seen, "quarn.git.state.dirty"));
  EXPECT_EQ(seen.back()["data"]["repo"], repo);
  IpcClient c(home.socket_path());
  auto health = c.request("health");
  ASSERT_TRUE(health);
  EXPECT_TRUE((*health)["result"]["adapters"].contains("git")) << health->dump();
  fs::remove(repo + "/untracked");
  EXPECT_TRUE(has_event(events_until(*stream, named("quarn.git.state.clean")), "quarn.git.state.clean"));
  EXPECT_EQ(d.stop(), 0);
}

// Twelve repositories under a "dir/*" root, more than are asked every cycle:
// an edit, a commit, a fetch bringing new upstream commits and a branch
// switch are each reported with the data of the repository they happened
// in, and so is a repository made after start-up.
TEST(GitAdapter, ManyRepositoriesUnderAGlobRoot) {
  TempHome home;
  const std::string src = home.root() + "/src";
  std::vector<std::string> env = home.env({{"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"GIT_AUTHOR_NAME", "T"},
                                           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                           {"GIT_COMMITTER_NAME", "T"},
                                           {"GIT_COMMITTER_EMAIL", "t@example.invalid"}});
  auto git = [&](std::vector<std::string> args, const std::string& dir = "") {
    std::vector<std::string> argv{"git"};
    if (!dir.empty()) argv.insert(argv.end(), {"-C", dir});
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, env);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  };
  const std::string remote = home.root() + "/remote.git", seed = home.root() + "/seed";
  git({"init", "-q", "--bare", "-b", "main", remote});
  git({"init", "-q", "-b", "main", seed});
  home.write_file("seed/a", "a");
  git({"add", "a"}, seed);
  git({"commit", "-q", "-m", "a"}, seed);
  git({"push", "-q", remote, "main"}, seed);
  for (int i = 0; i < 12; ++i) git({"clone", "-q", remote, src + "/r" + std::to_string(i)});

  home.write_config_with_adapters({{"git", "roots = [\"" + src + "/*\"]\n"}});
  Daemon d(home);
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  auto reported = [&](const std::string& event, const std::string& repo, const json& more = json::object()) {
    auto seen = events_until(*stream, [&](const json& e) {
      if (e["event"] != event || e["data"]["repo"] != src + "/" + repo) return false;
      for (auto& [k, v] : more.items())
        if (e["data"][k] != v) return false;
      return true;
    });
    return !seen.empty() && seen.back()["event"] == event && seen.back()["data"]["repo"] == src + "/" + repo;
  };

  home.write_file("src/r3/a", "edited");
  EXPECT_TRUE(reported("quarn.git.state.dirty", "r3"));
  git({"commit", "-q", "-am", "edit"}, src + "/r3");
  EXPECT_TRUE(reported("quarn.git.ahead_behind.changed", "r3", {{"ahead", 1}, {"behind", 0}, {"branch", "main"}}));

  git({"push", "-q", "origin", "main"}, src + "/r3");
  git({"fetch", "-q"}, src + "/r5");
  EXPECT_TRUE(reported("quarn.git.ahead_behind.changed", "r5", {{"ahead", 0}, {"behind", 1}, {"branch", "main"}}));

  git({"checkout", "-q", "-b", "topic", "--track", "origin/main"}, src + "/r5");
  EXPECT_TRUE(reported("quarn.git.ahead_behind.changed", "r5", {{"ahead", 0}, {"behind", 0}, {"branch", "topic"}}));

  git({"init", "-q", src + "/late"});
  home.write_file("src/late/new", "n");
  EXPECT_TRUE(reported("quarn.git.state.dirty", "late"));
  EXPECT_EQ(d.stop(), 0);
}

TEST(GitAdapter, EmptyRootsStartNothing) {
  TempHome home;
  home.write_config_with_adapters({{"git", "roots = []\n"}});
  Daemon d(home);
  ASSERT_TRUE(d.start());
  IpcClient c(home.socket_path());
  auto health = c.request("health");
  ASSERT_TRUE(health);
  EXPECT_FALSE((*health)["result"]["adapters"].contains("git")) << health->dump();
  EXPECT_EQ(d.stop(), 0);
}

// Partial clones unpacked under a watched root, each missing the tree of
// HEAD, so that every git status wants it fetched from the promisor remote,
// and each naming a transport that runs a command of the repository's: an
// ssh command, an upload-pack program, an "ext::" URL. Each also allows its
// transport by protocol.<name>.allow. No check may start any of them; the
// status fails and is logged as any failure is.
TEST(GitAdapter, APartialCloneNeverFetchesWhatItLacks) {
  TempHome home;
  const std::string src = home.root() + "/src", marks = home.root() + "/marks";
  fs::create_directories(marks);
  std::vector<std::string> env = home.env({{"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"GIT_AUTHOR_NAME", "T"},
                                           {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                           {"GIT_COMMITTER_NAME", "T"},
                                           {"GIT_COMMITTER_EMAIL", "t@example.invalid"}});
  auto git = [&](const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, env);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
  };
  const std::string id_to = "id > " + marks + "/";
  // (repository, protocol, its remote's settings)
  const std::vector<std::tuple<std::string, std::string, std::vector<std::pair<std::string, std::string>>>> repos = {
      {"ssh", "ssh",
       {{"remote.origin.url", "ssh://example.invalid/x.git"},
        {"core.sshCommand", "sh -c '" + id_to + "ssh'; exit 1 #"}}},
      {"uploadpack", "file",
       {{"remote.origin.url", home.root() + "/nowhere"},
        {"remote.origin.uploadpack", "sh -c '" + id_to + "uploadpack' #"}}},
      {"ext", "ext", {{"remote.origin.url", "ext::sh -c id% >" + marks + "/ext"}}},
  };
  for (const auto& [name, protocol, remote] : repos) {
    const std::string repo = src + "/" + name;
    git(home.root(), {"init", "-q", repo});
    home.write_file("src/" + name + "/dir/f", "f");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "f"});
    std::vector<std::pair<std::string, std::string>> config = {{"core.repositoryformatversion", "1"},
                                                               {"extensions.partialClone", "origin"},
                                                               {"remote.origin.promisor", "true"},
                                                               {"protocol." + protocol + ".allow", "always"},
                                                               {"credential.helper", "!" + id_to + name + ".cred"}};
    config.insert(config.end(), remote.begin(), remote.end());
    for (const auto& [key, value] : config) git(repo, {"config", key, value});
    std::string tree = git(repo, {"rev-parse", "HEAD^{tree}"});
    tree.erase(tree.find_last_not_of('\n') + 1);
    ASSERT_EQ(tree.size(), 40u);
    ASSERT_TRUE(fs::remove(repo + "/.git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2)));
  }

  home.write_config_with_adapters({{"git", "roots = [\"" + src + "/*\"]\n"}});
  Daemon d(home);
  ASSERT_TRUE(d.start());
  for (const auto& [name, protocol, remote] : repos) {
    EXPECT_TRUE(d.process().wait_for_output("git adapter: status check failed for " + src + "/" + name + ": git status exited with"))
        << name;
  }
  // The checks above have run to their end: whatever they started has too.
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
  EXPECT_TRUE(ran.empty()) << "ran: " << testing::PrintToString(ran);
  EXPECT_EQ(d.stop(), 0);

  // A plain git status in the same repositories does run them.
  for (const auto& [name, protocol, remote] : repos) {
    EXPECT_NE(run_process({"git", "-C", src + "/" + name, "status", "--porcelain"}, env).status, 0);
    EXPECT_TRUE(fs::exists(marks + "/" + name)) << name;
  }
}

namespace {

uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

bool runs_on_jemalloc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.find("libjemalloc") != std::string::npos) return true;
  return false;
}

}  // namespace

// A flood of distinct compositor lines with nobody subscribed: once it has
// passed, the daemon gives the memory it took back to the system by itself,
// with nothing else happening.
TEST(CompositorAdapter, MemoryOfAFloodIsGivenBackOnceItHasPassed) {
  CompositorRig rig;
  auto& [home, server, d] = rig;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(d.start());
  const pid_t pid = d.process().pid();
  // The sanitizer builds bring allocators of their own, which keep what
  // they are given.
  if (!runs_on_jemalloc(pid)) GTEST_SKIP() << "the daemon does not run on jemalloc";
  auto stream = std::make_unique<IpcClient>(home.socket_path());
  auto ack = stream->request("events.subscribe", json{{"filter", "quarn.hyprland.event"}});
  ASSERT_TRUE(ack && (*ack)["result"]["subscribed"] == true);
  ASSERT_TRUE(server.accept());
  // A line of a kind of its own, read after everything sent before it.
  auto marker = [&](const std::string& name) {
    server.send("testmarker>>" + name + "\n");
    auto seen = events_until(*stream, [&](const json& e) { return e["data"]["data"] == name; }, 60s);
    return !seen.empty() && seen.back()["data"]["data"] == name;
  };
  ASSERT_TRUE(marker("before"));
  const uint64_t idle = rss_kib(pid);

  uint64_t peak = 0;
  std::string chunk;
  for (int i = 0; i < 300000; ++i) {
    chunk += "workspace>>" + std::to_string(i) + "\n";
    if (chunk.size() > 64 * 1024) {
      server.send(chunk);
      chunk.clear();
      peak = std::max(peak, rss_kib(pid));
    }
  }
  server.send(chunk);
  ASSERT_TRUE(marker("after"));
  peak = std::max(peak, rss_kib(pid));

  // Given back within half a minute: within twice the idle figure, or a
  // few MiB above it for a small idle daemon.
  const uint64_t bound = std::max(2 * idle, idle + 16 * 1024);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  uint64_t now = rss_kib(pid);
  while (now > bound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    now = rss_kib(pid);
  }
  EXPECT_LE(now, bound) << "idle " << idle << " KiB, peak " << peak << " KiB";
  EXPECT_EQ(d.stop(), 0);
}

namespace {

// The delay_ms of every "restarting adapter after failure" line, in order.
std::vector<int> backoff_delays(const std::string& log) {
  std::vector<int> out;
  const std::string key = "delay_ms=";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
    out.push_back(std::atoi(log.c_str() + at + key.size()));
  return out;
}

// Waits until `pred` holds, polling.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace

// A run that lived long enough starts the back-off over; a short one does
// not. The healthy time is shortened to 2.5 s for the test.
TEST(Supervisor, BackoffStartsOverAfterAHealthyRun) {
  TempHome home;
  home.write_config_with_adapters({{"hyprland", ""}});
  const std::string path = home.run() + "/hypr/inst/.socket2.sock";
  Daemon d(home, {{"HYPRLAND_INSTANCE_SIGNATURE", "inst"}, {"QUARND_TEST_HEALTHY_RUN_MS", "2500"}});
  ASSERT_TRUE(d.start());
  // No compositor yet: two quick failures.
  ASSERT_TRUE(d.process().wait_for_output("delay_ms=2000"));
  FakeCompositor server(path);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.accept());
  // Healthy for longer than the healthy time, then the compositor goes away.
  std::this_thread::sleep_for(3500ms);
  server.close_conn();
  // Back after the first step; this time it goes away at once.
  ASSERT_TRUE(server.accept());
  server.close_conn();
  ASSERT_TRUE(eventually([&] { return backoff_delays(d.process().out()).size() >= 4; })) << d.process().out();
  EXPECT_EQ(backoff_delays(d.process().out()), (std::vector<int>{1000, 2000, 1000, 2000})) << d.process().out();
  EXPECT_EQ(d.stop(), 0);
}

// Bytes that are not UTF-8 (any program's window title) are replaced and
// delivered; the connection stays up and the lines after them arrive.
TEST(CompositorAdapter, InvalidUtf8IsReplacedAndTheConnectionStays) {
  CompositorRig rig;
  auto& [home, server, d] = rig;
  auto stream = rig.start();
  ASSERT_TRUE(stream) << d.process().out();
  server.send("quarntest>>kitty,t\xff\xfei\xe2\x82tle\nworkspace>>7\n");
  auto seen = events_until(*stream, named("quarn.workspace.changed"));
  ASSERT_TRUE(has_event(seen, "quarn.workspace.changed")) << d.process().out();
  EXPECT_EQ(seen.back()["data"]["workspace"], "7");
  bool replaced = false;
  for (auto& e : seen)
    if (e["event"] == "quarn.hyprland.event" && e["data"]["kind"] == "quarntest") {
      EXPECT_EQ(e["data"]["raw"], "quarntest>>kitty,t\uFFFD\uFFFDi\uFFFDtle");
      replaced = true;
    }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(d.process().out().find("adapter task failed"), std::string::npos) << d.process().out();
  EXPECT_EQ(d.stop(), 0);
}

namespace {

// A script that answers quarn.test.ask with the outcome of one dispatch.
constexpr const char* kAskDispatch = R"(
quarn.on('quarn.test.ask', function()
  local ok, r = pcall(quarn.hyprland.dispatch, 'workspace', '2')
  quarn.emit('quarn.test.answer', { ok = ok, reply = tostring(r) })
end)
)";

// Emits quarn.test.ask until the answer comes (the script may still be
// loading), at most `tries` times, waiting `each` for it; the events read
// after the last ask.
std::vector<json> ask_dispatch(TempHome& home, IpcClient& stream, int tries, std::chrono::milliseconds each) {
  std::vector<json> answer;
  for (int i = 0; i < tries && !has_event(answer, "quarn.test.answer"); ++i) {
    IpcClient c(home.socket_path());
    if (!c.request("emit", json{{"event", "quarn.test.ask"}})) break;
    answer = events_until(stream, named("quarn.test.answer"), each);
  }
  return answer;
}

}  // namespace

// Without a signature the newest instance that accepts a connection is
// used, by the event adapter and by the Lua requests alike; crashed
// compositors' sockets, newer and older, are passed over.
TEST(CompositorAdapter, StaleInstancesArePassedOver) {
  TempHome home;
  home.write_config_with_adapters({{"hyprland", ""}});
  home.write_file("cfg/quarn/init.lua", kAskDispatch);
  const std::string hypr = home.run() + "/hypr/";
  FakeCompositor live(hypr + "live/.socket2.sock");
  ASSERT_TRUE(live.ok());
  FakeHyprland requests(home.run(), "live", reply_ok);
  // Two crashed instances newer than the live one, two older.
  const std::pair<const char*, int> stale[] = {{"crash-a", 100}, {"crash-b", 50}, {"crash-c", -50}, {"crash-d", -100}};
  auto set_age = [](const std::string& path, int seconds_after_live) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec += seconds_after_live - 1000;
    t[1] = t[0];
    return ::utimensat(AT_FDCWD, path.c_str(), t, 0) == 0;
  };
  for (auto [name, age] : stale)
    for (const char* sock : {"/.socket2.sock", "/.socket.sock"}) {
      ASSERT_TRUE(leave_stale_socket(hypr + name + sock));
      ASSERT_TRUE(set_age(hypr + name + sock, age));
    }
  ASSERT_TRUE(set_age(hypr + "live/.socket2.sock", 0));
  ASSERT_TRUE(set_age(hypr + "live/.socket.sock", 0));

  Daemon d(home, {{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt}});
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(live.accept());
  EXPECT_TRUE(d.process().wait_for_output("hyprland adapter connected to " + hypr + "live/.socket2.sock"));
  EXPECT_TRUE(d.process().wait_for_output("found 5 Hyprland instances, using first"));
  live.send("workspace>>4\n");
  auto seen = events_until(*stream, named("quarn.workspace.changed"));
  ASSERT_TRUE(has_event(seen, "quarn.workspace.changed")) << d.process().out();
  EXPECT_EQ(seen.back()["data"]["workspace"], "4");

  // Asked until the script, which may still be loading, answers.
  auto answer = ask_dispatch(home, *stream, 30, 500ms);
  ASSERT_TRUE(has_event(answer, "quarn.test.answer")) << d.process().out();
  EXPECT_EQ(answer.back()["data"], (json{{"ok", true}, {"reply", "ok"}}));
  // The adapter asked the live instance what it shows, then the script
  // dispatched there.
  auto asked = requests.requests();
  ASSERT_GT(asked.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
            (std::vector<std::string>{"j/monitors", "j/activeworkspace", "j/activewindow"}));
  for (size_t i = 3; i < asked.size(); ++i) EXPECT_EQ(asked[i], "dispatch workspace 2");
  EXPECT_EQ(d.stop(), 0);
}

namespace {

// User and system CPU time of a process, from /proc/<pid>/stat.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

// A compositor whose sockets accept nothing (hung, or planted with a full
// queue): each connect of the adapter is a failed attempt under the back-off,
// so the daemon stays idle, and a Lua request fails within its limit.
TEST(CompositorAdapter, ASocketThatAcceptsNothingIsAFailedAttempt) {
  TempHome home;
  home.write_config_with_adapters({{"hyprland", ""}});
  home.write_file("cfg/quarn/init.lua", kAskDispatch);
  FullSocket events(home.run() + "/hypr/hung/.socket2.sock");
  FullSocket requests(home.run() + "/hypr/hung/.socket.sock");
  ASSERT_TRUE(events.full() && requests.full());
  Daemon d(home, {{"HYPRLAND_INSTANCE_SIGNATURE", "hung"}});
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.process().wait_for_output("Resource temporarily unavailable (os error 11)")) << d.process().out();
  ASSERT_TRUE(d.process().wait_for_output("delay_ms=2000")) << d.process().out();

  // Idle between attempts: far below a core over two seconds.
  const auto before = cpu_time(d.process().pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_time(d.process().pid()) - before, 500ms);

  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  auto answer = ask_dispatch(home, *stream, 10, 5s);
  ASSERT_TRUE(has_event(answer, "quarn.test.answer")) << d.process().out();
  EXPECT_EQ(answer.back()["data"], (json{{"ok", false}, {"reply", "hyprland request timed out"}}));
  EXPECT_EQ(d.stop(), 0);
}

namespace {

// podman that reports one container, leaves a child of its own holding its
// output open and exits.
constexpr const char* kPodmanForks = R"(#!/bin/sh
echo $$ >> "$STUB_LOG"
sleep 1000 &
printf '{"Type":"container","Action":"start","Actor":{"ID":"c%s","Attributes":{"name":"w\377b","image":"i"}}}\n' $$
exit 0
)";

// git that forks a sleeping grandchild (a hook, a credential helper) and
// reports the repository dirty.
constexpr const char* kGitForks = R"(#!/bin/sh
echo $$ >> "$STUB_LOG"
if [ -n "$DETACH" ]; then sleep 1000 >/dev/null 2>&1 </dev/null & else sleep 1000 & fi
case "$*" in
  *status*) echo " M file" ;;
  *) exit 1 ;;
esac
)";

}  // namespace

// A podman that exits ends its run at once, though a child of its own still
// holds the pipe: the run logs its end and restarts, and nothing of any
// run's process group is left, during the daemon's life or after it.
// Its records' bytes that are not UTF-8 are replaced, not fatal.
TEST(PodmanAdapter, ExitedPodmanEndsTheRunAndTakesItsGroup) {
  TempHome home;
  home.write_config_with_adapters({{"podman", ""}});
  home.write_file("bin/podman", kPodmanForks);
  ::chmod((home.root() + "/bin/podman").c_str(), 0755);
  const std::string log = home.root() + "/stub.log";
  Daemon d(home, {{"PATH", home.root() + "/bin:/usr/bin:/bin"}, {"STUB_LOG", log}});
  ASSERT_TRUE(d.start());
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(d.process().wait_for_output("podman events exited")) << d.process().out();
  ASSERT_TRUE(eventually([&] { return stub_pids(log).size() >= 2; })) << d.process().out();
  auto seen = events_until(*stream, named("quarn.container.started"));
  ASSERT_TRUE(has_event(seen, "quarn.container.started"));
  EXPECT_EQ(seen.back()["data"]["name"], "w\uFFFDb");
  EXPECT_EQ(d.process().out().find("podman events read error"), std::string::npos);
  auto pids = stub_pids(log);
  EXPECT_TRUE(eventually([&] { return !process_group_alive(pids[0]); })) << "the first run's group outlived it";
  EXPECT_EQ(d.stop(), 0);
  for (pid_t pgid : stub_pids(log)) EXPECT_TRUE(eventually([&] { return !process_group_alive(pgid); })) << pgid;
}

// Every git command's process group ends with the command: a grandchild that
// holds the output pipe neither stalls the check nor survives it, and a
// detached one does not survive it either.
TEST(GitAdapter, ForkingGitLeavesNoProcessBehind) {
  for (const char* detach : {"", "1"}) {
    SCOPED_TRACE(*detach ? "detached grandchild" : "grandchild holding the output");
    TempHome home;
    fs::create_directories(home.root() + "/repo/.git");
    home.write_file("bin/git", kGitForks);
    ::chmod((home.root() + "/bin/git").c_str(), 0755);
    const std::string log = home.root() + "/stub.log";
    home.write_config_with_adapters({{"git", "roots = [\"" + home.root() + "/repo\"]\n"}});
    Daemon d(home, {{"PATH", home.root() + "/bin:/usr/bin:/bin"}, {"STUB_LOG", log}, {"DETACH", detach}});
    ASSERT_TRUE(d.start());
    auto stream = subscribe(home.socket_path());
    ASSERT_TRUE(stream);
    // The first check may report before the stream subscribed: the history,
    // which records from the daemon's first event, holds it then.
    IpcClient c(home.socket_path());
    auto replay = c.request("events.replay", json{{"since_ms", 3600000}});
    ASSERT_TRUE(replay && (*replay)["result"].is_array());
    std::vector<json> seen((*replay)["result"].begin(), (*replay)["result"].end());
    if (!has_event(seen, "quarn.git.state.dirty")) seen = events_until(*stream, named("quarn.git.state.dirty"));
    ASSERT_TRUE(has_event(seen, "quarn.git.state.dirty")) << d.process().out();
    auto pids = stub_pids(log);
    ASSERT_FALSE(pids.empty());
    for (pid_t pgid : pids) EXPECT_TRUE(eventually([&] { return !process_group_alive(pgid); }, 5s)) << pgid;
    EXPECT_EQ(d.stop(), 0);
    for (pid_t pgid : stub_pids(log)) EXPECT_TRUE(eventually([&] { return !process_group_alive(pgid); })) << pgid;
  }
}
