// quarn.exec and quarn.notify in a running daemon: the notification program's
// arguments (a stand-in on disk records them), the log lines of commands that
// fail, and that children start clean, never hold up the Lua thread and are
// all reaped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/integration/lua_e2e_fixture.hpp"

using namespace quarn::test;
namespace fs = std::filesystem;

namespace {

// The text of a file; empty when it cannot be read, as the /proc files of a
// process reaped between the listing of /proc and the read (ESRCH).
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  try {
    return std::string(std::istreambuf_iterator<char>(f), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Direct children of `pid` with their state letters.
std::vector<std::pair<pid_t, char>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.emplace_back(std::stoi(name), state);
  }
  return out;
}

// The field of /proc/<pid>/status named `key`, as a number in base 16.
unsigned long long status_mask(pid_t pid, const std::string& key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  return ~0ull;
}

class LuaCommands : public LuaE2E {
 protected:
  // A notification program that writes its arguments, one a line, to a new
  // file notify.* in HOME, and fails for the message "fail".
  void install_fake_notify() {
    const std::string path = home.root() + "/bin/notify";
    home.write_file("bin/notify",
                    "#!/bin/sh\n"
                    "f=$(mktemp \"$HOME/.partial.XXXXXX\")\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$f\"\n"
                    "mv \"$f\" \"$HOME/notify.${f##*.}\"\n"
                    "for a in \"$@\"; do last=$a; done\n"
                    "[ \"$last\" = fail ] && exit 1\n"
                    "exit 0\n");
    fs::permissions(path, fs::perms::owner_all);
    config_extra = "[notifications]\nnotify_send_path = \"" + path + "\"\n";
  }

  // Waits for the next recorded notification and returns its arguments.
  std::vector<std::string> next_notification() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(home.home())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("notify.", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
        std::vector<std::string> args;
        std::istringstream in(slurp(e.path()));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        fs::remove(e.path());
        return args;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no notification recorded";
    return {};
  }
};

constexpr const char* kCallHandler = R"(
quarn.on('quarn.test.call', function(e)
  local fn = load('return ' .. e.data.code)
  local ok, err = pcall(fn)
  quarn.emit('quarn.test.call.result', { ok = ok, err = err ~= nil and tostring(err) or nil })
end)
)";

}  // namespace

