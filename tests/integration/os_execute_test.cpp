// os.execute in the real daemon, run both without a terminal and as the
// foreground job of a pseudo-terminal (as `make run` starts it): a command
// that wants the terminal fails instead of being stopped by job control for
// good, a stopped command is ended, and a stop of the daemon ends the command
// a handler waits on, starts no other and still runs the on_unload hooks.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "tests/integration/lua_e2e_fixture.hpp"
#include "tests/support/process_group.hpp"

using namespace quarn::test;

namespace {

enum class Terminal { None, Foreground };

std::string terminal_name(const ::testing::TestParamInfo<Terminal>& info) {
  return info.param == Terminal::None ? "NoTerminal" : "ForegroundOfATerminal";
}

// The number printed after `tag` (as "tag<number>:") in `text`.
pid_t pid_after(const std::string& text, const std::string& tag) {
  const size_t at = text.find(tag);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(text.substr(at + tag.size())));
}

class OsExecute : public LuaE2E, public ::testing::WithParamInterface<Terminal> {
 protected:
  void SetUp() override {
    if (GetParam() == Terminal::Foreground) daemon.set_launcher(on_terminal_launcher(home));
  }
  std::string log() { return daemon.process().out(); }
  // Stops the daemon, which exits with status 0 and leaves `child` ended.
  void stop_ending(pid_t child) {
    auto status = daemon.stop(15s);
    ASSERT_TRUE(status.has_value()) << "the daemon ran on after SIGTERM\n" << log();
    EXPECT_EQ(*status, 0) << log();
    EXPECT_TRUE(ends_soon(child)) << child;
    ::kill(child, SIGKILL);
  }
  // Loads `module` (the module 'waiter', whose handler of quarn.test.wait
  // prints "<tag><pid>:" of a command it then waits on, and whose on_unload
  // logs "on_unload ran: " and the error of a command it tries to start),
  // stops the daemon while the handler waits, and checks that the command
  // was ended and the hook's was refused. Returns the log.
  std::string stop_while_a_handler_waits(const std::string& module, const std::string& tag) {
    file("modules/waiter.lua", module);
    init("");
    start();
    emit("quarn.test.wait");
    EXPECT_TRUE(daemon.process().wait_for_output(tag)) << log();
    const pid_t waited = pid_after(log(), tag);
    EXPECT_GT(waited, 0) << log();
    if (waited > 0) stop_ending(waited);
    const std::string out = log();
    EXPECT_NE(out.find("on_unload ran: the daemon is stopping"), std::string::npos) << out;
    EXPECT_EQ(out.find("unload-command-ran"), std::string::npos) << out;
    return out;
  }
};

// Each command runs in a handler, one at a time, and its results come back
// as an event: a command that hung would hold every later one.
TEST_P(OsExecute, CommandsThatWantTheTerminalFailAndAStoppedOneIsEnded) {
  init(R"(
    quarn.on('quarn.test.run', function(e)
      local ok, what, code = os.execute(e.data.cmd)
      quarn.emit('quarn.test.ran', {cmd = e.data.cmd, ok = ok == true, what = what, code = code})
    end)
  )");
  start();
  struct Case {
    const char* cmd;
    bool ok;
    const char* what;
    int code;  // -1: any code but 0
  } cases[] = {
      {"true", true, "exit", 0},
      {"exit 3", false, "exit", 3},
      {"kill -TERM $$", false, "signal", SIGTERM},
      // The terminal's settings, its input, and a prompt that opens the
      // terminal itself (as password and credential prompts do).
      {"stty -echo && stty echo", false, "exit", -1},
      {"read -r line", false, "exit", 1},
      {"read -r line < /dev/tty", false, "exit", -1},
      {"printf 'protocol=https\\nhost=example.invalid\\n\\n' | "
       "env -u GIT_ASKPASS -u SSH_ASKPASS git -c credential.helper= -c core.askPass= credential fill",
       false, "exit", -1},
      // Stopped outright: ended, and the call fails saying so.
      {"kill -STOP $$", false, "stopped", SIGSTOP},
  };
  for (const auto& c : cases) {
    emit("quarn.test.run", json{{"cmd", c.cmd}});
    auto ran = wait_for([&](const json& e) { return e["event"] == "quarn.test.ran" && e["data"]["cmd"] == c.cmd; },
                        20s);
    ASSERT_TRUE(ran) << c.cmd << " never returned\n" << log();
    const json& d = (*ran)["data"];
    EXPECT_EQ(d["ok"], c.ok) << c.cmd << ": " << d;
    EXPECT_EQ(d["what"], c.what) << c.cmd << ": " << d;
    if (c.code >= 0) EXPECT_EQ(d["code"], c.code) << c.cmd << ": " << d;
    else EXPECT_NE(d["code"], 0) << c.cmd << ": " << d;
  }
  EXPECT_TRUE(daemon.process().wait_for_output("os.execute command was stopped; ended it")) << log();
  EXPECT_TRUE(daemon.process().wait_for_output("signal=SIGSTOP")) << log();
}

