#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "daemon/core/supervisor.hpp"

using namespace quarnd;
using namespace std::chrono_literals;

namespace {

// What a test adapter does on each run, and what it saw.
struct Script {
  std::vector<bool> outcomes{false};  // per run: true = clean exit, false = failure; the last repeats
  bool run_until_cancelled = false;   // wait in a cancellable timer instead
  bool fail_start = false;
  bool fail_stop = false;
  std::atomic<int> runs{0};
  std::promise<void> running;  // fulfilled when the first run starts
};

struct TestAdapter : AdapterHooks {
  std::shared_ptr<Script> script;

  std::string name() const { return "podman"; }

  asio::awaitable<quarn::Status> start() {
    if (script->fail_start) co_return quarn::Error("start refused");
    co_return quarn::Status{};
  }
  asio::awaitable<quarn::Status> stop() {
    if (script->fail_stop) co_return quarn::Error("stop refused");
    co_return quarn::Status{};
  }

  asio::awaitable<quarn::Status> run(Sender<Event>) {
    const int i = script->runs++;
    if (i == 0) script->running.set_value();
    if (script->run_until_cancelled) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return quarn::Status{};
    }
    const auto& o = script->outcomes;
    if (o[std::min<size_t>(i, o.size() - 1)]) co_return quarn::Status{};
    co_return quarn::Error("boom", {"inner cause"});
  }
};
static_assert(Adapter<TestAdapter>);

// Supervisor log lines, without time and level prefix: "<message> <fields>".
std::vector<std::string> supervisor_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  const std::string marker = std::string(kSupervisorTarget) + ": ";
  while (std::getline(in, line)) {
    auto p = line.find(marker);
    if (p != std::string::npos) lines.push_back(line.substr(p + marker.size()));
  }
  return lines;
}

struct Fixture {
  asio::io_context io;
  WatchSender<bool> flag{false};
  std::pair<Sender<Event>, Receiver<Event>> raw = make_bounded<Event>(8);
  AdapterStatusHandle status = std::make_shared<AdapterStatusMap>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::vector<uint64_t> delays;
  bool ended = false;

  Fixture() {
    setenv("NO_COLOR", "1", 1);
    log::install("info");
  }

  // A back-off without a clock: records the delay and returns at once; after
  // `stop_after` delays it sets the flag and waits in the real sleep, which
  // must then end by the flag.
  Sleeper recording_sleeper(size_t stop_after) {
    return [this, stop_after](uint64_t delay_ms, WatchReceiver<bool>& rx) -> asio::awaitable<SleepOutcome> {
      delays.push_back(delay_ms);
      if (delays.size() < stop_after) co_return SleepOutcome::Elapsed;
      flag.set(true);
      co_return co_await sleep_or_shutdown(600'000, rx);
    };
  }

  void spawn(Sleeper sleeper) {
    asio::co_spawn(io,
                   supervise_adapter("podman", TestAdapter{{}, script}, raw.first, flag.subscribe(), status,
                                     std::move(sleeper)),
                   [this](std::exception_ptr) { ended = true; });
  }

  std::vector<std::string> run_captured() {
    testing::internal::CaptureStdout();
    io.run();
    return supervisor_lines(testing::internal::GetCapturedStdout());
  }

  // Runs the loop on a thread; `act` runs once the first run has started.
  std::vector<std::string> run_threaded(const std::function<void()>& act) {
    testing::internal::CaptureStdout();
    std::thread t([this] { io.run(); });
    auto started = script->running.get_future();
    EXPECT_EQ(started.wait_for(30s), std::future_status::ready);
    act();
    t.join();
    return supervisor_lines(testing::internal::GetCapturedStdout());
  }

  std::optional<bool> stopped_entry() {
    std::shared_lock rd(status->lock);
    auto it = status->stopped.find("podman");
    if (it == status->stopped.end()) return std::nullopt;
    return it->second;
  }
};

std::string failed() { return "adapter task failed adapter=podman error=boom"; }
std::string clean() { return "adapter task exited cleanly adapter=podman"; }
std::string restart(int ms) {
  return "restarting adapter after failure adapter=podman delay_ms=" + std::to_string(ms);
}
std::string shutdown() { return "shutdown requested adapter=podman"; }

}  // namespace