TEST_F(LuaCommands, NotifyArgumentsEventAndFailures) {
  install_fake_notify();
  init(kCallHandler);
  start();

  using Args = std::vector<std::string>;
  const Args head = {"--app-name", "quarn", "--urgency"};
  struct Case {
    std::string code;
    Args args;  // after "--app-name quarn --urgency"
  } cases[] = {
      {"quarn.notify('hi')", {"normal", "--expire-time", "3000", "quarn", "hi"}},
      {"quarn.notify('hi', {title = 'T', urgency = 'critical', timeout = 0, icon = 'dialog-information'})",
       {"critical", "--expire-time", "0", "--icon", "dialog-information", "T", "hi"}},
      {"quarn.notify('hi', {timeout = -1})", {"normal", "--expire-time", "-1", "quarn", "hi"}},
      {"quarn.notify('hi', {timeout = 1.9})", {"normal", "--expire-time", "1", "quarn", "hi"}},
      {"quarn.notify('hi', {timeout = -1.9})", {"normal", "--expire-time", "-1", "quarn", "hi"}},
      {"quarn.notify('hi', {timeout = 'abc'})", {"normal", "--expire-time", "3000", "quarn", "hi"}},
      {"quarn.notify('hi', {timeout = ' 250 '})", {"normal", "--expire-time", "250", "quarn", "hi"}},
      {"quarn.notify('hi', {timeout = 1e300})", {"normal", "--expire-time", "3000", "quarn", "hi"}},
      {"quarn.notify(42, {title = 7, urgency = {}, icon = false})", {"normal", "--expire-time", "3000", "7", "42"}},
      {"quarn.notify('hi', {title = 'a\\0b'})", {"normal", "--expire-time", "3000", "quarn", "hi"}},
      // A leading "-" would be read as an option: "--" ends the options.
      {"quarn.notify('-5%')", {"normal", "--expire-time", "3000", "--", "quarn", "-5%"}},
      {"quarn.notify('hi', {title = '-x'})", {"normal", "--expire-time", "3000", "--", "-x", "hi"}},
      {"quarn.notify('a-b', {title = 'x-'})", {"normal", "--expire-time", "3000", "x-", "a-b"}},
  };
  for (const auto& c : cases) {
    emit("quarn.test.call", {{"code", c.code}});
    auto r = wait_event("quarn.test.call.result");
    ASSERT_TRUE(r) << c.code;
    EXPECT_EQ((*r)["data"]["ok"], true) << c.code << (*r)["data"].dump();
    Args expected = head;
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(next_notification(), expected) << c.code;
  }

  // The event carries message, title and urgency, not icon or timeout.
  emit("quarn.test.call", {{"code", "quarn.notify('body', {title = 'T', urgency = 'low', icon = 'x', timeout = 5})"}});
  auto sent = wait_event("quarn.notify.sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["data"], (json{{"message", "body"}, {"title", "T"}, {"urgency", "low"}}));
  EXPECT_EQ((*sent)["source"], "system");
  ASSERT_TRUE(wait_event("quarn.test.call.result"));
  next_notification();

  // Bad arguments raise and start nothing.
  struct Bad {
    std::string code;
    std::string err;
  } bad[] = {
      {"quarn.notify()", "bad argument #1"},
      {"quarn.notify({})", "bad argument #1"},
      {"quarn.notify('x', 5)", "bad argument #2"},
      {"quarn.notify('a\\0b')", "bad argument #1"},
  };
  for (const auto& b : bad) {
    emit("quarn.test.call", {{"code", b.code}});
    auto r = wait_event("quarn.test.call.result");
    ASSERT_TRUE(r) << b.code;
    EXPECT_EQ((*r)["data"]["ok"], false) << b.code;
    EXPECT_NE((*r)["data"]["err"].get<std::string>().find(b.err), std::string::npos) << (*r)["data"];
  }

  // A program that fails is logged; the event was sent all the same.
  emit("quarn.test.call", {{"code", "quarn.notify('fail')"}});
  EXPECT_TRUE(wait_event("quarn.notify.sent"));
  EXPECT_TRUE(daemon.process().wait_for_output("quarn.notify failed", 10s));
  EXPECT_TRUE(daemon.process().wait_for_output("code=1", 10s));
  next_notification();
  for (const auto& e : fs::directory_iterator(home.home()))
    EXPECT_NE(e.path().filename().string().rfind("notify.", 0), 0u) << "unexpected notification " << e.path();
}

TEST_F(LuaCommands, ExecLogsFailuresAndChildrenStartClean) {
  config_extra = "[notifications]\nnotify_send_path = \"" + home.root() + "/missing/notify\"\n";
  init(kCallHandler);
  start();
  auto call = [&](const std::string& code) {
    emit("quarn.test.call", {{"code", code}});
    auto r = wait_event("quarn.test.call.result");
    EXPECT_TRUE(r) << code;
    return r ? (*r)["data"] : json(nullptr);
  };

  EXPECT_EQ(call("quarn.exec('exit 3')")["ok"], true);
  EXPECT_TRUE(daemon.process().wait_for_output("quarn.exec exited non-zero cmd=\"exit 3\" code=3", 10s))
      << daemon.process().out();
  json nul = call("quarn.exec('true\\0rm -rf /')");
  EXPECT_EQ(nul["ok"], false);
  EXPECT_NE(nul["err"].get<std::string>().find("bad argument #1"), std::string::npos) << nul;

  // A missing notification program: a warning, and the event all the same.
  EXPECT_EQ(call("quarn.notify('hi')")["ok"], true);
  // The event comes before the call's answer.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const json& e) { return e["event"] == "quarn.notify.sent"; }));
  EXPECT_TRUE(daemon.process().wait_for_output("quarn.notify failed", 10s));
  EXPECT_TRUE(daemon.process().wait_for_output("error=\"No such file or directory (os error 2)\"", 10s))
      << daemon.process().out();

  // The child's signal state and descriptors, seen from outside while it runs.
  const pid_t daemon_pid = daemon.process().pid();
  EXPECT_EQ(call("quarn.exec('exec sleep 30')")["ok"], true);
  pid_t child = 0;
  // Looked at once `sleep` sleeps: before its exec a child may still be
  // inside the spawn, with every signal blocked and the parent's
  // descriptors, and right after it the dynamic loader holds libraries open.
  poll(
      [&] {
        child = 0;
        for (const auto& [pid, state] : children_of(daemon_pid))
          if (state == 'S' && slurp("/proc/" + std::to_string(pid) + "/comm") == "sleep\n") child = pid;
        return json(child);
      },
      [](const json& v) { return v != 0; });
  ASSERT_NE(child, 0);
  EXPECT_EQ(status_mask(child, "SigBlk"), 0u);
  EXPECT_EQ(status_mask(child, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  std::vector<std::string> fds;
  std::string targets;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    fds.push_back(e.path().filename().string());
    std::error_code ec;
    targets += fds.back() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << targets;

  // A shell ended by a signal has no exit code.
  ASSERT_EQ(kill(child, SIGTERM), 0);
  EXPECT_TRUE(daemon.process().wait_for_output("cmd=\"exec sleep 30\" code=none signal=15", 10s))
      << daemon.process().out();
}

TEST_F(LuaCommands, HeldCommandsDelayNothingAndNoZombieStays) {
  install_fake_notify();
  init(kCallHandler);
  start();
  const std::string fifo = home.home() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // More held commands than any small pool would have threads.
  emit("quarn.test.call", {{"code", "(function() for i = 1, 24 do quarn.exec('cat " + fifo + "') end end)()"}});
  ASSERT_TRUE(wait_event("quarn.test.call.result"));

  emit("quarn.test.call", {{"code", "quarn.notify('still here')"}});
  ASSERT_TRUE(wait_event("quarn.test.call.result"));
  auto args = next_notification();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "still here");
  auto pong = call("ping");
  ASSERT_TRUE(pong && (*pong)["result"]["ok"] == true);

  // Release them: every reader sees the end once the writer closes.
  const pid_t daemon_pid = daemon.process().pid();
  poll([&] { return json(children_of(daemon_pid).size()); }, [](const json& v) { return v == 24; });
  // A reader that opens the FIFO after a writer has come and gone waits for
  // the next writer: keep opening until every reader has seen the end.
  json left = poll(
      [&] {
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) close(w);
        return json(children_of(daemon_pid).size());
      },
      [](const json& v) { return v == 0; });
  EXPECT_EQ(left, 0) << "children (zombies included) left behind";
  EXPECT_EQ(daemon.process().out().find("quarn.exec exited non-zero"), std::string::npos);
}

// A storm of commands against a program that takes its time: at most 32
// children, and no more waiter threads, run at once; further calls wait in a
// queue (cut to 64 here), and past it a call is dropped, told by warnings and
// recent errors (at most one a second) that count every drop.
TEST_F(LuaCommands, AStormOfCommandsIsBoundedInChildrenThreadsAndQueue) {
  daemon.set_env("QUARND_TEST_LUA_CHILD_QUEUE_LIMIT", "64");
  init(kCallHandler);
  start();
  const std::string fifo = home.home() + "/fifo", released = home.home() + "/released";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t daemon_pid = daemon.process().pid();
  auto threads = [&] {
    std::istringstream in(slurp("/proc/" + std::to_string(daemon_pid) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1L;
  };
  const long threads_before = threads();

  // Held until released: a command started after the release ends at once.
  const std::string held = "[ -e " + released + " ] || cat " + fifo;
  emit("quarn.test.call",
       {{"code", "(function() for i = 1, 200 do quarn.exec('" + held + "') end end)()"}});
  ASSERT_TRUE(wait_event("quarn.test.call.result"));
  ASSERT_TRUE(daemon.process().wait_for_output(
      "too many quarn.exec and quarn.notify calls waiting; dropping calls dropped=1 running=32 waiting=64"))
      << daemon.process().out();
  json running = poll([&] { return json(children_of(daemon_pid).size()); }, [](const json& v) { return v == 32; });
  EXPECT_EQ(running, 32);
  for (int i = 0; i < 10; ++i) {
    EXPECT_LE(children_of(daemon_pid).size(), 32u);
    // The waiters, and the thread that tells the last drops of a burst.
    EXPECT_LE(threads(), threads_before + 32 + 1);
    std::this_thread::sleep_for(20ms);
  }

  // One more drop: every drop (104 of the storm, and this one) is counted
  // in the reports, the log's and the recent errors' alike, with no drop
  // told twice.
  emit("quarn.test.call", {{"code", "quarn.exec('" + held + "')"}});
  ASSERT_TRUE(wait_event("quarn.test.call.result"));
  const auto logged_drops = [&] {
    const std::string out = daemon.process().out();
    uint64_t total = 0;
    const std::string field = "calls waiting; dropping calls dropped=";
    for (size_t at = out.find(field); at != std::string::npos; at = out.find(field, at + 1))
      total += std::stoull(out.substr(at + field.size()));
    return json(total);
  };
  EXPECT_EQ(poll(logged_drops, [](const json& n) { return n == 105; }), 105) << daemon.process().out();
  json errors = result("health")["recent_errors"];
  uint64_t recorded = 0;
  const std::string prefix = "too many quarn.exec and quarn.notify calls waiting; ";
  for (const auto& e : errors) {
    ASSERT_EQ(e["message"].get<std::string>().rfind(prefix, 0), 0u) << errors;
    recorded += std::stoull(e["message"].get<std::string>().substr(prefix.size()));
    EXPECT_EQ(e["module"], nullptr);
  }
  EXPECT_EQ(recorded, 105u) << errors;
  EXPECT_TRUE(call("ping"));

  // Released: the held children end, the queued ones run and end, and every
  // child is reaped.
  home.write_file("home/released", "");
  json left = poll(
      [&] {
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) close(w);
        return json(children_of(daemon_pid).size());
      },
      [](const json& v) { return v == 0; }, 30s);
  EXPECT_EQ(left, 0) << "children (zombies included) left behind";
}
