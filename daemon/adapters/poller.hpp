// The schedule shared by the polling adapters (git, sysfs power, sysfs
// network), and their loop: send the current reading at start, then every
// period send the reading only when it differs from the last one sent. A
// closed raw-event queue ends the run with "channel closed".
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// The tick after `due` on the grid due + k * period that is still ahead of
// `now`. Ticks that fell behind while a cycle ran (a slow read, a hung
// child, a blocked send) are skipped, never run back to back to catch up.
inline std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::steady_clock::duration period) {
  if (period <= std::chrono::steady_clock::duration::zero()) return now;
  due += period;
  if (due < now) due += period * ((now - due) / period + 1);
  return due;
}

// A periodic timer on that grid. The first wait ends at once, each later
// one at the next tick still ahead when the wait begins. Each wait returns
// how many ticks of the grid have passed since the last one (1 when none
// was skipped).
class Ticker {
 public:
  Ticker(asio::any_io_executor executor, std::chrono::steady_clock::duration period)
      : timer_(std::move(executor)), period_(period) {}

  asio::awaitable<uint64_t> wait() {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      due_ = now;
      co_return 1;
    }
    const uint64_t passed = reached(next_tick(due_, now, period_));
    timer_.expires_at(due_);
    co_await timer_.async_wait(asio::use_awaitable);
    co_return passed;
  }

  // The tick `count` ticks after the last one.
  std::chrono::steady_clock::time_point tick_after(uint64_t count) const { return due_ + period_ * count; }

  // Takes `tick`, a tick of the grid that a wait of the caller's own has
  // reached, as the last one; returns the ticks passed since the one before.
  uint64_t reached(std::chrono::steady_clock::time_point tick) {
    const auto passed = period_ > std::chrono::steady_clock::duration::zero() ? (tick - due_) / period_ : 1;
    due_ = tick;
    return passed > 0 ? static_cast<uint64_t>(passed) : 1;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point due_{};
  bool started_ = false;
};

// `to_event(last, now)` tells a reading: `last` is the reading sent before
// (nullptr for the first one of the run), so that an adapter can send only
// what changed.
template <class Read, class ToEvent>
asio::awaitable<quarn::Status> run_poller(Sender<Event> raw_tx, std::chrono::milliseconds period, Read read,
                                          ToEvent to_event) {
  Ticker ticker(co_await asio::this_coro::executor, period);
  co_await ticker.wait();
  auto last = read();
  if (!co_await raw_tx.send_async(to_event(nullptr, last))) co_return quarn::Error("channel closed");
  for (;;) {
    co_await ticker.wait();
    auto now = read();
    if (now == last) continue;
    if (!co_await raw_tx.send_async(to_event(&last, now))) co_return quarn::Error("channel closed");
    last = std::move(now);
  }
}

}  // namespace quarnd
