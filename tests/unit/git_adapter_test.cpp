#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <fstream>
#include <set>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "daemon/adapters/git.hpp"
#include "tests/unit/run_coro.hpp"
#include "tests/unit/scratch_dir.hpp"

using namespace quarnd;
using namespace std::chrono_literals;
using quarn_test::run_coro;
namespace fs = std::filesystem;
using quarn_test::ScratchDir;

namespace {


// Real git in a private HOME with a fixed identity.
class GitEnv {
 public:
  GitEnv() {
    ::setenv("HOME", (dir / "home").c_str(), 1);
    fs::create_directories(dir / "home");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (auto* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Test", 1);
    for (auto* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "t@example.invalid", 1);
    git({"config", "--global", "init.defaultBranch", "main"});
  }

  std::string git(std::vector<std::string> args, const fs::path& cwd = {}) {
    std::vector<std::string> argv{"git"};
    if (!cwd.empty()) argv.insert(argv.end(), {"-C", cwd.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run(proc::Command{argv, proc::Stdio::Null}, {});
    EXPECT_TRUE(r.ok() && r->status.success()) << argv[argv.size() > 3 ? 3 : 1] << ": " << (r.ok() ? r->err : "");
    return r.ok() ? r->out : "";
  }

  // A bare "remote" with one commit and a clone of it at `name`.
  fs::path clone(const std::string& name) {
    auto bare = dir / (name + ".remote");
    git({"init", "-q", "--bare", bare.string()});
    auto seed = dir / (name + ".seed");
    git({"init", "-q", seed.string()});
    commit(seed, "seed");
    git({"push", "-q", bare.string(), "main"}, seed);
    auto work = dir / name;
    git({"clone", "-q", bare.string(), work.string()});
    return work;
  }

  void commit(const fs::path& repo, const std::string& file) {
    std::ofstream(repo / file) << file;
    git({"add", file}, repo);
    git({"commit", "-q", "-m", file}, repo);
  }

  ScratchDir dir;
};

RepoCheck check(const fs::path& repo) { return run_coro(git_status_poll(repo, 0, nullptr, GitLimits{})); }

std::string describe(const RepoCheck& c) {
  std::string s = c.status.ok() ? (c.status.value() ? "dirty" : "clean") : "status error: " + c.status.error().message;
  if (!c.ahead_behind.ok()) return s + "; ab error: " + c.ahead_behind.error().message;
  if (!c.ahead_behind.value()) return s + "; no upstream";
  auto& ab = *c.ahead_behind.value();
  return s + "; " + std::to_string(ab.ahead) + "/" + std::to_string(ab.behind) + " " + ab.branch;
}

std::vector<std::string> paths(const std::vector<RepoState>& repos) {
  std::vector<std::string> out;
  for (auto& r : repos) out.push_back(r.path.string());
  return out;
}

}  // namespace

TEST(GitDiscovery, Fixture) {
  ScratchDir d;
  auto root = d / "projects";
  fs::create_directories(root / "repo_a" / ".git");
  fs::create_directories(root / "plain");
  d.write("projects/wt/.git", "gitdir: /elsewhere/.git/worktrees/wt\n");
  d.write("projects/indented/.git", "junk\n   gitdir: x\n");
  d.write("projects/nogitdir/.git", "GITDIR: x\n");
  d.write("projects/big/.git", "gitdir: x\n" + std::string(70 * 1024, ' '));
  d.write("projects/badutf8/.git", "gitdir: \xff\n");
  d.write("projects/a_file", "");
  fs::create_directories(root / "linked");
  fs::create_directory_symlink(root / "repo_a" / ".git", root / "linked" / ".git");
  fs::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / ".git").c_str(), 0600), 0);  // must not block discovery
  fs::create_directory_symlink(root / "repo_a", root / "link_to_repo");

  auto found = discover_repositories({(root / "*").string()});
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.path < b.path; });
  EXPECT_EQ(paths(found), (std::vector<std::string>{(root / "indented").string(), (root / "link_to_repo").string(),
                                                    (root / "repo_a").string(), (root / "wt").string()}));
  for (auto& r : found) EXPECT_FALSE(r.dirty || r.ahead_behind);

  // A root twice is listed twice; a plain path root is taken as it is.
  auto twice = discover_repositories({(root / "repo_a").string(), (root / "repo_a").string(), (root / "plain").string()});
  EXPECT_EQ(paths(twice), (std::vector<std::string>{(root / "repo_a").string(), (root / "repo_a").string()}));

  // "~/x/*/" with a trailing separator lists HOME/x.
  ::setenv("HOME", d.path().c_str(), 1);
  auto home = discover_repositories({"~/projects/*/"});
  EXPECT_EQ(home.size(), 4u);
  // "*" elsewhere is an ordinary name; "*" alone and a missing directory list nothing.
  EXPECT_TRUE(discover_repositories({(root / "*" / "x").string(), "*", (d / "missing" / "*").string()}).empty());
}

