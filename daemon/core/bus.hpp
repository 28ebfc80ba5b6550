// Broadcast ring: every receiver sees every item sent after it subscribed.
// A receiver more than `capacity` items behind is told how many it missed
// and jumps to the oldest item still kept. A bus given a byte budget also
// weighs its items and keeps only as many of the newest as fit in it (the
// newest always): a receiver behind the items let go for it lags likewise.
// Nor is an item every receiver has read: the ring holds only what some
// receiver has still to read, and what it lets go of counts no longer
// against the byte budget. While no receiver is subscribed nothing is kept.
//
// Sending does not wait, with one exception: a paced receiver (one that
// hands items on to a consumer outside the process) that would lose an item
// while it is not waiting on that consumer is being kept from the CPU, not
// slowed by its consumer; the send then waits for it, up to kPaceLimit in
// all. A receiver whose consumer stops taking items still falls behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/core/waker.hpp"

namespace quarnd {

namespace detail {
template <class T>
struct BusState {
  using Weigh = size_t (*)(const T&);
  BusState(size_t c, size_t budget, Weigh w) : cap(c), ring(c), byte_budget(budget), weigh(w) {
    if (weigh) weights.resize(c);
  }
  std::mutex m;
  const size_t cap;
  std::vector<std::shared_ptr<const T>> ring;
  uint64_t head = 0;  // number of items ever sent
  uint64_t tail = 0;  // the oldest item kept; the ones before it are gone
  // The byte bound: the weight of every kept item, their sum and its limit.
  const size_t byte_budget;
  const Weigh weigh;
  std::vector<size_t> weights;
  size_t bytes = 0;
  size_t senders = 1;
  std::vector<std::shared_ptr<Waker>> wakers;  // one per live receiver
  struct Cursor {
    uint64_t next = 0;    // the receiver's next item
    bool parked = false;  // a paced one: waiting on its own consumer
  };
  std::vector<std::shared_ptr<Cursor>> cursors;  // one per live receiver
  std::vector<std::shared_ptr<Cursor>> paced;    // the paced receivers' among them
  // The slowest receiver's next item when last looked for: every item
  // before it has been read by all and let go of.
  uint64_t read_by_all = 0;

  // Lets go of the items every receiver has now read (into `gone`, for the
  // caller to free after the lock); the lock is held.
  void let_go_of_read(std::vector<std::shared_ptr<const T>>& gone) {
    uint64_t slowest = head;
    for (const auto& c : cursors) slowest = std::min(slowest, c->next);
    for (uint64_t i = std::max(read_by_all, tail); i < slowest; ++i) {
      const size_t at = i % cap;
      if (ring[at]) gone.push_back(std::move(ring[at]));
      if (weigh) bytes -= std::exchange(weights[at], 0);
    }
    read_by_all = std::max(read_by_all, slowest);
  }
  std::condition_variable room;  // a paced receiver moved on, parked or left
  unsigned senders_waiting = 0;
  // Sees every item as it is sent, under the lock: nothing can overtake it.
  std::function<void(const std::shared_ptr<const T>&)> recorder;
  // Readies an item for the recorder before the lock is taken (see
  // set_recorder); set with it, read without the lock.
  std::atomic<void (*)(const T&)> prepare{nullptr};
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
    // Weighed and readied before the lock: a large item takes a while.
    const size_t weight = s_->weigh ? s_->weigh(*item) : 0;
    prepare(*item);
    std::vector<std::shared_ptr<Waker>> ws;
    std::vector<std::shared_ptr<const T>> gone;  // let go after the lock, with `item`
    {
      std::unique_lock lk(s_->m);
      if (!s_->paced.empty()) wait_for_paced(lk, weight);
      if (s_->recorder) s_->recorder(item);
      put_locked(item, weight, gone);
      ws = s_->wakers;
    }
    for (auto& w : ws) w->notify();
    return ws.size();
  }

