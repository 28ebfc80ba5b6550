// What the compositor, podman and git adapters make of the text they read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/adapters/git.hpp"
#include "daemon/adapters/hyprland.hpp"
#include "daemon/adapters/podman.hpp"
#include "daemon/adapters/podman_record.hpp"

using namespace quarnd;

// The kind is the text before the first ">>" and the data is everything after it; a line without
// ">>" gets kind "unknown" with the whole line as its data. No "\r" is trimmed anywhere, and "raw"
// always holds the line unchanged.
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
    // The timestamp comes from the clock, so only nonzero is checked.
    EXPECT_GT(e.timestamp, 0u);
  }
}

// The compositor's replies at connect become the data of one raw event.
TEST(HyprlandState, FromTheReplies) {
  // A CompositorReplies holds three optional reply texts, in order: the monitor list, the active
  // workspace and the active window. In the first case, each monitor keeps its name plus "WxH" and
  // "XxY" built from its numbers, and the window address loses its "0x". In the second, a monitor
  // with a non-numeric width keeps only its name, one without a name is dropped, and "{}" gives
  // window "". Missing replies drop their keys without a problem. In the fourth case, each of the
  // three replies has the wrong shape, so each adds one problem.
  struct Case {
    const char* what;
    CompositorReplies replies;
    json data;
    size_t problems;
  } cases[] = {
      {"the compositor's own shapes",
       {R"([{"id":0,"name":"DP-1","width":2560,"height":1440,"refreshRate":59.95,"x":0,"y":0},
            {"id":1,"name":"HDMI-A-1","width":1920,"height":1080,"x":-1920,"y":0}])",
        R"({"id":3,"name":"3","monitor":"DP-1","windows":1})",
        R"({"address":"0x55d1c2a0b8f0","class":"kitty","title":"kitty"})"},
       json::parse(R"({"monitors":[{"name":"DP-1","resolution":"2560x1440","position":"0x0"},
                                   {"name":"HDMI-A-1","resolution":"1920x1080","position":"-1920x0"}],
                       "workspace":"3","window":"55d1c2a0b8f0"})"),
       0},
      {"nothing focused, a monitor without its sizes, a named workspace",
       {R"([{"name":"eDP-1","width":"wide"},{"id":2}])", R"({"id":-98,"name":"special:scratch"})", "{}"},
       json::parse(R"({"monitors":[{"name":"eDP-1"}],"workspace":"special:scratch","window":""})"), 0},
      {"failed requests leave their keys out", {std::nullopt, std::nullopt, std::nullopt}, json::object(), 0},
      {"replies of another shape are reported",
       {"ok", R"({"id":3})", "[]"}, json::object(), 3},
  };
  for (const auto& c : cases) {
    // A fresh vector for each case, because compositor_state_data appends to it.
    std::vector<std::string> problems;
    EXPECT_EQ(compositor_state_data(c.replies, problems), c.data) << c.what;
    EXPECT_EQ(problems.size(), c.problems) << c.what;
  }
}

