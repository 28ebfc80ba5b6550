// Every stop of the real daemon is an orderly one: a signal that comes while
// a script waits in os.execute, or while the first load of the scripts is
// still running, ends the daemon with status 0 after the modules' on_unload
// hooks; and those hooks still reach the state engine (they emit events and
// register handlers) while the daemon stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/daemon_fixture.hpp"
#include "tests/support/process_group.hpp"

namespace quarn::test {
namespace {

// The os.execute tests run with the daemon both without a terminal and as
// the foreground job of one (as `make run` starts it), where a command in a
// process group of its own is not the terminal's foreground job.
class DaemonStopInOsExecute : public ::testing::TestWithParam<bool> {
 protected:
  // The program that starts the daemon: none, or the terminal's.
  std::vector<std::string> launcher(TempHome& home) {
    return GetParam() ? on_terminal_launcher(home) : std::vector<std::string>{};
  }
};

std::string terminal_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ForegroundOfATerminal" : "NoTerminal";
}

// A handler waits in os.execute when SIGINT comes: the C library's system()
// would ignore SIGINT in the whole daemon meanwhile and lose it.
TEST_P(DaemonStopInOsExecute, SigintWhileAHandlerIsInsideOsExecute) {
  TempHome home;
  home.write_config("", "info");
  // The shell prints its pid, then becomes the sleep: the line shows that
  // the handler is inside os.execute, and the pid lets the test end it. The
  // sleep keeps no end of the daemon's output open.
  home.write_file("cfg/quarn/init.lua",
                  "quarn.on('quarn.test.sleep', function()\n"
                  "  os.execute('echo inside-os-execute:$$:; exec sleep 60 >/dev/null 2>&1')\n"
                  "  quarn.log('os.execute returned')\n"
                  "end)\n");
  Daemon daemon(home);
  daemon.set_launcher(launcher(home));
  ASSERT_TRUE(daemon.start()) << daemon.process().out();
  IpcClient client(home.socket_path());
  auto reply = client.request("emit", json{{"event", "quarn.test.sleep"}});
  ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
  ASSERT_TRUE(daemon.process().wait_for_output("inside-os-execute:")) << daemon.process().out();
  const std::string out = daemon.process().out();
  const size_t at = out.find("inside-os-execute:") + std::string("inside-os-execute:").size();
  const pid_t sleeper = static_cast<pid_t>(std::stol(out.substr(at, out.find(':', at) - at)));

  daemon.process().signal(SIGINT);
  // The command sleeps far longer than this wait: the daemon stops while the
  // handler is still inside it, having waited for the on_unload hooks only
  // as long as it waits for them.
  auto status = daemon.process().wait(10s);
  ASSERT_TRUE(status.has_value()) << "the daemon ran on after SIGINT\n" << daemon.process().out();
  EXPECT_EQ(*status, 0) << daemon.process().err();
  EXPECT_NE(daemon.process().out().find("shutdown signal received"), std::string::npos) << daemon.process().out();
  // The stop ended the command the handler waited on.
  EXPECT_TRUE(ends_soon(sleeper));
  ::kill(sleeper, SIGKILL);
}

// A stop while the first load waits in os.execute ends the command, and what
// the shell started, as it ends the daemon's other children: nothing of it
// runs on after the daemon.
TEST_P(DaemonStopInOsExecute, StopDuringTheFirstLoadEndsTheCommandItWaitsOn) {
  TempHome home;
  home.write_config("", "info");
  home.write_file("cfg/quarn/init.lua",
                  "os.execute('sleep 30 >/dev/null 2>&1 & echo waiting-on:$$:$!:; wait')\n"
                  "quarn.log('os.execute returned')\n");
  std::vector<std::string> argv = launcher(home);
  argv.push_back(QUARND_BINARY);
  Process p(argv, home.env());
  ASSERT_TRUE(p.wait_for_output("waiting-on:")) << p.out() << p.err();
  std::string out = p.out();
  const size_t at = out.find("waiting-on:") + std::string("waiting-on:").size();
  const size_t mid = out.find(':', at);
  const pid_t shell = static_cast<pid_t>(std::stol(out.substr(at, mid - at)));
  const pid_t sleeper = static_cast<pid_t>(std::stol(out.substr(mid + 1, out.find(':', mid + 1) - mid - 1)));
  p.signal(SIGTERM);
  // The daemon's exit is awaited apart from its output: a command left
  // running would hold that open.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       p.running() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  const bool exited = !p.running();
  const bool shell_ended = ends_soon(shell), sleeper_ended = ends_soon(sleeper);
  ::kill(shell, SIGKILL);
  ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(exited) << "the daemon ran on after SIGTERM\n" << p.out();
  auto status = p.wait(10s);
  ASSERT_TRUE(status.has_value()) << p.out();
  EXPECT_EQ(*status, 0) << p.out() << p.err();
  EXPECT_TRUE(shell_ended);
  EXPECT_TRUE(sleeper_ended);
  // The load ended at the stop: the line after os.execute never ran.
  EXPECT_EQ(p.out().find("os.execute returned"), std::string::npos) << p.out();
}

INSTANTIATE_TEST_SUITE_P(Terminals, DaemonStopInOsExecute, ::testing::Bool(), terminal_name);

// A stop while the first load is still running (a module that spins in its
// body, after one that has an on_unload hook) ends that load, runs the hook
// of the module that loaded, and exits with status 0. Both signals.
TEST(DaemonStop, StopDuringTheFirstLoadIsOrderly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempHome home;
    home.write_config("", "info");
    home.write_file("cfg/quarn/init.lua", "");
    home.write_file("cfg/quarn/modules/first.lua",
                    "local M = quarn.module({name = 'first'})\n"
                    "function M.on_unload() quarn.log('first unloaded') end\n"
                    "function M.on_reload() quarn.log('first reloaded') end\n"
                    "return M\n");
    home.write_file("cfg/quarn/modules/spinner.lua",
                    "local M = quarn.module({name = 'spinner', after = {'first'}})\n"
                    "quarn.log('spinner spinning')\n"
                    "while true do pcall(function() while true do end end) end\n"
                    "return M\n");
    Process p({QUARND_BINARY}, home.env());
    ASSERT_TRUE(p.wait_for_output("spinner spinning")) << p.out() << p.err();
    p.signal(sig);
    auto status = p.wait(10s);
    ASSERT_TRUE(status.has_value()) << p.out();
    EXPECT_EQ(*status, 0) << p.out() << p.err();
    const std::string out = p.out();
    EXPECT_NE(out.find("shutdown signal received"), std::string::npos) << out;
    EXPECT_NE(out.find("first unloaded"), std::string::npos) << out;
    EXPECT_EQ(out.find("stopping without the modules' on_unload hooks"), std::string::npos) << out;
    // The load ended there: no on_reload hook ran after it.
    EXPECT_EQ(out.find("first reloaded"), std::string::npos) << out;
    EXPECT_EQ(out.find("on_reload failed"), std::string::npos) << out;
    // The daemon never got to serve.
    EXPECT_EQ(out.find("quarnd fully started"), std::string::npos) << out;
  }
}

