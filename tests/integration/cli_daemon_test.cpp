// The real `quarn` against a real quarnd in a temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/cli_runner.hpp"
#include "tests/support/daemon_fixture.hpp"

namespace quarn::test {
namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Event names of the compact --fields lines in `out`.
std::vector<std::string> event_names(const std::string& out) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) break;
    auto line = json::parse(out.substr(start, nl - start), nullptr, false);
    if (line.is_object() && line.contains("event")) names.push_back(line["event"].get<std::string>());
    start = nl + 1;
  }
  return names;
}

json direct_health(const TempHome& home) {
  IpcClient c(home.socket_path());
  auto reply = c.request("health", json::object());
  return reply && reply->contains("result") ? (*reply)["result"] : json::object();
}

class CliDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write_config();
    ASSERT_TRUE(daemon.start()) << daemon.process().out() << daemon.process().err();
  }
  ProcessResult quarn(const std::vector<std::string>& args) { return run_quarn(home, args); }
  // The daemon's own answer to a request, for comparison with the client's output.
  std::optional<json> direct(const std::string& method, const json& params = json::object()) {
    IpcClient c(home.socket_path());
    return c.request(method, params);
  }

  TempHome home;
  Daemon daemon{home};
};

TEST_F(CliDaemon, PingHealthDoctor) {
  auto ping = quarn({"ping"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "{\n  \"ok\": true\n}\n");

  auto health = quarn({"health"});
  ASSERT_EQ(health.status, 0) << health.err;
  json h = json::parse(health.out);
  EXPECT_EQ(h["version"], "0.7.0");
  EXPECT_EQ(h["api_version"], "1.2.0");
  EXPECT_EQ(h["socket"], home.socket_path());
  EXPECT_EQ(health.out, h.dump(2) + "\n");

  auto doctor = quarn({"doctor"});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(doctor.out.rfind("quarn doctor\n  daemon     ✓ running (pid " + std::to_string(h["pid"].get<int>()) +
                                 ")\n  version    0.7.0\n  uptime     ",
                             0),
            0u)
      << doctor.out;
  EXPECT_NE(doctor.out.find("\n  socket     " + home.socket_path() + "\n"), std::string::npos);
  EXPECT_NE(doctor.out.find("\nsubscriptions  "), std::string::npos);

  auto doctor_json = quarn({"doctor", "--json"});
  ASSERT_EQ(doctor_json.status, 0);
  EXPECT_EQ(json::parse(doctor_json.out)["socket"], home.socket_path());
}

TEST_F(CliDaemon, StateWithAndWithoutKey) {
  auto tree = quarn({"state"});
  ASSERT_EQ(tree.status, 0) << tree.err;
  EXPECT_NE(tree.out.find("profile\n  active\n    \"default\"\n"), std::string::npos) << tree.out;

  auto whole = quarn({"state", "--json"});
  ASSERT_EQ(whole.status, 0);
  EXPECT_EQ(json::parse(whole.out)["profile"]["active"], "default");

  auto key = quarn({"state", "profile.active"});
  EXPECT_EQ(key.status, 0);
  EXPECT_EQ(key.out, "profile.active\n\"default\"\n");
  auto key_json = quarn({"state", "profile.active", "--json"});
  EXPECT_EQ(key_json.out, "\"default\"\n");

  auto missing = quarn({"state", "no.such.path"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: state path not found\n");
}

TEST_F(CliDaemon, EmitAndItsErrors) {
  auto stream = std::make_unique<Process>(quarn_argv({"events", "quarn.test.**", "--fields", "event,data,source"}),
                                          home.env());
  // The stream is live once a marker comes through.
  ASSERT_TRUE(eventually([&] {
    (void)quarn({"emit", "quarn.test.marker"});
    return stream->out().find("quarn.test.marker") != std::string::npos;
  }));

  auto plain = quarn({"emit", "quarn.test.one", "-d", R"({"k":1})"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "{\n  \"emitted\": true\n}\n");
  // Data that is not JSON is refused and nothing is sent.
  auto not_json = quarn({"emit", "quarn.test.two", "--data", "oops"});
  EXPECT_EQ(not_json.status, 2);
  EXPECT_EQ(not_json.err.rfind("Error: --data is not valid JSON: ", 0), 0u) << not_json.err;
  ASSERT_TRUE(stream->wait_for_output(R"({"data":{"k":1},"event":"quarn.test.one","source":"system"})"));
  ASSERT_EQ(quarn({"emit", "quarn.test.after"}).status, 0);
  ASSERT_TRUE(stream->wait_for_output("quarn.test.after"));
  EXPECT_EQ(stream->out().find("quarn.test.two"), std::string::npos) << stream->out();

  auto sourced = quarn({"emit", "ignored", "--source", "terminal", "--kind", "command.started", "-d", R"({"cmd":"ls"})"});
  EXPECT_EQ(sourced.status, 0) << sourced.err;
  EXPECT_EQ(sourced.out, "{\n  \"emitted\": true\n}\n");

  auto no_kind = quarn({"emit", "x.y", "--source", "terminal"});
  EXPECT_EQ(no_kind.status, 1);
  EXPECT_EQ(no_kind.err, "Error: missing kind for sourced emit\n");
  auto bad_source = quarn({"emit", "x.y", "--source", "udev", "--kind", "k"});
  EXPECT_EQ(bad_source.status, 1);
  EXPECT_EQ(bad_source.err, "Error: source 'udev' is not externally injectable\n");
}

// `emit --after PID` sends only once process PID (the shell's previous
// report) has ended, however long that takes while quarnd answers (asked
// here every 100 ms); with quarnd not answering it stops waiting, so that
// reports do not pile up behind one that cannot get through.
TEST_F(CliDaemon, EmitAfterWaitsForThePreviousReportWhileTheDaemonAnswers) {
  const auto emit_after_sleep = [&](const std::string& seconds, const std::string& event) {
    const auto start = std::chrono::steady_clock::now();
    // The previous report started first, as a sibling in the same session.
    auto r = run_process({"/bin/sh", "-c", "sleep " + seconds + " >/dev/null 2>&1 & \"$0\" emit " + event + " --after $!",
                          QUARN_BINARY},
                         home.env({{"QUARN_TEST_AFTER_CHECK_MS", "100"},
                                   {"QUARN_TEST_CONNECT_TIMEOUT_MS", "300"},
                                   {"QUARN_TEST_REPLY_TIMEOUT_MS", "300"}}),
                         std::chrono::seconds(60));
    return std::make_pair(r, std::chrono::steady_clock::now() - start);
  };
  auto [sent, waited] = emit_after_sleep("3", "quarn.test.late");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  auto replay = direct("events.replay", {{"since_ms", 600000}});
  ASSERT_TRUE(replay && replay->contains("result"));
  EXPECT_NE(replay->at("result").dump().find("quarn.test.late"), std::string::npos);

  ::kill(daemon.process().pid(), SIGSTOP);
  auto [stuck, gave_up_after] = emit_after_sleep("30", "quarn.test.stuck");
  ::kill(daemon.process().pid(), SIGCONT);
  EXPECT_NE(stuck.status, 0);
  EXPECT_LT(gave_up_after, std::chrono::seconds(15));
}

TEST_F(CliDaemon, Profiles) {
  auto activate = quarn({"profile-activate", "work"});
  EXPECT_EQ(activate.status, 0) << activate.err;
  EXPECT_EQ(activate.out, "{\n  \"active\": \"work\"\n}\n");
  ASSERT_TRUE(eventually([&] {
    auto list = quarn({"profile-list"});
    return list.status == 0 && json::parse(list.out, nullptr, false).value("active", "") == "work";
  }));
  auto list = quarn({"profile-list"});
  EXPECT_EQ(list.out, direct("profile.list")->at("result").dump(2) + "\n");
}

// profile-list lists the functions profiles.lua returns under text names,
// each with where it is defined, as of the last load: a reload without a
// usable file lists none.
TEST_F(CliDaemon, ProfileListShowsTheProfilesOfTheLastLoad) {
  const std::string file = home.quarn_dir() + "/profiles.lua";
  home.write_file("cfg/quarn/profiles.lua",
                  "local shared = function() end\n"
                  "return {\n"
                  "  work = function(e) quarn.exec('true') end,\n"
                  "  home = function(e) end,\n"
                  "  common = shared,\n"
                  "  colour = 'blue',\n"
                  "  [1] = function() end,\n"
                  "}\n");
  auto reload = quarn({"reload"});
  ASSERT_EQ(reload.status, 0) << reload.err;
  auto list = quarn({"profile-list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(json::parse(list.out)["profiles"],
            (json{{"common", file + ":1"}, {"home", file + ":4"}, {"work", file + ":3"}}))
      << list.out;

  home.write_file("cfg/quarn/profiles.lua", "return {\n  work = function(e) end\n");
  reload = quarn({"reload"});
  ASSERT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(json::parse(quarn({"profile-list"}).out)["profiles"], json::object());
}

TEST_F(CliDaemon, EventsFilterFieldsAndJson) {
  Process text(quarn_argv({"events", "quarn.test.*"}), home.env());
  Process js(quarn_argv({"events", "--json", "--fields", "event"}), home.env());
  ASSERT_TRUE(eventually([&] {
    (void)quarn({"emit", "quarn.test.marker"});
    return text.out().find("quarn.test.marker") != std::string::npos &&
           js.out().find("quarn.test.marker") != std::string::npos;
  }));
  (void)quarn({"emit", "quarn.other.skip"});
  (void)quarn({"emit", "quarn.test.last", "-d", "[1]"});
  ASSERT_TRUE(text.wait_for_output("  quarn.test.last  source=system\n  data: [1]\n"));
  ASSERT_TRUE(js.wait_for_output("\"event\": \"quarn.test.last\""));
  EXPECT_EQ(text.out().find("quarn.other.skip"), std::string::npos);
  EXPECT_NE(js.out().find("\"event\": \"quarn.other.skip\""), std::string::npos);
  // --json ignores --fields: the whole event is printed.
  EXPECT_NE(js.out().find("\"source\": \"system\""), std::string::npos);

  // A daemon that stops ends the stream: the client says so and fails, so
  // that a script reading it knows its events stopped.
  ASSERT_EQ(daemon.stop(), 0);
  EXPECT_EQ(text.wait(), 1);
  EXPECT_EQ(js.wait(), 1);
  EXPECT_EQ(text.err(), "Error: the daemon closed the event stream\n");
  EXPECT_EQ(js.err(), "Error: the daemon closed the event stream\n");
}

// Text from outside (a window title, a file name, a branch, a Bluetooth
// alias) holding the 8-bit CSI, OSC and ST and the bidirectional overrides,
// in event data, in a state value and in a module's error: every command
// that shows it prints it escaped, and its JSON reads back as the same text.
TEST(CliOutsideText, ControlsAndOverridesNeverReachTheTerminalRaw) {
  const std::string hostile = "t\xC2\x9B" "2J\xC2\x9D" "52;c;eA==\xC2\x9C\xE2\x80\xAE" "gpj.exe\xE2\x81\xA6";
  const std::string shown = "t\\u009b2J\\u009d52;c;eA==\\u009c\\u202egpj.exe\\u2066";
  TempHome home;
  home.write_config();
  home.write_file("cfg/quarn/init.lua", "");
  home.write_file("cfg/quarn/modules/loud.lua", R"(
    local M = quarn.module({name = 'loud'})
    quarn.on('quarn.test.loud', function(e) error(e.data.title, 0) end)
    return M
  )");
  Daemon daemon{home};
  ASSERT_TRUE(daemon.start()) << daemon.process().out() << daemon.process().err();
  auto quarn = [&](const std::vector<std::string>& args) { return run_quarn(home, args); };

  Process text(quarn_argv({"events", "quarn.test.**"}), home.env());
  Process js(quarn_argv({"events", "--json", "quarn.test.**"}), home.env());
  ASSERT_TRUE(eventually([&] {
    (void)quarn({"emit", "quarn.test.marker"});
    return text.out().find("quarn.test.marker") != std::string::npos &&
           js.out().find("quarn.test.marker") != std::string::npos;
  }));
  const std::string data = json{{"title", hostile}}.dump();
  ASSERT_EQ(quarn({"emit", "quarn.test.loud", "-d", data}).status, 0);
  ASSERT_EQ(quarn({"emit", "quarn.test.last"}).status, 0);
  ASSERT_TRUE(text.wait_for_output("quarn.test.last"));
  ASSERT_TRUE(js.wait_for_output("\"quarn.test.last\""));
  ASSERT_EQ(quarn({"profile-activate", hostile}).status, 0);
  ASSERT_TRUE(eventually([&] { return !direct_health(home)["recent_errors"].empty(); }));

  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"events", text.out()},
      {"events --json", js.out()},
      {"state", quarn({"state"}).out},
      {"state --json", quarn({"state", "--json"}).out},
      {"state profile.active", quarn({"state", "profile.active"}).out},
      {"health", quarn({"health"}).out},
      {"doctor", quarn({"doctor"}).out},
      {"doctor --json", quarn({"doctor", "--json"}).out},
  };
  for (const auto& [name, out] : outputs) {
    for (const char* raw : {"\xC2\x9B", "\xC2\x9D", "\xC2\x9C", "\xE2\x80\xAE", "\xE2\x81\xA6", "\x1B"})
      EXPECT_EQ(out.find(raw), std::string::npos) << name << ": " << testing::PrintToString(out);
    EXPECT_NE(out.find(shown), std::string::npos) << name << ": " << out;
  }

  // The JSON forms hold the same text, escaped only in how it is written.
  EXPECT_EQ(json::parse(quarn({"state", "profile.active", "--json"}).out), hostile);
  EXPECT_EQ(json::parse(quarn({"state", "--json"}).out)["profile"]["active"], hostile);
  EXPECT_EQ(json::parse(quarn({"health"}).out)["recent_errors"][0]["message"], hostile);
  const std::string& events = js.out();
  const size_t at = events.find("{\n  \"data\": {\n    \"title\"");
  ASSERT_NE(at, std::string::npos) << events;
  json event = json::parse(events.substr(at, events.find("\n}\n", at) + 2 - at));
  EXPECT_EQ(event["data"]["title"], hostile);
  EXPECT_EQ(event["event"], "quarn.test.loud");
}

// A client whose reader stalls falls behind and is dropped by the daemon; it
// prints what it got, then says that the daemon ended its stream and fails.
TEST_F(CliDaemon, EventsDroppedForLaggingFailsLoudly) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string err_path = home.root() + "/events.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto argv_s = quarn_argv({"events", "quarn.test.flood", "--fields", "event"});
  auto env_s = home.env();
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // The stream is live once something is printed.
  ASSERT_TRUE(eventually([&] {
    (void)quarn({"emit", "quarn.test.flood"});
    pollfd p{out[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  // Its stdout is not read from now on: the client soon blocks printing,
  // and a flood far beyond what the socket, the pipe and the daemon's 2048
  // hold follows.
  constexpr int kFlood = 40000;
  std::string lines;
  for (int n = 0; n < 200; ++n) lines += R"({"id":"f","method":"emit","params":{"event":"quarn.test.flood"}})" "\n";
  {
    IpcClient c(home.socket_path());
    for (int sent = 0; sent < kFlood; sent += 200) {
      ASSERT_TRUE(c.send_raw(lines));
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(c.read_line(10s));
    }
  }

  // Now read what the client prints; it reaches the end and fails.
  size_t printed = 0;
  char buf[65536];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the client never ended its output";
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    printed += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  }
  ::close(out[0]);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream err_in(err_path);
  std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err, "Error: the daemon closed the event stream\n");
  EXPECT_GT(printed, 0u);
  EXPECT_LT(printed, static_cast<size_t>(kFlood));
  EXPECT_TRUE(daemon.process().wait_for_output("channel lagged by"));
}

TEST_F(CliDaemon, ReplayThenLiveWithoutRepeats) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(quarn({"emit", "quarn.test.before." + std::to_string(i)}).status, 0);
  // Recorded too, but outside the pattern: the replay must not show it.
  ASSERT_EQ(quarn({"emit", "quarn.other.before"}).status, 0);
  // Make sure the history holds them before the replay is asked for.
  ASSERT_TRUE(eventually([&] {
    auto r = direct("events.replay", {{"since_ms", 60000}});
    return r && r->at("result").dump().find("quarn.other.before") != std::string::npos;
  }));

  // Events keep coming while the client replays and subscribes.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread emitter([&] {
    while (!stop) {
      IpcClient c(home.socket_path());
      c.request("emit", {{"event", "quarn.test.seq." + std::to_string(sent.load())}});
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Process events(quarn_argv({"events", "quarn.test.**", "--since", "60", "--fields", "event"}), home.env());
  bool live = eventually([&] {
    auto names = event_names(events.out());
    int seq_seen = 0;
    for (const auto& n : names) seq_seen += n.rfind("quarn.test.seq.", 0) == 0;
    return seq_seen > 20;
  });
  stop = true;
  emitter.join();
  ASSERT_TRUE(live) << events.out();
  (void)quarn({"emit", "quarn.test.end"});
  ASSERT_TRUE(events.wait_for_output("quarn.test.end"));

  auto names = event_names(events.out());
  // The replay comes first, then the stream; nothing appears twice and the
  // numbered events keep their order across the seam.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << events.out();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(unique.count("quarn.test.before." + std::to_string(i)));
  EXPECT_EQ(unique.count("quarn.other.before"), 0u) << events.out();
  // Every numbered event was published after the replay's window opened, so
  // each one shows exactly once and in order: nothing is lost at the seam.
  int last = -1;
  for (const auto& n : names) {
    if (n.rfind("quarn.test.seq.", 0) != 0) continue;
    int k = std::stoi(n.substr(15));
    EXPECT_EQ(k, last + 1) << events.out();
    last = k;
  }
}

// reload and reload --watch print what the daemon answers: the per-module
// summary once the Lua runtime answers, else its error.
TEST_F(CliDaemon, ReloadAndWatch) {
  auto answer = direct("modules.reload");
  ASSERT_TRUE(answer);
  auto reload = quarn({"reload"});
  if (answer->contains("error")) {
    EXPECT_EQ(reload.status, 1);
    EXPECT_EQ(reload.err, "Error: " + (*answer)["error"].get<std::string>() + "\n");
  } else {
    EXPECT_EQ(reload.status, 0) << reload.err;
    EXPECT_EQ(reload.out.rfind("reloading lua runtime...\n", 0), 0u);
  }

  Process watch(quarn_argv({"reload", "--watch"}), home.env());
  ASSERT_TRUE(watch.wait_for_output("watching " + home.quarn_dir() + " for changes...\n"));
  ASSERT_TRUE(eventually([&] { return inotify_watch_count(watch.pid()) >= 1; }));
  home.write_file("cfg/quarn/init.lua", "-- touched\n");
  if (answer->contains("error")) {
    // The one reload fails and ends the command with the daemon's error.
    EXPECT_EQ(watch.wait(), 1);
    EXPECT_EQ(watch.err(), "Error: " + (*answer)["error"].get<std::string>() + "\n");
  } else {
    ASSERT_TRUE(watch.wait_for_output("reloading lua runtime...\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::string out = watch.out();
    EXPECT_EQ(out.find("reloading lua runtime..."), out.rfind("reloading lua runtime..."));
  }
}

}  // namespace
}  // namespace quarn::test