TEST(GitCheck, RealRepositories) {
  GitEnv g;
  auto work = g.clone("work");
  EXPECT_EQ(describe(check(work)), "clean; 0/0 main");

  std::ofstream(work / "new.txt") << "x";
  EXPECT_EQ(describe(check(work)), "dirty; 0/0 main");
  fs::remove(work / "new.txt");
  EXPECT_EQ(describe(check(work)), "clean; 0/0 main");

  g.commit(work, "local");
  EXPECT_EQ(describe(check(work)), "clean; 1/0 main");

  // Another clone pushes; after a fetch this one is behind as well.
  auto other = g.dir / "other";
  g.git({"clone", "-q", (g.dir / "work.remote").string(), other.string()});
  g.commit(other, "remote-side");
  g.git({"push", "-q"}, other);
  g.git({"fetch", "-q"}, work);
  EXPECT_EQ(describe(check(work)), "clean; 1/1 main");

  g.git({"checkout", "-q", "-b", "topic"}, work);
  EXPECT_EQ(describe(check(work)), "clean; no upstream");
  g.git({"checkout", "-q", "--detach", "main"}, work);
  EXPECT_EQ(describe(check(work)), "clean; no upstream");

  auto empty = g.dir / "empty";
  g.git({"init", "-q", empty.string()});
  EXPECT_EQ(describe(check(empty)), "clean; no upstream");

  auto linked = g.dir / "linked";
  g.git({"worktree", "add", "-q", "--track", "-b", "wtb", linked.string(), "origin/main"}, other);
  EXPECT_EQ(paths(discover_repositories({linked.string()})), std::vector<std::string>{linked.string()});
  EXPECT_EQ(describe(check(linked)), "clean; 0/0 wtb");

  // Gone: the first command that asks about it fails.
  EXPECT_EQ(describe(check(g.dir / "missing")).substr(0, 36), "status error: git config exited with");
}

// The path goes to git as one raw argument after -C: a space, or a leading
// "-" on a relative path, cannot turn into an option.
TEST(GitCheck, OddPaths) {
  GitEnv g;
  auto repo = g.clone("-odd name");
  // Back to where the run started once done: the directory is removed with
  // the test, and later tests in the same process run git from the cwd.
  struct RestoreCwd {
    std::filesystem::path p = std::filesystem::current_path();
    ~RestoreCwd() { std::filesystem::current_path(p); }
  } restore;
  ASSERT_EQ(::chdir(g.dir.path().c_str()), 0);
  EXPECT_EQ(describe(check("-odd name")), "clean; 0/0 main");
  EXPECT_EQ(describe(check(repo)), "clean; 0/0 main");
}

// A repository downloaded into a watched root brings its own .git/config:
// nothing in it may make the poll run a command. Every file's recorded stat
// data is stale, as after extracting a tarball, so git status would clean
// each file through its filter to compare it.
TEST(GitCheck, ARepositorysOwnConfigurationRunsNoCommand) {
  GitEnv g;
  auto repo = g.clone("downloaded");
  const fs::path marks = g.dir / "marks";
  fs::create_directories(marks);
  g.dir.write("downloaded/.gitattributes", "*.txt filter=evil\n*.dat filter=a=b\n*.req filter=req\n");
  // z.dat last: a process filter that does not speak its protocol ends a
  // plain git status at that file.
  for (const char* f : {"a.txt", "c.req", "z.dat"}) g.dir.write(fs::path("downloaded") / f, std::string(f) + "\n");
  g.git({"add", "."}, repo);
  g.git({"commit", "-q", "-m", "files"}, repo);
  // A submodule with a filter of its own: a status that looks into it runs
  // a git of its own there, under the submodule's configuration.
  auto sub = g.dir / "sub";
  g.git({"init", "-q", sub.string()});
  g.dir.write("sub/.gitattributes", "*.txt filter=subevil\n");
  g.dir.write("sub/s.txt", "s\n");
  g.git({"add", "."}, sub);
  g.git({"commit", "-q", "-m", "s"}, sub);
  g.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"}, repo);
  g.git({"commit", "-q", "-m", "sub"}, repo);

  auto mark = [&](const std::string& name) { return "touch '" + (marks / name).string() + "'"; };
  // (key, value): what the repository asks git to run.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"core.fsmonitor", mark("fsmonitor") + "; false"},
      {"filter.evil.clean", mark("clean") + "; cat"},
      {"filter.a=b.process", mark("process")},  // a driver name holding "="
      {"filter.req.clean", mark("required") + "; cat"},
      {"filter.req.required", "true"},
  };
  for (const auto& [key, value] : hostile) g.git({"config", key, value}, repo);
  g.git({"config", "filter.subevil.clean", mark("submodule") + "; cat"}, repo / "sub");
  for (const char* f : {"a.txt", "c.req", "z.dat", ".gitattributes", "sub/s.txt"})
    fs::last_write_time(repo / f, fs::last_write_time(repo / f) + 1h);

  EXPECT_EQ(describe(check(repo)), "clean; 2/0 main");
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
  EXPECT_TRUE(ran.empty()) << "ran: " << testing::PrintToString(ran);

  // The same repository does run them for a plain git status: the check
  // above is what kept them off.
  // The process filter's failure ends it at z.dat; a second one without
  // that filter goes on into the submodule.
  proc::Command plain{{"git", "-C", repo.string(), "status", "--porcelain"}, proc::Stdio::Null};
  ASSERT_TRUE(proc::run(plain, {}).ok());
  plain.env = {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "filter.a=b.process"}, {"GIT_CONFIG_VALUE_0", ""}};
  ASSERT_TRUE(proc::run(plain, {}).ok());
  for (const char* name : {"fsmonitor", "clean", "required", "submodule", "process"})
    EXPECT_TRUE(fs::exists(marks / name)) << name;
}

