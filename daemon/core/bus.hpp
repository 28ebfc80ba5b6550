// Broadcast ring: every receiver sees every item sent after it subscribed.
// Sending never waits; a receiver more than `capacity` items behind is told
// how many it missed and jumps to the oldest item still kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "daemon/core/waker.hpp"

namespace quarnd {

namespace detail {
template <class T>
struct BusState {
  explicit BusState(size_t c) : cap(c), ring(c) {}
  std::mutex m;
  const size_t cap;
  std::vector<std::shared_ptr<const T>> ring;
  uint64_t head = 0;  // number of items ever sent
  size_t senders = 1;
  std::vector<std::shared_ptr<Waker>> wakers;  // one per live receiver
  // Sees every item as it is sent, under the lock: nothing can overtake it.
  std::function<void(const std::shared_ptr<const T>&)> recorder;
};
}  // namespace detail

template <class T>
class BusReceiver;

template <class T>
class BusSender {
 public:
  BusSender() = default;
  explicit BusSender(std::shared_ptr<detail::BusState<T>> s) : s_(std::move(s)) {}
  BusSender(const BusSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  BusSender(BusSender&& o) noexcept : s_(std::move(o.s_)) {}
  BusSender& operator=(BusSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BusSender() { reset(); }

  void reset() {
    if (!s_) return;
    std::vector<std::shared_ptr<Waker>> ws;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) ws = s_->wakers;
    }
    for (auto& w : ws) w->notify();
    s_.reset();
  }

  // Returns the number of receivers that will see the item (0: nobody listens).
  size_t send(T item) { return send_shared(std::make_shared<const T>(std::move(item))); }

  size_t send_shared(std::shared_ptr<const T> item) {
    std::vector<std::shared_ptr<Waker>> ws;
    {
      std::lock_guard lk(s_->m);
      if (s_->recorder) s_->recorder(item);
      s_->ring[s_->head % s_->cap] = std::move(item);
      ++s_->head;
      ws = s_->wakers;
    }
    for (auto& w : ws) w->notify();
    return ws.size();
  }

  BusReceiver<T> subscribe() const;

  // Hands every item sent from now on to `recorder`, in sending order, before
  // any receiver can see it. It runs under the bus's lock on the sending
  // thread: it must be short and must not touch the bus.
  void set_recorder(std::function<void(const std::shared_ptr<const T>&)> recorder) {
    std::lock_guard lk(s_->m);
    s_->recorder = std::move(recorder);
  }

  size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->wakers.size();
  }

 private:
  std::shared_ptr<detail::BusState<T>> s_;
};

struct BusRecv {
  enum Kind { Item, Empty, Lagged, Closed } kind;
  uint64_t missed = 0;
};

template <class T>
class BusReceiver {
 public:
  BusReceiver() = default;
  BusReceiver(std::shared_ptr<detail::BusState<T>> s, uint64_t next) : s_(std::move(s)), next_(next) {
    waker_ = std::make_shared<Waker>();
    s_->wakers.push_back(waker_);  // caller holds the lock
  }
  BusReceiver(BusReceiver&& o) noexcept : s_(std::move(o.s_)), waker_(std::move(o.waker_)), next_(o.next_) {}
  BusReceiver& operator=(BusReceiver&& o) noexcept {
    detach();
    s_ = std::move(o.s_);
    waker_ = std::move(o.waker_);
    next_ = o.next_;
    return *this;
  }
  ~BusReceiver() { detach(); }

  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard lk(s_->m);
    auto it = std::find(s_->wakers.begin(), s_->wakers.end(), waker_);
    if (it != s_->wakers.end()) *it = w;
    waker_ = std::move(w);
  }

  // Item: `out` holds the next item. Lagged: `missed` items were lost and the
  // receiver now stands at the oldest kept one. Closed: no sender is left and
  // everything sent was read. Empty: nothing new yet.
  BusRecv try_recv(std::shared_ptr<const T>& out) {
    std::lock_guard lk(s_->m);
    if (s_->head > s_->cap && next_ < s_->head - s_->cap) {
      uint64_t oldest = s_->head - s_->cap;
      uint64_t missed = oldest - next_;
      next_ = oldest;
      return {BusRecv::Lagged, missed};
    }
    if (next_ < s_->head) {
      out = s_->ring[next_ % s_->cap];
      ++next_;
      return {BusRecv::Item, 0};
    }
    if (s_->senders == 0) return {BusRecv::Closed, 0};
    return {BusRecv::Empty, 0};
  }

  // Like try_recv, but takes up to `max` waiting items into `out` (appended)
  // under one lock. Item: at least one was taken. A lag or the close is
  // reported once the items before it have been taken, by the next call.
  BusRecv try_recv_batch(std::vector<std::shared_ptr<const T>>& out, size_t max) {
    std::lock_guard lk(s_->m);
    if (s_->head > s_->cap && next_ < s_->head - s_->cap) {
      uint64_t oldest = s_->head - s_->cap;
      uint64_t missed = oldest - next_;
      next_ = oldest;
      return {BusRecv::Lagged, missed};
    }
    if (next_ < s_->head) {
      const uint64_t end = std::min<uint64_t>(s_->head, next_ + max);
      for (; next_ < end; ++next_) out.push_back(s_->ring[next_ % s_->cap]);
      return {BusRecv::Item, 0};
    }
    if (s_->senders == 0) return {BusRecv::Closed, 0};
    return {BusRecv::Empty, 0};
  }

  // Waits until try_recv_batch has something to report.
  asio::awaitable<BusRecv> recv_batch(std::vector<std::shared_ptr<const T>>& out, size_t max) {
    for (;;) {
      auto r = try_recv_batch(out, max);
      if (r.kind != BusRecv::Empty) co_return r;
      co_await waker_->wait();
      co_await detail::throw_if_cancelled();
    }
  }

  asio::awaitable<BusRecv> recv(std::shared_ptr<const T>& out) {
    for (;;) {
      auto r = try_recv(out);
      if (r.kind != BusRecv::Empty) co_return r;
      co_await waker_->wait();
      co_await detail::throw_if_cancelled();
    }
  }

  BusRecv recv_blocking(std::shared_ptr<const T>& out) {
    for (;;) {
      auto r = try_recv(out);
      if (r.kind != BusRecv::Empty) return r;
      waker_->wait_blocking();
    }
  }

 private:
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      auto it = std::find(s_->wakers.begin(), s_->wakers.end(), waker_);
      if (it != s_->wakers.end()) {
        *it = std::move(s_->wakers.back());
        s_->wakers.pop_back();
      }
    }
    // Released only after the lock: this may be the last reference to the
    // state that holds the mutex.
    s_.reset();
  }
  std::shared_ptr<detail::BusState<T>> s_;
  std::shared_ptr<Waker> waker_;
  uint64_t next_ = 0;
};

template <class T>
BusReceiver<T> BusSender<T>::subscribe() const {
  std::lock_guard lk(s_->m);
  return BusReceiver<T>(s_, s_->head);
}

template <class T>
BusSender<T> make_bus(size_t capacity) {
  return BusSender<T>(std::make_shared<detail::BusState<T>>(capacity ? capacity : 1));
}

}  // namespace quarnd
