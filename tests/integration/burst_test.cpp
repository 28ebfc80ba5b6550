// A burst of pipelined emits on one connection: the daemon's own record of
// events keeps every one of them, a stream client that reads promptly keeps
// its stream however narrow its filter, and a client that stops reading is
// still cut off once it falls behind the bus.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;

namespace {

constexpr int kEvents = 200000;
constexpr int kRareEvery = 1000;

// A plain connected socket: the burst's replies are counted, not parsed.
int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string emit_line(int n) {
  const char* name = n % kRareEvery == 0 ? "quarn.test.rare" : "quarn.test.bulk";
  return json{{"id", std::to_string(n)}, {"method", "emit"}, {"params", {{"event", name}, {"data", {{"n", n}}}}}}
             .dump() +
         "\n";
}

}  // namespace

TEST(Burst, PromptNarrowStreamSurvivesAndHistoryKeepsEveryEvent) {
  TempHome home;
  home.write_config();
  Daemon daemon(home);
  ASSERT_TRUE(daemon.start()) << daemon.process().out();

  IpcClient narrow(home.socket_path());
  auto ack = narrow.request("events.subscribe", json{{"filter", "quarn.test.rare"}});
  ASSERT_TRUE(ack && (*ack)["result"]["subscribed"] == true);
  IpcClient stalled(home.socket_path());
  ack = stalled.request("events.subscribe", json{{"filter", "quarn.test.*"}});
  ASSERT_TRUE(ack && (*ack)["result"]["subscribed"] == true);

  // The narrow client reads as fast as lines come, until the closing event.
  std::vector<int> rare;
  bool narrow_ended = false;
  std::thread reader([&] {
    while (auto line = narrow.read_line(60s)) {
      int n = json::parse(*line)["data"]["n"].get<int>();
      if (n < 0) {
        narrow_ended = true;
        return;
      }
      rare.push_back(n);
    }
  });

  int fd = connect_unix(home.socket_path());
  ASSERT_GE(fd, 0);
  std::thread sender([fd] {
    constexpr int kChunk = 4096;
    for (int base = 0; base < kEvents; base += kChunk) {
      std::string lines;
      for (int n = base; n < std::min(base + kChunk, kEvents); ++n) lines += emit_line(n);
      for (size_t off = 0; off < lines.size();) {
        ssize_t k = ::send(fd, lines.data() + off, lines.size() - off, MSG_NOSIGNAL);
        if (k <= 0) return;
        off += static_cast<size_t>(k);
      }
    }
  });
  // Every emit is answered (and so accepted) before the burst counts as done.
  int replies = 0;
  char buf[65536];
  while (replies < kEvents) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    replies += static_cast<int>(std::count(buf, buf + k, '\n'));
  }
  sender.join();
  ::close(fd);
  ASSERT_EQ(replies, kEvents);

  IpcClient closer(home.socket_path());
  ASSERT_TRUE(closer.request("emit", json{{"event", "quarn.test.rare"}, {"data", {{"n", -1}}}}));
  reader.join();
  EXPECT_TRUE(narrow_ended) << "the narrow stream ended early; daemon output:\n" << daemon.process().out();
  ASSERT_EQ(rare.size(), static_cast<size_t>(kEvents / kRareEvery));
  for (size_t i = 0; i < rare.size(); ++i) EXPECT_EQ(rare[i], static_cast<int>(i) * kRareEvery);

  // The history holds the newest thousand events of the burst, none missing.
  auto replay = closer.request("events.replay", json{{"since_ms", 3600000}});
  ASSERT_TRUE(replay && (*replay)["result"].is_array());
  std::vector<int> kept;
  for (const auto& e : (*replay)["result"])
    if (e["event"] == "quarn.test.bulk" || e["event"] == "quarn.test.rare") kept.push_back(e["data"]["n"].get<int>());
  ASSERT_GE(kept.size(), 998u);
  ASSERT_EQ(kept.back(), -1);
  for (size_t i = 1; i + 1 < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "history gap at " << i;
  EXPECT_EQ(kept[kept.size() - 2], kEvents - 1);

  // The client that stopped reading gets what was written to it, then is cut off.
  while (stalled.read_line(5s)) {
  }
  EXPECT_TRUE(stalled.wait_closed(1s));
  EXPECT_TRUE(daemon.process().wait_for_output("error=\"channel lagged by "));
  EXPECT_EQ(daemon.process().out().find("event history fell behind"), std::string::npos);
}