// An on_unload hook that emits an event and registers a handler runs to its
// end at SIGTERM, start after start: the state engine and its queues are
// still there while the hooks run.
TEST(DaemonStop, OnUnloadHooksEmitAndSubscribeAtEveryStop) {
  constexpr int kStarts = 20;
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    TempHome home;
    home.write_config("", "info");
    home.write_file("cfg/quarn/init.lua", "");
    home.write_file("cfg/quarn/modules/tidy.lua",
                    "local M = quarn.module({name = 'tidy'})\n"
                    "function M.on_unload()\n"
                    "  quarn.emit('quarn.test.unloading', {})\n"
                    "  quarn.on('quarn.test.after_unload', function() end)\n"
                    "  quarn.log('tidy on_unload ended')\n"
                    "end\n"
                    "return M\n");
    Daemon daemon(home);
    ASSERT_TRUE(daemon.start()) << daemon.process().out();
    ASSERT_EQ(daemon.stop(), 0) << daemon.process().out();
    const std::string out = daemon.process().out();
    ASSERT_EQ(count_of(out, "tidy on_unload ended"), 1u) << out;
    ASSERT_EQ(out.find("module on_unload failed"), std::string::npos) << out;
  }
}

// The daemon leaves with _Exit, which skips the leak check LeakSanitizer
// runs at exit; a build with AddressSanitizer runs it after the orderly stop
// instead. A block the daemon lets go of on purpose (QUARND_TEST_LEAK) is
// reported and fails the stop; the plain build has no such seam and stops
// with status 0.
TEST(DaemonStop, TheLeakCheckSeesABlockTheDaemonLetGoOf) {
  TempHome home;
  home.write_config("", "info");
  home.write_file("cfg/quarn/init.lua", "");
  // The report goes to a file of its own (log_path.<pid>), not to stderr,
  // where the fixture would take it for a fault of the test.
  const std::string log_path = home.root() + "/sanitizer";
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = (options && *options ? std::string(options) + ":" : "") + "log_path=" + log_path;
  Daemon daemon(home, {{"QUARND_TEST_LEAK", "1"}, {"ASAN_OPTIONS", asan_options}});
  ASSERT_TRUE(daemon.start(30s)) << daemon.process().out() << daemon.process().err();
  auto status = daemon.stop(30s);
  ASSERT_TRUE(status.has_value()) << "the daemon ran on after SIGTERM\n" << daemon.process().out();
  EXPECT_NE(daemon.process().out().find("shutdown signal received"), std::string::npos) << daemon.process().out();
  std::string report;
  for (const auto& entry : std::filesystem::directory_iterator(home.root())) {
    if (entry.path().filename().string().rfind("sanitizer.", 0) != 0) continue;
    std::ifstream in(entry.path());
    report.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(*status, 0) << daemon.process().err();
  EXPECT_NE(report.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << report;
  EXPECT_NE(report.find("Direct leak of 4242 byte(s)"), std::string::npos) << report;
#else
  EXPECT_EQ(*status, 0) << daemon.process().err();
  EXPECT_EQ(report, "");
#endif
}

}  // namespace
}  // namespace quarn::test
