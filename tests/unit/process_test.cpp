#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "daemon/process.hpp"
#include "tests/support/process_group.hpp"
#include "tests/unit/run_coro.hpp"
#include "tests/unit/scratch_dir.hpp"

using namespace quarnd::proc;
using namespace std::chrono_literals;
using quarn::test::process_group_alive;
using quarn_test::run_coro;

namespace {

Command sh(const std::string& script) { return Command{{"/bin/sh", "-c", script}}; }


bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

pid_t read_pid(const std::filesystem::path& p) {
  pid_t pid = -1;
  eventually([&] {
    std::ifstream in(p);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

}  // namespace

TEST(Process, MissingProgramIsTheSpawnErrorNotExit127) {
  for (const char* prog : {"quarn-no-such-program", "/nonexistent/bin/tool"}) {
    int errnum = 0;
    auto r = spawn(Command{{prog, "x"}}, &errnum);
    ASSERT_FALSE(r.ok()) << prog;
    EXPECT_EQ(errnum, ENOENT);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    auto o = run(Command{{prog}}, {}, &errnum);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(errnum, ENOENT);
  }
}

TEST(Process, RefusesNulBytesInsteadOfCuttingThem) {
  int errnum = 0;
  EXPECT_FALSE(spawn(Command{{"/bin/echo", std::string("a\0b", 3)}}, &errnum).ok());
  EXPECT_EQ(errnum, EINVAL);
  Command c = sh("true");
  c.env.push_back({"X", std::string("1\0" "2", 3)});
  EXPECT_FALSE(spawn(c).ok());
}

TEST(Process, ExitStatusTexts) {
  struct Case {
    const char* script;
    std::string text;
    bool success;
  } cases[] = {
      {"exit 0", "exit status: 0", true},
      {"exit 3", "exit status: 3", false},
      {"kill -9 $$", "signal: 9", false},
      {"kill -TERM $$", "signal: 15", false},
  };
  for (auto& c : cases) {
    auto o = run(sh(c.script), {});
    ASSERT_TRUE(o.ok()) << c.script;
    EXPECT_EQ(o->status.text(), c.text) << c.script;
    EXPECT_EQ(o->status.success(), c.success) << c.script;
  }
}

// The child writes 1 MiB to stderr before it writes anything to stdout: a
// reader that drains stdout first would wait for ever.
TEST(Process, DrainsBothPipesTogether) {
  const char* script = "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; echo done >&2";
  auto blocking = run(sh(script), {});
  ASSERT_TRUE(blocking.ok());
  auto async = run_coro(run_async(sh(script), {}));
  ASSERT_TRUE(async.ok());
  for (auto* o : {&*blocking, &*async}) {
    EXPECT_TRUE(o->status.success());
    EXPECT_EQ(o->out.size(), 1048576u);
    EXPECT_EQ(o->out_total, 1048576u);
    EXPECT_EQ(o->err_total, 1048576u + 5);
    EXPECT_EQ(o->err.substr(o->err.size() - 5), "done\n");
  }
}

// Past the cap the stream is still read to its end (the child is not left
// blocked on a full pipe), and only the first bytes are kept.
TEST(Process, CapturesUpToTheCapAndDrainsTheRest) {
  const char* script = "head -c 10485760 /dev/zero | tr '\\0' a; echo err-line >&2; exit 4";
  CaptureLimits lim;
  lim.max_stdout = 65536;
  lim.max_stderr = 3;
  auto b = run(sh(script), lim);
  ASSERT_TRUE(b.ok());
  auto a = run_coro(run_async(sh(script), lim));
  ASSERT_TRUE(a.ok());
  for (auto* o : {&*b, &*a}) {
    EXPECT_EQ(o->status.text(), "exit status: 4");
    EXPECT_EQ(o->out, std::string(65536, 'a'));
    EXPECT_EQ(o->out_total, 10485760u);
    EXPECT_EQ(o->err, "err");
    EXPECT_EQ(o->err_total, 9u);
  }
}

// A child that ignores SIGTERM: the call returns at the limit, SIGKILL
// follows two seconds later and the background reaper reaps it.
TEST(Process, TimeLimitTerminatesThenKillsAChildIgnoringSigterm) {
  quarn_test::ScratchDir dir;
  for (bool async : {false, true}) {
    auto pidfile = dir / (async ? "a.pid" : "b.pid");
    Command c = sh("trap '' TERM; echo $$ > '" + pidfile.string() + "'; exec sleep 30");
    CaptureLimits lim;
    lim.time_limit = 1500ms;  // long enough for the shell to set its trap on a loaded machine
    auto t0 = std::chrono::steady_clock::now();
    auto o = async ? run_coro(run_async(c, lim)) : run(c, lim);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(o.ok());
    EXPECT_TRUE(o->timed_out);
    EXPECT_LT(took, 3000ms);  // not held up by the two-second grace period
    ASSERT_TRUE(o->lingering);
    pid_t pid = read_pid(pidfile);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(o->lingering->reaped());  // SIGTERM ignored: still running
    ASSERT_TRUE(eventually([&] { return o->lingering->reaped(); }, 10s));
    EXPECT_EQ(o->lingering->status()->text(), "signal: 9");
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST(Process, EnvironmentChangesAndStreamModes) {
  ::setenv("QUARN_TEST_KEEP", "kept", 1);
  ::setenv("QUARN_TEST_DROP", "dropped", 1);
  Command c = sh("echo \"$QUARN_TEST_KEEP|${QUARN_TEST_DROP-unset}|$QUARN_TEST_NEW\"; cat; echo e >&2");
  c.env = {{"QUARN_TEST_DROP", std::nullopt}, {"QUARN_TEST_NEW", "new value"}};
  c.in = Stdio::Null;
  c.err = Stdio::Null;
  auto o = run(c, {});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->out, "kept|unset|new value\n");
  EXPECT_EQ(o->err_total, 0u);  // stderr went to the null device
  EXPECT_TRUE(o->status.success());
}

// The parent holds a descriptor without close-on-exec, ignores SIGPIPE and
// SIGUSR2 and blocks SIGUSR1: the child sees only 0-2, nothing ignored and
// nothing blocked.
TEST(Process, ChildGetsOnlyStdioDefaultSignalsAndEmptyMask) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The shell lists its own descriptors through a glob, in its own process;
  // the glob's directory handle is the only descriptor above 2.
  auto o = run(sh("for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done; echo"), {});
  // grep reads its own status: a shell reading its own would race with its
  // forks, around which it blocks every signal for a moment.
  auto masks = run(Command{{"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}}, {});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGUSR2, old_usr2);
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked);

  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(masks.ok());
  EXPECT_EQ(o->out, "0 1 2 3 \n");
  std::istringstream lines(masks->out);
  std::string ign, blk;
  std::getline(lines, blk);  // /proc lists SigBlk before SigIgn
  std::getline(lines, ign);
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored in
  // every child; no program can use them through glibc.
  ASSERT_EQ(ign.substr(0, 8), "SigIgn:\t") << masks->out;
  EXPECT_EQ(std::stoull(ign.substr(8), nullptr, 16) & ~0x180000000ull, 0u) << masks->out;
  EXPECT_EQ(blk, "SigBlk:\t0000000000000000") << masks->out;
}

TEST(Process, CancellingAnAsyncRunKillsAndReapsTheChild) {
  quarn_test::ScratchDir dir;
  auto pidfile = dir / "pid";
  using namespace asio::experimental::awaitable_operators;
  auto race = [](Command c) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    auto r = co_await (run_async(std::move(c), {}) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(run_coro(race(sh("echo $$ > '" + pidfile.string() + "'; exec sleep 30"))));
  pid_t pid = read_pid(pidfile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(eventually([] { return reaper_backlog() == 0; }));
}

TEST(Process, AsyncWaitAndSignals) {
  auto c = spawn(Command{{"sleep", "30"}});
  ASSERT_TRUE(c.ok());
  pid_t pid = c->pid();
  EXPECT_TRUE(c->send_signal(SIGTERM));
  auto st = run_coro(c->async_wait());
  EXPECT_EQ(st.text(), "signal: 15");
  EXPECT_TRUE(c->state()->reaped());
  EXPECT_FALSE(c->send_signal(SIGTERM));  // never signals a reaped (reusable) pid
  EXPECT_TRUE(process_gone(pid));
}

TEST(Process, DroppedChildIsKilledAndReapedInTheBackground) {
  pid_t pid;
  {
    auto c = spawn(Command{{"sleep", "30"}, Stdio::Inherit, Stdio::Pipe});
    ASSERT_TRUE(c.ok());
    pid = c->pid();
  }
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(Process, ShutdownKillsAdapterChildrenOnly) {
  Command adapter{{"sleep", "30"}};
  adapter.adapter_child = true;
  auto a = spawn(adapter);
  auto other = spawn(Command{{"sleep", "30"}});
  ASSERT_TRUE(a.ok() && other.ok());
  kill_adapter_children();
  EXPECT_EQ(a->wait().text(), "signal: 9");
  EXPECT_FALSE(other->state()->try_reap().has_value());
  other->send_signal(SIGTERM);
  EXPECT_EQ(other->wait().text(), "signal: 15");
}

// Adapter children ask the kernel for SIGKILL when their parent dies, so a
// daemon killed outright leaves none behind; other children run on. The
// kernel counts the thread that started a child as its parent, so a thread
// that ends stands in here for the daemon's death.
TEST(Process, AdapterChildrenEndWithTheirParentOthersRunOn) {
  Command adapter{{"sleep", "30"}};
  adapter.adapter_child = true;
  std::optional<Child> a, other;
  std::thread([&] {
    auto x = spawn(adapter);
    auto y = spawn(Command{{"sleep", "30"}});
    if (x.ok()) a = std::move(*x);
    if (y.ok()) other = std::move(*y);
  }).join();
  ASSERT_TRUE(a && other);
  EXPECT_EQ(a->wait().text(), "signal: 9");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(other->state()->try_reap().has_value());
  other->send_signal(SIGTERM);
  EXPECT_EQ(other->wait().text(), "signal: 15");
}

// An adapter child leads a process group of its own; whatever it forks goes
// with it when it exits, when its time limit kills it and at shutdown, even
// a grandchild that keeps the output pipe open.
TEST(Process, AdapterChildTakesItsWholeProcessGroupAlong) {
  quarn_test::ScratchDir dir;
  auto pidfile = dir / "pid";
  const std::string leader = "echo $$ > '" + pidfile.string() + "'; ";
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    bool timed_out;
    std::string out;
  };
  const Case cases[] = {
      {"exits, grandchild holds stdout", leader + "sleep 300 & echo done", 20s, false, "done\n"},
      {"exits, grandchild detached", leader + "sleep 300 >/dev/null 2>&1 </dev/null & echo done", 20s, false,
       "done\n"},
      {"time limit", leader + "sleep 300 & sleep 300", 300ms, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidfile);
    Command cmd = sh(c.script);
    cmd.adapter_child = true;
    CaptureLimits limits;
    limits.time_limit = c.limit;
    auto started = std::chrono::steady_clock::now();
    auto r = run_coro(run_async(cmd, limits));
    ASSERT_TRUE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(r->timed_out, c.timed_out);
    EXPECT_EQ(r->out, c.out);
    if (!c.timed_out) {
      EXPECT_TRUE(r->status.success()) << r->status.text();
    }
    pid_t pgid = read_pid(pidfile);
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(eventually([&] { return !process_group_alive(pgid); }));
  }

  // Shutdown: the group goes, not only its leader.
  std::filesystem::remove(pidfile);
  Command cmd = sh(leader + "sleep 300 & wait");
  cmd.adapter_child = true;
  auto child = spawn(cmd);
  ASSERT_TRUE(child.ok());
  pid_t pgid = read_pid(pidfile);
  ASSERT_EQ(pgid, child->pid());
  EXPECT_EQ(::getpgid(pgid), pgid);
  EXPECT_TRUE(eventually([&] { return process_group_alive(pgid); }));
  kill_adapter_children();
  EXPECT_EQ(child->wait().text(), "signal: 9");
  EXPECT_TRUE(eventually([&] { return !process_group_alive(pgid); }));
}
