// Start-up order, over many starts of the real daemon: the history records
// from the first published event on, and the handlers that the first load
// of the scripts registers see every start-up event ("quarn.system.startup"
// and the adapters' detection events alike).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_fixture.hpp"

namespace quarn::test {
namespace {

constexpr const char* kInit = R"(
quarn.emit("quarn.test.loaded", {})
quarn.once("quarn.system.startup", function() quarn.emit("quarn.test.saw_startup", {}) end)
quarn.on("quarn.project.**", function(e) quarn.emit("quarn.test.saw_project", { name = e.event }) end)
)";

// The names in the history, oldest first.
std::vector<std::string> history_names(const TempHome& home) {
  IpcClient client(home.socket_path());
  auto reply = client.request("events.replay", json{{"since_ms", 600000}});
  std::vector<std::string> names;
  if (!reply || !reply->contains("result") || !(*reply)["result"].is_array()) return names;
  for (const auto& e : (*reply)["result"]) names.push_back(e.value("event", ""));
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct Start {
  bool with_adapters = false;
  bool started = false;
  std::vector<std::string> names;  // the history once the expected events came, or at the time-out
  std::string log;
};

// One start in a home of its own. With adapters, the filesystem adapter
// watches a project root, so "quarn.project.detected" comes at start.
Start start_once(bool with_adapters) {
  Start s;
  s.with_adapters = with_adapters;
  TempHome home;
  std::map<std::string, std::string> adapters;
  if (with_adapters) {
    home.write_file("home/project/Cargo.toml", "[package]\nname = \"p\"\n");
    adapters["filesystem"] = "roots = [\"" + home.home() + "/project\"]\n";
  }
  home.write_config_with_adapters(adapters, "", "info");
  home.write_file("cfg/quarn/init.lua", kInit);
  Daemon daemon(home);
  s.started = daemon.start();
  if (s.started) {
    // Everything expected is published within moments of the socket; a
    // start that lost events is seen at the time-out.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      s.names = history_names(home);
      bool complete = has(s.names, "quarn.test.saw_startup") && (!with_adapters || has(s.names, "quarn.test.saw_project"));
      if (complete || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  daemon.stop();
  s.log = daemon.process().out();
  return s;
}

TEST(Startup, NoStartupEventIsLostAcrossManyStarts) {
  // 24 starts, half with an adapter; four run side by side, each daemon in
  // its own home and socket.
  constexpr int kRunners = 4, kStartsEach = 6;
  std::vector<std::vector<Start>> results(kRunners);
  std::vector<std::thread> runners;
  for (int r = 0; r < kRunners; ++r)
    runners.emplace_back([r, &results] {
      for (int i = 0; i < kStartsEach; ++i) results[r].push_back(start_once((r + i) % 2 == 0));
    });
  for (auto& t : runners) t.join();

  int with_adapters = 0;
  for (const auto& runner : results)
    for (const Start& s : runner) {
      ASSERT_TRUE(s.started) << s.log;
      with_adapters += s.with_adapters;
      std::string names;
      for (const auto& n : s.names) names += n + "\n";
      // The script's own first event, emitted while it loads, is recorded.
      EXPECT_TRUE(has(s.names, "quarn.test.loaded")) << names;
      // "quarn.system.startup" is recorded and reached the handler.
      EXPECT_TRUE(has(s.names, "quarn.system.startup")) << names;
      EXPECT_TRUE(has(s.names, "quarn.test.saw_startup")) << names << s.log;
      if (s.with_adapters) {
        // The detection at start is recorded and reached the handler.
        EXPECT_TRUE(has(s.names, "quarn.project.detected")) << names;
        EXPECT_TRUE(has(s.names, "quarn.test.saw_project")) << names << s.log;
      }
    }
  EXPECT_EQ(with_adapters, kRunners * kStartsEach / 2);
}

// The start-up waits for the first load whatever its outcome, but no longer
// than a reload may take (shortened here through its test seam, to a bound
// that a failing load meets even under a sanitizer on a loaded machine).
TEST(Startup, FirstLoadThatFailsOrHangs) {
  struct Case {
    std::string name;
    std::string init;
    std::string log;  // a line the daemon writes before it listens
    bool waited;      // the startup handler ran
  };
  const std::vector<Case> cases = {
      {"fails", "quarn.once('quarn.system.startup', function() end)\nthis is not lua\n", "initial lua load failed",
       false},
      {"raises after registering",
       "quarn.once('quarn.system.startup', function() quarn.emit('quarn.test.saw_startup', {}) end)\nerror('boom')\n",
       "initial lua load failed", true},
      {"hangs", "os.execute('sleep 5')\nquarn.emit('quarn.test.load_ended', {})\n",
       "starting without the lua runtime's first load", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write_config("", "info");
    home.write_file("cfg/quarn/init.lua", c.init);
    Daemon daemon(home, {{"QUARND_TEST_RELOAD_WAIT_MS", "2000"}});
    ASSERT_TRUE(daemon.start()) << c.name << "\n" << daemon.process().out();
    const std::string log = daemon.process().out();
    const auto line = log.find(c.log);
    EXPECT_NE(line, std::string::npos) << c.name << "\n" << log;
    EXPECT_LT(line, log.find("ipc server listening")) << c.name << "\n" << log;
    std::vector<std::string> names;
    for (int i = 0; i < 500 && !has(names = history_names(home), "quarn.system.startup"); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has(names, "quarn.system.startup")) << c.name;
    if (c.waited) {
      for (int i = 0; i < 500 && !has(names = history_names(home), "quarn.test.saw_startup"); ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(has(names, "quarn.test.saw_startup")) << c.name;
    }
    // A hanging load is not waited for: the socket answers while it runs.
    EXPECT_FALSE(has(names, "quarn.test.load_ended")) << c.name;
  }
}

}  // namespace
}  // namespace quarn::test
