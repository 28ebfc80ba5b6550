// `quarn hooks install-git` in real repositories: where the hooks go,
// core.hooksPath, foreign hooks, and the events real commits, checkouts,
// merges and rebases send through quarn-emit to a real quarnd.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/cli_runner.hpp"
#include "tests/support/daemon_fixture.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error, so callers that compare contents fail on the comparison instead.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// PATH with no quarn on it, as on a machine where none is installed: each
// directory that holds one (an installed copy, a build directory put on
// PATH) is replaced by a directory under `shadow` that links everything else
// in it, so that git, sh and the tools the hooks run stay found.
std::string path_without_quarn(const std::string& path, const std::string& shadow) {
  std::string out;
  size_t n = 0;
  bool first = true;
  // The bound is `<=` rather than `<` so that a trailing empty entry is still visited and kept.
  // For "a:" the segments are "a" and "", and the output is again "a:". For "a:b", `at` reaches 4
  // after "b" and the loop stops.
  for (size_t at = 0; at <= path.size();) {
    // For the last segment `find` returns npos, and the clamp to `path.size()` makes that segment
    // run to the end of the string.
    size_t end = std::min(path.find(':', at), path.size());
    std::string dir = path.substr(at, end - at);
    at = end + 1;
    std::error_code ec;
    // An empty entry is copied unchanged, because sh reads an empty PATH entry as the current
    // directory. The error_code makes an unreadable directory count as holding no quarn, so it is
    // kept as it is.
    if (!dir.empty() && fs::exists(fs::path(dir) / "quarn", ec)) {
      // The shadow directories are numbered in PATH order (0, 1, …), so two entries that both hold
      // quarn get separate copies and the order of lookup is kept.
      const fs::path copy = fs::path(shadow) / std::to_string(n++);
      fs::create_directories(copy);
      // Failures while listing or linking are swallowed through `ec`. A tool that could not be
      // linked is simply missing from the copy.
      for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename() != "quarn") fs::create_symlink(entry.path(), copy / entry.path().filename(), ec);
      dir = copy.string();
    }
    out += (first ? "" : ":") + dir;
    first = false;
  }
  return out;
}

