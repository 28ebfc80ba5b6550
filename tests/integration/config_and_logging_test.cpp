#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;

namespace {

// True once the process has a handler for `sig` (its SigCgt mask in /proc):
// the daemon installs its SIGINT/SIGTERM handlers only when start-up is done.
bool wait_for_handler(pid_t pid, int sig, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ull << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

// A configuration that cannot be used ends start-up: status 1, the error on
// standard error after "Error: ", and nothing at all on standard output.
TEST(DaemonConfig, UnusableConfigurationExitsWithStatusOne) {
  struct Case {
    std::string file;  // empty: a directory at the file's path
    std::string expected_err;
  };
  const Case cases[] = {
      {"# top level\n\nadapters = 5\n[daemon]\nlog_level = \"debug\"\n",
       "Error: TOML parse error at line 3, column 12\n"
       "  |\n"
       "3 | adapters = 5\n"
       "  |            ^\n"
       "invalid type: integer `5`, expected struct AdaptersConfig\n"},
      {"[adapters.power]\npoll_interval_secs = -1\n",
       "Error: TOML parse error at line 2, column 22\n"
       "  |\n"
       "2 | poll_interval_secs = -1\n"
       "  |                      ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"[daemon\n", ""},
      {"log_level = \"\xfe\"\n", "Error: stream did not contain valid UTF-8\n"},
      {"", "Error: Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempHome home;
    if (c.file.empty())
      std::filesystem::create_directories(home.quarn_dir() + "/quarnd.toml");
    else
      home.write_file("cfg/quarn/quarnd.toml", c.file);
    auto r = run_process({QUARND_BINARY}, home.env(), 20s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.expected_err.empty()) {
      EXPECT_EQ(r.err, c.expected_err);
    } else {
      EXPECT_EQ(r.err.rfind("Error: TOML parse error at line 1, column ", 0), 0u) << r.err;
    }
  }
}

// Colour codes unless NO_COLOR holds a non-empty text.
TEST(DaemonLogging, NoColorDecidesColourCodes) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  for (const auto& c : {Case{"1", false}, Case{"", true}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.no_color.value_or("<unset>"));
    TempHome home;
    home.write_config();
    Process p({QUARND_BINARY}, home.env({{"NO_COLOR", c.no_color}}));
    ASSERT_TRUE(p.wait_for_output("quarnd fully started")) << p.out() << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(10s), 0);
    std::string out = p.out();
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << out;
    // One record per line, each line complete.
    std::istringstream lines(out);
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) {
      ++records;
      EXPECT_NE(line.find("quarnd"), std::string::npos) << line;
    }
    EXPECT_GE(records, 3);
    EXPECT_EQ(out.back(), '\n');
  }
}

// No valid directive, the empty text included, means no record at all; the
// daemon still runs and stops normally.
TEST(DaemonLogging, LogLevelWithoutValidDirectiveSilencesTheDaemon) {
  for (const char* level : {"", "quarnd=loud", " , "}) {
    SCOPED_TRACE(level);
    TempHome home;
    home.write_config("", level);
    Process p({QUARND_BINARY}, home.env());
    ASSERT_TRUE(wait_for_handler(p.pid(), SIGTERM)) << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(10s), 0) << p.err();
    EXPECT_EQ(p.out(), "");
  }
}

// A word that is no level and no target of the daemon (a guess such as
// "verbose") is kept as a target that matches nothing: standard error names
// it and says that the daemon logs nothing, and standard output stays empty.
TEST(DaemonLogging, DirectiveNamingNothingIsNoticedAtStart) {
  TempHome home;
  home.write_config("", "verbose");
  Process p({QUARND_BINARY}, home.env());
  ASSERT_TRUE(wait_for_handler(p.pid(), SIGTERM)) << p.err();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(10s), 0) << p.err();
  EXPECT_EQ(p.out(), "");
  const std::string err = p.err();
  EXPECT_NE(err.find("log directive \"verbose\" names no level"), std::string::npos) << err;
  EXPECT_NE(err.find("log_level \"verbose\" enables no log line: quarnd logs nothing"), std::string::npos) << err;
}

// A malformed directive is skipped with one notice naming it; the valid one applies.
TEST(DaemonLogging, MalformedDirectiveIsSkippedWithANotice) {
  TempHome home;
  home.write_config("", "quarnd::ipc=loud,quarnd=info");
  Process p({QUARND_BINARY}, home.env());
  ASSERT_TRUE(p.wait_for_output("quarnd fully started")) << p.out() << p.err();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(10s), 0);
  std::string err = p.err();
  EXPECT_NE(err.find("quarnd::ipc=loud"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(p.out().find("starting quarnd"), std::string::npos);

  // A level above the records' hides them.
  TempHome quiet;
  quiet.write_config("", "quarnd=warn");
  Process q({QUARND_BINARY}, quiet.env());
  ASSERT_TRUE(wait_for_handler(q.pid(), SIGTERM)) << q.err();
  q.signal(SIGTERM);
  ASSERT_EQ(q.wait(10s), 0);
  // Shutdown may log a warning; INFO records such as "starting quarnd" are filtered out.
  EXPECT_EQ(q.out().find(" INFO "), std::string::npos) << q.out();
  EXPECT_EQ(q.out().find("starting quarnd"), std::string::npos) << q.out();
  EXPECT_EQ(q.err(), "");
}
