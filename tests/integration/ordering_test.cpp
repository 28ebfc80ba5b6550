// Ordering guarantees of a running daemon under repetition: a reload's reply
// holds the state the reload produced, and the handlers of one event run
// back to back, before any timer that one of them set.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tests/integration/lua_e2e_fixture.hpp"

using namespace quarn::test;

namespace {

class Ordering : public LuaE2E {
 protected:
  // Sends `count` emits of `name` on one connection without waiting, then
  // reads every reply.
  // Keeps the state engine busy with batches of emits on a connection of
  // its own until the returned stop is called.
  std::function<void()> flood_engine() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = std::make_shared<std::thread>([this, done] {
      IpcClient c(home.socket_path());
      if (!c.connected()) return;
      std::string lines;
      for (int i = 0; i < 2000; ++i)
        lines += R"({"id":"f","method":"emit","params":{"event":"quarn.test.flood","data":{"n":)" + std::to_string(i) +
                 "}}}\n";
      while (!*done) {
        if (!c.send_raw(lines)) return;
        for (int i = 0; i < 2000; ++i)
          if (!c.read_line(10s)) return;
      }
    });
    return [done, t] {
      *done = true;
      t->join();
    };
  }

  void pipeline_emits(const std::string& name, int count) {
    IpcClient c(home.socket_path());
    ASSERT_TRUE(c.connected());
    std::string lines;
    for (int i = 0; i < count; ++i)
      lines += json{{"id", std::to_string(i)}, {"method", "emit"}, {"params", {{"event", name}, {"data", {{"n", i}}}}}}
                   .dump() +
               "\n";
    ASSERT_TRUE(c.send_raw(lines));
    for (int i = 0; i < count; ++i) {
      auto line = c.read_line(10s);
      ASSERT_TRUE(line) << "reply " << i << " missing";
      ASSERT_EQ(json::parse(*line)["result"]["emitted"], true) << *line;
    }
  }
};

}  // namespace

TEST_F(Ordering, ReloadReplyListsTheModulesItLoaded) {
  // No init.lua of the user's own: the reply's module list comes from the
  // module files alone.
  file("modules/a.lua", "return quarn.module({name = 'a'})");
  file("modules/b.lua", "local M = quarn.module({name = 'b'})\nfunction M.on_reload() error('no') end\nreturn M");
  home.write_config();
  ASSERT_TRUE(daemon.start()) << daemon.process().out();
  std::filesystem::remove(home.quarn_dir() + "/init.lua");

  for (int round = 0; round < 40; ++round) {
    auto reply = call("modules.reload");
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
    const json& modules = (*reply)["result"]["modules"];
    json names = json::array();
    for (const auto& m : modules) names.push_back(m["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "a"), names.end()) << "round " << round << ": " << modules.dump();
    EXPECT_NE(std::find(names.begin(), names.end(), "b"), names.end()) << "round " << round << ": " << modules.dump();
    // The failed on_reload is part of what the reload produced.
    for (const auto& m : modules) {
      if (m["name"] == "b") {
        EXPECT_EQ(m["status"], "degraded") << "round " << round << ": " << modules.dump();
      }
    }
    EXPECT_EQ(modules, result("modules.list")) << "round " << round;
  }
}

TEST_F(Ordering, SecondHandlerCancelsTheTimerTheFirstSet) {
  // The first handler arms a 0 ms timer; the last handler of the same event
  // cancels it. Handlers in between widen the window in which a timer could
  // slip in.
  init(R"(
    local fired, seen = 0, 0
    local timer
    quarn.on('quarn.test.go', function(e)
      timer = quarn.after(0, function() fired = fired + 1 end)
    end)
    for i = 1, 8 do quarn.on('quarn.test.go', function() end) end
    quarn.on('quarn.test.go', function(e)
      quarn.cancel(timer)
      seen = seen + 1
    end)
    quarn.on('quarn.test.count', function() quarn.emit('quarn.test.counted', {fired = fired, seen = seen}) end)
  )");
  start();
  constexpr int kEvents = 3000;
  pipeline_emits("quarn.test.go", kEvents);
  // Every timer left running would have fired well within the wait for the count.
  auto counted = emit_until("quarn.test.count", json::object(), "quarn.test.counted");
  ASSERT_TRUE(counted);
  EXPECT_EQ((*counted)["data"]["seen"], kEvents);
  EXPECT_EQ((*counted)["data"]["fired"], 0);
}

TEST_F(Ordering, StoreWrittenWhileLoadingSurvivesTheReload) {
  // The module writes its store as it loads. The reload clears every module
  // entry first; that clearing must be applied before the new load runs,
  // even when the state engine has a backlog of events to get through.
  file("modules/s.lua", "local M = quarn.module({name = 's'})\nM.store.set('loaded', true)\nreturn M");
  home.write_config();
  ASSERT_TRUE(daemon.start()) << daemon.process().out();
  std::filesystem::remove(home.quarn_dir() + "/init.lua");

  auto stop = flood_engine();
  for (int round = 0; round < 40; ++round) {
    auto reply = call("modules.reload");
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
    EXPECT_EQ(module_entry("s")["store"], json::parse(R"({"loaded":true})")) << "round " << round;
  }
  stop();
}

TEST_F(Ordering, ActivatedProfileIsActiveWhenTheReplyArrives) {
  // Each activation is followed at once by a list on the same connection,
  // both in one write: the list is served right after the activation's
  // reply, and must see what the activation did.
  home.write_config();
  ASSERT_TRUE(daemon.start()) << daemon.process().out();
  auto stop = flood_engine();
  IpcClient c(home.socket_path());
  ASSERT_TRUE(c.connected());
  for (int round = 0; round < 200; ++round) {
    const std::string name = "p" + std::to_string(round);
    ASSERT_TRUE(c.send_raw(json{{"id", "a"}, {"method", "profile.activate"}, {"params", {{"name", name}}}}.dump() + "\n" +
                           R"({"id":"l","method":"profile.list"})" + "\n"));
    auto activated = c.read_line(10s);
    auto listed = c.read_line(10s);
    ASSERT_TRUE(activated && listed);
    EXPECT_EQ(json::parse(*activated)["result"], (json{{"active", name}}));
    EXPECT_EQ(json::parse(*listed)["result"]["active"], name) << "round " << round;
  }
  stop();
}
