// Large emits against a real quarnd: the history and the event stream keep
// what they hold within their memory bounds.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;

namespace {

// An "emit" request line whose data is {"i": i, "items": [{},{},...]} with
// `objects` empty objects: about 3 bytes each as text, twenty times that
// once the daemon has parsed it.
std::string large_emit(const std::string& name, int i, size_t objects) {
  std::string line = R"({"id":")" + std::to_string(i) + R"(","method":"emit","params":{"event":")" + name +
                     R"(","data":{"i":)" + std::to_string(i) + R"(,"items":[)";
  line.reserve(line.size() + 3 * objects + 8);
  for (size_t k = 0; k < objects; ++k) line += k ? ",{}" : "{}";
  line += "]}}}\n";
  return line;
}

// Objects that fill a request line of almost 1 MiB, the longest taken.
constexpr size_t kLineObjects = 349000;

class LargeEvents : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    home.write_config();
    daemon = std::make_unique<Daemon>(home, std::move(env));
    ASSERT_TRUE(daemon->start()) << daemon->process().out() << daemon->process().err();
  }
  // Emits one after another on one connection, each answered before the next.
  void emit_all(const std::string& name, int count, size_t objects) {
    IpcClient c(home.socket_path());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(c.send_raw(large_emit(name, i, objects)));
      auto reply = c.read_line(60s);
      ASSERT_TRUE(reply) << "emit " << i;
      ASSERT_EQ(json::parse(*reply)["result"], (json{{"emitted", true}})) << *reply;
    }
  }
  TempHome home;
  std::unique_ptr<Daemon> daemon;
};

}  // namespace

// Emits whose compact sizes add up past the history's budget (a small one
// here): the oldest are gone from the replay, the newest come back whole.
TEST_F(LargeEvents, TheHistoryKeepsTheNewestWithinItsByteBudget) {
  constexpr size_t kObjects = 100000;  // about 300 KB of text each
  start({{"QUARND_TEST_HISTORY_BYTES", std::to_string(1000 * 1000)}});
  emit_all("quarn.test.big", 6, kObjects);
  IpcClient c(home.socket_path());
  ASSERT_TRUE(c.request("emit", json{{"event", "quarn.test.after"}, {"data", {{"n", 1}}}}));

  std::vector<int> kept;
  bool after = false;
  for (int tries = 0; tries < 100 && !after; ++tries) {
    ASSERT_TRUE(c.send_raw(R"({"id":"r","method":"events.replay","params":{"since_ms":3600000}})"
                           "\n"));
    auto line = c.read_line(60s);
    ASSERT_TRUE(line);
    auto replay = json::parse(*line);
    ASSERT_TRUE(replay["result"].is_array()) << line->substr(0, 200);
    kept.clear();
    for (const auto& e : replay["result"]) {
      if (e["event"] == "quarn.test.after") after = true;
      if (e["event"] != "quarn.test.big") continue;
      kept.push_back(e["data"]["i"].get<int>());
      EXPECT_EQ(e["data"]["items"].size(), kObjects);
      EXPECT_EQ(e["source"], "system");
    }
    if (!after) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5}));
}

// A stream client that reads nothing while large events are published falls
// behind the bus's memory bound long before its count: it gets what was
// already written to it, is cut off as a stream behind the count is, and
// never sees the events after them.
TEST_F(LargeEvents, AStreamBehindLargeEventsIsCutOff) {
  start();
  IpcClient stalled(home.socket_path());
  auto ack = stalled.request("events.subscribe", json{{"filter", "quarn.test.**"}}, "s");
  ASSERT_TRUE(ack && (*ack)["result"] == (json{{"subscribed", true}}));

  emit_all("quarn.test.big", 8, kLineObjects);
  IpcClient c(home.socket_path());
  ASSERT_TRUE(c.request("emit", json{{"event", "quarn.test.after"}}));
  ASSERT_TRUE(c.request("ping"));

  size_t seen = 0;
  bool after = false;
  while (auto line = stalled.read_line(10s)) {
    ++seen;
    after = after || line->find("quarn.test.after") != std::string::npos;
  }
  EXPECT_TRUE(stalled.wait_closed(1s));
  EXPECT_LT(seen, 8u);
  EXPECT_FALSE(after);
  EXPECT_TRUE(daemon->process().wait_for_output("error=\"channel lagged by "));
}