// A downloaded repository whose configuration sets its work tree elsewhere
// and asks for every untracked file: the check looks at the directory the
// repository was found in, and only there. The answers are those of the
// same repository without that configuration.
TEST(GitCheck, ARepositorysConfigurationKeepsTheCheckInItsDirectory) {
  GitEnv g;
  auto repo = g.clone("downloaded");
  g.dir.write("outside/deep/er/file", "x");  // untracked, were it the work tree; and "seed" missing
  g.git({"config", "core.worktree", (g.dir / "outside").string()}, repo);
  g.git({"config", "status.showUntrackedFiles", "all"}, repo);
  ASSERT_EQ(g.git({"status", "--porcelain"}, repo).empty(), false) << "git itself looks outside";

  EXPECT_EQ(describe(check(repo)), "clean; 0/0 main");
  g.dir.write("downloaded/new/deeper/f", "x");
  EXPECT_EQ(describe(check(repo)), "dirty; 0/0 main");
  fs::remove_all(repo / "new");
  std::ofstream(repo / "seed", std::ios::app) << "edited";
  EXPECT_EQ(describe(check(repo)), "dirty; 0/0 main");
}

namespace {

// A fake git on PATH. Each repository directory holds a "mode" file saying
// how its git behaves; every call records its environment and start time
// outside the repository (a write inside would count as a change to it).
constexpr const char* kFakeGit = R"(#!/bin/sh
repo="$2"; cmd="$3"
name=$(basename "$repo")
env > "$CALLS/$name.env.$cmd"
date +%s%N >> "$CALLS/$name.calls.$cmd"
mode=$(cat "$repo/mode" 2>/dev/null)
heads() { printf '# branch.oid 1234\n# branch.head topic\n# branch.upstream origin/topic\n# branch.ab +2 -1\n'; }
case "$mode:$cmd" in
  hangonce:status) if mkdir "$CALLS/$name.hung" 2>/dev/null; then trap '' TERM; exec sleep 30; fi; heads ;;
  fail:status) echo "  fatal: not today  " >&2; exit 1 ;;
  big:status) heads; head -c 10485760 /dev/zero | tr '\0' 'M'; head -c 10485760 /dev/zero >&2; exit 0 ;;
  hang:status) trap '' TERM; exec sleep 30 ;;
  slow*:status)
    touch "$COUNT_DIR/$$"; ls "$COUNT_DIR" | wc -l >> "$COUNT_DIR.log"
    sleep "${mode#slow}"; rm -f "$COUNT_DIR/$$"; heads ;;
  *:status) heads ;;
  *:rev-parse) echo topic ;;
esac
)";

// Drives GitAdapter::run on its own thread, one tick at a time (or, with
// `ticked` false, on the adapter's own timer).
class TickedRun {
 public:
  explicit TickedRun(GitAdapter adapter, bool ticked = true) : adapter_(std::move(adapter)) {
    auto [tx, rx] = make_bounded<Event>(2048);
    rx_ = std::move(rx);
    // Hand-driven ticks come back to back, not an interval apart: a check
    // slowed by a loaded machine would hold its repository back from the
    // cycles the test counts.
    if (ticked) adapter_.schedule.slow_check_spacing = 0;
    if (ticked) adapter_.tick = [this]() -> asio::awaitable<void> {
      {
        std::lock_guard lk(m_);
        ++arrived_;
      }
      cv_.notify_all();
      for (;;) {
        {
          std::lock_guard lk(m_);
          if (released_ >= arrived_) co_return;
        }
        co_await waker_.wait();
      }
    };
#if defined(__SANITIZE_ADDRESS__)
    // A run is stopped in the middle of its work: an unticked one with a git
    // command still in flight, a ticked one with its check workers waiting
    // for jobs. Stopping the context releases neither's coroutine frames (a
    // waiting worker is held by its wake-up, not by the context): the test's
    // own ending, so the run's allocations are left out of the leak check.
    __lsan_disable();
#endif
    asio::co_spawn(io_, adapter_.run(std::move(tx)), [this](std::exception_ptr, quarn::Status s) {
      std::lock_guard lk(m_);
      ended_ = s.ok() ? "ok" : s.error().message;
      cv_.notify_all();
    });
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    thread_ = std::thread([this] {
#if defined(__SANITIZE_ADDRESS__)
      __lsan_disable();
#endif
      tid_ = ::gettid();
      io_.run();
    });
  }
  ~TickedRun() {
    io_.stop();
    thread_.join();
  }

