// The real `quarn` against a scripted stand-in for the daemon's socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/cli_runner.hpp"
#include "tests/support/fake_daemon.hpp"

namespace quarn::test {
namespace {

using Reply = FakeDaemon::Reply;

// The exact stderr text, trailing newline included, that a command prints when no daemon answers
// its socket. Several tests compare whole strings against it, so any change to the CLI's wording
// must be made here too.
const std::string kNotRunning =
    "Error: quarn: daemon is not running. Start it with: systemctl --user start quarnd\n";

// Wraps a result in the reply envelope the fake daemon sends back. The id is always "1", like the
// id in every recorded request, and the trailing newline ends the line the CLI reads. For example,
// json(5) becomes {"id":"1","result":5} followed by a newline.
std::string reply_with(const json& result) {
  return "{\"id\":\"1\",\"result\":" + result.dump() + "}\n";
}

// Returns the text before the first newline. If there is no newline, find gives npos and substr
// returns the whole string. It is used where stderr may go on with more lines after the message
// being checked.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Nothing is scripted here, yet the printed result is {"ok": true}, so the fake daemon's default
// answer to ping is expected to produce that. The CLI pretty-prints it with a two-space indent.
TEST(CliRoundTrip, PingSendsOneExactLine) {
  TempHome home;
  FakeDaemon daemon(home.socket_path());
  auto r = run_quarn(home, {"ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(r.err, "");
  // The recorded request keeps the key order id, method, params, and params is an empty object
  // even when the command takes no arguments.
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{R"({"id":"1","method":"ping","params":{}})"});
  // A plain command opens exactly one connection.
  EXPECT_EQ(daemon.connections(), 1);
}

// Each case scripts one raw reply to ping and checks what the CLI makes of it. The expectations
// show these rules: only the first line is read; a CR before the LF is accepted; a reply without a
// result prints {}; a non-string error next to a result is ignored; a string error ends the run
// with status 1.
TEST(CliRoundTrip, ReplyShapes) {
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string out;
    // A trailing "..." turns the comparison into a prefix check, because the rest of the text
    // depends on timing or on the parser's column.
    std::string err;  // exact, or a prefix when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"crlf", {"{\"id\":\"1\",\"result\":{\"ok\":true}}\r\n"}, 0, "{\n  \"ok\": true\n}\n", ""},
      {"second line ignored", {"{\"id\":\"1\",\"result\":[1]}\n{garbage\n"}, 0, "[\n  1\n]\n", ""},
      {"no line feed", {"{\"id\":\"1\"}"}, 0, "{}\n", ""},
      {"null result", {"{\"id\":\"1\",\"result\":null}\n"}, 0, "null\n", ""},
      {"error and result", {"{\"id\":\"1\",\"error\":42,\"result\":7}\n"}, 0, "7\n", ""},
      {"error string", {"{\"id\":\"1\",\"error\":\"unknown method\"}\n"}, 1, "", "Error: unknown method\n"},
      // Closed before even reading the request: the write or the read fails
      // (broken pipe or connection reset, depending on timing).
      {"closed at once", {"", true}, 1, "", "Error: ..."},
      {"closed after reading", {""}, 1, "", "Error: daemon closed connection without response\n"},
      {"not json", {"not json\n"}, 1, "", "Error: parse error at line 1, column ..."},
      {"empty line", {"\n"}, 1, "", "Error: parse error at line 1, column ..."},
      {"invalid utf-8", {"{\"id\":\"1\",\"result\":\"\xff\"}\n"}, 1, "",
       "Error: stream did not contain valid UTF-8\n"},
  };
  // Each case gets a fresh home and a fresh fake daemon, so no socket file or recorded request
  // carries over between cases.
  for (const auto& c : cases) {
    TempHome home;
    FakeDaemon daemon(home.socket_path());
    // Each scripted Reply answers one connection, in order. A second field of true, as in the
    // "closed at once" case, makes the fake close before reading the request.
    daemon.script({c.reply});
    auto r = run_quarn(home, {"ping"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // For the prefix form, the three dots are stripped and r.err must start with what is left;
    // rfind(x, 0) == 0 is the usual starts-with test. For example, "Error: ..." only requires
    // stderr to begin with "Error: ".
    if (c.err.size() > 3 && c.err.substr(c.err.size() - 3) == "...")
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << c.name << ": " << r.err;
    else
      EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// Each case pairs command-line arguments with the result the fake returns, the single request line
// the CLI must send, and the exact stdout it must print.
TEST(CliCommands, RequestsAndOutput) {
  struct Case {
    std::vector<std::string> args;
    json result;
    std::string request;
    std::string out;
  };
  // A reload result with one module loaded and one failed. The expected text marks them ✓ and ✗,
  // and prints last_error on its own indented line only when it is not null.
  json reload = json::parse(R"({"ok":true,"duration_ms":3,"modules":[
      {"name":"a","status":"loaded","last_error":null},{"name":"b","status":"load_error","last_error":"boom"}]})");
  // The health result drawn by doctor. An uptime_ms of 2500 is shown as "2s", an empty modules
  // list prints only its heading, and an empty recent_errors prints nothing.
  json health = json::parse(R"({"ok":true,"pid":7,"version":"0.7.0","api_version":"1.2.0","uptime_ms":2500,
      "socket":"/s","adapters":{"udev":"connected"},"modules":[],"subscriptions":0,"recent_errors":[]})");
  // The cases show that "state" with no key maps to state.dump and with a key to state.get, that
  // --json prints the raw result, and that emit data may be given as -d value, --data=value or
  // -d5. They also show that data defaults to {} and that param keys appear in alphabetical order.
  const std::vector<Case> cases = {
      {{"state"}, json::parse(R"({"a":{"b":1},"c":[true]})"), R"({"id":"1","method":"state.dump","params":{}})",
       "a\n  b\n    1\nc\n  [0]\n    true\n"},
      {{"state"}, json::object(), R"({"id":"1","method":"state.dump","params":{}})", ""},
      {{"state", "a.b"}, json(5), R"({"id":"1","method":"state.get","params":{"key":"a.b"}})", "a.b\n5\n"},
      {{"state", "a.b", "--json"}, json(5), R"({"id":"1","method":"state.get","params":{"key":"a.b"}})", "5\n"},
      {{"state", "--json"}, json::parse(R"({"x":[]})"), R"({"id":"1","method":"state.dump","params":{}})",
       "{\n  \"x\": []\n}\n"},
      {{"reload"}, reload, R"({"id":"1","method":"modules.reload","params":{}})",
       "reloading lua runtime...\n  ✓ a  loaded\n  ✗ b  load_error\n      boom\n"},
      {{"profile-list"}, json::parse(R"({"active":"default"})"), R"({"id":"1","method":"profile.list","params":{}})",
       "{\n  \"active\": \"default\"\n}\n"},
      {{"profile-activate", "work"}, json::parse(R"({"active":"work"})"),
       R"({"id":"1","method":"profile.activate","params":{"name":"work"}})", "{\n  \"active\": \"work\"\n}\n"},
      {{"emit", "x.y", "-d", R"({"k":1})"}, json::parse(R"({"emitted":true})"),
       R"({"id":"1","method":"emit","params":{"data":{"k":1},"event":"x.y"}})", "{\n  \"emitted\": true\n}\n"},
      {{"emit", "x.y", "--data=[true]"}, json::parse(R"({"emitted":true})"),
       R"({"id":"1","method":"emit","params":{"data":[true],"event":"x.y"}})", "{\n  \"emitted\": true\n}\n"},
      {{"emit", "x.y", "-d5"}, json::parse(R"({"emitted":true})"),
       R"({"id":"1","method":"emit","params":{"data":5,"event":"x.y"}})", "{\n  \"emitted\": true\n}\n"},
      {{"emit", "x.y", "--source", "terminal", "--kind", "command.started"}, json::parse(R"({"emitted":true})"),
       R"({"id":"1","method":"emit","params":{"data":{},"event":"x.y","kind":"command.started","source":"terminal"}})",
       "{\n  \"emitted\": true\n}\n"},
      {{"health"}, json::parse(R"({"ok":true})"), R"({"id":"1","method":"health","params":{}})",
       "{\n  \"ok\": true\n}\n"},
      {{"doctor"}, health, R"({"id":"1","method":"health","params":{}})",
       "quarn doctor\n  daemon     ✓ running (pid 7)\n  version    0.7.0\n  uptime     2s\n  socket     /s\n"
       "\nadapters\n  udev                 \"connected\"\n\nmodules\n\nsubscriptions  0\n"},
      {{"doctor", "--json"}, json::parse(R"({"ok":true})"), R"({"id":"1","method":"health","params":{}})",
       "{\n  \"ok\": true\n}\n"},
  };
  // Each case gets a fresh home and daemon, so each daemon.requests() holds only that command's
  // traffic.
  for (const auto& c : cases) {
    TempHome home;
    FakeDaemon daemon(home.socket_path());
    // The daemon answers the command's single connection with the case's result, wrapped in the
    // reply envelope.
    daemon.script({Reply{reply_with(c.result)}});
    auto r = run_quarn(home, c.args);
    // A label for failure messages made of the first one or two arguments, such as "state a.b".
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    // Exactly one request per command, and it must match byte for byte.
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{c.request}) << what;
  }
}

// One daemon serves two runs; its two scripted replies are used in order, one per connection.
TEST(CliCommands, DaemonErrorsEndWithStatusOne) {
  TempHome home;
  FakeDaemon daemon(home.socket_path());
  daemon.script({Reply{"{\"id\":\"1\",\"error\":\"state path not found\"}\n"},
                 Reply{"{\"id\":\"1\",\"error\":\"missing kind for sourced emit\"}\n"}});
  auto r = run_quarn(home, {"state", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: state path not found\n");
  // An emit with --source but no --kind is still sent, and the daemon's refusal comes back as
  // "Error: <text>" with status 1.
  r = run_quarn(home, {"emit", "x", "--source", "terminal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: missing kind for sourced emit\n");
}

// A socket file with nothing listening behind it.
void make_stale_socket(const std::string& path) {
  // Parent directories are made first, because bind does not create them.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The socket is bound and then closed without listen or unlink. This leaves a socket file on
  // disk that refuses connections.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy has no terminator of its own; the zero-initialised addr supplies it, so the path must
  // be shorter than sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // In gtest, ASSERT_EQ needs a void function. On failure it records a fatal failure and returns
  // from this helper only.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Runs with no socket file and then with a stale one. In both cases every command must print the
// same hint, exit with status 1 and leave stdout empty.
TEST(CliDaemonDown, MessagesAndStatuses) {
  for (bool stale : {false, true}) {
    TempHome home;
    if (stale) make_stale_socket(home.socket_path());
    // The list includes "doctor --json" and "events --since", which take different paths from
    // plain doctor and plain events but must fail the same way.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ping"}, {"state"}, {"reload"}, {"doctor", "--json"}, {"events", "--since", "10"},
          {"events"}, {"emit", "x.y"}}) {
      auto r = run_quarn(home, args);
      EXPECT_EQ(r.status, 1) << args[0] << " stale=" << stale;
      EXPECT_EQ(r.err, kNotRunning) << args[0] << " stale=" << stale;
      EXPECT_EQ(r.out, "") << args[0];
    }
  }
}

// With no socket file at all, doctor prints a short report on stdout and exits 0, rather than
// failing.
TEST(CliDaemonDown, DoctorShortReport) {
  TempHome home;
  auto r = run_quarn(home, {"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The report names the socket path from TempHome and marks it "(not found)".
  EXPECT_EQ(r.out, "quarn doctor\n  daemon     ✗ not running\n  socket     " + home.socket_path() +
                       "  (not found)\n\n  start the daemon:   systemctl --user start quarnd\n"
                       "  view logs:          journalctl --user -u quarnd -f\n");
  EXPECT_EQ(r.err, "");

  // A socket file without a daemon: the report is not used, the error is.
  make_stale_socket(home.socket_path());
  // Once a stale socket file exists, doctor no longer prints the report and fails with the
  // not-running hint like every other command.
  r = run_quarn(home, {"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNotRunning);
}

TEST(CliDaemonDown, OtherConnectionFailuresAndLongPaths) {
  TempHome home;
  // XDG_RUNTIME_DIR naming a regular file: the system's error, not the hint.
  std::string file = home.root() + "/plain";
  // A regular file used as XDG_RUNTIME_DIR makes the socket path unusable, so the OS error text is
  // expected instead of the not-running hint.
  std::ofstream(file) << "x";
  // The third argument overrides environment variables for this run only.
  auto r = run_quarn(home, {"ping"}, {{"XDG_RUNTIME_DIR", file}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Not a directory (os error 20)\n");

  // A path longer than a socket address holds is refused, not cut short:
  // a daemon listening at the truncated path must not be reached.
  std::string long_dir = home.root() + "/" + std::string(100, 'd');
  std::filesystem::create_directories(long_dir);
  std::string full = long_dir + "/quarn/quarnd.sock";
  // This guards the premise: if the path were not too long, the test would prove nothing.
  ASSERT_GT(full.size(), 107u);
  // A decoy listens at the first 107 bytes of the path. A CLI that cut the path short silently
  // would reach it, and decoy.connections() would no longer be zero.
  std::string truncated = full.substr(0, 107);
  // The truncated path's parent directories must exist before the decoy can bind there.
  std::filesystem::create_directories(std::filesystem::path(truncated).parent_path());
  FakeDaemon decoy(truncated);
  r = run_quarn(home, {"ping"}, {{"XDG_RUNTIME_DIR", long_dir}});
  EXPECT_EQ(r.status, 1);
  // The message gives the full byte length, the limit and the full path.
  EXPECT_EQ(r.err, "Error: socket path is too long for a Unix socket address (" + std::to_string(full.size()) +
                       " bytes, at most 107): " + full + "\n");
  EXPECT_EQ(decoy.connections(), 0);
  // The events command builds its socket path separately and must refuse it the same way. Only the
  // first line is compared, since more lines may follow on stderr.
  r = run_quarn(home, {"events"}, {{"XDG_RUNTIME_DIR", long_dir}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(first_line(r.err), "Error: socket path is too long for a Unix socket address (" +
                                   std::to_string(full.size()) + " bytes, at most 107): " + full);
  EXPECT_EQ(decoy.connections(), 0);
}

// Every malformed command line must exit with status 2, print the parser's message first on stderr
// and leave stdout empty. One daemon is shared by all the cases, so its connection count at the
// end shows that none of them connected.
TEST(CliUsage, WrongCommandLinesNeverConnect) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"modules", "remove"}, "error: the following required arguments were not provided:"},
      {{"state", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"ping", "--json"}, "error: unexpected argument '--json' found"},
      {{"emit"}, "error: the following required arguments were not provided:"},
      {{"profile-activate"}, "error: the following required arguments were not provided:"},
      {{"events", "--since", "abc"}, "error: invalid value 'abc' for '--since <SINCE>': invalid digit found in string"},
      {{"events", "--since", "010x"}, "error: invalid value '010x' for '--since <SINCE>': invalid digit found in string"},
      {{"events", "--since"}, "error: a value is required for '--since <SINCE>' but none was supplied"},
      {{"events", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
      {{"doctor", "--json=true"}, "error: unexpected value 'true' for '--json' found; no more were expected"},
      {{"reload", "--version"}, "error: unexpected argument '--version' found"},
      {{"emit", "e", "-x"}, "error: unexpected argument '-x' found"},
  };
  TempHome home;
  FakeDaemon daemon(home.socket_path());
  for (const auto& c : cases) {
    auto r = run_quarn(home, c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(first_line(r.err), c.message);
    EXPECT_EQ(r.out, "");
  }
  // Help on a missing command word goes to standard error with status 2.
  auto bare = run_quarn(home, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err.rfind("Quarn CLI - the reactive desktop automation fabric\n", 0), 0u);
  auto help = run_quarn(home, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, bare.err);
  auto version = run_quarn(home, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quarn-cli 0.7.0\n");
  // This also covers the help and version runs: none of them may touch the socket.
  EXPECT_EQ(daemon.connections(), 0);
}

// Data that is not JSON is refused with the parser's message before any
// connection is made; it is never replaced by something else.
TEST(CliUsage, EmitDataThatIsNotJson) {
  struct Case {
    std::string data;
    std::string why;  // a part of the parser's message
  };
  // The empty string and a leading byte order mark are refused as well; each case names a fragment
  // of the parser's message that must appear.
  const std::vector<Case> cases = {
      {"oops", "invalid literal"},
      {"{\"k\":1} x", "parse error at line 1, column "},
      {"{\"k\":", "unexpected end of input"},
      {"", "unexpected end of input"},
      {"\xEF\xBB\xBF{}", "a byte order mark is not JSON"},
  };
  TempHome home;
  FakeDaemon daemon(home.socket_path());
  for (const auto& c : cases) {
    // Each bad value is tried both as a separate -d argument and as --data= together with --source
    // and --kind, so the check does not depend on the form or on other flags.
    for (const auto& args : {std::vector<std::string>{"emit", "quarn.test.x", "-d", c.data},
                             std::vector<std::string>{"emit", "quarn.test.x", "--data=" + c.data, "--source",
                                                      "terminal", "--kind", "command.started"}}) {
      auto r = run_quarn(home, args);
      EXPECT_EQ(r.status, 2) << c.data;
      // The message starts with a fixed prefix and then gives the parser's detail. It must not
      // carry the raw exception tag and must be a single line, with its only newline at the end.
      EXPECT_EQ(r.err.rfind("Error: --data is not valid JSON: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("[json.exception"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(daemon.connections(), 0);
  // JSON of any kind still goes out as it was written.
  auto ok = run_quarn(home, {"emit", "quarn.test.x", "-d", " [1, \"a\"] "});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // A single request is expected, because none of the refused attempts above connected.
  EXPECT_EQ(daemon.requests(),
            std::vector<std::string>{R"({"id":"1","method":"emit","params":{"data":[1,"a"],"event":"quarn.test.x"}})"});
}

TEST(CliEvents, StreamWithFilter) {
  TempHome home;
  FakeDaemon daemon(home.socket_path());
  // Each events connection must first receive the subscribe acknowledgement, and event lines
  // follow after it.
  std::string ack = "{\"id\":\"1\",\"result\":{\"subscribed\":true}}\n";
  std::string e1 = R"({"event":"quarn.device.connected","timestamp":1700000000123,"source":"udev","data":{"id":"a"}})";
  // The source here is an object, not a string; the human output shows it as source=?.
  std::string e2 = R"({"event":"quarn.device.x","timestamp":1700000001000,"source":{"app":"zorin"},"data":null})";
  // There are three scripted connections: the ack and two events (the first ending in CRLF), the
  // ack and one event, and the ack alone.
  daemon.script({Reply{ack + e1 + "\r\n" + e2 + "\n"}, Reply{ack + e1 + "\n"}, Reply{ack}});

  // Every stream here ends by the daemon closing it: status 1, said on stderr.
  const std::string closed = "Error: the daemon closed the event stream\n";
  auto r = run_quarn(home, {"events"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, closed);
  // Each event prints as a time of day with milliseconds (the 123 at the end of the first
  // timestamp becomes .123), the event name and source=..., then its compact data on an indented
  // line.
  EXPECT_EQ(r.out,
            "22:13:20.123  quarn.device.connected  source=udev\n  data: {\"id\":\"a\"}\n"
            "22:13:21.000  quarn.device.x  source=?\n  data: null\n");
  // The pattern filters by name, and --fields event,source turns each matching event into one
  // compact JSON line holding just those fields.
  r = run_quarn(home, {"events", "quarn.device.*", "--fields", "event,source"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, closed);
  EXPECT_EQ(r.out, "{\"event\":\"quarn.device.connected\",\"source\":\"udev\"}\n");
  // Acknowledged, then closed: nothing printed.
  r = run_quarn(home, {"events", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, closed);
  EXPECT_EQ(r.out, "");
  // With no pattern, the subscribe request carries filter null.
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{R"({"id":"1","method":"events.subscribe","params":{"filter":null}})",
                                      R"({"id":"1","method":"events.subscribe","params":{"filter":"quarn.device.*"}})",
                                      R"({"id":"1","method":"events.subscribe","params":{"filter":null}})"}));
}

TEST(CliEvents, ReplayThenStream) {
  TempHome home;
  FakeDaemon daemon(home.socket_path());
  // The replay holds quarn.other, which the pattern does not match, so the client must leave it
  // out.
  json replayed = json::array({json::parse(R"({"data":{},"event":"quarn.power.changed","source":"power","timestamp":1000})"),
                               json::parse(R"({"data":1,"event":"quarn.other","source":"system","timestamp":2000})")});
  std::string live = R"({"event":"quarn.power.x","timestamp":3000,"source":"power","data":{}})";
  // The subscription comes first, so nothing published while the replay is
  // answered is lost. The daemon replays every name; the client shows only
  // those the pattern matches.
  daemon.script({Reply{"{\"id\":\"1\",\"result\":{\"subscribed\":true}}\n" + live + "\n"}, Reply{reply_with(replayed)}});
  // --since 60 becomes since_ms 60000, as the recorded replay request shows. With --json the
  // expected lines are whole pretty-printed events, even though --fields event is given.
  auto r = run_quarn(home, {"events", "quarn.power.*", "--since", "60", "--json", "--fields", "event"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the daemon closed the event stream\n");
  EXPECT_EQ(r.out,
            "{\n  \"data\": {},\n  \"event\": \"quarn.power.changed\",\n  \"source\": \"power\",\n  \"timestamp\": 1000\n}\n"
            "{\n  \"data\": {},\n  \"event\": \"quarn.power.x\",\n  \"source\": \"power\",\n  \"timestamp\": 3000\n}\n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{R"({"id":"1","method":"events.subscribe","params":{"filter":"quarn.power.*"}})",
                                      R"({"id":"1","method":"events.replay","params":{"since_ms":60000}})"}));
}

// Events published between the subscription and the replay reach both; the
// stream's repeats of the replay's newest matching events are shown once.
TEST(CliEvents, SeamShowsEachEventOnce) {
  // The timestamps rise through a, b, other and c. The event "other" does not match quarn.power.*
  // and so is never shown.
  const std::string a = R"({"event":"quarn.power.a","timestamp":1000,"source":"power","data":{}})";
  const std::string b = R"({"event":"quarn.power.b","timestamp":2000,"source":"power","data":{}})";
  const std::string other = R"({"event":"quarn.other","timestamp":2500,"source":"system","data":{}})";
  const std::string c = R"({"event":"quarn.power.c","timestamp":3000,"source":"power","data":{}})";
  struct Case {
    std::string name;
    std::vector<std::string> replay;
    std::vector<std::string> stream;
    std::string expected;
    // Every stream ends by the daemon closing it, or with a bad line.
    std::string err = "Error: the daemon closed the event stream\n";
  };
  // The cases show the rule: stream events that repeat the replay's newest matching events are
  // dropped. If the stream ends or fails before it gets past the replay's newest match, the events
  // it already read are printed anyway; that is why quarn.power.a appears twice in the last two
  // cases.
  const std::vector<Case> cases = {
      {"no overlap", {a, b}, {c}, "quarn.power.a\nquarn.power.b\nquarn.power.c\n"},
      {"one repeated", {a, b}, {b, c}, "quarn.power.a\nquarn.power.b\nquarn.power.c\n"},
      {"repeat past an unmatched event", {a, b, other}, {b, c}, "quarn.power.a\nquarn.power.b\nquarn.power.c\n"},
      {"whole replay repeated", {a, b}, {a, b, c}, "quarn.power.a\nquarn.power.b\nquarn.power.c\n"},
      {"stream ends inside the overlap", {a, b}, {a}, "quarn.power.a\nquarn.power.b\nquarn.power.a\n"},
      // A bad line inside the overlap: what was read before it is still shown.
      {"stream fails inside the overlap", {a, b}, {a, "{bad"}, "quarn.power.a\nquarn.power.b\nquarn.power.a\n",
       "Error: parse error"},
  };
  for (const auto& k : cases) {
    TempHome home;
    FakeDaemon daemon(home.socket_path());
    // The stream connection gets the ack and then one line per stream event; the replay connection
    // gets the events gathered into an array.
    std::string stream = "{\"id\":\"1\",\"result\":{\"subscribed\":true}}\n";
    for (const auto& e : k.stream) stream += e + "\n";
    json replay = json::array();
    for (const auto& e : k.replay) replay.push_back(json::parse(e));
    daemon.script({Reply{stream}, Reply{reply_with(replay)}});
    // Without --json, --fields event gives one compact JSON line per event; the loop below
    // collects just their names.
    auto r = run_quarn(home, {"events", "quarn.power.*", "--since", "60", "--fields", "event"});
    EXPECT_EQ(r.status, 1) << k.name;
    // The prefix comes from the Case's default member unless a case sets its own, as the
    // parse-error case does.
    EXPECT_EQ(r.err.rfind(k.err, 0), 0u) << k.name << ": " << r.err;
    std::string names;
    // Each stdout line is parsed and only its event name is kept, so the comparison ignores the
    // other fields.
    for (size_t pos = 0; pos < r.out.size();) {
      size_t nl = r.out.find('\n', pos);
      names += json::parse(r.out.substr(pos, nl - pos)).at("event").get<std::string>() + "\n";
      pos = nl + 1;
    }
    EXPECT_EQ(names, k.expected) << k.name << ":\n" << r.out;
  }
}

TEST(CliEvents, StreamFailures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string out;
    std::string err;  // prefix
  };
  std::string ack = "{\"id\":\"1\",\"result\":{\"subscribed\":true}}\n";
  // Every failure exits with status 1. An event that prints before a bad line or a close still
  // reaches stdout, and an event without data prints no data line.
  const std::vector<Case> cases = {
      {"closed before ack", {""}, "", "Error: daemon closed connection during subscribe\n"},
      {"ack error", {"{\"id\":\"1\",\"error\":\"x\"}\n"}, "", "Error: x\n"},
      {"ack not json", {"nope\n"}, "", "Error: parse error"},
      {"line not json", {ack + R"({"event":"a","timestamp":0,"source":"s"})" + "\n{bad\n"}, "00:00:00.000  a  source=s\n",
       "Error: parse error"},
      {"closed after an event", {ack + R"({"event":"a","timestamp":0,"source":"s"})" + "\n"},
       "00:00:00.000  a  source=s\n", "Error: the daemon closed the event stream\n"},
  };
  for (const auto& c : cases) {
    TempHome home;
    FakeDaemon daemon(home.socket_path());
    daemon.script({c.reply});
    auto r = run_quarn(home, {"events"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
  }
}

// Waits until `pred` holds, polling.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // Polls every 10 ms until the deadline, then checks once more and returns that answer, so a
  // condition that comes true exactly at the deadline still passes.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(CliReloadWatch, OneChangeOneReloadAndReadsIgnored) {
  TempHome home;
  // The init file goes under cfg/quarn, the same directory quarn_dir() names in the reads below.
  home.write_file("cfg/quarn/init.lua", "-- init\n");
  std::filesystem::create_directories(home.quarn_dir() + "/modules");
  auto daemon = std::make_unique<FakeDaemon>(home.socket_path());
  // The fallback answers any request beyond the scripted ones with a reload result, so every
  // reload cycle receives a reply.
  daemon->set_fallback([](const std::string&) {
    return Reply{reply_with(json::parse(R"({"ok":true,"duration_ms":1,"modules":[{"name":"m","status":"loaded"}]})"))};
  });

  // Process runs the CLI in the background, unlike run_quarn, so its output can be watched while
  // the watch runs.
  Process p(quarn_argv({"reload", "--watch"}), home.env());
  // The watch must be in place before the files change: the banner comes first, then two inotify
  // watches, one for the config directory and one for modules.
  ASSERT_TRUE(p.wait_for_output("watching " + home.quarn_dir() + " for changes...\n"));
  // Both directories watched before anything is touched.
  ASSERT_TRUE(eventually([&] { return inotify_watch_count(p.pid()) >= 2; }));

  // Reading the files (as the daemon does during a reload) changes nothing.
  { std::ifstream in(home.quarn_dir() + "/init.lua"); std::string s; std::getline(in, s); }
  // Reading init.lua and listing modules must not start a reload; the single request checked below
  // proves it.
  std::filesystem::directory_iterator(home.quarn_dir() + "/modules");

  // One save: create, write, close in quick succession.
  {
    // The create, write, flush and final close produce several file events, and all of them must
    // collapse into one reload.
    std::ofstream f(home.quarn_dir() + "/modules/a.lua");
    f << "return 1\n";
    f.flush();
    f << "-- more\n";
  }
  ASSERT_TRUE(daemon->wait_for_requests(1));
  ASSERT_TRUE(p.wait_for_output("  ✓ m  loaded\n"));
  // Give any stray second cycle ample time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // The request list holds just one reload after the wait, so the events of that one save did not
  // start a second cycle.
  EXPECT_EQ(daemon->requests(), std::vector<std::string>{R"({"id":"1","method":"modules.reload","params":{}})"});
  EXPECT_EQ(count_of(p.out(), "reloading lua runtime..."), 1u);

  // A subdirectory made while watching is watched as well.
  std::filesystem::create_directories(home.quarn_dir() + "/modules/pkg");
  ASSERT_TRUE(daemon->wait_for_requests(2));
  ASSERT_TRUE(eventually([&] { return inotify_watch_count(p.pid()) >= 3; }));
  // The next change waits until the second cycle has printed its reload line.
  ASSERT_TRUE(eventually([&] { return count_of(p.out(), "reloading lua runtime...") == 2; }));
  std::ofstream(home.quarn_dir() + "/modules/pkg/b.lua") << "x";
  ASSERT_TRUE(daemon->wait_for_requests(3));

  // With the daemon gone the next change ends the command.
  ASSERT_TRUE(eventually([&] { return count_of(p.out(), "reloading lua runtime...") == 3; }));
  // Destroying the fake daemon removes its listener. The next change then finds no daemon, and the
  // watch ends with status 1 and the not-running hint.
  daemon.reset();
  std::ofstream(home.quarn_dir() + "/init.lua") << "-- changed\n";
  // The call returns an empty optional if the process has not exited within the timeout.
  auto status = p.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(p.err(), kNotRunning);
}

TEST(CliReloadWatch, MissingDirectory) {
  TempHome home;
  FakeDaemon daemon(home.socket_path());
  // An XDG_CONFIG_HOME with no quarn directory makes the watch setup fail. The error names the
  // directory and gives the OS cause, and the daemon is never contacted.
  auto r = run_quarn(home, {"reload", "--watch"}, {{"XDG_CONFIG_HOME", home.root() + "/nowhere"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");  // it fails before it says it is watching
  EXPECT_EQ(r.err, "Error: failed to watch " + home.root() +
                       "/nowhere/quarn\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(daemon.connections(), 0);
}

}  // namespace
}  // namespace quarn::test