// Each test gets its own TempHome and a repository on branch main with one empty commit, so HEAD
// resolves before any hook is installed.
class GitHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write_config();
    // The repository path holds a space, a double quote and a backslash. Every printed path, and
    // every hook the installer writes, must survive these characters.
    repo = home.root() + "/re \"po\\x";
    fs::create_directories(repo);
    // `-b main` fixes the branch name regardless of any init.defaultBranch setting. The tests
    // compare "main" in events and check it out by that name.
    git({"init", "-q", "-b", "main"});
    // This runs before any install, so the initial commit never produces an event.
    git({"commit", "-q", "--allow-empty", "-m", "initial"});
  }
  // With the emitter, the directory of the built quarn binary goes first on PATH; that directory
  // also holds quarn-emit. A fixed author and committer, plus no system gitconfig, keep commits
  // independent of the machine's git setup.
  std::vector<std::string> env(bool with_emitter = true) {
    std::string path = std::getenv("PATH");
    if (with_emitter) path = fs::path(QUARN_BINARY).parent_path().string() + ":" + path;
    return home.env({{"PATH", path},
                     {"GIT_CONFIG_NOSYSTEM", "1"},
                     {"GIT_AUTHOR_NAME", "A"},
                     {"GIT_AUTHOR_EMAIL", "a@x"},
                     {"GIT_COMMITTER_NAME", "A"},
                     {"GIT_COMMITTER_EMAIL", "a@x"}});
  }
  // A non-zero git exit is recorded as a non-fatal failure and the test goes on. The result is
  // returned so callers can read git's output, as with rev-parse.
  ProcessResult git(const std::vector<std::string>& args, const std::string& dir = "", bool with_emitter = true) {
    std::vector<std::string> argv{"git", "-C", dir.empty() ? repo : dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, env(with_emitter));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // The directory and binary are passed to sh as $1 and $2 instead of being spliced into the
  // script, so the quote and backslash in the repository path need no escaping. The exit status is
  // left for the caller to check.
  ProcessResult install(const std::string& dir = "") {
    return run_process({"sh", "-c", "cd \"$1\" && exec \"$2\" hooks install-git", "sh", dir.empty() ? repo : dir,
                        QUARN_BINARY},
                       env());
  }
  // Events are matched by name prefix through `rfind(prefix, 0) == 0`. A missing reply or a reply
  // without "result", for example when no daemon is running, gives an empty list.
  std::vector<json> published(const std::string& prefix) {
    IpcClient c(home.socket_path());
    auto r = c.request("events.replay", {{"since_ms", 600000}});
    std::vector<json> out;
    if (!r || !r->contains("result")) return out;
    for (const auto& e : r->at("result"))
      if (e.value("event", std::string()).rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  // Polls at most 300 × 50 ms, about 15 s, until `count` matching events exist. It then waits
  // another 300 ms so that surplus or duplicate events also arrive, which lets callers assert
  // exact sizes. Fewer than `count` events are returned as they are.
  std::vector<json> wait_published(const std::string& prefix, size_t count) {
    for (int i = 0; i < 300 && published(prefix).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return published(prefix);
  }

  TempHome home;
  std::string repo;
};

TEST_F(GitHooks, FreshRepositoryThenRerunFromASubdirectory) {
  auto r = install();
  // The output lists the three hooks in this order, each as an absolute path under .git/hooks.
  // Nothing may be written to stderr.
  ASSERT_EQ(r.status, 0) << r.err;
  std::string hooks = repo + "/.git/hooks/";
  EXPECT_EQ(r.out, "quarn: git hooks for " + repo + "\n  installed:\n    " + hooks + "post-commit\n    " + hooks +
                       "post-checkout\n    " + hooks + "post-merge\n");
  EXPECT_EQ(r.err, "");
  for (const char* h : {"post-commit", "post-checkout", "post-merge"}) {
    struct stat st {};
    ASSERT_EQ(::stat((hooks + h).c_str(), &st), 0);
    // Only the permission bits are compared, including setuid, setgid and sticky, so an executable
    // with extra bits would still fail.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << h;
    std::string text = read(hooks + h);
    // The hook must start with the shebang, immediately followed by the marker line. Foreign-hook
    // detection depends on that exact second line.
    EXPECT_EQ(text.rfind("#!/bin/sh\n# quarn-managed-hook\n", 0), 0u);
    // `sh -n` parses the generated script without running it, which catches quoting broken by the
    // odd repository path.
    auto check = run_process({"sh", "-n", hooks + h}, env());
    EXPECT_EQ(check.status, 0) << check.err;
  }
  fs::create_directories(repo + "/sub");
  // Installing again from a subdirectory resolves the same top level. Hooks carrying the marker
  // are rewritten and reported as installed again, not skipped, so the output matches the first
  // run exactly.
  auto again = install(repo + "/sub");
  EXPECT_EQ(again.out, r.out);
}

TEST_F(GitHooks, LinkedWorktreeInstallsWhereGitRunsThem) {
  std::string wt = home.root() + "/wt";
  git({"worktree", "add", "-q", "-b", "side", wt});
  auto r = install(wt);
  ASSERT_EQ(r.status, 0) << r.err;
  // From a linked work tree the hooks go into the main repository's .git/hooks. That is the common
  // directory where git looks for them, not the per-worktree directory.
  EXPECT_NE(r.out.find("    " + repo + "/.git/hooks/post-commit\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(repo + "/.git/hooks/post-commit"));
  EXPECT_FALSE(fs::exists(repo + "/.git/worktrees/wt/hooks"));
}

TEST_F(GitHooks, CoreHooksPathRefusalSaysWhatToAddWhere) {
  const std::string hooks = repo + "/.git/hooks";
  // The map is filled on both passes. Only the "x/" entries from the second pass are used
  // afterwards.
  std::map<std::string, std::string> lines;  // hook file shown -> line to add
  for (std::string value : {"", "x"}) {
    SCOPED_TRACE("hooksPath=" + value);
    // The first pass sets core.hooksPath to an empty string. Even an empty value counts as set and
    // is refused.
    git({"config", "core.hooksPath", value});
    auto r = install();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head =
        "quarn: this repo has 'core.hooksPath' set to '" + value +
        "', so hooks placed in '.git/hooks' will never run.\n"
        "quarn will not silently write into '.git/hooks' where they'd be dead code, and it will not write "
        "into your configured hooksPath without being asked to.\n\nTo proceed, either:\n"
        "  - point core.hooksPath back at the default: git config --unset core.hooksPath\n"
        "    (or set it explicitly to .git/hooks), then re-run this command; or\n"
        "  - add these lines yourself, each to the end of the hook file named above it (a relative path is taken "
        "from the top of the work tree; create a missing file as an executable script whose first line is "
        "#!/bin/sh):\n\n";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const std::string tail =
        "Error: quarn: refusing to install into '" + hooks + "' while core.hooksPath is set to '" + value + "'\n";
    // This guard keeps the two `substr` calls below from underflowing when stderr is shorter than
    // expected.
    ASSERT_GE(r.err.size(), head.size() + tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // Per hook: "    <file>:", "      <line>", an empty line.
    std::istringstream body(r.err.substr(head.size(), r.err.size() - head.size() - tail.size()));
    std::vector<std::string> files;
    // The loop reads the output as pairs of lines and stops at the first pair that cannot be read
    // completely. The blank separator line is consumed after each pair.
    for (std::string file, line, blank; std::getline(body, file) && std::getline(body, line);) {
      ASSERT_EQ(file.rfind("    ", 0), 0u) << file;
      ASSERT_EQ(file.back(), ':') << file;
      ASSERT_EQ(line.rfind("      ", 0), 0u) << line;
      // This drops the four-space indent and the trailing colon: "    x/post-commit:" (18
      // characters) becomes substr(4, 13), which is "x/post-commit".
      files.push_back(file.substr(4, file.size() - 5));
      lines[files.back()] = line.substr(6);
      std::getline(body, blank);
      EXPECT_EQ(blank, "");
    }
    // With an empty value the advice names bare hook files. With "x" each file is prefixed "x/", a
    // path relative to the top of the work tree.
    const std::string dir = value.empty() ? "" : value + "/";
    EXPECT_EQ(files, (std::vector<std::string>{dir + "post-commit", dir + "post-checkout", dir + "post-merge"}));
    // The refusal must leave .git/hooks untouched in both passes.
    EXPECT_FALSE(fs::exists(hooks + "/post-commit"));
  }

  // Following the advice works: the lines, added to new hook files in the
  // configured directory, report a commit and a branch switch.
  Daemon daemon(home);
  ASSERT_TRUE(daemon.start()) << daemon.process().err();
  fs::create_directories(repo + "/x");
  // The advised lines are written into new executable scripts in repo/x. That matches the relative
  // core.hooksPath "x" still set from the second pass.
  for (const char* hook : {"post-commit", "post-checkout", "post-merge"}) {
    std::string file = repo + "/x/" + hook;
    std::ofstream(file) << "#!/bin/sh\n" << lines.at(std::string("x/") + hook) << "\n";
    fs::permissions(file, fs::perms(0755));
  }
  git({"commit", "-q", "--allow-empty", "-m", "by hand"});
  git({"checkout", "-q", "-b", "side"});
  // The commit and the checkout above must each produce exactly one event. The waits pick them up
  // in either arrival order.
  auto commits = wait_published("quarn.git.commit.created", 1);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].at("data").value("message", "?"), "by hand");
  auto branches = wait_published("quarn.git.branch.changed", 1);
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0].at("data").value("branch", "?"), "side");

  // Set explicitly to .git/hooks, the command installs there.
  git({"config", "core.hooksPath", ".git/hooks"});
  // The value ".git/hooks" names the default location, so it is accepted even though
  // core.hooksPath is set.
  auto r = install(repo);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(hooks + "/post-commit"));
}

// A downloaded repository may carry links in its git directory: a hooks
// directory or a hook file that leads outside it is refused before anything
// is written; a link that stays inside is followed as before.
TEST_F(GitHooks, LinksLeadingOutOfTheGitDirectoryAreRefused) {
  const std::string git_dir = repo + "/.git", hooks = git_dir + "/hooks";
  const std::string elsewhere = home.root() + "/elsewhere";
  // The default hooks directory is removed so that each case can put a link in its place.
  fs::remove_all(hooks);
  fs::create_directories(elsewhere);
  // The file outside carries the marker line. An installer that followed the link would take it
  // for its own hook and rewrite it, which the later content check would catch.
  std::ofstream(elsewhere + "/post-merge") << "#!/bin/sh\n# quarn-managed-hook\nmine\n";
  fs::create_directories(git_dir + "/hooks-real");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string refused;  // the path named in the refusal, empty when it installs
  } cases[] = {
      // git itself names the hooks directory by where its link leads.
      {"hooks directory linked out", [&] { fs::create_directory_symlink("../../elsewhere", hooks); },
       fs::weakly_canonical(elsewhere).string()},
      {"dangling hooks link out",
       [&] { fs::create_directory_symlink("../../missing", hooks); },
       fs::weakly_canonical(home.root() + "/missing").string()},
      {"hook file linked out",
       [&] {
         fs::create_directories(hooks);
         fs::create_symlink(elsewhere + "/post-merge", hooks + "/post-merge");
       },
       hooks + "/post-merge"},
      {"dangling hook file link out",
       [&] {
         fs::create_directories(hooks);
         fs::create_symlink("../../../missing/post-checkout", hooks + "/post-checkout");
       },
       hooks + "/post-checkout"},
      {"hooks directory linked inside", [&] { fs::create_directory_symlink("hooks-real", hooks); }, ""},
  };
  // Each case starts from a fresh state. `remove_all` on a link removes only the link, never the
  // directory it points to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(hooks);
    fs::remove_all(git_dir + "/hooks-real");
    fs::create_directories(git_dir + "/hooks-real");
    c.make();
    auto r = install();
    if (c.refused.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(git_dir + "/hooks-real/post-commit"));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Both paths in the message are canonical. A temporary root reached through a symlinked
    // directory would otherwise print a different prefix.
    EXPECT_EQ(r.err.rfind("Error: quarn: refusing to install git hooks: '" + c.refused +
                              "' leads outside the git directory '" + fs::canonical(git_dir).string() + "'",
                          0),
              0u)
        << r.err;
    // Nothing written, neither outside nor in the hooks directory.
    std::set<std::string> outside;
    for (const auto& e : fs::directory_iterator(elsewhere)) outside.insert(e.path().filename().string());
    EXPECT_EQ(outside, std::set<std::string>{"post-merge"});
    EXPECT_EQ(read(elsewhere + "/post-merge"), "#!/bin/sh\n# quarn-managed-hook\nmine\n");
    // A dangling link must not make the installer create its target.
    EXPECT_FALSE(fs::exists(home.root() + "/missing"));
    EXPECT_FALSE(fs::exists(hooks + "/post-commit"));
  }
}