  // Sends the items in order under one lock, waking each receiver once.
  // Returns the number of receivers that will see them.
  size_t send_batch(std::vector<std::shared_ptr<const T>>& items) {
    if (items.empty()) return receiver_count();
    std::vector<size_t> weights;
    if (s_->weigh) {
      weights.reserve(items.size());
      for (const auto& item : items) weights.push_back(s_->weigh(*item));
    }
    for (const auto& item : items) prepare(*item);
    std::vector<std::shared_ptr<Waker>> ws;
    // The items pushed out of the ring take the sent ones' places (and those
    // the byte bound let go of are put aside): all are let go after the
    // lock, which the receivers are waiting for.
    std::vector<std::shared_ptr<const T>> gone;
    {
      std::unique_lock lk(s_->m);
      for (size_t i = 0; i < items.size(); ++i) {
        const size_t weight = s_->weigh ? weights[i] : 0;
        if (!s_->paced.empty()) wait_for_paced(lk, weight);
        if (s_->recorder) s_->recorder(items[i]);
        put_locked(items[i], weight, gone);
      }
      ws = s_->wakers;
    }
    items.clear();
    for (auto& w : ws) w->notify();
    return ws.size();
  }

  BusReceiver<T> subscribe() const;

  static constexpr std::chrono::milliseconds kPaceLimit{250};

  // Hands every item sent from now on to `recorder`, in sending order, before
  // any receiver can see it. It runs under the bus's lock on the sending
  // thread: it must be short and must not touch the bus. What takes longer
  // goes in `prepare`, which the sending thread runs on each item before it
  // takes the lock (receivers wait for the lock, not for `prepare`).
  void set_recorder(std::function<void(const std::shared_ptr<const T>&)> recorder,
                    void (*prepare)(const T&) = nullptr) {
    std::lock_guard lk(s_->m);
    s_->recorder = std::move(recorder);
    s_->prepare.store(prepare, std::memory_order_release);
  }

  // Replaces each item some receiver has still to read by a copy of it made
  // now, on this thread (an item sent twice stays one item, copied once).
  // After a burst the items that stay were made among thousands that are
  // gone, each keeping a page of the allocator's in use; the copies are
  // packed together, and the pages the burst used can be given back.
  // Receivers read the copies, which are equal to the items they replace.
  void renew() {
    std::unordered_map<const T*, std::shared_ptr<const T>> copies;
    std::vector<std::shared_ptr<const T>> old;  // let go after the lock
    std::lock_guard lk(s_->m);
    s_->let_go_of_read(old);
    for (uint64_t i = std::max(s_->read_by_all, s_->tail); i < s_->head; ++i) {
      auto& slot = s_->ring[i % s_->cap];
      if (!slot) continue;
      auto [it, fresh] = copies.try_emplace(slot.get());
      if (fresh) it->second = std::make_shared<const T>(*slot);
      old.push_back(std::exchange(slot, it->second));
    }
  }

  // True when `n` more items can be sent without waiting for a paced
  // receiver (as things stand: another sender may take the room first).
  bool room_for(size_t n) const {
    std::lock_guard lk(s_->m);
    for (const auto& p : s_->paced)
      if (!p->parked && s_->head + n - p->next > s_->cap) return false;
    return true;
  }

  size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->wakers.size();
  }

 private:
  // The recorder's preparation of an item, if it has one.
  void prepare(const T& item) const {
    if (auto ready = s_->prepare.load(std::memory_order_acquire)) ready(item);
  }

  // The oldest item kept once an item of `weight` is added: the count bound
  // lets go of one item once the ring is full, the byte bound of as many of
  // the oldest as the new item's weight needs (never the new item itself).
  uint64_t tail_after_locked(size_t weight) const {
    const uint64_t next_head = s_->head + 1;
    uint64_t tail = std::max<uint64_t>(s_->tail, next_head > s_->cap ? next_head - s_->cap : 0);
    if (!s_->weigh) return tail;
    size_t bytes = s_->bytes + weight;
    for (uint64_t i = s_->tail; i < tail; ++i) bytes -= s_->weights[i % s_->cap];
    for (; bytes > s_->byte_budget && tail < s_->head; ++tail) bytes -= s_->weights[tail % s_->cap];
    return tail;
  }

