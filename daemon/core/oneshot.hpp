// One-shot reply: the receiver sees the value, or nullopt ("dropped") when the
// sender was destroyed unanswered.
#pragma once

#include <chrono>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/core/waker.hpp"

namespace quarnd {

namespace detail {
// State shared by one sender and one receiver. The sender's single finish sets `done` under `m`,
// and `done` with an empty `value` is how a dropped sender reads. The waker is held by shared_ptr
// so that each side can copy it under the lock and use it after releasing the lock.
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool done = false;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  // Completes the pair this sender held, as dropped, before taking the other's, so its receiver is
  // not left waiting forever.
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    finish(std::nullopt);
    s_ = std::move(o.s_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  void send(T v) { finish(std::move(v)); }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  // The waker is copied under the lock and notified after the lock is released. Resetting s_ at
  // the end makes every later call a no-op, so the destructor that runs after send does not
  // overwrite the sent value with nullopt.
  void finish(std::optional<T> v) {
    if (!s_) return;
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lk(s_->m);
      s_->value = std::move(v);
      s_->done = true;
      w = s_->waker;
    }
    w->notify();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // Checks `done` under the lock and otherwise waits on the waker, then checks again, because a
  // wake-up is only a hint. Cancellation is checked after each wait.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<Waker> w;
      {
        std::lock_guard lk(s_->m);
        if (s_->done) co_return std::move(s_->value);
        w = s_->waker;
      }
      co_await w->wait();
      co_await detail::throw_if_cancelled();
    }
  }

  std::optional<T> recv_blocking() {
    for (;;) {
      std::shared_ptr<Waker> w;
      {
        std::lock_guard lk(s_->m);
        if (s_->done) return std::move(s_->value);
        w = s_->waker;
      }
      w->wait_blocking();
    }
  }

  // The same with a bound: after `limit` without an answer, `timed_out` is
  // set and nullopt returned.
  std::optional<T> recv_blocking_for(std::chrono::milliseconds limit, bool& timed_out) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    timed_out = false;
    for (;;) {
      std::shared_ptr<Waker> w;
      {
        std::lock_guard lk(s_->m);
        if (s_->done) return std::move(s_->value);
        w = s_->waker;
      }
      // Rounded up so that, say, 0.3 ms left waits 1 ms instead of reading as 0 and timing out
      // before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        return std::nullopt;
      }
      w->wait_blocking_for(left);
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace quarnd
