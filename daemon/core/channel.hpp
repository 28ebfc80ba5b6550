// Multi-producer, single-consumer channel; bounded (capacity > 0) or unbounded.
//
// Closing follows ownership: a channel closes when its last sender is gone
// (the receiver still drains what was queued), and sends fail once the
// receiver is gone.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/core/waker.hpp"

namespace quarnd {

namespace detail {
template <class T>
struct ChanState {
  explicit ChanState(size_t c) : cap(c) {}
  std::mutex m;
  std::deque<T> q;
  const size_t cap;  // 0 = unbounded
  size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<Waker> recv_waker = std::make_shared<Waker>();
  std::vector<std::shared_ptr<Waker>> send_wakers;  // bounded senders waiting for room
  std::condition_variable room;
  // Run once, after the lock, when the receiver goes.
  std::vector<std::pair<uint64_t, std::function<void()>>> close_hooks;
  uint64_t hook_ids = 0;

  void wake_senders_locked() {
    for (auto& w : send_wakers) w->notify();
    send_wakers.clear();
    room.notify_all();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!s_) return;
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) w = s_->recv_waker;
    }
    if (w) w->notify();
    s_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

  // Never waits: on a bounded channel a full queue refuses the item.
  // False when the receiver is gone (or the bounded queue is full).
  bool try_send(T item) {
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lk(s_->m);
      if (!s_->receiver_alive) return false;
      if (s_->cap && s_->q.size() >= s_->cap) return false;
      s_->q.push_back(std::move(item));
      w = s_->recv_waker;
    }
    w->notify();
    return true;
  }

  // Unbounded channels: never waits. False when the receiver is gone.
  bool send(T item) { return try_send(std::move(item)); }

  // Queues the items in order under one lock with one wake-up, so the
  // receiver takes them back to back, with nothing sent meanwhile between
  // them. Never waits. Returns how many were taken: all of them, or none
  // when the receiver is gone or a bounded queue lacks room for them all.
  size_t send_batch(std::vector<T>& items) {
    if (items.empty()) return 0;
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lk(s_->m);
      if (!s_->receiver_alive) return 0;
      if (s_->cap && s_->q.size() + items.size() > s_->cap) return 0;
      for (auto& item : items) s_->q.push_back(std::move(item));
      w = s_->recv_waker;
    }
    w->notify();
    return items.size();
  }

  // Like send_batch on an unbounded channel, but first waits while
  // `high_water` or more items are queued: a producer that can outrun the
  // receiver (a client pipelining requests) is held back instead of growing
  // the queue without bound. All items are queued once there is room for the
  // first; false (none taken) when the receiver is gone.
  asio::awaitable<bool> send_batch_async(std::vector<T>& items, size_t high_water) {
    if (items.empty()) co_return true;
    std::shared_ptr<Waker> self_waker;
    for (;;) {
      std::shared_ptr<Waker> w;
      {
        std::lock_guard lk(s_->m);
        if (!s_->receiver_alive) co_return false;
        if (s_->q.size() < high_water) {
          for (auto& item : items) s_->q.push_back(std::move(item));
          w = s_->recv_waker;
        } else {
          if (!self_waker) self_waker = std::make_shared<Waker>();
          s_->send_wakers.push_back(self_waker);
        }
      }
      if (w) {
        w->notify();
        co_return true;
      }
      co_await self_waker->wait();
      co_await detail::throw_if_cancelled();
    }
  }

  // Bounded channels from a coroutine: waits while full. False when the receiver is gone.
  asio::awaitable<bool> send_async(T item) {
    std::vector<T> one;
    one.push_back(std::move(item));
    co_return co_await send_batch_async(one, s_->cap ? s_->cap : std::numeric_limits<size_t>::max());
  }

  // Bounded channels from a plain thread: waits while full, until the receiver
  // is gone or `stop` returns true (checked at least every `poll`).
  bool send_blocking(T item, const std::function<bool()>& stop = nullptr,
                     std::chrono::milliseconds poll = std::chrono::milliseconds(200)) {
    std::shared_ptr<Waker> w;
    {
      std::unique_lock lk(s_->m);
      for (;;) {
        if (!s_->receiver_alive) return false;
        if (!s_->cap || s_->q.size() < s_->cap) break;
        if (stop && stop()) return false;
        s_->room.wait_for(lk, poll);
      }
      s_->q.push_back(std::move(item));
      w = s_->recv_waker;
    }
    w->notify();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return !s_->receiver_alive;
  }

  // Keeps a hook registered with on_receiver_gone while it lives.
  class CloseHook {
   public:
    CloseHook(std::shared_ptr<detail::ChanState<T>> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    CloseHook(CloseHook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
    CloseHook(const CloseHook&) = delete;
    CloseHook& operator=(const CloseHook&) = delete;
    CloseHook& operator=(CloseHook&&) = delete;
    ~CloseHook() {
      if (!s_) return;
      std::function<void()> dropped;  // destroyed after the lock
      std::lock_guard lk(s_->m);
      auto& hooks = s_->close_hooks;
      auto it = std::find_if(hooks.begin(), hooks.end(), [&](const auto& h) { return h.first == id_; });
      if (it != hooks.end()) {
        dropped = std::move(it->second);
        hooks.erase(it);
      }
    }

   private:
    std::shared_ptr<detail::ChanState<T>> s_;
    uint64_t id_;
  };

  // Runs `hook` once when the receiver goes: on the thread that closes it,
  // or at once when it is gone already. A hook may run just as its handle is
  // dropped, so it must own what it touches.
  [[nodiscard]] CloseHook on_receiver_gone(std::function<void()> hook) {
    {
      std::lock_guard lk(s_->m);
      if (s_->receiver_alive) {
        const uint64_t id = ++s_->hook_ids;
        s_->close_hooks.emplace_back(id, std::move(hook));
        return CloseHook(s_, id);
      }
    }
    hook();
    return CloseHook(nullptr, 0);
  }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return static_cast<bool>(s_); }

  // Marks the receiver gone: later sends fail and queued items are destroyed.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->q);
      hooks.swap(s_->close_hooks);
      s_->wake_senders_locked();
    }
    for (auto& [id, hook] : hooks) hook();
    s_.reset();
  }

  // Routes wake-ups of this channel to a loop's shared waker.
  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard lk(s_->m);
    s_->recv_waker = std::move(w);
  }

  Poll try_recv(T& out) {
    std::lock_guard lk(s_->m);
    if (!s_->q.empty()) {
      out = std::move(s_->q.front());
      s_->q.pop_front();
      if (s_->cap || !s_->send_wakers.empty()) s_->wake_senders_locked();
      return Poll::Ready;
    }
    return s_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

  // Takes up to `max` queued items, in order, under one lock (appended to
  // `out`). Ready when at least one was taken.
  Poll try_recv_batch(std::vector<T>& out, size_t max) {
    std::lock_guard lk(s_->m);
    if (!s_->q.empty()) {
      const size_t n = std::min(max, s_->q.size());
      for (size_t i = 0; i < n; ++i) {
        out.push_back(std::move(s_->q.front()));
        s_->q.pop_front();
      }
      if (s_->cap || !s_->send_wakers.empty()) s_->wake_senders_locked();
      return Poll::Ready;
    }
    return s_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

  // Waits for try_recv_batch to take something; false once every sender is
  // gone and the queue is drained.
  asio::awaitable<bool> recv_batch(std::vector<T>& out, size_t max) {
    co_return co_await wait_polling([&] { return try_recv_batch(out, max); }, [this] { return waker(); }) ==
        Poll::Ready;
  }

  // nullopt once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> recv() {
    T item;
    if (co_await wait_polling([&] { return try_recv(item); }, [this] { return waker(); }) == Poll::Closed)
      co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }

  std::optional<T> recv_blocking() {
    for (;;) {
      T item;
      switch (try_recv(item)) {
        case Poll::Ready:
          return item;
        case Poll::Closed:
          return std::nullopt;
        case Poll::Empty:
          break;
      }
      waker()->wait_blocking();
    }
  }

  size_t size() const {
    std::lock_guard lk(s_->m);
    return s_->q.size();
  }

 private:
  std::shared_ptr<Waker> waker() {
    std::lock_guard lk(s_->m);
    return s_->recv_waker;
  }
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded() {
  auto s = std::make_shared<detail::ChanState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded(size_t capacity) {
  auto s = std::make_shared<detail::ChanState<T>>(capacity ? capacity : 1);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quarnd