// A stopped command's process group goes with it: what the shell started
// does not run on.
TEST_P(OsExecute, AStoppedCommandIsEndedWithWhatItStarted) {
  init(R"(
    quarn.on('quarn.test.run', function()
      local ok, what, code = os.execute('sleep 60 >/dev/null 2>&1 & echo started:$!: ; kill -STOP $$')
      quarn.emit('quarn.test.ran', {what = what, code = code})
    end)
  )");
  start();
  emit("quarn.test.run");
  auto ran = wait_event("quarn.test.ran", 20s);
  ASSERT_TRUE(ran) << log();
  EXPECT_EQ((*ran)["data"]["what"], "stopped");
  ASSERT_TRUE(daemon.process().wait_for_output("started:")) << log();
  const pid_t sleeper = pid_after(log(), "started:");
  ASSERT_GT(sleeper, 0) << log();
  EXPECT_TRUE(ends_soon(sleeper));
  ::kill(sleeper, SIGKILL);
}

// A stop while a handler waits in os.execute ends that command; the handler
// goes no further (its next os.execute would start a command that the stop
// never ends), the on_unload hooks run, and one that calls os.execute is
// refused too.
TEST_P(OsExecute, AStopEndsTheCommandStartsNoOtherAndRunsTheUnloadHooks) {
  const std::string out = stop_while_a_handler_waits(R"(
    local M = quarn.module({name = 'waiter'})
    quarn.on('quarn.test.wait', function()
      os.execute('echo first:$$: ; exec sleep 60 >/dev/null 2>&1')
      quarn.log('after the first command')
      os.execute('echo second:$$: ; exec sleep 60 >/dev/null 2>&1')
    end)
    function M.on_unload()
      local ok, err = pcall(os.execute, 'echo unload-command-ran')
      quarn.log('on_unload ran: ' .. tostring(err))
    end
    return M
  )", "first:");
  EXPECT_EQ(out.find("after the first command"), std::string::npos) << out;
  const pid_t second = pid_after(out, "second:");
  if (second > 0) ::kill(second, SIGKILL);
  EXPECT_EQ(second, -1) << "a command started after the stop\n" << out;
}

// A notification program that hangs is ended at the stop, as os.execute's
// command is.
TEST_P(OsExecute, ANotificationStillRunningIsEndedAtTheStop) {
  home.write_file("notify", "#!/bin/sh\necho notify-running:$$:\nexec sleep 60 >/dev/null 2>&1\n");
  std::filesystem::permissions(home.root() + "/notify", std::filesystem::perms::owner_all);
  config_extra = "[notifications]\nnotify_send_path = \"" + home.root() + "/notify\"\n";
  init("quarn.on('quarn.test.notify', function() quarn.notify('hello') end)\n");
  start();
  emit("quarn.test.notify");
  ASSERT_TRUE(daemon.process().wait_for_output("notify-running:")) << log();
  const pid_t notifier = pid_after(log(), "notify-running:");
  ASSERT_GT(notifier, 0);
  stop_ending(notifier);
}

// A notification program that touches the terminal (its settings, its
// input, /dev/tty) fails at once instead of being stopped by job control and
// holding its waiter for good: it runs apart from the daemon's terminal, as
// os.execute's command does.
TEST_P(OsExecute, ANotificationThatWantsTheTerminalFailsInsteadOfBeingStopped) {
  home.write_file("notify",
                  "#!/bin/sh\n"
                  "stty -echo 2>/dev/null; a=$?\n"
                  "read -r line; b=$?\n"
                  "read -r line < /dev/tty 2>/dev/null; c=$?\n"
                  "echo notify-done:$a:$b:$c:\n");
  std::filesystem::permissions(home.root() + "/notify", std::filesystem::perms::owner_all);
  config_extra = "[notifications]\nnotify_send_path = \"" + home.root() + "/notify\"\n";
  init("quarn.on('quarn.test.notify', function() quarn.notify('hello') end)\n");
  start();
  emit("quarn.test.notify");
  ASSERT_TRUE(daemon.process().wait_for_output("notify-done:", 20s)) << "the notification never ended\n" << log();
  std::smatch m;
  const std::string out = log();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("notify-done:(\\d+):(\\d+):(\\d+):"))) << out;
  for (int i = 1; i <= 3; ++i) EXPECT_NE(m[i], "0") << "step " << i << " reached the terminal\n" << out;
}