TEST(Supervisor, BackoffDoublesFromOneSecondUpToItsCap) {
  Fixture f;
  f.spawn(f.recording_sleeper(8));
  auto lines = f.run_captured();
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.delays, (std::vector<uint64_t>{1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000}));
  EXPECT_EQ(f.script->runs, 8);
  std::vector<std::string> expected;
  for (uint64_t d : f.delays) {
    expected.push_back(failed());
    expected.push_back(restart(static_cast<int>(d)));
  }
  expected.push_back(shutdown());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(f.stopped_entry(), true);  // the last run ended and its stop hook succeeded
}

TEST(Supervisor, CleanExitWaitsHalfASecondAndResetsTheCount) {
  Fixture f;
  f.script->outcomes = {false, false, true, false};
  f.spawn(f.recording_sleeper(4));
  auto lines = f.run_captured();
  EXPECT_EQ(f.delays, (std::vector<uint64_t>{1000, 2000, 500, 1000}));
  EXPECT_EQ(lines, (std::vector<std::string>{failed(), restart(1000), failed(), restart(2000), clean(), restart(500),
                                             failed(), restart(1000), shutdown()}));
}

TEST(Supervisor, FlagAlreadyTrueNeverRunsTheAdapter) {
  Fixture f;
  f.flag.set(true);
  f.spawn(f.recording_sleeper(100));
  auto lines = f.run_captured();
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.script->runs, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{shutdown()}));
  EXPECT_EQ(f.stopped_entry(), std::nullopt);
}

TEST(Supervisor, ShutdownDuringTheBackoffEndsTheWaitAtOnce) {
  Fixture f;
  std::promise<void> waiting;
  // The real sleep with a delay no test run reaches: only the flag can end it.
  f.spawn([&](uint64_t delay_ms, WatchReceiver<bool>& rx) -> asio::awaitable<SleepOutcome> {
    f.delays.push_back(delay_ms);
    waiting.set_value();
    co_return co_await sleep_or_shutdown(600'000, rx);
  });
  auto lines = f.run_threaded([&] {
    ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
    f.flag.set(true);
  });
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.script->runs, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{failed(), restart(1000), shutdown()}));
}

TEST(Supervisor, ShutdownWhileRunningEndsWithoutRestart) {
  Fixture f;
  f.script->run_until_cancelled = true;
  f.spawn(f.recording_sleeper(100));
  auto lines = f.run_threaded([&] { f.flag.set(true); });
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.script->runs, 1);
  EXPECT_TRUE(f.delays.empty());
  // Either the supervisor noticed first, or the run did and ended cleanly.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), shutdown());
  EXPECT_LE(lines.size(), 2u);
  if (lines.size() == 2) {
    EXPECT_EQ(lines[0], clean());
  }
}

TEST(Supervisor, FlagSenderGoneCountsAsShutdown) {
  Fixture f;
  f.script->run_until_cancelled = true;
  f.spawn(f.recording_sleeper(100));
  auto lines = f.run_threaded([&] { f.flag.close(); });
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.script->runs, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), shutdown());
}

TEST(RunSupervised, HooksAndStatusEntry) {
  struct Row {
    const char* what;
    bool fail_start, fail_stop;
    std::vector<bool> outcomes;
    std::string error;  // empty: success
    std::optional<bool> entry;
  } rows[] = {
      {"clean run", false, false, {true}, "", true},
      {"failed run", false, false, {false}, "boom", true},
      {"start hook fails: status untouched", true, false, {true}, "start refused", std::nullopt},
      {"stop hook fails: its error wins, entry stays running", false, true, {false}, "stop refused", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.script->fail_start = row.fail_start;
    f.script->fail_stop = row.fail_stop;
    f.script->outcomes = row.outcomes;
    std::optional<quarn::Status> result;
    asio::co_spawn(f.io, run_supervised(TestAdapter{{}, f.script}, f.raw.first, f.flag.subscribe(), f.status),
                   [&](std::exception_ptr, quarn::Status st) { result = std::move(st); });
    f.io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ok() ? std::string() : result->error().message, row.error);
    EXPECT_EQ(f.stopped_entry(), row.entry);
  }
}