  // Lets one cycle run and waits until the adapter asks for the next tick.
  bool cycle(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return arrived_ == released_ + 1; })) return false;
    ++released_;
    lk.unlock();
    waker_.notify();
    lk.lock();
    return cv_.wait_for(lk, limit, [&] { return arrived_ == released_ + 1 || !ended_.empty(); });
  }

  // Every event received so far, as "kind repo-leaf [ahead/behind branch]".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    Event e;
    while (rx_.try_recv(e) == Poll::Ready) {
      std::string s = e.event + " " + fs::path(e.data["repo"].get<std::string>()).filename().string();
      if (e.event == "ahead_behind.changed")
        s += " " + std::to_string(e.data["ahead"].get<int>()) + "/" + std::to_string(e.data["behind"].get<int>()) +
             " " + e.data["branch"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }

  Receiver<Event>& rx() { return rx_; }

  // How often the run's thread has gone to sleep (each time after it was
  // woken), from /proc.
  long thread_sleeps() const {
    while (tid_ == 0) std::this_thread::sleep_for(1ms);
    std::ifstream in("/proc/self/task/" + std::to_string(tid_.load()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    return -1;
  }

 private:
  std::atomic<pid_t> tid_{0};
  GitAdapter adapter_;  // the run refers to it
  asio::io_context io_;
  std::thread thread_;
  Receiver<Event> rx_;
  std::mutex m_;
  std::condition_variable cv_;
  Waker waker_;
  int arrived_ = 0, released_ = 0;
  std::string ended_;
};

// An adapter over `repos`, in that order, for a run on its own timer.
GitAdapter timed_adapter(const std::vector<fs::path>& repos, std::chrono::milliseconds interval,
                         std::chrono::milliseconds command_limit = GitLimits{}.command_limit) {
  GitAdapter adapter;
  for (const auto& r : repos) adapter.roots.push_back(r.string());
  adapter.interval = interval;
  adapter.limits.command_limit = command_limit;
  return adapter;
}

struct FakeGit {
  ScratchDir dir;
  FakeGit() {
    auto git = dir.write("bin/git", kFakeGit);
    fs::permissions(git, fs::perms::owner_all);
    std::string path = (dir / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("COUNT_DIR", (dir / "count").c_str(), 1);
    ::setenv("CALLS", (dir / "calls").c_str(), 1);
    fs::create_directories(dir / "count");
    fs::create_directories(dir / "calls");
  }
  fs::path repo(const std::string& name, const std::string& mode = "") {
    fs::create_directories(dir / "repos" / name / ".git" / "refs" / "heads");
    if (!mode.empty()) dir.write("repos/" + name + "/mode", mode);
    return dir / "repos" / name;
  }
};

// The start times, in ns since the epoch, that the fake git recorded for one
// command.
std::vector<int64_t> call_times(const fs::path& repo, const std::string& cmd) {
  std::ifstream in(repo.parent_path().parent_path() / "calls" / (repo.filename().string() + ".calls." + cmd));
  std::vector<int64_t> out;
  for (int64_t t; in >> t;) out.push_back(t);
  return out;
}

}  // namespace

TEST(GitFake, FailuresOutputAndEnvironment) {
  FakeGit f;
  // Taken back at the end: later tests in the same process run real git.
  struct Unset {
    ~Unset() {
      for (auto* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "QUARN_KEPT"}) ::unsetenv(v);
    }
  } unset;
  ::setenv("GIT_DIR", "/pinned/.git", 1);
  ::setenv("GIT_WORK_TREE", "/pinned", 1);
  ::setenv("GIT_INDEX_FILE", "/pinned/index", 1);
  ::setenv("GIT_COMMON_DIR", "/pinned/common", 1);
  ::setenv("QUARN_KEPT", "yes", 1);

  auto failing = run_coro(git_status_poll(f.repo("failing", "fail"), 0, nullptr, GitLimits{}));
  EXPECT_EQ(failing.status.error().message, "git status exited with exit status: 1: fatal: not today");
  // The same command answers for the upstream: no counts, and nothing to log.
  ASSERT_TRUE(failing.ahead_behind.ok());
  EXPECT_FALSE(failing.ahead_behind.value());

  // 10 MiB on both streams: drained, judged dirty, nothing stuck.
  EXPECT_EQ(describe(run_coro(git_status_poll(f.repo("big", "big"), 0, nullptr, GitLimits{}))), "dirty; 2/1 topic");

  std::ifstream env_file(f.dir / "calls" / "failing.env.status");
  std::string env((std::istreambuf_iterator<char>(env_file)), {});
  EXPECT_NE(env.find("GIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
  EXPECT_NE(env.find("QUARN_KEPT=yes\n"), std::string::npos);
  for (auto* gone : {"GIT_DIR=", "GIT_INDEX_FILE=", "GIT_COMMON_DIR="})
    EXPECT_EQ(env.find(std::string("\n") + gone), std::string::npos) << gone;
  EXPECT_NE(env.find("\nGIT_WORK_TREE=" + (f.dir / "repos" / "failing").string() + "\n"), std::string::npos) << env;
}

// A hung git: the check gives up at the limit without waiting for it, and
// the repository's checks fail until the killed git has been reaped.
TEST(GitFake, HungGitTimesOutAndBlocksItsRepositoryUntilReaped) {
  FakeGit f;
  GitLimits limits;
  // Every git here is a shell script, which a loaded machine may take more
  // than a second to run: the git config before the status must fit.
  limits.command_limit = 3500ms;
  auto repo = f.repo("hung", "hang");
  auto first = run_coro(git_status_poll(repo, 0, nullptr, limits));
  const auto returned = std::chrono::system_clock::now().time_since_epoch();
  // Not held up by the kill's 2 s grace period: counted from the hung git's
  // own start, the check is back well before the limit and the grace are over.
  const auto started = call_times(repo, "status");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_LT(returned - std::chrono::nanoseconds(started[0]), 5000ms);
  EXPECT_EQ(first.status.error().message, "git status timed out after 3500 ms");
  EXPECT_EQ(first.ahead_behind.error().message, "previous git still running");
  ASSERT_TRUE(first.lingering);

  f.dir.write("repos/hung/mode", "");
  auto second = run_coro(git_status_poll(repo, 0, first.lingering, limits));
  EXPECT_EQ(second.status.error().message, "previous git still running");

  // SIGTERM is ignored by the fake: SIGKILL follows after 2 s.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!first.lingering->reaped() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(first.lingering->reaped());
  EXPECT_EQ(describe(run_coro(git_status_poll(repo, 0, first.lingering, GitLimits{}))), "clean; 2/1 topic");
}

// Eight slow repositories, the later ones faster: at most four gits run at
// once, every repository is reported, and each one's status event comes
// right before its ahead/behind event.
TEST(GitFake, FourAtOnceEachRepositorysEventsTogether) {
  FakeGit f;
  std::set<std::string> want;
  for (int i = 0; i < 8; ++i) {
    auto name = "r" + std::to_string(i);
    f.repo(name, "slow0." + std::to_string(8 - i));
    want.insert(name);
  }
  GitAdapter adapter;
  adapter.roots = {(f.dir / "repos" / "*").string()};
  TickedRun run(adapter);
  ASSERT_TRUE(run.cycle());
  auto got = run.events();
  ASSERT_EQ(got.size(), 2 * want.size()) << testing::PrintToString(got);
  std::set<std::string> names;
  for (size_t i = 0; i < got.size(); i += 2) {
    ASSERT_EQ(got[i].rfind("state.clean ", 0), 0u) << got[i];
    auto name = got[i].substr(std::string("state.clean ").size());
    EXPECT_EQ(got[i + 1], "ahead_behind.changed " + name + " 2/1 topic");
    names.insert(name);
  }
  EXPECT_EQ(names, want);

  std::ifstream log(f.dir / "count.log");
  int n, max = 0;
  while (log >> n) max = std::max(max, n);
  EXPECT_LE(max, 4);
  EXPECT_GE(max, 2);

  // Nothing changed: the next cycle sends nothing.
  ASSERT_TRUE(run.cycle());
  EXPECT_TRUE(run.events().empty());
}

TEST(GitAdapterRun, ReportsChangesOnlyInRealRepositories) {
  GitEnv g;
  auto work = g.clone("work");
  auto lone = g.dir / "lone";
  g.git({"init", "-q", lone.string()});
  g.commit(lone, "a");
  GitAdapter adapter;
  adapter.roots = {work.string(), lone.string(), (g.dir / "missing").string()};
  TickedRun run(adapter);

  ASSERT_TRUE(run.cycle());
  // Each repository's events come as its check ends.
  auto first = run.events();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"ahead_behind.changed work 0/0 main", "state.clean lone",
                                             "state.clean work"}));
  std::ofstream(work / "untracked") << "x";
  ASSERT_TRUE(run.cycle());
  EXPECT_EQ(run.events(), std::vector<std::string>{"state.dirty work"});
  fs::remove(work / "untracked");
  g.commit(work, "c1");
  ASSERT_TRUE(run.cycle());
  EXPECT_EQ(run.events(), (std::vector<std::string>{"state.clean work", "ahead_behind.changed work 1/0 main"}));
  // A branch with the same counts: no event.
  g.git({"checkout", "-q", "-b", "same", "--track", "origin/main"}, work);
  g.git({"reset", "-q", "--hard", "main"}, work);
  ASSERT_TRUE(run.cycle());
  EXPECT_TRUE(run.events().empty());
}

