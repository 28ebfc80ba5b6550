// Queue primitives that join the daemon's tasks and threads.
//
// Every receiver can be waited on from a coroutine (awaitable) or from a
// plain thread (blocking). A loop that waits on several sources gives each of
// them the same Waker, then polls the sources with try_* and sleeps on the
// waker when none is ready; a notify between the poll and the sleep is kept
// as "pending", so no wake is lost.
//
// Closing follows ownership: a channel closes when its last sender is gone
// (the receiver still drains what was queued), and sends fail once the
// receiver is gone.
#pragma once

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace quarnd {

// A level-triggered wake-up for one waiting loop.
//
// The awaitable wait honours per-operation cancellation (as under the `||`
// operator): a cancelled wait completes with operation_aborted, so the loser
// of a race ends without taking an item.
class Waker {
 public:
  void notify() {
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

// ---------------------------------------------------------------------------
// Multi-producer, single-consumer channel; bounded (capacity > 0) or unbounded.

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

  // Bounded channels from a coroutine: waits while full. False when the receiver is gone.
  asio::awaitable<bool> send_async(T item) {
    auto self_waker = std::make_shared<Waker>();
    for (;;) {
      std::shared_ptr<Waker> w;
      {
        std::lock_guard lk(s_->m);
        if (!s_->receiver_alive) co_return false;
        if (!s_->cap || s_->q.size() < s_->cap) {
          s_->q.push_back(std::move(item));
          w = s_->recv_waker;
        } else {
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
    {
      std::lock_guard lk(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->q);
      s_->wake_senders_locked();
    }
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
      if (s_->cap) s_->wake_senders_locked();
      return Poll::Ready;
    }
    return s_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

  // nullopt once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      T item;
      switch (try_recv(item)) {
        case Poll::Ready:
          co_return std::optional<T>(std::move(item));
        case Poll::Closed:
          co_return std::nullopt;
        case Poll::Empty:
          break;
      }
      co_await waker()->wait();
      co_await detail::throw_if_cancelled();
    }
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

// ---------------------------------------------------------------------------
// Broadcast ring: every receiver sees every item sent after it subscribed.
// Sending never waits; a receiver more than `capacity` items behind is told
// how many it missed and jumps to the oldest item still kept.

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
      s_->ring[s_->head % s_->cap] = std::move(item);
      ++s_->head;
      ws = s_->wakers;
    }
    for (auto& w : ws) w->notify();
    return ws.size();
  }

  BusReceiver<T> subscribe() const;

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

// ---------------------------------------------------------------------------
// Watch cell: one value, a version and a closed bit. Receivers wait for the
// next change; closing (the sender is gone) ends every wait for good.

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
    for (;;) {
      switch (try_changed()) {
        case Poll::Ready:
          co_return true;
        case Poll::Closed:
          co_return false;
        case Poll::Empty:
          break;
      }
      co_await waker_->wait();
      co_await detail::throw_if_cancelled();
    }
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

// ---------------------------------------------------------------------------
// One-shot reply: the receiver sees the value, or nullopt ("dropped") when the
// sender was destroyed unanswered.

namespace detail {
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

// ---------------------------------------------------------------------------
// Common loop sources for poll_sources.

// The shutdown flag: ends the loop once it reads true, or once its sender is
// gone (the flag can then never turn true, and every later wait would
// complete at once).
inline auto shutdown_source(WatchReceiver<bool>& flag) {
  return [&flag] {
    switch (flag.try_changed()) {
      case Poll::Ready:
        return flag.get() ? Pick::End : Pick::Took;
      case Poll::Closed:
        return Pick::End;
      case Poll::Empty:
        break;
    }
    return Pick::Empty;
  };
}

// A queue: hands the next item to `handle`; ends the loop once the queue is
// closed and drained.
template <class T, class Handle>
auto queue_source(Receiver<T>& rx, Handle handle) {
  return [&rx, handle]() mutable {
    T item;
    switch (rx.try_recv(item)) {
      case Poll::Ready:
        handle(std::move(item));
        return Pick::Took;
      case Poll::Closed:
        return Pick::End;
      case Poll::Empty:
        break;
    }
    return Pick::Empty;
  };
}

}  // namespace quarnd
