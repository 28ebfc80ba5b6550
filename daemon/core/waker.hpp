// Wake-ups for the daemon's waiting loops, and the polling helpers that
// let one loop wait on several sources.
//
// Every receiver can be waited on from a coroutine (awaitable) or from a
// plain thread (blocking). A loop that waits on several sources gives each of
// them the same Waker, then polls the sources with try_* and sleeps on the
// waker when none is ready; a notify between the poll and the sleep is kept
// as "pending", so no wake is lost.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace quarnd {

// A level-triggered wake-up for one waiting loop.
//
// The awaitable wait honours per-operation cancellation (as under the `||`
// operator): a cancelled wait completes with operation_aborted, so the loser
// of a race ends without taking an item.
class Waker {
 public:
  // Set before the waker is shared: its notifications made on a thread
  // inside a WakeDeferral are dropped (see there).
  void set_deferrable() { deferrable_ = true; }

  void notify() {
    if (deferrable_ && deferring()) return;
    wake();
  }

  // Notifies even inside a WakeDeferral.
  void wake() {
    std::function<void(asio::error_code)> resume;
    {
      std::lock_guard lk(m_);
      if (resume_) {
        resume = std::move(resume_);
        resume_ = nullptr;
      } else {
        pending_ = true;
      }
    }
    cv_.notify_all();
    if (resume) resume(asio::error_code{});
  }

  // Completes at once when a notify arrived since the last wait, else at the next notify.
  asio::awaitable<void> wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
        [this](auto handler) {
          using H = decltype(handler);
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto h = std::make_shared<std::optional<H>>(std::move(handler));
          // Runs the handler on its executor; the slot is cleared first so
          // that no later cancellation reaches this finished wait.
          auto complete = [h, ex](asio::error_code ec) {
            asio::post(ex, [h, ec]() {
              H handler = std::move(**h);
              h->reset();
              asio::get_associated_cancellation_slot(handler).clear();
              std::move(handler)(ec);
            });
          };
          std::unique_lock lk(m_);
          if (pending_) {
            pending_ = false;
            lk.unlock();
            complete(asio::error_code{});
            return;
          }
          const uint64_t id = ++wait_id_;
          resume_ = std::move(complete);
          if (slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) {
              std::function<void(asio::error_code)> resume;
              {
                std::lock_guard lk(m_);
                if (wait_id_ != id || !resume_) return;
                resume = std::move(resume_);
                resume_ = nullptr;
              }
              resume(asio::error::operation_aborted);
            });
          }
        },
        asio::use_awaitable);
  }

  void wait_blocking() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return pending_; });
    pending_ = false;
  }

  // False when the time ran out without a notify.
  bool wait_blocking_for(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, d, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
  uint64_t wait_id_ = 0;
  std::function<void(asio::error_code)> resume_;
  bool deferrable_ = false;

  friend class WakeDeferral;
  static bool& deferring() {
    thread_local bool on = false;
    return on;
  }
};

// A scope in which the current thread drops the notifications of deferrable
// wakers: whoever opens it serves those waiters itself once the scope ends,
// and wakes each one it leaves with work.
class WakeDeferral {
 public:
  WakeDeferral() : outer_(Waker::deferring()) { Waker::deferring() = true; }
  ~WakeDeferral() { Waker::deferring() = outer_; }
  WakeDeferral(const WakeDeferral&) = delete;
  WakeDeferral& operator=(const WakeDeferral&) = delete;

 private:
  bool outer_;
};

namespace detail {
// After a wake: a wait that was cancelled meanwhile must not go on to take an
// item it could no longer hand over.
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
}
}  // namespace detail

enum class Poll { Ready, Empty, Closed };

inline bool nothing_yet(Poll p) { return p == Poll::Empty; }

// The awaitable wait of a receiver, built on its try_*: returns the first
// result of `poll` that is not "nothing yet" (a `nothing_yet` overload
// tells), waiting between polls on the receiver's current waker.
template <class PollFn, class WakerFn>
auto wait_polling(PollFn poll, WakerFn current_waker) -> asio::awaitable<decltype(poll())> {
  for (;;) {
    auto r = poll();
    if (!nothing_yet(r)) co_return r;
    co_await current_waker()->wait();
    co_await detail::throw_if_cancelled();
  }
}

// Loops that wait on several sources check them in a rotating order that
// starts at a random one on every pass, so that no ready source starves the
// others. A source is a callable that returns what it did: nothing to take
// (Empty), took something (Took), or ended the loop (End). A pass stops at
// the first source that did not find Empty.
enum class Pick { Empty, Took, End };

inline unsigned random_start(unsigned sources) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<unsigned>(rng() % sources);
}

template <class... Sources>
Pick poll_sources(Sources&&... sources) {
  constexpr unsigned n = sizeof...(Sources);
  const unsigned start = random_start(n);
  Pick result = Pick::Empty;
  for (unsigned k = 0; k < n && result == Pick::Empty; ++k) {
    const unsigned pick = (start + k) % n;
    unsigned i = 0;
    ((i++ == pick ? (void)(result = sources()) : (void)0), ...);
  }
  return result;
}

}  // namespace quarnd