// The user's own commits while the adapter polls as fast as it can: status
// must never hold the index.lock they need.
TEST(GitAdapterRun, UserCommitsNeverMeetTheIndexLock) {
  GitEnv g;
  auto work = g.clone("work");
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) run_coro(git_status_poll(work, 0, nullptr, GitLimits{}));
  });
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    std::ofstream(work / "f") << i;
    auto add = proc::run(proc::Command{{"git", "-C", work.string(), "add", "f"}, proc::Stdio::Null}, {});
    auto commit = proc::run(
        proc::Command{{"git", "-C", work.string(), "commit", "-q", "-m", std::to_string(i)}, proc::Stdio::Null}, {});
    if (!add->status.success() || !commit->status.success()) {
      ++failures;
      ADD_FAILURE() << add->err << commit->err;
    }
  }
  stop = true;
  poller.join();
  EXPECT_EQ(failures, 0);
}

// A git that hangs until its time limit holds up no other repository: the
// steady one is checked at its interval all the while.
TEST(GitFake, AHungCheckHoldsUpNoOtherRepository) {
  FakeGit f;
  auto hung = f.repo("a_hung", "hangonce");
  auto steady = f.repo("b_steady");
  GitAdapter adapter = timed_adapter({hung, steady}, 100ms, 8000ms);
  adapter.schedule.slow_check_spacing = 0;  // the steady one's own checks never hold it back
  TickedRun run(adapter, /*ticked=*/false);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (call_times(hung, "status").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
  // The checks of the steady repository that began while the hung git ran
  // (until its time limit, 8 s after it started). Each is three runs of a
  // shell script, which a loaded machine may stretch to a second or two.
  const int64_t hung_start = call_times(hung, "status")[0];
  const int64_t window_end = hung_start + 7'900'000'000;
  auto realtime_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  while (realtime_ns() < window_end + 500'000'000) std::this_thread::sleep_for(50ms);
  size_t during = 0;
  for (int64_t t : call_times(steady, "status"))
    if (t > hung_start && t < window_end) ++during;
  EXPECT_GE(during, 3u);
}

// A check that takes long holds its own repository's next check back in
// proportion (nine times as long), and no other repository's (whose own
// checks, slowed by a loaded machine, may hold it back a little too).
TEST(GitFake, ASlowCheckHoldsItsRepositoryBackInProportion) {
  FakeGit f;
  auto slow = f.repo("a_slow", "slow0.5");
  auto quick = f.repo("b_quick");
  TickedRun run(timed_adapter({slow, quick}, 100ms), /*ticked=*/false);

  // A loaded machine stretches the slow check, and the hold with it.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (call_times(slow, "status").size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(50ms);
  }
  auto slow_calls = call_times(slow, "status");
  // The first check took at least 0.5 s: the second starts 4.5 s after it ended.
  EXPECT_GE(slow_calls[1] - slow_calls[0], 5'000'000'000 - 50'000'000);
  int64_t quick_between = 0;
  for (int64_t t : call_times(quick, "status"))
    if (t > slow_calls[0] && t < slow_calls[1]) ++quick_between;
  EXPECT_GE(quick_between, 1);
}

TEST(GitPorcelain, Parsing) {
  struct Case {
    std::string out;
    bool dirty;
    std::optional<std::pair<uint32_t, uint32_t>> counts;
    bool bad_counts;
  };
  const std::vector<std::pair<std::string, Case>> cases = {
      {"empty output", {"", false, std::nullopt, false}},
      {"clean, in step",
       {"# branch.oid 0b7a\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +0 -0\n", false, {{0, 0}},
        false}},
      {"ahead and behind", {"# branch.ab +3 -12\n", false, {{3, 12}}, false}},
      {"largest counts", {"# branch.ab +4294967295 -4294967295\n", false, {{4294967295u, 4294967295u}}, false}},
      {"no upstream", {"# branch.oid (initial)\n# branch.head main\n", false, std::nullopt, false}},
      {"upstream gone", {"# branch.head gone\n# branch.upstream origin/gone\n", false, std::nullopt, false}},
      {"untracked", {"# branch.ab +0 -0\n? new.txt\n", true, {{0, 0}}, false}},
      {"changed, renamed, unmerged", {"1 .M N... 100644 100644 100644 a b f\n2 R. N... x\nu UU x\n", true, std::nullopt, false}},
      {"no final line end", {"# branch.ab +1 -0\n? x", true, {{1, 0}}, false}},
      {"CRLF lines", {"# branch.ab +1 -2\r\n", false, {{1, 2}}, false}},
      {"blank lines list nothing", {"\n   \n\t\n", false, std::nullopt, false}},
      {"a stash header is no entry", {"# stash 3\n", false, std::nullopt, false}},
      {"counts unknown", {"# branch.ab +? -?\n", false, std::nullopt, true}},
      {"counts too large", {"# branch.ab +4294967296 -0\n", false, std::nullopt, true}},
      {"signs swapped", {"# branch.ab -1 +0\n", false, std::nullopt, true}},
      {"one count", {"# branch.ab +1\n", false, std::nullopt, true}},
      {"trailing piece", {"# branch.ab +1 -0 x\n", false, std::nullopt, true}},
      {"bytes that are not UTF-8", {"? caf\xc3\n\xff\xfe\n", true, std::nullopt, false}},
      {"a NUL byte in a header", {std::string("#\0\n", 3), false, std::nullopt, false}},
      {"a NUL byte alone", {std::string("\0", 1), true, std::nullopt, false}},
  };
  for (const auto& [name, c] : cases) {
    auto st = parse_porcelain_status(c.out);
    EXPECT_EQ(st.dirty, c.dirty) << name;
    EXPECT_EQ(st.ahead_behind, c.counts) << name;
    EXPECT_EQ(st.bad_counts.has_value(), c.bad_counts) << name;
  }
}

namespace {

// The answer of the three separate commands the adapter once ran (status
// --porcelain; rev-list --left-right --count HEAD...@{upstream}; rev-parse
// --abbrev-ref HEAD), in describe()'s form.
std::string separate_commands(GitEnv& g, const fs::path& repo) {
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Command cmd{argv, proc::Stdio::Null};
    cmd.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
    return proc::run(cmd, {}).value();
  };
  auto status = run({"status", "--porcelain"});
  std::string s = status.out.find_first_not_of(" \n\t") != std::string::npos ? "dirty" : "clean";
  auto counts = run({"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
  if (!counts.status.success()) return s + "; no upstream";
  auto pair = parse_ahead_behind(counts.out);
  auto branch = run({"rev-parse", "--abbrev-ref", "HEAD"});
  std::string name = branch.status.success() ? branch.out.substr(0, branch.out.find('\n')) : "HEAD";
  (void)g;
  return s + "; " + std::to_string(pair->first) + "/" + std::to_string(pair->second) + " " + name;
}

}  // namespace

// One git status answers what the three separate commands answered, in
// every state that changes one of the answers.
TEST(GitCheck, OneStatusAgreesWithTheSeparateCommands) {
  GitEnv g;
  auto work = g.clone("work");
  auto other = g.dir / "other";
  g.git({"clone", "-q", (g.dir / "work.remote").string(), other.string()});
  auto empty = g.dir / "empty";
  g.git({"init", "-q", empty.string()});
  auto linked = g.dir / "linked";

  const std::vector<std::pair<std::string, std::function<fs::path()>>> states = {
      {"clean, in step", [&] { return work; }},
      {"untracked file", [&] { std::ofstream(work / "u") << "u"; return work; }},
      {"staged file", [&] { g.git({"add", "u"}, work); return work; }},
      {"ahead", [&] { g.git({"commit", "-q", "-m", "u"}, work); return work; }},
      {"ahead and behind after a fetch", [&] {
         g.commit(other, "theirs");
         g.git({"push", "-q"}, other);
         g.git({"fetch", "-q"}, work);
         return work;
       }},
      {"a tag of the branch's name", [&] { g.git({"tag", "main"}, work); return work; }},
      {"counts hidden by the user's config", [&] {
         g.git({"tag", "-d", "main"}, work);
         g.git({"config", "status.aheadBehind", "false"}, work);
         g.git({"config", "status.branch", "true"}, work);
         return work;
       }},
      {"untracked files hidden by the user's config", [&] {
         g.git({"config", "status.showUntrackedFiles", "no"}, work);
         std::ofstream(work / "hidden") << "h";
         return work;
       }},
      {"branch without upstream", [&] { g.git({"checkout", "-q", "-b", "topic"}, work); return work; }},
      {"local branch as upstream", [&] { g.git({"branch", "-q", "-u", "main"}, work); return work; }},
      {"upstream gone", [&] {
         g.git({"push", "-q", "-u", "origin", "topic"}, work);
         g.git({"push", "-q", "origin", "--delete", "topic"}, other);
         g.git({"fetch", "-q", "--prune"}, work);
         return work;
       }},
      {"detached HEAD", [&] { g.git({"checkout", "-q", "--detach", "main"}, work); return work; }},
      {"empty repository", [&] { return empty; }},
      {"empty repository with a file", [&] { std::ofstream(empty / "f") << "f"; return empty; }},
      {"linked worktree", [&] {
         g.git({"worktree", "add", "-q", "--track", "-b", "wtb", linked.string(), "origin/main"}, other);
         return linked;
       }},
      {"linked worktree, dirty and ahead", [&] {
         g.commit(linked, "wt1");
         std::ofstream(linked / "x") << "x";
         return linked;
       }},
  };
  for (const auto& [name, make] : states) {
    const fs::path repo = make();
    EXPECT_EQ(describe(check(repo)), separate_commands(g, repo)) << name;
  }
}

namespace {

// Each schedule the run may use: every repository every cycle, or only the
// repositories whose watches saw a change (no full pass within the test).
std::vector<std::pair<std::string, GitSchedule>> schedules() {
  GitSchedule every, watched;
  watched.watch_above = 0;
  watched.full_pass = std::chrono::hours(1);
  return {{"every cycle", every}, {"watched", watched}};
}

}  // namespace

// The changes a user makes, one cycle each, give the same events whether
// every repository is asked each cycle or only those whose watches fired.
TEST(GitAdapterRun, SameEventsWhenOnlyChangedRepositoriesAreAsked) {
  for (const auto& [name, schedule] : schedules()) {
    SCOPED_TRACE(name);
    GitEnv g;
    auto work = g.clone("work");
    auto other = g.dir / "other";
    g.git({"clone", "-q", (g.dir / "work.remote").string(), other.string()});
    GitAdapter adapter;
    adapter.roots = {work.string()};
    adapter.schedule = schedule;
    TickedRun run(adapter);
    using V = std::vector<std::string>;

    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), (V{"state.clean work", "ahead_behind.changed work 0/0 main"}));
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{});

    std::ofstream(work / "seed", std::ios::app) << "edited";  // a tracked file
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"state.dirty work"});

    g.git({"commit", "-q", "-am", "edit"}, work);
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), (V{"state.clean work", "ahead_behind.changed work 1/0 main"}));

    g.commit(other, "theirs");
    g.git({"push", "-q"}, other);
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{}) << "nothing changed here before the fetch";
    g.git({"fetch", "-q"}, work);
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"ahead_behind.changed work 1/1 main"});

    g.git({"checkout", "-q", "-b", "topic", "--track", "origin/main"}, work);
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"ahead_behind.changed work 0/0 topic"});

    // A new directory, then a file in it: the directory is watched in time.
    fs::create_directories(work / "newdir");
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{}) << "an empty directory lists nothing";
    std::ofstream(work / "newdir" / "f") << "f";
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"state.dirty work"});
    fs::remove_all(work / "newdir");
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"state.clean work"});
  }
}

