#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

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
  EXPECT_EQ(all.front().event().data["n"], 1);
  EXPECT_EQ(all.back().event().data["n"], 1000);
}

TEST(EventHistory, SinceCutsEachEventOnItsOwnInPublicationOrder) {
  EventHistory h(1000);
  h.push(ev(100, 0));
  h.push(ev(300, 1));
  h.push(ev(200, 2));  // older-stamped, published later
  h.push(ev(250, 3));
  std::vector<int> got;
  for (const auto& e : h.since(200)) got.push_back(e.event().data["n"].get<int>());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));  // the cut-off itself is included
  EXPECT_TRUE(h.since(301).empty());
  EXPECT_EQ(h.since(0).size(), 4u);
}

TEST(EventHistory, RecordsEveryBusEventEvenWhenNoReceiverKeepsUp) {
  auto bus = make_bus<PublishedEvent>(4);
  auto history = std::make_shared<EventHistory>(1000);
  bus.send(ev(1, -1));  // before recording starts: not kept
  record_bus_into_history(bus, history);
  auto slow = bus.subscribe();
  // A burst far larger than the bus, with nobody reading in between.
  for (int i = 0; i < 500; ++i) bus.send(ev(2 + i, i));
  std::vector<int> got;
  for (const auto& e : history->since(0)) got.push_back(e.event().data["n"].get<int>());
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], i);
  // The bus itself still drops what its receivers missed.
  std::shared_ptr<const PublishedEvent> item;
  EXPECT_EQ(slow.try_recv(item).kind, BusRecv::Lagged);
}

// The history keeps its own compact text of every event, never the
// published record: once the bus and its receivers let go of an event, none
// of the many small blocks of its tree stays behind for the history, and a
// burst's pages can go back to the system.
TEST(EventHistory, KeepsNoPublishedEventAlive) {
  auto bus = make_bus<PublishedEvent>(4);
  auto history = std::make_shared<EventHistory>(1000);
  record_bus_into_history(bus, history);
  std::vector<std::weak_ptr<const Event>> sent;
  {
    auto reader = bus.subscribe();
    for (int i = 0; i < 3; ++i) {
      auto e = std::make_shared<const PublishedEvent>(ev(10 + i, i));
      sent.push_back(e);
      bus.send_shared(std::move(e));
    }
    EXPECT_FALSE(sent[0].expired());  // the bus holds it for its reader
  }
  bus.send(ev(20, 3));  // with nobody listening the bus lets go of the rest
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(sent[i].expired()) << "event " << i << " is still held";
  std::vector<int> replayed;
  for (const auto& e : history->since(0)) replayed.push_back(e.event().data["n"].get<int>());
  EXPECT_EQ(replayed, (std::vector<int>{0, 1, 2, 3}));
}

// Renewing swaps every event the bus holds for an equal copy: what a
// receiver reads stays the same, the history (which keeps its own text of
// each event) replays the same, and no one keeps the old events alive.
TEST(EventHistory, RenewedBusEventsReplaceTheOldOnesEverywhere) {
  auto bus = make_bus<PublishedEvent>(8);
  auto history = std::make_shared<EventHistory>(5);
  record_bus_into_history(bus, history);
  auto reader = bus.subscribe();
  std::vector<std::weak_ptr<const Event>> sent;
  for (int i = 0; i < 12; ++i) {
    auto e = std::make_shared<const PublishedEvent>(ev(10 + i, i));
    sent.push_back(e);
    bus.send_shared(std::move(e));
  }
  // The reader takes the first item it can still get, then renewal comes.
  std::shared_ptr<const PublishedEvent> item;
  ASSERT_EQ(reader.try_recv(item).kind, BusRecv::Lagged);
  ASSERT_EQ(reader.try_recv(item).kind, BusRecv::Item);
  EXPECT_EQ(item->data["n"], 4);
  item.reset();
  bus.renew();
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(sent[i].expired()) << "event " << i << " is still held";

  std::vector<int> read;
  while (reader.try_recv(item).kind == BusRecv::Item) read.push_back(item->data["n"].get<int>());
  EXPECT_EQ(read, (std::vector<int>{5, 6, 7, 8, 9, 10, 11}));
  std::vector<int> replayed;
  std::vector<uint64_t> stamps;
  for (const auto& e : history->since(0)) {
    replayed.push_back(e.event().data["n"].get<int>());
    stamps.push_back(e.timestamp());
    EXPECT_EQ(e.event().event, "quarn.test.e");
  }
  EXPECT_EQ(replayed, (std::vector<int>{7, 8, 9, 10, 11}));
  EXPECT_EQ(stamps, (std::vector<uint64_t>{17, 18, 19, 20, 21}));

  // Sending goes on as before.
  bus.send(ev(30, 12));
  ASSERT_EQ(reader.try_recv(item).kind, BusRecv::Item);
  EXPECT_EQ(item->data["n"], 12);
  EXPECT_EQ(history->since(30).size(), 1u);
}

namespace {
// `n` empty objects: about 3n bytes as text, twenty times that as a tree.
nlohmann::json empty_objects(size_t n) { return nlohmann::json(nlohmann::json::array_t(n, nlohmann::json::object())); }

Event big(uint64_t t, int i, size_t objects) {
  return Event{"quarn.test.big", t, AdapterSource::System, nlohmann::json{{"i", i}, {"items", empty_objects(objects)}}};
}
}  // namespace