  // Puts the item at the head; `item` then holds the one the ring pushed
  // out, if any. Older items the byte bound lets go of go to `gone`. Both
  // are for the caller to let go after the lock.
  void put_locked(std::shared_ptr<const T>& item, size_t weight, std::vector<std::shared_ptr<const T>>& gone) {
    if (s_->wakers.empty()) {
      // Nobody can read it, nor what is kept: a receiver subscribed later
      // starts after them. The item stays with the caller.
      for (; s_->tail < s_->head; ++s_->tail) gone.push_back(std::move(s_->ring[s_->tail % s_->cap]));
      s_->bytes = 0;
      s_->tail = ++s_->head;
      return;
    }
    const uint64_t tail = tail_after_locked(weight);
    for (; s_->tail < tail; ++s_->tail) {
      const size_t slot = s_->tail % s_->cap;
      if (s_->weigh) s_->bytes -= s_->weights[slot];
      if (s_->tail + s_->cap != s_->head) gone.push_back(std::move(s_->ring[slot]));
    }
    const size_t slot = s_->head % s_->cap;
    std::swap(s_->ring[slot], item);
    if (s_->weigh) {
      s_->weights[slot] = weight;
      s_->bytes += weight;
    }
    ++s_->head;
  }

  void wait_for_paced(std::unique_lock<std::mutex>& lk, size_t weight) {
    // The send would take an item from a paced receiver that has not read it.
    auto starved = [&] {
      const uint64_t tail = tail_after_locked(weight);
      for (const auto& p : s_->paced)
        if (!p->parked && p->next < tail) return true;
      return false;
    };
    if (!starved()) return;
    // Items sent earlier in the same batch have not been announced yet;
    // the starved receiver must run now, whoever defers its wake-ups.
    for (auto& w : s_->wakers) w->wake();
    const auto deadline = std::chrono::steady_clock::now() + kPaceLimit;
    ++s_->senders_waiting;
    while (starved() && s_->room.wait_until(lk, deadline) == std::cv_status::no_timeout) {
    }
    --s_->senders_waiting;
  }

  std::shared_ptr<detail::BusState<T>> s_;
};

struct BusRecv {
  enum Kind { Item, Empty, Lagged, Closed } kind;
  uint64_t missed = 0;
};

inline bool nothing_yet(const BusRecv& r) { return r.kind == BusRecv::Empty; }

template <class T>
class BusReceiver {
 public:
  BusReceiver() = default;
  BusReceiver(std::shared_ptr<detail::BusState<T>> s, uint64_t next) : s_(std::move(s)), next_(next) {
    // The caller holds the lock.
    waker_ = std::make_shared<Waker>();
    s_->wakers.push_back(waker_);
    cursor_ = std::make_shared<typename detail::BusState<T>::Cursor>();
    cursor_->next = next;
    // The only receiver is the slowest one; another is not slower than
    // the slowest.
    if (s_->cursors.empty()) s_->read_by_all = next;
    s_->cursors.push_back(cursor_);
  }
  BusReceiver(BusReceiver&& o) noexcept
      : s_(std::move(o.s_)),
        waker_(std::move(o.waker_)),
        cursor_(std::move(o.cursor_)),
        paced_(o.paced_),
        next_(o.next_) {}
  BusReceiver& operator=(BusReceiver&& o) noexcept {
    detach();
    s_ = std::move(o.s_);
    waker_ = std::move(o.waker_);
    cursor_ = std::move(o.cursor_);
    paced_ = o.paced_;
    next_ = o.next_;
    return *this;
  }

  // Makes this receiver paced (see above).
  void set_paced() {
    std::lock_guard lk(s_->m);
    if (paced_) return;
    paced_ = true;
    s_->paced.push_back(cursor_);
  }

  // A paced receiver marks the time it waits on its consumer.
  void set_parked(bool parked) {
    if (!paced_) return;
    std::lock_guard lk(s_->m);
    cursor_->parked = parked;
    if (parked && s_->senders_waiting) s_->room.notify_all();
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
    std::vector<std::shared_ptr<const T>> read;  // let go after the lock
    std::lock_guard lk(s_->m);
    if (uint64_t missed = skip_lost_locked(read)) return {BusRecv::Lagged, missed};
    if (next_ < s_->head) {
      out = s_->ring[next_ % s_->cap];
      ++next_;
      moved_locked(read);
      return {BusRecv::Item, 0};
    }
    if (s_->senders == 0) return {BusRecv::Closed, 0};
    return {BusRecv::Empty, 0};
  }