// Values that come from the repository reach the terminal with their control
// characters escaped: the configured core.hooksPath, and the paths printed.
TEST_F(GitHooks, RepositoryValuesArePrintedEscaped) {
  // The configured value embeds ESC and BEL control characters. If they were printed raw they
  // would act on the terminal instead of being shown.
  const std::string value = "\x1b]0;owned\x07\x1b[2Jhooks";
  git({"config", "core.hooksPath", value});
  auto r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
  const std::string escaped = "\\u001b]0;owned\\u0007\\u001b[2Jhooks";
  EXPECT_NE(r.err.find("set to '" + escaped + "', so hooks"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("    " + escaped + "/post-commit:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("while core.hooksPath is set to '" + escaped + "'\n"), std::string::npos) << r.err;

  // A work tree whose path holds an escape sequence.
  const std::string odd = home.root() + "/odd\x1b[31m";
  // git runs from the home root because the new repository directory does not exist yet; `init`
  // creates it.
  git({"init", "-q", odd}, home.root());
  auto installed = install(odd);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out.find('\x1b'), std::string::npos) << installed.out;
  // The work-tree path in the heading is escaped the same way as configured values.
  EXPECT_EQ(installed.out.rfind("quarn: git hooks for " + home.root() + "/odd\\u001b[31m\n", 0), 0u) << installed.out;
}

TEST_F(GitHooks, ForeignHooksStayByteForByte) {
  const std::string hooks = repo + "/.git/hooks/";
  fs::create_directories(hooks);
  // The marker appears, but not as the second line on its own, so this hook counts as foreign and
  // must stay byte-for-byte the same.
  const std::string foreign = "#!/bin/sh\n# mine # quarn-managed-hook\necho merged\n";
  std::ofstream(hooks + "post-merge") << foreign;
  // Here the marker line carries surrounding spaces and is still taken as quarn's. This hook is
  // rewritten, as the next check on its content shows.
  std::ofstream(hooks + "post-commit") << "#!/bin/sh\n   # quarn-managed-hook  \nold\n";
  // A dangling link is skipped and left as a link; it is neither followed nor replaced.
  fs::create_symlink("missing-target", hooks + "post-checkout");

  auto r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read(hooks + "post-merge"), foreign);
  EXPECT_TRUE(fs::is_symlink(hooks + "post-checkout"));
  EXPECT_NE(read(hooks + "post-commit").find("quarn-emit"), std::string::npos);
  EXPECT_EQ(r.out, "quarn: git hooks for " + repo + "\n  installed:\n    " + hooks +
                       "post-commit\n  skipped (already exist, not quarn-managed):\n    " + hooks +
                       "post-checkout\n    " + hooks + "post-merge\n");
  EXPECT_NE(r.err.find("quarn: '" + hooks + "post-merge' already exists and was not installed by quarn — leaving it "
                       "untouched.\n  To also emit quarn events from it, add this line to the end of the existing "
                       "script:\n\n    "),
            std::string::npos)
      << r.err;

  // The suggested lines, appended to hooks whose last command fails, still
  // let git succeed.
  auto suggestion = [&](const std::string& hook) {
    // The suggested line follows the hook's notice after a blank line and a four-space indent. The
    // `+ 6` skips the two newlines and the four spaces.
    size_t at = r.err.find(hooks + hook + "' already exists");
    size_t line = r.err.find("\n\n    ", at) + 6;
    return r.err.substr(line, r.err.find('\n', line) - line);
  };
  std::string checkout_line = suggestion("post-checkout");
  EXPECT_EQ(checkout_line.rfind("_quarn_e() {", 0), 0u);
  // git passes 1 as the third argument to post-checkout only for a branch checkout, so the
  // suggested line sends nothing for file checkouts.
  EXPECT_NE(checkout_line.find("[ \"$3\" = \"1\" ] && "), std::string::npos);
  // The trailing `&` runs the emitter in the background. The line's own exit status is then 0
  // whatever the emitter does, and git does not wait for it.
  EXPECT_EQ(checkout_line.substr(checkout_line.size() - 2), " &");
  fs::remove(hooks + "post-checkout");
  // For a file checkout, $3 is 0 and this first command fails. git still exits with status 0 only
  // because the appended suggestion ends the script successfully.
  std::ofstream(hooks + "post-checkout") << "#!/bin/sh\n[ \"$3\" = \"1\" ] && echo branch\n" << checkout_line << "\n";
  fs::permissions(hooks + "post-checkout", fs::perms(0755));
  std::ofstream(repo + "/f") << "1";
  git({"add", "f"});
  git({"commit", "-q", "-m", "f"});
  std::ofstream(repo + "/f") << "2";
  // `checkout -- f` restores the modified file from the index. That is a file checkout, so the
  // hook receives a third argument of 0.
  auto co = run_process({"git", "-C", repo, "checkout", "--", "f"}, env());
  EXPECT_EQ(co.status, 0) << co.err;
}

TEST_F(GitHooks, EventsArriveExactly) {
  Daemon daemon(home);
  ASSERT_TRUE(daemon.start()) << daemon.process().err();
  ASSERT_EQ(install().status, 0);

  // The subjects cover a quote, a backslash, a tab, non-ASCII text and an ESC, and each must come
  // back unchanged in the event message.
  const std::vector<std::string> subjects = {"plain", "quote \" in", "back\\slash", "tab\tin", "é 漢字",
                                             "ctl \x1b[1m"};
  for (const auto& s : subjects) git({"commit", "-q", "--allow-empty", "-m", s});
  git({"checkout", "-q", "-b", "a\"b"});
  // HEAD on the new branch is still main's tip. rev-parse prints it with a trailing newline, which
  // is stripped below.
  std::string prev = git({"rev-parse", "HEAD"}).out;
  prev = prev.substr(0, prev.size() - 1);
  git({"checkout", "-q", "main"});
  std::ofstream(repo + "/g") << "1";
  git({"add", "g"});
  git({"commit", "-q", "-m", "g"});
  git({"checkout", "-q", "--", "g"});  // a file checkout: nothing

  // Expected are one event per subject plus the commit "g". All of these commits are made on main,
  // so every event must name main.
  auto commits = wait_published("quarn.git.commit.created", subjects.size() + 1);
  std::vector<std::string> got;
  for (const auto& e : commits) {
    const json& d = e.at("data");
    EXPECT_EQ(d.value("repo", "?"), repo);
    EXPECT_EQ(d.value("branch", "?"), "main");
    EXPECT_EQ(d.value("sha", "").size(), 40u);
    got.push_back(d.value("message", "?"));
  }
  std::multiset<std::string> want(subjects.begin(), subjects.end());
  want.insert("g");
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);

  auto branches = published("quarn.git.branch.changed");
  std::multiset<std::string> switched;
  for (const auto& e : branches)
    switched.insert(e.at("data").value("branch", "?") + " from " + e.at("data").value("previous_ref", "?"));
  // Exactly two branch events are expected: to a"b and back to main. Both report the same previous
  // commit. The file checkout adds none.
  EXPECT_EQ(switched.size(), 2u);
  EXPECT_EQ(switched.count("a\"b from " + prev), 1u) << branches.size();
}