// A repository whose configuration includes a FIFO blocks each of its
// checks until the time limit; the ordinary repository listed after it is
// reported, and its commit told, as if it were alone.
TEST(GitAdapterRun, AStalledRepositoryDelaysNoOther) {
  GitEnv g;
  auto stalled = g.dir / "stalled";
  g.git({"init", "-q", stalled.string()});
  const fs::path fifo = stalled / ".git" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  g.git({"config", "include.path", "fifo"}, stalled);
  auto ordinary = g.clone("ordinary");

  {
    TickedRun run(timed_adapter({stalled, ordinary}, 500ms, 15s), /*ticked=*/false);
    std::vector<std::string> got;
    auto wait_for = [&](const std::string& event) {
      const auto deadline = std::chrono::steady_clock::now() + 7s;
      while (std::find(got.begin(), got.end(), event) == got.end() && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : run.events()) got.push_back(e);
        std::this_thread::sleep_for(20ms);
      }
      return std::find(got.begin(), got.end(), event) != got.end();
    };
    EXPECT_TRUE(wait_for("ahead_behind.changed ordinary 0/0 main")) << testing::PrintToString(got);
    g.commit(ordinary, "mine");
    EXPECT_TRUE(wait_for("ahead_behind.changed ordinary 1/0 main")) << testing::PrintToString(got);
    for (const auto& e : got) EXPECT_EQ(e.find("stalled"), std::string::npos) << e;
  }
  // Lets the git still waiting on the FIFO read it to its end.
  for (int i = 0; i < 3; ++i) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
}