  // Like try_recv, but takes up to `max` waiting items into `out` (appended)
  // under one lock. Item: at least one was taken. A lag or the close is
  // reported once the items before it have been taken, by the next call.
  BusRecv try_recv_batch(std::vector<std::shared_ptr<const T>>& out, size_t max) {
    std::vector<std::shared_ptr<const T>> read;  // let go after the lock
    std::lock_guard lk(s_->m);
    if (uint64_t missed = skip_lost_locked(read)) return {BusRecv::Lagged, missed};
    if (next_ < s_->head) {
      const uint64_t end = std::min<uint64_t>(s_->head, next_ + max);
      for (; next_ < end; ++next_) out.push_back(s_->ring[next_ % s_->cap]);
      moved_locked(read);
      return {BusRecv::Item, 0};
    }
    if (s_->senders == 0) return {BusRecv::Closed, 0};
    return {BusRecv::Empty, 0};
  }

  // Waits until try_recv_batch has something to report.
  asio::awaitable<BusRecv> recv_batch(std::vector<std::shared_ptr<const T>>& out, size_t max) {
    return wait_polling([this, &out, max] { return try_recv_batch(out, max); }, [this] { return waker_; });
  }

  asio::awaitable<BusRecv> recv(std::shared_ptr<const T>& out) {
    return wait_polling([this, &out] { return try_recv(out); }, [this] { return waker_; });
  }

  BusRecv recv_blocking(std::shared_ptr<const T>& out) {
    for (;;) {
      auto r = try_recv(out);
      if (r.kind != BusRecv::Empty) return r;
      waker_->wait_blocking();
    }
  }

 private:
  // When the ring has overwritten items this receiver had not read, moves it
  // to the oldest kept one and returns how many it missed; else 0.
  uint64_t skip_lost_locked(std::vector<std::shared_ptr<const T>>& read) {
    if (next_ >= s_->tail) return 0;
    const uint64_t missed = s_->tail - next_;
    next_ = s_->tail;
    moved_locked(read);
    return missed;
  }

  // The receiver moved on to next_. When it was the slowest, the items that
  // every receiver has now read go to `read`, for the caller to free after
  // the lock.
  void moved_locked(std::vector<std::shared_ptr<const T>>& read) {
    const bool was_slowest = cursor_->next <= s_->read_by_all;
    cursor_->next = next_;
    if (paced_ && s_->senders_waiting) s_->room.notify_all();
    if (was_slowest) s_->let_go_of_read(read);
  }

  void detach() {
    if (!s_) return;
    std::vector<std::shared_ptr<const T>> read;  // let go after the lock
    {
      std::lock_guard lk(s_->m);
      if (paced_) {
        std::erase(s_->paced, cursor_);
        if (s_->senders_waiting) s_->room.notify_all();
        paced_ = false;
      }
      auto cursor = std::find(s_->cursors.begin(), s_->cursors.end(), cursor_);
      if (cursor != s_->cursors.end()) {
        *cursor = std::move(s_->cursors.back());
        s_->cursors.pop_back();
      }
      // The slowest receiver leaving: what it alone had still to read goes.
      if (cursor_->next <= s_->read_by_all) s_->let_go_of_read(read);
      cursor_.reset();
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
  std::shared_ptr<typename detail::BusState<T>::Cursor> cursor_;
  bool paced_ = false;
  uint64_t next_ = 0;
};

template <class T>
BusReceiver<T> BusSender<T>::subscribe() const {
  std::lock_guard lk(s_->m);
  return BusReceiver<T>(s_, s_->head);
}

// A bus of `capacity` items; with a `weigh`, also of at most `byte_budget`
// in the items' weights, the newest item always kept.
template <class T>
BusSender<T> make_bus(size_t capacity, size_t byte_budget = 0, typename detail::BusState<T>::Weigh weigh = nullptr) {
  return BusSender<T>(std::make_shared<detail::BusState<T>>(capacity ? capacity : 1, byte_budget, weigh));
}

}  // namespace quarnd
