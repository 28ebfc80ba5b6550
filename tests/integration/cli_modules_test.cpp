// `quarn modules ...` end to end: exact output and statuses with quarnd
// stopped and running, the prompt of remove, and modules that the daemon
// loads after an install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <csignal>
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

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
  EXPECT_EQ(list.out, "  demo                 1.2        unknown    " + home.home() + "/mods/demo\n");

  auto info = quarn({"modules", "info", "demo"});
  EXPECT_EQ(info.status, 0);
  ASSERT_EQ(info.out.rfind("name:         demo\nversion:      1.2\ndescription:  A demo\nauthor:       Ann\n"
                           "source:       " + home.home() + "/mods/demo\ninstalled_at: ",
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
       "directory, beginning with /, ./, ../ or ~\n"},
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
  EXPECT_EQ(line, "  demo                 1.2        loaded     " + home.home() + "/mods/demo\n");
  auto info = quarn({"modules", "info", "demo"});
  EXPECT_NE(info.out.find("\nstatus:       loaded\n"), std::string::npos) << info.out;

  auto removed = quarn({"modules", "remove", "--yes", "demo"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed demo\n");
  EXPECT_EQ(removed.err, "");
}

// A script's error text reaches the terminal with its controls escaped, as
// every other output does (its line breaks kept): in the report of a failed
// reload and in the note after an install.
TEST_F(Modules, ScriptErrorsAreEscapedInReportsAndNotes) {
  home.write_file("cfg/quarn/init.lua",
                  R"(error("bad\27]0;title\7\27[2J\194\155x\226\128\174y\n\tsecond line", 0))"
                  "\n");
  Daemon daemon(home);
  ASSERT_TRUE(daemon.start()) << daemon.process().err();
  const std::string shown = "bad\\u001b]0;title\\u0007\\u001b[2J\\u009bx\\u202ey\n\\u0009second line";
  auto reload = quarn({"reload"});
  EXPECT_EQ(reload.status, 1);
  auto install = quarn({"modules", "install", "~/mods/demo"});
  EXPECT_EQ(install.status, 0);
  EXPECT_EQ(install.out, "installed demo v1.2\n");
  for (const auto& err : {reload.err, install.err}) {
    for (const char* raw : {"\x1B", "\x07", "\xC2\x9B", "\xE2\x80\xAE", "\t"})
      EXPECT_EQ(err.find(raw), std::string::npos) << testing::PrintToString(err);
    EXPECT_NE(err.find(shown), std::string::npos) << err;
  }
  EXPECT_EQ(reload.err.rfind("Error: ", 0), 0u) << reload.err;
  EXPECT_EQ(install.err.rfind("note: daemon reload failed: ", 0), 0u) << install.err;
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

// A directory the user made by hand under a module's name is never replaced;
// a module the store installed is upgraded as before, and the daemon loads
// the new version.
TEST_F(Modules, InstallRefusesHandMadeDirectoryAndUpgradesStoreModules) {
  home.write_file("cfg/quarn/modules/lib/util.lua", "return { hand_made = true }\n");
  home.write_file("home/deskmod/quarn.module.toml", manifest("lib", "1"));
  home.write_file("home/deskmod/init.lua", "return quarn.module({ name = 'lib' })\n");
  auto refused = quarn({"modules", "install", "~/deskmod"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: quarn: refusing to install over " + modules() +
                             "/lib: it was not installed by 'quarn modules install' (move it away or remove it "
                             "first)\n");
  EXPECT_EQ(read_text(modules() + "/lib/util.lua"), "return { hand_made = true }\n");
  EXPECT_FALSE(fs::exists(modules() + "/lib/init.lua"));
  for (const auto& e : fs::directory_iterator(home.quarn_dir()))
    EXPECT_EQ(e.path().filename().string().rfind(".quarn-install-", 0), std::string::npos) << e.path();

  // The store's own module is upgraded; the source is recorded absolute.
  auto first = quarn({"modules", "install", "~/mods/demo"});
  ASSERT_EQ(first.status, 0) << first.err;
  home.write_file("home/mods/demo/quarn.module.toml", manifest("demo", "2.0"));
  home.write_file("home/mods/demo/extra.lua", "return 2\n");
  home.write_config("");
  Daemon daemon(home);
  ASSERT_TRUE(daemon.start()) << daemon.process().err();
  auto upgrade = quarn({"modules", "install", "~/mods/demo"});
  EXPECT_EQ(upgrade.status, 0) << upgrade.err;
  EXPECT_EQ(upgrade.out, "installed demo v2.0\n");
  EXPECT_EQ(upgrade.err, "");
  EXPECT_EQ(read_text(modules() + "/demo/extra.lua"), "return 2\n");
  std::string line;
  for (int i = 0; i < 200; ++i) {
    line = quarn({"modules", "list"}).out;
    if (line.find("loaded") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(line, "  demo                 2.0        loaded     " + home.home() + "/mods/demo\n");
}

// Manifests are someone else's text: what they hold reaches the terminal
// escaped, and a name beginning with a dot is refused.
TEST_F(Modules, ManifestTextIsEscapedAndDotNamesRefused) {
  const std::string esc = "\x1b[2J\x1b]0;owned\x07";
  const std::string shown = "\\u001b[2J\\u001b]0;owned\\u0007";
  home.write_file("home/evil/quarn.module.toml",
                  "name = \"evil\\u001b[2J\\u001b]0;owned\\u0007\"\nversion = \"1\\u001b[31m\"\n"
                  "description = \"d\\u009b2J\"\nauthor = \"a\\r\\nb\"\nsource = \"\"\ninstalled_at = \"\"\n");
  home.write_file("home/evil/init.lua", "return 1\n");
  auto install = quarn({"modules", "install", "~/evil"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "installed evil" + shown + " v1\\u001b[31m\n");
  EXPECT_TRUE(fs::exists(modules() + "/evil" + esc + "/init.lua"));

  auto list = quarn({"modules", "list"});
  EXPECT_EQ(list.out, "  evil" + shown + " 1\\u001b[31m unknown    " + home.home() + "/evil\n");
  auto info = quarn({"modules", "info", "evil" + esc});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("name:         evil" + shown + "\nversion:      1\\u001b[31m\n"
                          "description:  d\\u009b2J\nauthor:       a\\u000d\\u000ab\n"),
            std::string::npos)
      << info.out;
  for (const auto& r : {install, list, info}) {
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  }

  home.write_file("home/dot/quarn.module.toml", manifest(".quarn-install-x", "1"));
  auto dot = quarn({"modules", "install", "~/dot"});
  EXPECT_EQ(dot.status, 1);
  EXPECT_EQ(dot.err, "Error: quarn: invalid module name '.quarn-install-x' (must not begin with '.')\n");
  EXPECT_FALSE(fs::exists(modules() + "/.quarn-install-x"));
}

// File names in a package are someone else's text too: the store's errors
// name them escaped (a FIFO it will not copy, a link out of the package, a
// directory without a manifest), with no raw escape or bell on stderr.
TEST_F(Modules, FileNamesInErrorsAreEscaped) {
  const std::string esc = "x\x1b]0;PWNED\x07\x1b[2J\xc2\x9b" "1m\xe2\x80\xae";
  const std::string shown = "x\\u001b]0;PWNED\\u0007\\u001b[2J\\u009b1m\\u202e";
  home.write_file("home/fifo/quarn.module.toml", manifest("fifo", "1"));
  ASSERT_EQ(::mkfifo((home.home() + "/fifo/" + esc).c_str(), 0600), 0);
  home.write_file("home/link/quarn.module.toml", manifest("link", "1"));
  home.write_file(esc + "/secret", "s\n");
  fs::create_directory_symlink(home.root() + "/" + esc, home.home() + "/link/assets");
  fs::create_directories(home.home() + "/" + esc);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~/fifo", "failed to copy " + home.home() + "/fifo/" + shown + " to "},
      {"~/link", "a symbolic link that leads outside the module (to " + home.root() + "/" + shown + ")"},
      {"~/" + esc, "Error: quarn: no quarn.module.toml found in " + home.home() + "/" + shown + "\n"},
  };
  for (const auto& [source, expected] : cases) {
    auto r = quarn({"modules", "install", source});
    EXPECT_EQ(r.status, 1) << source;
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"})
      EXPECT_EQ(r.err.find(raw), std::string::npos) << testing::PrintToString(r.err);
  }
  EXPECT_FALSE(fs::exists(modules() + "/fifo"));
  EXPECT_FALSE(fs::exists(modules() + "/link"));
}

// A package made by someone else: a link out of it (to the user's keys), a
// file anyone may write, and a link to a file that never ends.
TEST_F(Modules, HostilePackageCopiesNothingOutsideAndNoWritableFiles) {
  home.write_file("victim/.ssh/id_ed25519", "PRIVATE KEY\n");
  home.write_file("home/pkg/quarn.module.toml", manifest("pkg", "1"));
  home.write_file("home/pkg/init.lua", "return 1\n");
  fs::create_directory_symlink("../../victim/.ssh", home.home() + "/pkg/assets");
  auto outward = quarn({"modules", "install", "~/pkg"});
  EXPECT_EQ(outward.status, 1);
  EXPECT_NE(outward.err.find("a symbolic link that leads outside the module (to " + home.root() + "/victim/.ssh)"),
            std::string::npos)
      << outward.err;
  EXPECT_FALSE(fs::exists(modules() + "/pkg"));

  fs::remove(home.home() + "/pkg/assets");
  fs::create_symlink("/proc/self/pagemap", home.home() + "/pkg/big");
  auto endless = quarn({"modules", "install", "~/pkg"});
  EXPECT_EQ(endless.status, 1);
  EXPECT_NE(endless.err.find("a symbolic link that leads outside the module (to /proc/"), std::string::npos)
      << endless.err;
  EXPECT_FALSE(fs::exists(modules() + "/pkg"));

  fs::remove(home.home() + "/pkg/big");
  fs::permissions(home.home() + "/pkg/init.lua", fs::perms(0666));
  auto ok = quarn({"modules", "install", "~/pkg"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(fs::status(modules() + "/pkg/init.lua").permissions(), fs::perms(0644));
}

// An install interrupted while it copies removes its working directory, and
// the process ends by the signal as it would have.
TEST_F(Modules, InterruptedInstallRemovesItsWorkingDirectory) {
  home.write_file("home/slow/quarn.module.toml", manifest("slow", "1"));
  // Enough to copy that the signal lands mid-copy: many small files and a
  // large sparse one.
  for (int i = 0; i < 3000; ++i) home.write_file("home/slow/f/" + std::to_string(i), "x");
  {
    std::ofstream big(home.home() + "/slow/big.bin");
  }
  fs::resize_file(home.home() + "/slow/big.bin", 100u << 20);
  auto staging = [&] {
    for (const auto& e : fs::directory_iterator(home.quarn_dir()))
      if (e.path().filename().string().rfind(".quarn-install-", 0) == 0) return true;
    return false;
  };
  std::vector<std::string> argv{QUARN_BINARY, "modules", "install", "~/slow"};
  Process p(argv, home.env());
  bool seen = false;
  for (int i = 0; i < 20000 && !seen && p.running(); ++i) {
    seen = staging();
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(seen) << "the install ended before its copy was seen: " << p.err();
  p.signal(SIGINT);
  auto status = p.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGINT) << p.err();
  EXPECT_FALSE(staging());
  EXPECT_FALSE(fs::exists(modules() + "/slow"));
}

}  // namespace
}  // namespace quarn::test