// io.popen's command runs as os.execute's does: apart from the terminal
// (no input but the pipe, no controlling terminal), with the standard
// results from its close.
TEST_P(OsExecute, PipedCommandsRunApartFromTheTerminal) {
  init(R"(
    quarn.on('quarn.test.run', function(e)
      local f = assert(io.popen(e.data.cmd))
      local out = f:read('a')
      local ok, what, code = f:close()
      quarn.emit('quarn.test.ran', {cmd = e.data.cmd, out = out, ok = ok == true, what = what, code = code})
    end)
    quarn.on('quarn.test.write', function(e)
      local f = assert(io.popen('cat > ' .. e.data.path, 'w'))
      f:write('written through the pipe')
      local ok, what, code = f:close()
      quarn.emit('quarn.test.wrote', {ok = ok == true, what = what, code = code})
    end)
  )");
  start();
  struct Case {
    const char* cmd;
    const char* out;  // nullptr: any
    bool ok;
    const char* what;
    int code;
  } cases[] = {
      {"echo hi", "hi\n", true, "exit", 0},
      {"echo out; exit 3", "out\n", false, "exit", 3},
      {"kill -TERM $$", "", false, "signal", SIGTERM},
      {"read -r line; echo $?", "1\n", true, "exit", 0},
      {"read -r line < /dev/tty 2>/dev/null; echo $?", nullptr, true, "exit", 0},
      {"stty -echo 2>/dev/null && stty echo; echo $?", nullptr, true, "exit", 0},
  };
  for (const auto& c : cases) {
    emit("quarn.test.run", json{{"cmd", c.cmd}});
    auto ran = wait_for([&](const json& e) { return e["event"] == "quarn.test.ran" && e["data"]["cmd"] == c.cmd; },
                        20s);
    ASSERT_TRUE(ran) << c.cmd << " never returned\n" << log();
    const json& d = (*ran)["data"];
    if (c.out) EXPECT_EQ(d["out"], c.out) << c.cmd << ": " << d;
    else EXPECT_NE(d["out"], "0\n") << c.cmd << " reached the terminal: " << d;
    EXPECT_EQ(d["ok"], c.ok) << c.cmd << ": " << d;
    EXPECT_EQ(d["what"], c.what) << c.cmd << ": " << d;
    EXPECT_EQ(d["code"], c.code) << c.cmd << ": " << d;
  }
  const std::string path = home.root() + "/written";
  emit("quarn.test.write", json{{"path", path}});
  auto wrote = wait_event("quarn.test.wrote", 20s);
  ASSERT_TRUE(wrote) << log();
  EXPECT_EQ((*wrote)["data"], (json{{"ok", true}, {"what", "exit"}, {"code", 0}}));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written through the pipe");
}

// A stop while a handler reads a piped command ends that command, as it
// ends os.execute's, and the on_unload hooks still run; a new one is refused.
TEST_P(OsExecute, AStopEndsThePipedCommandAHandlerReads) {
  stop_while_a_handler_waits(R"(
    local M = quarn.module({name = 'waiter'})
    quarn.on('quarn.test.wait', function()
      local f = io.popen('echo $$; exec sleep 60')
      quarn.log('piped:' .. f:read('l') .. ':')
      f:read('a')
    end)
    function M.on_unload()
      local ok, err = pcall(io.popen, 'echo unload-command-ran >&2')
      quarn.log('on_unload ran: ' .. tostring(err))
    end
    return M
  )", "piped:");
}

// A piped command whose file the scripts still hold when their interpreter
// goes (a reload) is ended: nothing can read it any more, and waiting for
// it would hold the reload, and every handler behind it, until it ends.
TEST_P(OsExecute, AReloadEndsAPipedCommandLeftOpen) {
  file("modules/holder.lua", R"(
    local M = quarn.module({name = 'holder'})
    local marker = os.getenv('HOME') .. '/opened-once'
    if not io.open(marker) then
      io.open(marker, 'w'):close()
      held = io.popen('echo $$; exec sleep 60')
      quarn.log('held:' .. held:read('l') .. ':')
    end
    return M
  )");
  init("");
  start();
  ASSERT_TRUE(daemon.process().wait_for_output("held:")) << log();
  const pid_t held = pid_after(log(), "held:");
  ASSERT_GT(held, 0);
  auto reload = std::async(std::launch::async, [&] { return call("modules.reload"); });
  const bool answered = reload.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ends_soon(held)) << held;
  ::kill(held, SIGKILL);
  ASSERT_TRUE(answered) << "the reload waited for the piped command\n" << log();
  auto reply = reload.get();
  ASSERT_TRUE(reply) << log();
  EXPECT_TRUE(reply->contains("result")) << *reply;
}

INSTANTIATE_TEST_SUITE_P(Terminals, OsExecute, ::testing::Values(Terminal::None, Terminal::Foreground),
                         terminal_name);

}  // namespace