// Large events whose compact sizes add up past the budget: the oldest go, the
// newest stay whole (kept as text, not as trees), and an event larger than
// the whole budget is not kept and drops nothing.
TEST(EventHistory, KeepsLargeEventsCompactWithinItsByteBudget) {
  constexpr size_t kObjects = 30000;  // about 90 KB of text
  const size_t one = compact_event(big(0, 0, kObjects)).bytes();
  const size_t budget = 3 * one + one / 2;
  EventHistory h(1000, budget);
  for (int i = 0; i < 8; ++i) h.push(big(100 + i, i, kObjects));
  EXPECT_EQ(h.size(), 3u);
  EXPECT_LE(h.bytes(), budget);
  auto kept = h.since(0);
  ASSERT_EQ(kept.size(), 3u);
  for (size_t k = 0; k < kept.size(); ++k) {
    Event e = kept[k].event();
    EXPECT_EQ(e.data["i"], 5 + static_cast<int>(k));
    EXPECT_EQ(e.data["items"], empty_objects(kObjects));
    EXPECT_EQ(e.timestamp, 105 + k);
  }

  h.push(ev(200, 1));  // small: room is left for it
  h.push(big(300, 9, 4 * kObjects));
  EXPECT_EQ(h.size(), 4u);
  EXPECT_TRUE(h.since(300).empty());
  EXPECT_EQ(h.since(0).back().event().data["n"], 1);
}

// The reply form of a kept event is event_to_json's object as the daemon
// writes it, byte for byte, small or large: texts to escape, invalid UTF-8,
// floats, the app source, null data.
TEST(EventHistory, KeptEventsAreWrittenAsTheirPublishedObjects) {
  using nlohmann::json;
  std::vector<Event> events = {
      {"quarn.test.a", 1, AdapterSource::Udev, json{{"k", "v"}, {"n", -3}, {"f", 1.5}, {"u", 18446744073709551615ull}}},
      {"quarn.test.\xff", 2, AdapterSource::make_app("tool"), json{{"t", "caf\xc3\xa9 \"q\" \\ \x01"}, {"bad", "\xfe"}}},
      {"quarn.test.big\xc3\xa9", 3, AdapterSource::make_app("t\"ool"),
       json{{"items", empty_objects(20000)}, {"f", 0.1}, {"t", "\xe2\x82\xac\xfe\n"}, {"e", json::array()}}},
      {"quarn.test.null", 4, AdapterSource::Git, nullptr},
  };
  EventHistory h(10, 64u << 20);
  for (const auto& e : events) h.push(e);
  auto kept = h.since(0);
  ASSERT_EQ(kept.size(), events.size());
  json list = json::array();
  for (const auto& e : events) list.push_back(event_to_json(e));
  std::string want;
  append_json(want, list);
  EXPECT_EQ(history_json(kept), want);
  EXPECT_EQ(history_json({}), "[]");

  // Recorded from the bus, where the history shares each event's text with
  // the streams, a reader taking every event too: the same bytes.
  auto bus = make_bus<PublishedEvent>(8);
  auto recorded = std::make_shared<EventHistory>(10, 64u << 20);
  record_bus_into_history(bus, recorded);
  auto reader = bus.subscribe();
  for (const auto& e : events) bus.send(e);
  std::shared_ptr<const PublishedEvent> item;
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(reader.try_recv(item).kind, BusRecv::Item);
    std::string line;
    write_event_json(*item->compact(), line);
    std::string want_line;
    write_event_json(events[i], want_line);
    EXPECT_EQ(line, want_line);
  }
  EXPECT_EQ(history_json(recorded->since(0)), want);
}

// Readers on threads of their own take each event's text while the sender
// goes on: every reader gets the one text each event was written out in,
// writes the published lines from it, and the history replays the events.
TEST(EventHistory, ReadersOnOtherThreadsShareEachEventsText) {
  constexpr int kEvents = 3000;
  auto bus = make_bus<PublishedEvent>(4096);
  auto history = std::make_shared<EventHistory>(kEvents);
  record_bus_into_history(bus, history);
  constexpr int kReaders = 3;
  std::vector<BusReceiver<PublishedEvent>> receivers;
  for (int i = 0; i < kReaders; ++i) receivers.push_back(bus.subscribe());
  std::vector<std::vector<const CompactEvent*>> texts(kReaders);
  std::vector<std::string> lines(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      std::shared_ptr<const PublishedEvent> item;
      while (texts[i].size() < static_cast<size_t>(kEvents)) {
        auto r = receivers[i].recv_blocking(item);
        if (r.kind != BusRecv::Item) return;
        texts[i].push_back(item->compact().get());
        write_event_json(*item->compact(), lines[i]);
        lines[i] += '\n';
      }
    });
  std::string want;
  std::vector<std::shared_ptr<const PublishedEvent>> sent;
  for (int i = 0; i < kEvents; ++i) {
    sent.push_back(std::make_shared<const PublishedEvent>(ev(1 + i, i)));
    write_event_json(*sent.back(), want);
    want += '\n';
    if (i % 7 == 0) {
      std::vector<std::shared_ptr<const PublishedEvent>> batch{sent.back()};
      bus.send_batch(batch);
    } else {
      bus.send_shared(sent.back());
    }
  }
  for (auto& r : readers) r.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(lines[i], want) << "reader " << i;
    ASSERT_EQ(texts[i].size(), static_cast<size_t>(kEvents));
    for (int k = 0; k < kEvents; ++k) ASSERT_EQ(texts[i][k], sent[k]->compact().get()) << "reader " << i << ", event " << k;
  }
  EXPECT_EQ(history->size(), static_cast<size_t>(kEvents));
  std::string replay = "[";
  for (int k = 0; k < kEvents; ++k) {
    if (k) replay += ',';
    write_event_object_json(*sent[k], replay);
  }
  EXPECT_EQ(history_json(history->since(0)), replay + "]");
}
