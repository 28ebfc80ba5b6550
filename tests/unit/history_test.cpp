#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "daemon/history.hpp"
#include "daemon/log.hpp"

using namespace quarnd;

namespace {
Event ev(uint64_t t, int n) { return Event{"quarn.test.e", t, AdapterSource::System, nlohmann::json{{"n", n}}}; }
}  // namespace

TEST(EventHistory, KeepsTheNewestThousandOldestFirst) {
  EventHistory h(1000);
  for (int i = 0; i < 1001; ++i) h.push(ev(1000 + i, i));
  EXPECT_EQ(h.size(), 1000u);
  auto all = h.since(0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().data["n"], 1);
  EXPECT_EQ(all.back().data["n"], 1000);
}

TEST(EventHistory, SinceCutsEachEventOnItsOwnInPublicationOrder) {
  EventHistory h(1000);
  h.push(ev(100, 0));
  h.push(ev(300, 1));
  h.push(ev(200, 2));  // older-stamped, published later
  h.push(ev(250, 3));
  std::vector<int> got;
  for (const auto& e : h.since(200)) got.push_back(e.data["n"].get<int>());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));  // the cut-off itself is included
  EXPECT_TRUE(h.since(301).empty());
  EXPECT_EQ(h.since(0).size(), 4u);
}

TEST(EventHistory, TaskKeepsRecordingAfterALagAndEndsWhenTheBusCloses) {
  setenv("NO_COLOR", "1", 1);
  log::install("warn");
  asio::io_context io;
  auto bus = make_bus<Event>(4);
  auto history = std::make_shared<EventHistory>(1000);
  bool ended = false;
  asio::co_spawn(io, event_history_task(bus.subscribe(), history), [&](std::exception_ptr) { ended = true; });

  bus.send(ev(1, 0));
  io.poll();  // recorded
  // A burst larger than the bus while the task does not run.
  for (int i = 1; i <= 10; ++i) bus.send(ev(1 + i, i));

  testing::internal::CaptureStdout();
  io.restart();
  io.poll();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  EXPECT_NE(out.find("missed=6"), std::string::npos) << out;
  EXPECT_FALSE(ended);

  bus.send(ev(100, 11));  // still recording after the lag
  bus.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
  std::vector<int> got;
  for (const auto& e : history->since(0)) got.push_back(e.data["n"].get<int>());
  EXPECT_EQ(got, (std::vector<int>{0, 7, 8, 9, 10, 11}));
}
