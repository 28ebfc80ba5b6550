#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "daemon/adapters/blocking_loop.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/core/supervisor.hpp"

using namespace quarnd;
using namespace std::chrono_literals;

namespace {

quarn::Status run_to_end(BlockingLoop loop) {
  asio::io_context io;
  std::optional<quarn::Status> out;
  asio::co_spawn(io, run_blocking_loop("test-loop", std::move(loop)), [&](std::exception_ptr ep, quarn::Status st) {
    ASSERT_FALSE(ep);
    out = std::move(st);
  });
  io.run();
  return std::move(*out);
}

TEST(BlockingLoop, TheLoopsResultOrExceptionIsTheRunsResult) {
  EXPECT_TRUE(run_to_end([](const StopSignal&) { return quarn::Status{}; }).ok());

  auto failed = run_to_end([](const StopSignal&) -> quarn::Status { return quarn::Error("no device"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no device");

  auto thrown = run_to_end([](const StopSignal&) -> quarn::Status { throw std::runtime_error("bad state"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "blocking loop failed: bad state");
}

// run_to_end destroys its io_context as soon as the run has its result, while
// the loop's thread may still be handing it over: the hand-over must not touch
// the context after the run could have resumed (a thread sanitizer build
// reports the use after free when it does).
TEST(BlockingLoop, TheRunsContextMayGoWhileTheLoopThreadFinishes) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(run_to_end([](const StopSignal&) { return quarn::Status{}; }).ok()) << i;
  }
}

TEST(BlockingLoop, WaitReadableReportsDataTimeOutAndStop) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto stop = StopSignal::create();
  ASSERT_TRUE(stop.ok());
  auto r = wait_readable(p[0], **stop, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wake::TimedOut);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  r = wait_readable(p[0], **stop, -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wake::Readable);
  (*stop)->raise();
  r = wait_readable(p[0], **stop, -1);  // stop wins over data
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Wake::Stopped);
  ::close(p[0]);
  ::close(p[1]);
}

// A run abandoned by the shutdown race stops its loop wherever the loop
// waits (its poll, or a blocking send on a full queue), without any worker
// thread waiting for it.
TEST(BlockingLoop, AnAbandonedRunStopsItsLoopInPollAndInAFullSend) {
  for (const bool in_send : {false, true}) {
    SCOPED_TRACE(in_send ? "blocked in send" : "blocked in poll");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto [tx, rx] = make_bounded<Event>(1);
    ASSERT_TRUE(tx.try_send(Event{}));  // full
    auto loop_started = std::make_shared<std::promise<void>>();
    auto loop_ended = std::make_shared<std::promise<std::string>>();
    BlockingLoop loop = [=, tx = tx](const StopSignal& stop) mutable -> quarn::Status {
      loop_started->set_value();
      if (in_send) {
        const bool sent = tx.send_blocking(Event{}, stop.predicate());
        loop_ended->set_value(sent ? "sent" : stop.raised() ? "stopped" : "closed");
      } else {
        auto w = wait_readable(p[0], stop, -1);
        loop_ended->set_value(w.ok() && *w == Wake::Stopped ? "stopped" : "other");
      }
      return quarn::Status{};
    };
    tx.reset();

    asio::io_context io;
    WatchSender<bool> flag(false);
    auto flag_rx = flag.subscribe();
    std::optional<std::optional<quarn::Status>> raced;
    const StatusTask task = [loop] { return run_blocking_loop("test-loop", loop); };
    asio::co_spawn(io, race_with_flag(task, flag_rx), [&](std::exception_ptr, std::optional<quarn::Status> r) {
      raced = std::move(r);
    });
    std::thread worker([&] { io.run(); });
    loop_started->get_future().wait();
    flag.set(true);
    auto ended = loop_ended->get_future();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), "stopped");
    worker.join();
    ASSERT_TRUE(raced.has_value());
    EXPECT_FALSE(raced->has_value());  // abandoned, not completed
    ::close(p[0]);
    ::close(p[1]);
  }
}

}  // namespace

// A loop asleep in its poll with no time-out ends when the receiver of its
// queue goes; a handle dropped before that leaves the signal alone, and a
// queue already closed raises it at once.
TEST(BlockingLoop, TheQueuesReceiverGoingRaisesTheStopSignal) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    auto stop = StopSignal::create().value();
    auto [tx, rx] = make_bounded<Event>(4);
    std::optional<Receiver<Event>> receiver(std::move(rx));
    auto waiting = std::async(std::launch::async, [&, stop] {
      const auto gone = stop->raise_when_receiver_gone(tx);
      return wait_readable(p[0], *stop, -1);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    receiver.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto woke = waiting.get();
    ASSERT_TRUE(woke.ok());
    EXPECT_EQ(*woke, Wake::Stopped);
  }
  {
    auto stop = StopSignal::create().value();
    auto [tx, rx] = make_bounded<Event>(4);
    { const auto dropped = stop->raise_when_receiver_gone(tx); }
    rx.close();
    EXPECT_FALSE(stop->raised());
    const auto late = stop->raise_when_receiver_gone(tx);
    EXPECT_TRUE(stop->raised());
  }
  ::close(p[0]);
  ::close(p[1]);
}