TEST_F(GitHooks, RebaseReportsEveryCommit) {
  Daemon daemon(home);
  ASSERT_TRUE(daemon.start()) << daemon.process().err();
  git({"checkout", "-q", "-b", "topic"});
  for (int i = 0; i < 3; ++i) {
    std::ofstream(repo + "/t" + std::to_string(i)) << i;
    git({"add", "."});
    git({"commit", "-q", "-m", "t" + std::to_string(i)});
  }
  git({"checkout", "-q", "main"});
  git({"commit", "-q", "--allow-empty", "-m", "base"});
  git({"checkout", "-q", "topic"});
  // The hooks are installed only after the setup commits, so every commit event comes from the
  // rebase.
  ASSERT_EQ(install().status, 0);
  git({"rebase", "-q", "main"});
  auto log = git({"log", "--format=%H", "-3"}).out;
  std::set<std::string> want;
  // Each line of the log is a 40-character hash. The loop steps past each newline and stops once
  // the final newline has been passed.
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) want.insert(log.substr(at, 40));

  auto events = wait_published("quarn.git.commit.created", 3);
  std::set<std::string> shas;
  for (const auto& e : events) shas.insert(e.at("data").value("sha", "?"));
  EXPECT_EQ(shas, want);
}

// Only a link to quarn-emit is on PATH, not the directory it was installed
// in: the emitter runs the quarn installed beside it.
TEST_F(GitHooks, TheEmitterRunsTheQuarnBesideItWithItsDirectoryOffPath) {
  Daemon daemon(home);
  ASSERT_TRUE(daemon.start()) << daemon.process().err();
  ASSERT_EQ(install().status, 0);
  // Only a link to quarn-emit goes on PATH. The directory that holds the real binaries stays off
  // it.
  const std::string links = home.root() + "/links";
  fs::create_directories(links);
  fs::create_symlink(fs::path(QUARN_BINARY).parent_path() / "quarn-emit", links + "/quarn-emit");
  auto linked_env = env(false);
  for (auto& v : linked_env)
    if (v.rfind("PATH=", 0) == 0) v = "PATH=" + links + ":" + path_without_quarn(v.substr(5), home.root() + "/shadow");
  auto quarn_on_path = run_process({"sh", "-c", "command -v quarn"}, linked_env);
  // This precondition must hold; otherwise the commit below could succeed through a quarn found on
  // PATH.
  ASSERT_NE(quarn_on_path.status, 0) << "a quarn on PATH: " << quarn_on_path.out;

  auto commit = run_process({"git", "-C", repo, "commit", "-q", "--allow-empty", "-m", "linked"}, linked_env);
  ASSERT_EQ(commit.status, 0) << commit.err;
  auto events = wait_published("quarn.git.commit.created", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("data").value("message", "?"), "linked");
}