// Two record shapes are covered. Nested records carry Action with Actor.ID and Actor.Attributes;
// flat records carry Status with ID, Name and Image at top level, and their Attributes are labels
// that are ignored. start, died and health_status map to started, stopped without image, and
// health_status. Fields that are missing or not strings become "unknown". When Action is present
// it decides, even if it is not a string, in which case nothing is produced.
TEST(PodmanRecord, ToEvent) {
  struct Case {
    const char* name;
    std::string record;
    const char* kind;  // nullptr: no event
    json data;
    // Set only where the text fails to parse as JSON; valid JSON that is not a record, and blank
    // lines, must leave parse_error empty.
    bool unparseable = false;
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
      // podman's own flat records: "Status" is the action, the rest is top level.
      {"flat start",
       R"({"ID":"c1","Image":"localhost/box:latest","Name":"web","Status":"start","Type":"container","Attributes":{}})",
       "container.started", {{"id", "c1"}, {"name", "web"}, {"image", "localhost/box:latest"}}},
      {"flat died with exit code",
       R"({"ContainerExitCode":137,"ID":"c1","Image":"i","Name":"web","Status":"died","Type":"container","Attributes":{}})",
       "container.stopped", {{"id", "c1"}, {"name", "web"}}},
      {"flat health",
       R"({"ID":"c1","Name":"web","Status":"health_status","Type":"container","health_status":"unhealthy","Attributes":{}})",
       "container.health_status", {{"id", "c1"}, {"name", "web"}, {"health", "unhealthy"}}},
      {"flat health without status", R"({"ID":"c1","Name":"web","Status":"health_status","Type":"container"})",
       "container.health_status", {{"id", "c1"}, {"name", "web"}, {"health", "unknown"}}},
      // Attributes are the container's labels: a label called name is not its name.
      {"flat labels are not the name",
       R"({"ID":"c1","Status":"start","Type":"container","Attributes":{"name":"label","image":"label"}})",
       "container.started", {{"id", "c1"}, {"name", "unknown"}, {"image", "unknown"}}},
      {"flat null attributes, numeric id",
       R"({"ID":9,"Name":"web","Image":"i","Status":"died","Type":"container","Attributes":null})",
       "container.stopped", {{"id", "unknown"}, {"name", "web"}}},
      {"Action wins over Status",
       R"({"Type":"container","Action":"died","Status":"start","ID":"flat","Actor":{"ID":"actor"}})",
       "container.stopped", {{"id", "actor"}, {"name", "unknown"}}},
      {"Action present but not a string", R"({"Type":"container","Action":null,"Status":"start","ID":"c1"})",
       nullptr, {}},
      {"flat status not a string", R"({"Type":"container","Status":["start"],"ID":"c1"})", nullptr, {}},
      {"flat exec_died", R"({"ContainerExitCode":1,"ID":"c1","Name":"w","Status":"exec_died","Type":"container"})",
       nullptr, {}},
      {"flat kill", R"({"ID":"c1","Name":"w","Status":"kill","Type":"container"})", nullptr, {}},
      {"image pull", R"({"Name":"localhost/box","Status":"pull","Type":"image","Attributes":null})", nullptr, {}},
      // Lines that are not one record.
      {"blank", " \t ", nullptr, {}},
      {"non-breaking spaces", "\u00a0\u2003", nullptr, {}},
      {"trailing text", R"({"Type":"container","Status":"start"} x)", nullptr, {}, true},
      {"invalid UTF-8", "{\"Type\":\"container\",\"Status\":\"start\",\"Name\":\"\xff\"}", nullptr, {}, true},
      {"deep nesting", std::string(100000, '['), nullptr, {}, true},
  };
  for (auto& c : cases) {
    std::string parse_error;
    auto e = podman_line_event(c.record, &parse_error);
    // Checked both ways, so a spurious parse error fails the test as well as a missing one.
    EXPECT_EQ(!parse_error.empty(), c.unparseable) << c.name << ": " << parse_error;
    if (!c.kind) {
      EXPECT_FALSE(e.has_value()) << c.name;
      continue;
    }
    // ASSERT ends the test here, so e is never dereferenced when it holds nothing.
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
  // The cases are empty text, whitespace including a non-breaking space, truncated JSON, an
  // out-of-range number, a fragment, an otherwise valid record holding -1e400 in one field, and an
  // array.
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
    // Called without the parse_error pointer, which is optional.
    EXPECT_NO_THROW(e = podman_line_event(line)) << line;
    EXPECT_FALSE(e.has_value()) << line;
  }
  // The same record without the -1e400 field does give an event, so the case above fails because
  // of that number alone.
  auto e = podman_line_event(R"({"Type":"container","Action":"died","Actor":{"ID":"a"}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->event, "container.stopped");
}

// The real capture of podman 4.3.1 (containers started and stopped, killed,
// exiting by themselves with code 3, health checks, exec, removal, image
// pulls) gives exactly these events, in this order.
TEST(PodmanRecord, RealCapture) {
  // QUARN_SOURCE_DIR comes from the build, so the fixture is found whatever the working directory.
  std::ifstream in(std::filesystem::path(QUARN_SOURCE_DIR) / "tests/fixtures/podman-4.3.1-events.jsonl");
  // Without this assert, a missing file would read zero lines and fail only at the count.
  ASSERT_TRUE(in) << "fixture missing";
  std::vector<std::pair<std::string, json>> got;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::string parse_error;
    auto e = podman_line_event(line, &parse_error);
    // Every fixture line must parse, including the many lines that yield no event.
    EXPECT_EQ(parse_error, "") << line;
    if (e) got.emplace_back(e->event, e->data);
  }
  // 43 lines give the 13 events below, so 30 of the records yield nothing; the count catches a
  // fixture that has changed.
  ASSERT_EQ(lines, 43);
  const std::string a = "10f07bc41f35ed6f4802bc37799ecf375ef05d2a0f5f453d551697fb736d02c9";
  const std::string b = "0ceadc0bf031f561c7fcd1f500f13430b93365df3409a9baa070d42a0172883d";
  const std::string c = "36f581bdaaedbd9c0462873c25d6085e5ff52f760a230708352bea604507c6f0";
  const std::string h = "9aba4331a63f7155b4aeb6e7a01f0f21d08ac5b85a3d0e3c1b1e15c2c493eb63";
  const std::string image = "localhost/probe2:latest";
  // The helpers build pairs shaped like the PodmanRecord.ToEvent expectations, with the shared
  // image.
  auto started = [&](const std::string& id, const char* name) {
    return std::pair<std::string, json>{"container.started", {{"id", id}, {"name", name}, {"image", image}}};
  };
  auto stopped = [&](const std::string& id, const char* name) {
    return std::pair<std::string, json>{"container.stopped", {{"id", id}, {"name", name}}};
  };
  auto health = [&](const char* status) {
    return std::pair<std::string, json>{"container.health_status",
                                        {{"id", h}, {"name", "probe21685-h"}, {"health", status}}};
  };
  // podman 4.3 records the status a container had when each check began: the
  // first check passed and is recorded as "starting", the failing checks that
  // made it unhealthy as "healthy", and the next one as "unhealthy".
  const std::vector<std::pair<std::string, json>> want = {
      started(a, "probe21685-a"), stopped(a, "probe21685-a"),  // stop, then died 137
      started(b, "probe21685-b"), stopped(b, "probe21685-b"),  // kill, then died 137
      started(c, "probe21685-c"), stopped(c, "probe21685-c"),  // exited by itself with 3
      started(h, "probe21685-h"), health("starting"),           health("healthy"),
      health("healthy"),          health("healthy"),            health("unhealthy"),
      stopped(h, "probe21685-h"),
  };
  // The whole sequence is compared, so both order and count must match exactly.
  EXPECT_EQ(got, want);
}

// Two unsigned decimal numbers separated by whitespace, with leading whitespace, one "+" and text
// after the second number allowed. Values up to 4294967295 are accepted. The call yields nullopt
// for a larger value, a lone number, empty text, a minus sign, "++", letters joined to a number,
// hex, or a non-ASCII digit.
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
  // Each failure is labelled with its input text.
  for (auto& c : cases) EXPECT_EQ(parse_ahead_behind(c.text), c.want) << c.text;
}
