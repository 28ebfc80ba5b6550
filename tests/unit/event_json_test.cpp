#include <gtest/gtest.h>

#include <string>

#include "daemon/core/event.hpp"
#include "shared/clock.hpp"

using namespace quarnd;

namespace {

std::string line_of(const Event& e) {
  std::string out;
  write_event_json(e, out);
  return out;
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
