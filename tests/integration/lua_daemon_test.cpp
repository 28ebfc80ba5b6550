// The Lua runtime inside the running daemon, seen over its socket.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;

namespace {

class LuaDaemon : public ::testing::Test {
 protected:
  std::optional<json> call(const std::string& method, const json& params = nullptr) {
    IpcClient c(home.socket_path());
    return c.request(method, params);
  }
  // Reads stream lines until one names `event`.
  std::optional<json> next_event(IpcClient& stream, const std::string& event) {
    for (int i = 0; i < 200; ++i) {
      auto line = stream.read_line(5s);
      if (!line) return std::nullopt;
      json e = json::parse(*line);
      if (e["event"] == event) return e;
    }
    return std::nullopt;
  }
  // Polls every 20 ms until `done` holds, for at most 30 s.
  static bool poll_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  json module_status(const std::string& name) {
    json modules = (*call("modules.list"))["result"];
    for (const auto& m : modules)
      if (m["name"] == name) return m;
    return nullptr;
  }
  TempHome home;
  Daemon daemon{home};
};

}  // namespace

TEST_F(LuaDaemon, ScriptsModulesAndReloadOverTheSocket) {
  home.write_config();
  home.write_file("cfg/quarn/init.lua", R"(
    quarn.on('quarn.test.ping', function() quarn.emit('quarn.test.pong', {n = 1}) end)
    quarn.log('init loaded')
    quarn.workflow.define('wf', function() quarn.workflow.step('waiting'); quarn.wait('quarn.test.never') end)
    quarn.on('quarn.test.start', function() quarn.workflow.start('wf') end)
  )");
  home.write_file("cfg/quarn/modules/alpha.lua", R"(
    local M = quarn.module({name = 'alpha'})
    quarn.on('quarn.test.fail', function() error('alpha handler broke') end)
    function M.on_error(msg) quarn.emit('quarn.test.on_error', {msg = msg}); return true end
    return M
  )");
  home.write_file("cfg/quarn/modules/broken.lua", "quarn.module({name = 'broken', after = {'ghost'}})");
  ASSERT_TRUE(daemon.start()) << daemon.process().out();

  IpcClient stream(home.socket_path());
  ASSERT_TRUE(stream.request("events.subscribe", json{{"filter", "quarn.test.**"}}));
  // Pings until init.lua's handler is in: every ping after that is answered.
  std::optional<json> pong;
  ASSERT_TRUE(poll_until([&] {
    call("emit", json{{"event", "quarn.test.ping"}});
    auto line = stream.read_line(50ms);
    if (line && json::parse(*line)["event"] == "quarn.test.pong") pong = json::parse(*line);
    return pong.has_value();
  }));
  EXPECT_EQ((*pong)["data"], json::parse(R"({"n":1})"));
  EXPECT_EQ((*pong)["source"], "system");

  // Statuses travel apart from events: wait for them.
  EXPECT_TRUE(poll_until([&] { return !module_status("alpha").is_null() && !module_status("broken").is_null(); }));
  EXPECT_EQ(module_status("alpha")["status"], "loaded");
  EXPECT_EQ(module_status("broken")["status"], "load_error");
  EXPECT_EQ(module_status("broken")["last_error"], "missing dependency: ghost");
  EXPECT_TRUE(daemon.process().wait_for_output("quarn.lua: init loaded"));

  // A failing module handler: recent error, degraded, on_error.
  call("emit", json{{"event", "quarn.test.fail"}});
  auto on_error = next_event(stream, "quarn.test.on_error");
  ASSERT_TRUE(on_error);
  EXPECT_NE((*on_error)["data"]["msg"].get<std::string>().find("alpha handler broke"), std::string::npos);
  // The recent errors hold the module that failed to load and the failing
  // handler, in that order.
  json health = (*call("health"))["result"];
  ASSERT_EQ(health["recent_errors"].size(), 2u) << health.dump();
  EXPECT_EQ(health["recent_errors"][0]["module"], "broken");
  EXPECT_EQ(health["recent_errors"][1]["module"], "alpha");
  EXPECT_TRUE(poll_until([&] { return module_status("alpha")["status"] == "degraded"; }));

  // Workflows appear with their state and step. Registering a workflow and
  // recording its step are two updates: a read may fall between them.
  call("emit", json{{"event", "quarn.test.start"}});
  json workflows;
  poll_until([&] {
    workflows = (*call("workflows.list"))["result"];
    return !workflows.empty() && !workflows[0]["step"].is_null();
  });
  ASSERT_EQ(workflows.size(), 1u);
  EXPECT_EQ(workflows[0]["name"], "wf");
  EXPECT_EQ(workflows[0]["state"], "running");
  EXPECT_EQ(workflows[0]["step"], "waiting");

  // Reload: success with the module list; a broken devices.lua is the reply's error.
  auto reload = call("modules.reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ((*reload)["result"]["ok"], true) << reload->dump();
  home.write_file("cfg/quarn/devices.lua", "return 5");
  EXPECT_EQ((*call("modules.reload"))["error"], "devices.lua must return a table of rules");

  // The interpreter's thread.
  bool named = false;
  std::string task_dir = "/proc/" + std::to_string(daemon.process().pid()) + "/task";
  if (DIR* d = ::opendir(task_dir.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      std::ifstream comm(task_dir + "/" + ent->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      named |= name == "quarnd-lua";
    }
    ::closedir(d);
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(daemon.stop(), 0);
}
