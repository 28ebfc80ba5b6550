/*
 * Tests the text the client prints for daemon replies: indented JSON, an indented tree, one-line
 * or field-filtered event lines, the reload summary and the doctor health report. Each formatter
 * takes parsed JSON and returns the whole text ending in a newline, so the tests compare full
 * strings. Event lines print clock times in the local zone, so a fixture pins TZ to UTC for those
 * tests and restores it afterwards. One test feeds text holding terminal control characters
 * through every layout and checks that each comes out escaped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/output.hpp"

namespace quarn::cli {
namespace {

// Parses a literal; a malformed one throws and fails the test.
json j(const char* text) { return json::parse(text); }

TEST(CliOutput, JsonIsIndentedWithSortedKeys) {
  // Two-space indent and a trailing newline.
  EXPECT_EQ(format_json(j(R"({"ok":true})")), "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(format_json(j(R"({"b":[],"a":{"c":[1,2.5,"é\u0001"]},"d":{}})")),
            "{\n  \"a\": {\n    \"c\": [\n      1,\n      2.5,\n      \"é\\u0001\"\n    ]\n  },\n  \"b\": [],\n"
            "  \"d\": {}\n}\n");
  EXPECT_EQ(format_json(json(nullptr)), "null\n");
  // Invalid UTF-8 in a string is replaced, never thrown.
  EXPECT_EQ(format_json(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"\n");
}

TEST(CliOutput, Tree) {
  // Each object key, or array index as [n], is a line of its own, with its contents indented two
  // spaces further; scalars print in JSON form, and the empty array d prints only its key.
  EXPECT_EQ(format_tree(j(R"({"a":{"b":1},"c":[true,"x"],"d":[]})"), 0),
            "a\n  b\n    1\nc\n  [0]\n    true\n  [1]\n    \"x\"\nd\n");
  EXPECT_EQ(format_tree(json("s"), 0), "\"s\"\n");
  EXPECT_EQ(format_tree(json(nullptr), 0), "null\n");
  // An empty object prints nothing; the second argument is the starting indent in spaces, so 2
  // shifts every line right by two.
  EXPECT_EQ(format_tree(json::object(), 0), "");
  EXPECT_EQ(format_tree(j(R"({"k":{"m":[]}})"), 2), "  k\n    m\n");
}

// Sets TZ to UTC for each test and puts back the caller's value afterwards, or unsets it when
// there was none; tzset makes the C library read TZ again after each change.
class CliEventOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    // had_ tells an unset TZ from an empty one, which saved_ alone cannot.
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(CliEventOutput, Lines) {
  json ev = j(R"({"data":{"id":"a"},"event":"quarn.device.connected","source":"udev","timestamp":1700000000123})");
  // 1700000000123 ms gives .123 from its last three digits, and 1700000000 s is 80000 s past
  // midnight UTC, which is 22:13:20; the data follows on its own line as compact JSON.
  EXPECT_EQ(format_event(ev, std::nullopt),
            "22:13:20.123  quarn.device.connected  source=udev\n  data: {\"id\":\"a\"}\n");
  // A timestamp of 5 ms shows as 00:00:00.005; without a data key no data line is printed, while
  // data null below still prints one.
  EXPECT_EQ(format_event(j(R"({"event":"x","source":"s","timestamp":5})"), std::nullopt), "00:00:00.005  x  source=s\n");
  EXPECT_EQ(format_event(j(R"({"event":"x","source":"s","timestamp":1000,"data":null})"), std::nullopt),
            "00:00:01.000  x  source=s\n  data: null\n");
  // Fallbacks: app source, missing or mistyped timestamp and name.
  EXPECT_EQ(format_event(j(R"({"event":"x","source":{"app":"zorin"}})"), std::nullopt), "00:00:00.000  x  source=?\n");
  // A non-string event prints ?, and a negative timestamp, like the non-integer one below, falls
  // back to zero.
  EXPECT_EQ(format_event(j(R"({"event":7,"timestamp":-5})"), std::nullopt), "00:00:00.000  ?  source=?\n");
  EXPECT_EQ(format_event(j(R"({"timestamp":1.5})"), std::nullopt), "00:00:00.000  ?  source=?\n");
}

TEST_F(CliEventOutput, Fields) {
  json ev = j(R"({"data":{"id":"a"},"event":"e","source":"udev","timestamp":1})");
  // Names are split on commas and trimmed, empty names are skipped, and the chosen keys are
  // printed as one compact JSON object in sorted key order, not in the order asked for.
  EXPECT_EQ(format_event(ev, std::string(" event , ,source")), "{\"event\":\"e\",\"source\":\"udev\"}\n");
  EXPECT_EQ(format_event(ev, std::string("timestamp,event")), "{\"event\":\"e\",\"timestamp\":1}\n");
  // Unknown names are dropped, which leaves {}.
  EXPECT_EQ(format_event(ev, std::string("nope")), "{}\n");
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(format_event(ev, std::string("\u00A0event\u3000,\tsource\u2003")),
            "{\"event\":\"e\",\"source\":\"udev\"}\n");
  EXPECT_EQ(format_event(ev, std::string("\u00A0")), "{}\n");
  // A repeated name is printed once; empty text, or an event that is not an object, gives {}.
  EXPECT_EQ(format_event(ev, std::string("data,data")), "{\"data\":{\"id\":\"a\"}}\n");
  EXPECT_EQ(format_event(ev, std::string("")), "{}\n");
  EXPECT_EQ(format_event(json(3), std::string("event")), "{}\n");
}

TEST(CliOutput, ReloadResult) {
  // degraded and the bare entry get a tick while load_error gets a cross with its last_error on
  // the next line; a missing name and a non-string status each print ?.
  EXPECT_EQ(format_reload_result(j(R"({"ok":true,"duration_ms":5,"modules":[
      {"name":"m","status":"degraded","last_error":null},
      {"name":"n","status":"load_error","last_error":"boom"},
      {"status":5}]})")),
            "reloading lua runtime...\n  ✓ m  degraded\n  ✗ n  load_error\n      boom\n  ✓ ?  ?\n");
  // A modules value that is not an array, or no object at all, still prints the heading.
  EXPECT_EQ(format_reload_result(j(R"({"modules":{}})")), "reloading lua runtime...\n");
  EXPECT_EQ(format_reload_result(json(nullptr)), "reloading lua runtime...\n");
}

TEST(CliOutput, HealthReport) {
  // An empty reply reads as unreachable, with pid 0, version unknown, uptime 0s and socket ?.
  EXPECT_EQ(format_health_report(json::object()),
            "quarn doctor\n  daemon     ✗ unreachable (pid 0)\n  version    unknown\n  uptime     0s\n  socket     ?\n");
  json errors = json::array();
  // Seven errors are added; the report states the total of 7 but lists only the first five.
  for (int i = 0; i < 7; ++i) errors.push_back({{"message", "m" + std::to_string(i)}, {"module", "x"}, {"timestamp", i}});
  json h = j(R"({"ok":true,"pid":42,"version":"0.7.0","api_version":"1.2.0","uptime_ms":1999,"socket":"/r/q.sock",
      "adapters":{"udev":"connected","hyprland":"disconnected","ünï":"connected"},
      "modules":[{"name":"a","status":"loaded","last_error":null},{"name":"b","status":"degraded","last_error":"bad"}],
      "subscriptions":3})");
  h["recent_errors"] = errors;
  // uptime_ms 1999 shows as 1s, so it is cut to whole seconds, not rounded. Adapters are sorted by
  // name with their states printed as JSON strings in a padded column, and modules keep their
  // order, with a last_error under its module on a marker line.
  std::string expected =
      "quarn doctor\n"
      "  daemon     ✓ running (pid 42)\n"
      "  version    0.7.0\n"
      "  uptime     1s\n"
      "  socket     /r/q.sock\n"
      "\nadapters\n"
      "  hyprland             \"disconnected\"\n"
      "  udev                 \"connected\"\n"
      "  ünï                  \"connected\"\n"
      "\nmodules\n"
      "  a                              loaded\n"
      "  b                              degraded\n"
      "    └ bad\n"
      "\nsubscriptions  3\n"
      "\nrecent errors (7 total)\n";
  for (int i = 0; i < 5; ++i)
    expected += "  {\"message\":\"m" + std::to_string(i) + "\",\"module\":\"x\",\"timestamp\":" + std::to_string(i) + "}\n";
  // The whole report is compared, so the column widths and blank lines between sections are fixed
  // by this test.
  EXPECT_EQ(format_health_report(h), expected);

  // Empty sections keep their headings; an empty error list has none.
  EXPECT_EQ(format_health_report(j(R"({"ok":"yes","adapters":{},"modules":[],"recent_errors":[],"subscriptions":-1})")),
            "quarn doctor\n  daemon     ✗ unreachable (pid 0)\n  version    unknown\n  uptime     0s\n  socket     ?\n"
            "\nadapters\n\nmodules\n");
}

// Text from outside (a window title, a file name, a branch) holding the
// 8-bit CSI, OSC and ST, DEL and the bidirectional overrides reaches the
// terminal escaped in every layout; the JSON forms read back as the same
// value, and what is not such a character passes as it is.
TEST(CliOutput, TerminalControlsInValuesAreEscaped) {
  const std::string hostile = "a\xC2\x9B" "2J\xC2\x9D" "52;c;eA==\xC2\x9C\xE2\x80\xAE" "b\x7F\xE2\x81\xA6" "c\x1B";
  const std::string shown = "a\\u009b2J\\u009d52;c;eA==\\u009c\\u202eb\\u007f\\u2066c\\u001b";
  // The raw sequences, none of which may appear in any output.
  const std::vector<std::string> raw = {"\xC2\x9B", "\xC2\x9D", "\xC2\x9C", "\xE2\x80\xAE", "\xE2\x81\xA6", "\x7F", "\x1B"};
  // The hostile text appears as a string value, as an object key and inside an array, so keys and
  // nested values are covered.
  json ev = {{"event", "quarn.window.focused"}, {"source", "hyprland"}, {"timestamp", 0},
             {"data", {{"title", hostile}, {hostile, {hostile}}}}};
  // The health reply puts it in the socket, adapter names and states, module fields and recent
  // errors.
  json health = {{"ok", true}, {"socket", hostile}, {"adapters", {{hostile, hostile}}},
                 {"modules", {{{"name", hostile}, {"status", hostile}, {"last_error", hostile}}}},
                 {"recent_errors", {{{"message", hostile}, {"module", hostile}, {"timestamp", 1}}}}};
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"json", format_json(ev)},
      {"compact", compact(ev)},
      {"tree", format_tree(ev, 0)},
      {"event line", format_event(ev, std::nullopt)},
      {"event fields", format_event(ev, std::string("data"))},
      {"health json", format_json(health)},
      {"doctor", format_health_report(health)},
      {"reload", format_reload_result(json{{"modules", health["modules"]}})},
  };
  for (const auto& [name, out] : outputs) {
    // Every layout must hold no raw control sequence and must hold the escaped form.
    for (const auto& bad : raw) EXPECT_EQ(out.find(bad), std::string::npos) << name << ": " << out;
    EXPECT_NE(out.find(shown), std::string::npos) << name << ": " << out;
  }
  EXPECT_EQ(json::parse(format_json(ev)), ev);
  EXPECT_EQ(json::parse(compact(ev)), ev);
  EXPECT_EQ(json::parse(format_json(health)), health);
  // Asking only for event leaves out the data, so none of the hostile text appears in that line.
  EXPECT_EQ(format_event(ev, std::string("event")), "{\"event\":\"quarn.window.focused\"}\n");

  // Neighbours of the escaped ranges, and other non-ASCII text, are left alone.
  const std::string kept = "\xC2\xA0\xC2\xA9\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8F é ✓ 😀~";
  // compact keeps these characters as raw UTF-8 instead of escaping them, and so does the tree
  // below.
  EXPECT_EQ(compact(json(kept)), "\"" + kept + "\"");
  EXPECT_EQ(format_tree(json{{kept, 1}}, 0), kept + "\n  1\n");
}

TEST(CliOutput, DoctorShortReport) {
  // Printed when no daemon answers at the socket: the path is marked not found and two commands
  // follow, one to start the daemon and one to view its logs.
  EXPECT_EQ(format_doctor_not_running("/run/x/quarn/quarnd.sock"),
            "quarn doctor\n  daemon     ✗ not running\n  socket     /run/x/quarn/quarnd.sock  (not found)\n\n"
            "  start the daemon:   systemctl --user start quarnd\n"
            "  view logs:          journalctl --user -u quarnd -f\n");
}

}  // namespace
}  // namespace quarn::cli