TEST_F(GitHooks, NoEmitterNoDaemonStillExitZero) {
  ASSERT_EQ(install().status, 0);
  // With no emitter on PATH and no daemon running, the hooks must neither fail the commit nor
  // write to stderr.
  auto commit = git({"commit", "-q", "--allow-empty", "-m", "x"}, "", /*with_emitter=*/false);
  EXPECT_EQ(commit.err, "");
  auto branch = git({"checkout", "-q", "-b", "other"}, "", false);
  EXPECT_EQ(branch.err, "");
  git({"checkout", "-q", "main"});
  // Here the emitter is present but the daemon is down, and the merge must still stay silent.
  auto merge = git({"merge", "-q", "other"}, "", true);  // emitter there, daemon down
  EXPECT_EQ(merge.err, "");
}

// The hooks call quarn-emit by name: both installers say so when none is on
// PATH, and say nothing when one is.
TEST_F(GitHooks, InstallersSayWhenNoEmitterIsOnPath) {
  const std::string notice = "quarn: no quarn-emit on PATH: the hooks run it by name and send nothing without it\n";
  const std::string build = fs::path(QUARN_BINARY).parent_path().string();
  for (const bool with_emitter : {false, true}) {
    SCOPED_TRACE(with_emitter ? "emitter on PATH" : "no emitter on PATH");
    // PATH is reduced to the system directories, plus the build directory in the second pass, so
    // no other quarn-emit can be found.
    auto env = home.env({{"PATH", (with_emitter ? build + ":" : "") + "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    auto git_hooks =
        run_process({"sh", "-c", "cd \"$1\" && exec \"$2\" hooks install-git", "sh", repo, QUARN_BINARY}, env);
    auto shell_hooks = run_process({QUARN_BINARY, "hooks", "install-shell", "bash"}, env);
    // The git installer and the shell installer must both succeed, and both print the notice only
    // when the emitter is missing.
    for (const auto& r : {git_hooks, shell_hooks}) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, with_emitter ? "" : notice);
    }
  }
}

}  // namespace
}  // namespace quarn::test
