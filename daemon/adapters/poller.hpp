// The loop shared by the polling adapters: send the current reading at
// start, then every period send the reading only when it differs from the
// last one sent. A closed raw-event queue ends the run with "channel closed".
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

template <class Read, class ToEvent>
asio::awaitable<quarn::Status> run_poller(Sender<Event> raw_tx, std::chrono::milliseconds period, Read read,
                                          ToEvent to_event) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last = read();
  if (!co_await raw_tx.send_async(to_event(last))) co_return quarn::Error("channel closed");
  for (;;) {
    // Each sleep starts after the previous cycle's work.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto now = read();
    if (now == last) continue;
    if (!co_await raw_tx.send_async(to_event(now))) co_return quarn::Error("channel closed");
    last = std::move(now);
  }
}

}  // namespace quarnd