// Repositories made under a "dir/*" root while the run goes on are reported
// at the next cycle like the others; one removed drops out of the list.
TEST(GitAdapterRun, GlobRootsAreListedAgainEachCycle) {
  for (const auto& [name, schedule] : schedules()) {
    SCOPED_TRACE(name);
    GitEnv g;
    auto root = g.dir / "src";
    fs::create_directories(root);
    g.git({"init", "-q", (root / "a").string()});
    GitAdapter adapter;
    adapter.roots = {(root / "*").string()};
    adapter.schedule = schedule;
    TickedRun run(adapter);
    using V = std::vector<std::string>;
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"state.clean a"});

    g.git({"init", "-q", (root / "b").string()});
    std::ofstream(root / "b" / "f") << "f";
    fs::create_directories(root / "plain");
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"state.dirty b"});

    fs::remove_all(root / "a");
    g.git({"init", "-q", (root / "plain").string()});  // a directory that turns into a repository
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"state.clean plain"});
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{});

    // Back under the same name: a new repository, reported again.
    g.git({"init", "-q", (root / "a").string()});
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.events(), V{"state.clean a"});
  }
}

// With watches, an idle repository is not asked again until its turn in
// the slow full pass; one that cannot be watched is asked every cycle.
TEST(GitFake, IdleWatchedRepositoriesAreNotAskedAgain) {
  FakeGit f;
  auto r0 = f.repo("r0"), r1 = f.repo("r1"), r2 = f.repo("r2");
  auto calls = [&] {
    return std::vector<size_t>{call_times(r0, "status").size(), call_times(r1, "status").size(),
                               call_times(r2, "status").size()};
  };
  using C = std::vector<size_t>;
  {
    GitAdapter adapter;
    adapter.roots = {r0.string(), r1.string(), r2.string()};
    adapter.schedule.watch_above = 0;
    adapter.schedule.full_pass = std::chrono::hours(1);
    TickedRun run(adapter);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.cycle());
    EXPECT_EQ(calls(), (C{1, 1, 1}));
    std::ofstream(r1 / "edited") << "x";
    ASSERT_TRUE(run.cycle());
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(calls(), (C{1, 2, 1}));
    fs::create_directories(r2 / "sub" / "deeper");
    ASSERT_TRUE(run.cycle());
    std::ofstream(r2 / "sub" / "deeper" / "f") << "x";
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(calls(), (C{1, 2, 3}));
    fs::create_directories(f.dir / "repos" / "r0" / ".git" / "refs" / "heads" / "feature");
    std::ofstream(r0 / ".git" / "refs" / "heads" / "feature" / "x") << "0000";  // a new branch
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(calls(), (C{2, 2, 3}));
  }
  {
    // A full pass every three cycles: one repository a cycle, in turn.
    GitAdapter adapter;
    adapter.roots = {r0.string(), r1.string(), r2.string()};
    adapter.interval = 1000ms;
    adapter.schedule.watch_above = 0;
    adapter.schedule.full_pass = 3000ms;
    TickedRun run(adapter);
    const C before = calls();
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(run.cycle());
    // Cycle one asks all three; cycles two to seven ask each twice more.
    EXPECT_EQ(calls(), (C{before[0] + 3, before[1] + 3, before[2] + 3}));
  }
  {
    // A watch budget too small for the third repository: it is asked every cycle.
    GitAdapter adapter;
    adapter.roots = {r0.string(), r1.string(), r2.string()};
    adapter.schedule.watch_above = 0;
    adapter.schedule.full_pass = std::chrono::hours(1);
    adapter.schedule.watch_budget = 9;
    TickedRun run(adapter);
    const C before = calls();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.cycle());
    const C after = calls();
    EXPECT_EQ(after[0] - before[0], 1u);
    EXPECT_EQ(after[1] - before[1], 1u);
    EXPECT_EQ(after[2] - before[2], 3u);
  }
}

