#include <gtest/gtest.h>
#include <stdlib.h>

#include "daemon/history.hpp"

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

TEST(EventHistory, RecordsEveryBusEventEvenWhenNoReceiverKeepsUp) {
  auto bus = make_bus<Event>(4);
  auto history = std::make_shared<EventHistory>(1000);
  bus.send(ev(1, -1));  // before recording starts: not kept
  record_bus_into_history(bus, history);
  auto slow = bus.subscribe();
  // A burst far larger than the bus, with nobody reading in between.
  for (int i = 0; i < 500; ++i) bus.send(ev(2 + i, i));
  std::vector<int> got;
  for (const auto& e : history->since(0)) got.push_back(e.data["n"].get<int>());
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], i);
  // The bus itself still drops what its receivers missed.
  std::shared_ptr<const Event> item;
  EXPECT_EQ(slow.try_recv(item).kind, BusRecv::Lagged);
}
