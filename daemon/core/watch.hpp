// Watch cell: one value, a version and a closed bit. Receivers wait for the
// next change; closing (the sender is gone) ends every wait for good.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "daemon/core/waker.hpp"

namespace quarnd {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  uint64_t version = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Waker>> wakers;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
    waker_ = std::make_shared<Waker>();
    s_->wakers.push_back(waker_);
  }
  // A copy has seen what the original has seen: a change the original has
  // not taken yet is still news to the copy.
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    waker_ = std::make_shared<Waker>();
    s_->wakers.push_back(waker_);
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), waker_(std::move(o.waker_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(waker_, o.waker_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    auto it = std::find(s_->wakers.begin(), s_->wakers.end(), waker_);
    if (it != s_->wakers.end()) {
      *it = std::move(s_->wakers.back());
      s_->wakers.pop_back();
    }
  }

  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard lk(s_->m);
    auto it = std::find(s_->wakers.begin(), s_->wakers.end(), waker_);
    if (it != s_->wakers.end()) *it = w;
    waker_ = std::move(w);
  }

  T get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // Ready: a new version arrived (now marked seen). Closed: the sender is gone
  // and nothing new is left. Empty: nothing changed.
  Poll try_changed() {
    std::lock_guard lk(s_->m);
    if (s_->version != seen_) {
      seen_ = s_->version;
      return Poll::Ready;
    }
    return s_->closed ? Poll::Closed : Poll::Empty;
  }

  // True on a change, false once the cell is closed.
  asio::awaitable<bool> changed() {
    co_return co_await wait_polling([this] { return try_changed(); }, [this] { return waker_; }) == Poll::Ready;
  }

  bool changed_blocking_for(std::chrono::milliseconds d) {
    switch (try_changed()) {
      case Poll::Ready:
        return true;
      case Poll::Closed:
        return false;
      case Poll::Empty:
        break;
    }
    waker_->wait_blocking_for(d);
    return try_changed() == Poll::Ready;
  }

  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->closed;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::shared_ptr<Waker> waker_;
  uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~WatchSender() { close(); }

  void set(T v) {
    std::vector<std::shared_ptr<Waker>> ws;
    {
      std::lock_guard lk(s_->m);
      s_->value = std::move(v);
      ++s_->version;
      ws = s_->wakers;
    }
    for (auto& w : ws) w->notify();
  }

  T get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

  void close() {
    if (!s_) return;
    std::vector<std::shared_ptr<Waker>> ws;
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
      ws = s_->wakers;
    }
    for (auto& w : ws) w->notify();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

}  // namespace quarnd