// A change of the flag, or the loss of its sender, cancels a waiting run:
// the attempt succeeds, the stop hook runs and the run's sender is dropped.
TEST(RunSupervised, ShutdownCancelsTheRunAndDropsItsSender) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "flag sender gone" : "flag set");
    Fixture f;
    f.script->run_until_cancelled = true;
    std::optional<quarn::Status> result;
    asio::co_spawn(f.io,
                   run_supervised(TestAdapter{{}, f.script}, std::move(f.raw.first), f.flag.subscribe(), f.status),
                   [&](std::exception_ptr, quarn::Status st) { result = std::move(st); });
    std::thread t([&] { f.io.run(); });
    ASSERT_EQ(f.script->running.get_future().wait_for(30s), std::future_status::ready);
    if (close) {
      f.flag.close();
    } else {
      f.flag.set(true);
    }
    t.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
    EXPECT_EQ(f.stopped_entry(), true);
    Event e;
    EXPECT_EQ(f.raw.second.try_recv(e), Poll::Closed);  // no sender is left
  }
}

TEST(Backoff, DelayTableAndSaturatingCount) {
  const std::pair<uint32_t, uint64_t> table[] = {{0, 500},     {1, 1000},  {2, 2000},  {3, 4000},
                                                 {4, 8000},    {5, 16000}, {6, 32000}, {7, 32000},
                                                 {UINT32_MAX, 32000}};
  for (auto [failures, ms] : table) EXPECT_EQ(backoff_delay_ms(failures), ms) << failures;
  EXPECT_EQ(add_failure(UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(add_failure(6), 7u);
}

TEST(SleepOrShutdown, ElapsedOrFlag) {
  asio::io_context io;
  WatchSender<bool> flag(false);
  std::vector<SleepOutcome> got;
  auto sleep_once = [&](uint64_t ms) {
    asio::co_spawn(
        io,
        [&, ms, rx = flag.subscribe()]() mutable -> asio::awaitable<void> {
          got.push_back(co_await sleep_or_shutdown(ms, rx));
        },
        asio::detached);
  };
  sleep_once(1);  // nobody touches the flag
  io.run();
  sleep_once(600'000);
  flag.set(true);  // the value is not read: any change ends the wait
  io.restart();
  io.run();
  sleep_once(600'000);
  flag.close();
  io.restart();
  io.run();
  EXPECT_EQ(got, (std::vector<SleepOutcome>{SleepOutcome::Elapsed, SleepOutcome::FlagChanged,
                                            SleepOutcome::FlagChanged}));
}

// An abandoned race abandons what it runs: a run raced against a flag that
// never changes still ends when the race around it loses to its own flag.
// Otherwise the inner run (here a one-hour wait) would keep going unowned.
asio::awaitable<quarn::Status> hour_long_run() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  co_return quarn::Status{};
}

asio::awaitable<quarn::Status> inner_race(std::shared_ptr<WatchSender<bool>> quiet) {
  auto rx = quiet->subscribe();
  const StatusTask op = [] { return hour_long_run(); };
  auto r = co_await race_with_flag(op, rx);
  co_return r ? *r : quarn::Status{};
}

TEST(RaceWithFlag, AbandoningTheRaceAbandonsTheNestedRun) {
  asio::io_context io;
  WatchSender<bool> outer_flag(false);
  auto quiet = std::make_shared<WatchSender<bool>>(false);  // never set
  auto outer_rx = outer_flag.subscribe();
  std::promise<bool> lost;
  const StatusTask op = [quiet] { return inner_race(quiet); };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { lost.set_value(!(co_await race_with_flag(op, outer_rx))); },
                 asio::detached);
  std::thread t([&] { io.run(); });
  // Let the inner race start waiting before the outer flag changes.
  asio::post(io, [&] { outer_flag.set(true); });
  auto done = lost.get_future();
  EXPECT_TRUE(done.get());
  // io.run() returns only when nothing is left running, the hour-long wait included.
  auto joined = std::async(std::launch::async, [&] { t.join(); });
  EXPECT_EQ(joined.wait_for(60s), std::future_status::ready);
  if (joined.wait_for(0s) != std::future_status::ready) {
    io.stop();
    joined.wait();
  }
}
