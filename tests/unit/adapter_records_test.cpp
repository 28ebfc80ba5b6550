// What the compositor, podman and git adapters make of the text they read.
#include <gtest/gtest.h>

#include "daemon/adapters/git.hpp"
#include "daemon/adapters/hyprland.hpp"
#include "daemon/adapters/podman.hpp"

using namespace quarnd;

TEST(HyprlandLine, ToEvent) {
  struct Case {
    std::string line, kind, data;
  } cases[] = {
      {"workspace>>2", "workspace", "2"},
      {"openwindow>>0x1,2,kitty,a>>b", "openwindow", "0x1,2,kitty,a>>b"},  // only the first ">>" splits
      {">>x", "", "x"},
      {"no separator", "unknown", "no separator"},
      {"", "unknown", ""},
      {"a\rb>>c\r", "a\rb", "c\r"},  // an inner "\r" stays
      {"title>>", "title", ""},
  };
  for (auto& c : cases) {
    Event e = hyprland_line_event(c.line);
    EXPECT_EQ(e.event, "hyprland.event");
    EXPECT_EQ(e.source, AdapterSource::Hyprland);
    EXPECT_EQ(e.data, (json{{"kind", c.kind}, {"raw", c.line}, {"data", c.data}})) << c.line;
    EXPECT_GT(e.timestamp, 0u);
  }
}

TEST(PodmanRecord, ToEvent) {
  struct Case {
    const char* name;
    const char* record;
    const char* kind;  // nullptr: no event
    json data;
  } cases[] = {
      {"start", R"({"Type":"container","Action":"start","Actor":{"ID":"abc","Attributes":{"name":"web","image":"nginx"}}})",
       "container.started", {{"id", "abc"}, {"name", "web"}, {"image", "nginx"}}},
      {"died drops image",
       R"({"Type":"container","Action":"died","Actor":{"ID":"abc","Attributes":{"name":"web","image":"nginx"}}})",
       "container.stopped", {{"id", "abc"}, {"name", "web"}}},
      {"health", R"({"Type":"container","Action":"health_status","Actor":{"ID":"a","Attributes":{"name":"n","health_status":"healthy"}}})",
       "container.health_status", {{"id", "a"}, {"name", "n"}, {"health", "healthy"}}},
      {"health missing", R"({"Type":"container","Action":"health_status","Actor":{"ID":"a","Attributes":{}}})",
       "container.health_status", {{"id", "a"}, {"name", "unknown"}, {"health", "unknown"}}},
      {"no attributes", R"({"Type":"container","Action":"start","Actor":{"ID":"a"}})", "container.started",
       {{"id", "a"}, {"name", "unknown"}, {"image", "unknown"}}},
      {"no actor, numeric id elsewhere", R"({"Type":"container","Action":"died","ID":5})", "container.stopped",
       {{"id", "unknown"}, {"name", "unknown"}}},
      {"numeric id", R"({"Type":"container","Action":"died","Actor":{"ID":7,"Attributes":{"name":3}}})",
       "container.stopped", {{"id", "unknown"}, {"name", "unknown"}}},
      {"attributes not an object", R"({"Type":"container","Action":"start","Actor":{"ID":"a","Attributes":"x"}})",
       "container.started", {{"id", "a"}, {"name", "unknown"}, {"image", "unknown"}}},
      {"stop is not reported", R"({"Type":"container","Action":"stop","Actor":{"ID":"a"}})", nullptr, {}},
      {"remove is not reported", R"({"Type":"container","Action":"remove"})", nullptr, {}},
      {"other type", R"({"Type":"image","Action":"start"})", nullptr, {}},
      {"no type", R"({"Action":"start"})", nullptr, {}},
      {"action not a string", R"({"Type":"container","Action":1})", nullptr, {}},
      {"not an object", R"(["Type","container"])", nullptr, {}},
  };
  for (auto& c : cases) {
    auto e = podman_record_event(json::parse(c.record));
    if (!c.kind) {
      EXPECT_FALSE(e.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->event, c.kind) << c.name;
    EXPECT_EQ(e->source, AdapterSource::Podman);
    EXPECT_EQ(e->data, c.data) << c.name;
  }
}

// Lines that are no record give nothing and never throw: blank ones, broken
// JSON, and JSON the parser refuses for another reason (a number too large
// for a double, wherever it stands).
TEST(PodmanLine, LinesThatAreNoRecordGiveNothing) {
  const char* lines[] = {
      "",
      " \t\xc2\xa0",
      "{\"Type\":",
      "1e999",
      "39e21685-c\",\"Status\":\"attach\"",
      R"({"Type":"container","Action":"died","Actor":{"ID":"a"},"ContainerExitCode":-1e400})",
      "[1,2]",
  };
  for (const char* line : lines) {
    std::optional<Event> e;
    EXPECT_NO_THROW(e = podman_line_event(line)) << line;
    EXPECT_FALSE(e.has_value()) << line;
  }
  auto e = podman_line_event(R"({"Type":"container","Action":"died","Actor":{"ID":"a"}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->event, "container.stopped");
}

TEST(GitAheadBehind, Parse) {
  using P = std::optional<std::pair<uint32_t, uint32_t>>;
  struct Case {
    std::string text;
    P want;
  } cases[] = {
      {"3\t0\n", P({3, 0})},
      {"0\t0", P({0, 0})},
      {"  12   7  extra\n", P({12, 7})},
      {"+1 +2", P({1, 2})},
      {"4294967295\t0", P({4294967295u, 0})},
      {"4294967296\t0", std::nullopt},  // beyond u32
      {"5", std::nullopt},
      {"", std::nullopt},
      {"-1\t0", std::nullopt},
      {"++1 0", std::nullopt},
      {"1x 0", std::nullopt},
      {"0x1 0", std::nullopt},
      {"1\t\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (auto& c : cases) EXPECT_EQ(parse_ahead_behind(c.text), c.want) << c.text;
}