// A run whose repositories are all watched sleeps while nothing is due: its
// thread is not woken at its ticks. A change in a repository, a repository
// made under a "dir/*" root and a directory there that turns into one each
// wake it, and are asked at the next tick; the slow full pass still has its
// turns.
TEST(GitFake, AnIdleWatchedRunSleepsUntilAChangeOrItsTurn) {
  FakeGit f;
  auto r0 = f.repo("r0"), r1 = f.repo("r1");
  auto status_calls = [&](const fs::path& r) { return call_times(r, "status").size(); };
  auto until = [](const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return done();
  };
  {
    GitAdapter adapter = timed_adapter({}, 100ms);
    adapter.roots = {(f.dir / "repos" / "*").string()};
    adapter.schedule.watch_above = 0;
    adapter.schedule.full_pass = std::chrono::hours(1);
    // A check slowed by a loaded machine would hold its repository back.
    adapter.schedule.slow_check_spacing = 0;
    TickedRun run(adapter, /*ticked=*/false);
    // Both first checks applied: a clean state and the counts each.
    std::vector<std::string> told;
    ASSERT_TRUE(until([&] {
      for (auto& e : run.events()) told.push_back(e);
      return told.size() == 4;
    })) << testing::PrintToString(told);
    // Ten ticks with nothing due: the thread stays asleep (before, each tick
    // woke it).
    std::this_thread::sleep_for(300ms);
    const long asleep = run.thread_sleeps();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(run.thread_sleeps() - asleep, 2) << "the idle run woke at its ticks";
    EXPECT_EQ(status_calls(r0), 1u);

    std::ofstream(r1 / "edited") << "x";
    EXPECT_TRUE(until([&] { return status_calls(r1) == 2; }));
    auto r2 = f.repo("r2");
    EXPECT_TRUE(until([&] { return status_calls(r2) == 1; }));
    fs::create_directories(f.dir / "repos" / "plain");
    std::this_thread::sleep_for(500ms);  // listed as no repository, and watched
    fs::create_directories(f.dir / "repos" / "plain" / ".git" / "refs" / "heads");
    EXPECT_TRUE(until([&] { return status_calls(f.dir / "repos" / "plain") == 1; }));
    EXPECT_EQ(status_calls(r0), 1u);
  }
  {
    // A full pass every 600 ms over three repositories: each is asked in its
    // turn while the run sleeps between the turns (a loaded machine's slow
    // checks make the turns late, not fewer).
    GitAdapter adapter = timed_adapter({}, 100ms);
    adapter.roots = {r0.string(), r1.string(), (f.dir / "repos" / "plain").string()};
    adapter.schedule.watch_above = 0;
    adapter.schedule.full_pass = 600ms;
    adapter.schedule.slow_check_spacing = 0;
    const size_t before[] = {status_calls(r0), status_calls(r1)};
    TickedRun run(adapter, /*ticked=*/false);
    EXPECT_TRUE(until([&] { return status_calls(r0) >= before[0] + 3 && status_calls(r1) >= before[1] + 3; }, 60s))
        << status_calls(r0) - before[0] << " and " << status_calls(r1) - before[1] << " more asks";
  }
}
