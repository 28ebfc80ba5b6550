#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/compact_event.hpp"
#include "daemon/core/event.hpp"
#include "shared/clock.hpp"

using namespace quarnd;

namespace {

std::string line_of(const Event& e) {
  std::string out;
  write_event_json(e, out);
  return out;
}

// The stream line and the history's object as written from the compact
// text a published event shares with all its readers.
std::pair<std::string, std::string> shared_forms_of(const Event& e) {
  const PublishedEvent published(e);
  std::pair<std::string, std::string> forms;
  write_event_json(*published.compact(), forms.first);
  write_event_object_json(*published.compact(), forms.second);
  return forms;
}

}  // namespace

TEST(EventJson, StreamLineAndValueForms) {
  struct Case {
    Event event;
    const char* line;  // write_event_json
    const char* value;  // event_to_json, written compactly
  };
  const Case cases[] = {
      {{"quarn.system.startup", 1700000000123, AdapterSource::System, json::object()},
       R"({"event":"quarn.system.startup","timestamp":1700000000123,"source":"system","data":{}})",
       R"({"data":{},"event":"quarn.system.startup","source":"system","timestamp":1700000000123})"},
      {{"quarn.x", 0, AdapterSource::Hyprland, json::array()},
       R"({"event":"quarn.x","timestamp":0,"source":"hyprland","data":[]})",
       R"({"data":[],"event":"quarn.x","source":"hyprland","timestamp":0})"},
      // Above the signed 64-bit range: the full unsigned number.
      {{"quarn.t", 18446744073709551615ull, AdapterSource::Remote, json::object()},
       R"({"event":"quarn.t","timestamp":18446744073709551615,"source":"remote","data":{}})",
       R"({"data":{},"event":"quarn.t","source":"remote","timestamp":18446744073709551615})"},
      {{"quarn.zorin.done", 5, AdapterSource::make_app("zorin"), json{{"b", 1}, {"a", nullptr}}},
       R"({"event":"quarn.zorin.done","timestamp":5,"source":{"app":"zorin"},"data":{"a":null,"b":1}})",
       R"({"data":{"a":null,"b":1},"event":"quarn.zorin.done","source":{"app":"zorin"},"timestamp":5})"},
      // Quotes, backslashes and control characters are escaped; the line stays one line.
      {{"quarn.\"q\"\n\\x\t", 1, AdapterSource::Terminal, json("é\x01")},
       R"({"event":"quarn.\"q\"\n\\x\t","timestamp":1,"source":"terminal","data":"é\u0001"})",
       R"({"data":"é\u0001","event":"quarn.\"q\"\n\\x\t","source":"terminal","timestamp":1})"},
      {{"quarn.n", 2, AdapterSource::Udev, json{{"z", json::array({1, -2, 1.5, true, "s"})}, {"nested", {{"y", 1}, {"x", 2}}}}},
       R"({"event":"quarn.n","timestamp":2,"source":"udev","data":{"nested":{"x":2,"y":1},"z":[1,-2,1.5,true,"s"]}})",
       R"({"data":{"nested":{"x":2,"y":1},"z":[1,-2,1.5,true,"s"]},"event":"quarn.n","source":"udev","timestamp":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = line_of(c.event);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(dump_json(event_to_json(c.event)), c.value);
    // Both forms carry the same four keys and values.
    EXPECT_EQ(json::parse(line), event_to_json(c.event));
    // The same bytes from the text the history and every stream share.
    auto [shared_line, shared_value] = shared_forms_of(c.event);
    EXPECT_EQ(shared_line, c.line);
    EXPECT_EQ(shared_value, c.value);
  }
}

TEST(EventJson, EverySourceHasItsWrittenName) {
  const char* names[] = {"hyprland", "udev",     "power",      "network", "system", "bluetooth",
                         "terminal", "git",      "filesystem", "systemd", "podman", "remote"};
  for (int k = AdapterSource::Hyprland; k <= AdapterSource::Remote; ++k) {
    AdapterSource s(static_cast<AdapterSource::Kind>(k));
    EXPECT_EQ(adapter_source_to_json(s), json(names[k]));
    Event e{"e", 1, s, json::object()};
    EXPECT_NE(line_of(e).find(std::string("\"source\":\"") + names[k] + "\""), std::string::npos);
  }
  EXPECT_EQ(adapter_source_to_json(AdapterSource::make_app("dyrel")), (json{{"app", "dyrel"}}));
}

// Bytes that are not UTF-8 (from udev, titles, file names) are replaced by
// U+FFFD instead of throwing; the rest of the text is kept.
TEST(EventJson, InvalidUtf8IsReplacedNotThrown) {
  Event e{"quarn.bad\xff", 3, AdapterSource::make_app("ok\xc3"), json{{"title", "a\xfe" "b"}}};
  std::string line;
  EXPECT_NO_THROW(write_event_json(e, line));
  EXPECT_EQ(line,
            "{\"event\":\"quarn.bad\xef\xbf\xbd\",\"timestamp\":3,\"source\":{\"app\":\"ok\xef\xbf\xbd\"},"
            "\"data\":{\"title\":\"a\xef\xbf\xbd" "b\"}}");
  std::string value;
  EXPECT_NO_THROW(value = dump_json(event_to_json(e)));
  EXPECT_EQ(json::parse(value), json::parse(line));
  auto [shared_line, shared_value] = shared_forms_of(e);
  EXPECT_EQ(shared_line, line);
  EXPECT_EQ(shared_value, value);
}

// A published event's compact form is written by the first of its readers
// to ask, whichever thread that is, and the others (and a copy made later)
// get that same text.
TEST(EventJson, PublishedEventIsWrittenOnceForAllItsReaders) {
  for (int round = 0; round < 20; ++round) {
    const PublishedEvent published(
        Event{"quarn.test.shared", 9, AdapterSource::make_app("t"), json{{"n", round}, {"s", "caf\xc3\xa9"}}});
    constexpr int kReaders = 6;
    std::vector<const CompactEvent*> seen(kReaders);
    std::atomic<int> waiting{kReaders};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] {
        --waiting;
        while (waiting > 0) std::this_thread::yield();
        seen[i] = published.compact().get();
      });
    for (auto& r : readers) r.join();
    for (int i = 1; i < kReaders; ++i) EXPECT_EQ(seen[i], seen[0]) << "reader " << i;
    EXPECT_EQ(seen[0]->data, "{\"n\":" + std::to_string(round) + ",\"s\":\"caf\xc3\xa9\"}");
    const PublishedEvent copy(published);
    EXPECT_EQ(copy.compact().get(), seen[0]);
    EXPECT_EQ(copy.data, published.data);
  }
  // A copy made before anyone asked writes its own.
  const PublishedEvent fresh(Event{"quarn.test.fresh", 1, AdapterSource::Git, json::array({1})});
  const PublishedEvent early(fresh);
  EXPECT_EQ(early.compact()->data, "[1]");
  EXPECT_EQ(fresh.compact()->data, "[1]");
}

TEST(EventJson, NewEventIsStampedNow) {
  uint64_t before = quarn::now_ms();
  Event e = new_event("quarn.x", AdapterSource::Git, json{{"k", 1}});
  uint64_t after = quarn::now_ms();
  EXPECT_EQ(e.event, "quarn.x");
  EXPECT_EQ(e.source.kind, AdapterSource::Git);
  EXPECT_EQ(e.data, (json{{"k", 1}}));
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
}
