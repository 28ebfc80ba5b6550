// `quarn modules ...` end to end: exact output and statuses with quarnd
// stopped and running, the prompt of remove, and modules that the daemon
// loads after an install.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/cli_runner.hpp"
#include "tests/support/daemon_fixture.hpp"
#include "tests/support/fake_daemon.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

const std::string kNote = "note: daemon not running; reload manually with 'quarn reload'\n";

std::string manifest(const std::string& name, const std::string& version) {
  return "name = \"" + name + "\"\nversion = \"" + version +
         "\"\ndescription = \"A demo\"\nauthor = \"Ann\"\nsource = \"\"\ninstalled_at = \"\"\n";
}

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write_config();
    home.write_file("home/mods/demo/quarn.module.toml", manifest("demo", "1.2"));
    home.write_file("home/mods/demo/init.lua", "return quarn.module({ name = 'demo' })\n");
  }
  ProcessResult quarn(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{QUARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, home.env(), std::chrono::seconds(30), input);
  }
  std::string modules() const { return home.quarn_dir() + "/modules"; }

  TempHome home;
};

TEST_F(Modules, DaemonDown) {
  auto list = quarn({"modules", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "");

  auto install = quarn({"modules", "install", "~/mods/demo"});
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "installed demo v1.2\n");
  EXPECT_EQ(install.err, kNote);
  EXPECT_TRUE(fs::exists(modules() + "/demo/init.lua"));

  list = quarn({"modules", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "  demo                 1.2        unknown    ~/mods/demo\n");

  auto info = quarn({"modules", "info", "demo"});
  EXPECT_EQ(info.status, 0);
  ASSERT_EQ(info.out.rfind("name:         demo\nversion:      1.2\ndescription:  A demo\nauthor:       Ann\n"
                           "source:       ~/mods/demo\ninstalled_at: ",
                           0),
            0u)
      << info.out;
  EXPECT_NE(info.out.find("+00:00\nstatus:       unknown\n"), std::string::npos) << info.out;

  // Prompt answers: only one "y" or "Y" proceeds.
  for (std::string answer : {"yes\n", "\n", "", "n\n", "yy\n"}) {
    auto r = quarn({"modules", "remove", "demo"}, answer);
    EXPECT_EQ(r.status, 0) << answer;
    EXPECT_EQ(r.out, "remove demo? (y/n): aborted\n") << answer;
    EXPECT_TRUE(fs::exists(modules() + "/demo")) << answer;
  }
  auto yes = quarn({"modules", "remove", "demo"}, "  Y \n");
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.out, "remove demo? (y/n): removed demo\n");
  EXPECT_EQ(yes.err, kNote);
  EXPECT_FALSE(fs::exists(modules() + "/demo"));

  auto missing = quarn({"modules", "remove", "demo", "--yes"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "quarn: module 'demo' is not installed\n");

  auto info_missing = quarn({"modules", "info", "demo"});
  EXPECT_EQ(info_missing.status, 1);
  EXPECT_EQ(info_missing.err, "Error: quarn: module 'demo' is not installed\n");
}

TEST_F(Modules, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  home.write_file("home/mods/bad/quarn.module.toml", "name = \"bad\"\n");
  home.write_file("home/mods/slash/quarn.module.toml", manifest("a/b", "1"));
  const std::vector<Case> cases = {
      {{"modules", "install", "mymod"},
       "Error: quarn: invalid module source 'mymod'. Provide an absolute or relative path to a local module "
       "directory\n"},
      {{"modules", "install", "~/mods/none"}, "Error: quarn: no quarn.module.toml found in " + home.home() +
                                                 "/mods/none\n"},
      {{"modules", "install", "~/mods/bad"},
       "Error: failed to parse quarn.module.toml\n\nCaused by:\n    missing key 'version'\n"},
      {{"modules", "install", "~/mods/slash"},
       "Error: quarn: invalid module name 'a/b' (must be a single path segment, no '/', '..', or absolute paths)\n"},
  };
  for (const auto& c : cases) {
    auto r = quarn(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // "../x" exists beside the modules directory: the prompt comes, the name
  // check refuses, nothing is removed.
  fs::create_directories(modules());
  home.write_file("cfg/quarn/x/keep", "k");
  auto r = quarn({"modules", "remove", "../x"}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "remove ../x? (y/n): ");
  EXPECT_EQ(r.err,
            "Error: quarn: invalid module name '../x' (must be a single path segment, no '/', '..', or absolute "
            "paths)\n");
  EXPECT_TRUE(fs::exists(home.quarn_dir() + "/x/keep"));
}

TEST_F(Modules, DaemonUpLoadsAndReportsStatuses) {
  // The daemon loads user modules from the modules directory.
  home.write_config("");
  Daemon daemon(home);
  ASSERT_TRUE(daemon.start()) << daemon.process().err();

  auto install = quarn({"modules", "install", "~/mods/demo"});
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "installed demo v1.2\n");
  EXPECT_EQ(install.err, "");

  // Statuses travel apart from the reload reply: wait for the module.
  std::string line;
  for (int i = 0; i < 200; ++i) {
    line = quarn({"modules", "list"}).out;
    if (line.find("unknown") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(line, "  demo                 1.2        loaded     ~/mods/demo\n");
  auto info = quarn({"modules", "info", "demo"});
  EXPECT_NE(info.out.find("\nstatus:       loaded\n"), std::string::npos) << info.out;

  auto removed = quarn({"modules", "remove", "--yes", "demo"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed demo\n");
  EXPECT_EQ(removed.err, "");
}

// A daemon that answers the reload with an error is running: the note says
// what failed instead of claiming it is down; the command still succeeds.
TEST_F(Modules, ReloadErrorIsReportedAsSuch) {
  FakeDaemon daemon(home.socket_path());
  daemon.script({{R"({"id":"1","error":"lua runtime is busy"})" "\n"}, {"", true}});
  auto install = quarn({"modules", "install", "~/mods/demo"});
  EXPECT_EQ(install.status, 0);
  EXPECT_EQ(install.out, "installed demo v1.2\n");
  EXPECT_EQ(install.err, "note: daemon reload failed: lua runtime is busy\n");
  // A connection closed without an answer still reads as no daemon.
  auto again = quarn({"modules", "remove", "--yes", "demo"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, kNote);
  EXPECT_EQ(daemon.requests().front(), R"({"id":"1","method":"modules.reload","params":{}})");
}

}  // namespace
}  // namespace quarn::test
