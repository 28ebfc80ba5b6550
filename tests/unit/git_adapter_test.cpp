#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <fstream>
#include <thread>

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

  EXPECT_EQ(describe(check(g.dir / "missing")).substr(0, 36), "status error: git status exited with");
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

namespace {

// A fake git on PATH. Each repository directory holds a "mode" file saying
// how its git behaves; every call records its environment.
constexpr const char* kFakeGit = R"(#!/bin/sh
repo="$2"; cmd="$3"
env > "$repo/env.$cmd"
mode=$(cat "$repo/mode" 2>/dev/null)
case "$mode:$cmd" in
  fail:status) echo "  fatal: not today  " >&2; exit 1 ;;
  big:status) head -c 10485760 /dev/zero | tr '\0' 'M'; head -c 10485760 /dev/zero >&2; exit 0 ;;
  hang:status) trap '' TERM; exec sleep 30 ;;
  slow*:status)
    touch "$COUNT_DIR/$$"; ls "$COUNT_DIR" | wc -l >> "$COUNT_DIR.log"
    sleep "${mode#slow}"; rm -f "$COUNT_DIR/$$"; exit 0 ;;
  *:status) exit 0 ;;
  *:rev-list) printf '2\t1\n' ;;
  *:rev-parse) echo topic ;;
esac
)";

// Drives GitAdapter::run on its own thread, one tick at a time.
class TickedRun {
 public:
  explicit TickedRun(GitAdapter adapter) : adapter_(std::move(adapter)) {
    auto [tx, rx] = make_bounded<Event>(2048);
    rx_ = std::move(rx);
    adapter_.tick = [this]() -> asio::awaitable<void> {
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
    asio::co_spawn(io_, adapter_.run(std::move(tx)), [this](std::exception_ptr, quarn::Status s) {
      std::lock_guard lk(m_);
      ended_ = s.ok() ? "ok" : s.error().message;
      cv_.notify_all();
    });
    thread_ = std::thread([this] { io_.run(); });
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

 private:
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

struct FakeGit {
  ScratchDir dir;
  FakeGit() {
    auto git = dir.write("bin/git", kFakeGit);
    fs::permissions(git, fs::perms::owner_all);
    std::string path = (dir / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("COUNT_DIR", (dir / "count").c_str(), 1);
    fs::create_directories(dir / "count");
  }
  fs::path repo(const std::string& name, const std::string& mode = "") {
    fs::create_directories(dir / "repos" / name / ".git");
    if (!mode.empty()) dir.write("repos/" + name + "/mode", mode);
    return dir / "repos" / name;
  }
};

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
  ASSERT_TRUE(failing.ahead_behind.ok() && failing.ahead_behind.value());  // still checked after a failed status
  EXPECT_EQ(failing.ahead_behind.value()->branch, "topic");

  // 10 MiB on both streams: drained, judged dirty, nothing stuck.
  EXPECT_EQ(describe(run_coro(git_status_poll(f.repo("big", "big"), 0, nullptr, GitLimits{}))), "dirty; 2/1 topic");

  std::ifstream env_file(f.dir / "repos" / "failing" / "env.status");
  std::string env((std::istreambuf_iterator<char>(env_file)), {});
  EXPECT_NE(env.find("GIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
  EXPECT_NE(env.find("QUARN_KEPT=yes\n"), std::string::npos);
  for (auto* gone : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_COMMON_DIR="})
    EXPECT_EQ(env.find(std::string("\n") + gone), std::string::npos) << gone;
}

// A hung git: the check gives up at the limit without waiting for it, and
// the repository's checks fail until the killed git has been reaped.
TEST(GitFake, HungGitTimesOutAndBlocksItsRepositoryUntilReaped) {
  FakeGit f;
  GitLimits limits;
  limits.command_limit = 1500ms;
  auto repo = f.repo("hung", "hang");
  auto t0 = std::chrono::steady_clock::now();
  auto first = run_coro(git_status_poll(repo, 0, nullptr, limits));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);  // not held up by the kill's grace period
  EXPECT_EQ(first.status.error().message, "git status timed out after 1500 ms");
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
// once, and the events still follow the repository order.
TEST(GitFake, FourAtOnceResultsInRepositoryOrder) {
  FakeGit f;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    auto name = "r" + std::to_string(i);
    f.repo(name, "slow0." + std::to_string(8 - i));
    want.push_back("state.clean " + name);
    want.push_back("ahead_behind.changed " + name + " 2/1 topic");
  }
  GitAdapter adapter;
  adapter.roots = {(f.dir / "repos" / "*").string()};
  TickedRun run(adapter);
  ASSERT_TRUE(run.cycle());
  auto got = run.events();
  // Listing order is the directory's; compare against the sorted expectation
  // only after checking that each repository's pair stays together in order.
  ASSERT_EQ(got.size(), want.size());
  std::vector<std::string> names;
  for (size_t i = 0; i < got.size(); i += 2) {
    auto name = got[i].substr(std::string("state.clean ").size());
    EXPECT_EQ(got[i + 1], "ahead_behind.changed " + name + " 2/1 topic");
    names.push_back(name);
  }
  auto listed = discover_repositories(adapter.roots);
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(names[i], listed[i].path.filename().string());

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
  EXPECT_EQ(run.events(), (std::vector<std::string>{"state.clean work", "ahead_behind.changed work 0/0 main",
                                                    "state.clean lone"}));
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
