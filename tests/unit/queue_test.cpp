#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <random>
#include <asio/detached.hpp>

#include "daemon/core/queue.hpp"

using namespace quarnd;

TEST(Queue, UnboundedClosesWhenLastSenderGoesAfterDraining) {
  auto [tx, rx] = make_unbounded<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx.reset();
  tx2.reset();
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(rx.recv_blocking(), 2);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Queue, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_unbounded<int>();
  rx.close();
  EXPECT_FALSE(tx.send(1));
}

// ---------------------------------------------------------------------------

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>

namespace {

// Runs a coroutine to completion on its own io_context with two threads.
template <class F>
void run_coro(F f) {
  asio::io_context io;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr ep) {
    error = ep;
    finished = true;
  });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  ASSERT_TRUE(finished);
  if (error) std::rethrow_exception(error);
}

// Coroutine bodies below are free functions with by-value parameters: g++ 12
// mis-addresses init-captures of a lambda nested in a coroutine lambda.
asio::awaitable<void> send_all(Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await tx.send_async(i));
}

asio::awaitable<void> receive_all(Sender<int> tx, Receiver<int> rx, std::vector<int>& got, size_t& max_queued) {
  asio::co_spawn(co_await asio::this_coro::executor, send_all(std::move(tx), 1000), asio::detached);
  while (auto v = co_await rx.recv()) {
    max_queued = std::max(max_queued, rx.size());
    got.push_back(*v);
  }
}

template <class T>
asio::awaitable<void> answer(OneShotSender<T> tx, std::optional<T> value) {
  if (value) tx.send(std::move(*value));
  co_return;
}

template <class T>
asio::awaitable<void> await_reply(OneShotSender<T> tx, OneShotReceiver<T> rx, std::optional<T> value,
                                  std::optional<T>& got) {
  asio::co_spawn(co_await asio::this_coro::executor, answer(std::move(tx), std::move(value)), asio::detached);
  got = co_await rx.recv();
}

}  // namespace

TEST(Queue, BoundedBlockingSendWaitsWhileFull) {
  auto [tx, rx] = make_bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(99));  // full: refused, not queued
  std::atomic<bool> sent{false};
  std::thread sender([&, tx2 = tx]() mutable {
    EXPECT_TRUE(tx2.send_blocking(3));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.recv_blocking(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.recv_blocking(), 2);
  EXPECT_EQ(rx.recv_blocking(), 3);
}

TEST(Queue, BoundedBlockingSendEndsOnStopOrReceiverGone) {
  auto [tx, rx] = make_bounded<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  std::atomic<bool> stop{false};
  auto stopped = std::async(std::launch::async, [&, tx2 = tx]() mutable {
    return tx2.send_blocking(2, [&] { return stop.load(); }, std::chrono::milliseconds(10));
  });
  stop = true;
  EXPECT_FALSE(stopped.get());
  auto gone = std::async(std::launch::async, [tx2 = tx]() mutable { return tx2.send_blocking(3); });
  rx.close();
  EXPECT_FALSE(gone.get());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Queue, BoundedAsyncSendWaitsForRoomAndKeepsOrder) {
  auto channel = make_bounded<int>(4);
  std::vector<int> got;
  size_t max_queued = 0;
  run_coro([&]() { return receive_all(std::move(channel.first), std::move(channel.second), got, max_queued); });
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  EXPECT_LE(max_queued, 4u);
}

TEST(Queue, BroadcastLagReportsMissedCountAndJumpsToOldest) {
  auto tx = make_bus<int>(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  std::shared_ptr<const int> item;
  auto r = rx.try_recv(item);
  ASSERT_EQ(r.kind, BusRecv::Lagged);
  EXPECT_EQ(r.missed, 6u);
  for (int want = 6; want < 10; ++want) {
    ASSERT_EQ(rx.try_recv(item).kind, BusRecv::Item);
    EXPECT_EQ(*item, want);
  }
  EXPECT_EQ(rx.try_recv(item).kind, BusRecv::Empty);

  // A receiver subscribed later starts at the head; every receiver gets every item.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(10), 2u);
  ASSERT_EQ(late.try_recv(item).kind, BusRecv::Item);
  EXPECT_EQ(*item, 10);
  ASSERT_EQ(rx.try_recv(item).kind, BusRecv::Item);
  EXPECT_EQ(*item, 10);
}

TEST(Queue, BroadcastClosesAfterLastSenderOnceDrained) {
  auto tx = make_bus<std::string>(8);
  auto rx = tx.subscribe();
  auto tx2 = tx;
  tx.send("a");
  tx.reset();
  std::shared_ptr<const std::string> item;
  auto waiter = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    for (;;) {
      auto r = rx.recv_blocking(item);
      if (r.kind != BusRecv::Item) return std::make_pair(got, r.kind);
      got.push_back(*item);
    }
  });
  tx2.send("b");
  tx2.reset();
  auto [got, end] = waiter.get();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(end, BusRecv::Closed);
}

TEST(Queue, WatchCloseEndsEveryWait) {
  WatchSender<bool> tx(false);
  auto rx = tx.subscribe();
  auto copy = rx;
  tx.set(true);
  auto copy_unseen = rx;  // copied before the original took the change
  // The original, a copy made before the change and one made before it was taken all see it once.
  EXPECT_EQ(copy_unseen.try_changed(), Poll::Ready);
  EXPECT_EQ(copy_unseen.try_changed(), Poll::Empty);
  EXPECT_EQ(rx.try_changed(), Poll::Ready);
  EXPECT_EQ(rx.try_changed(), Poll::Empty);
  auto copy_after = rx;
  tx.set(true);
  EXPECT_EQ(copy.try_changed(), Poll::Ready);
  EXPECT_EQ(copy_after.try_changed(), Poll::Ready);
  EXPECT_TRUE(rx.get());

  auto blocking = std::async(std::launch::async, [&] { return copy.changed_blocking_for(std::chrono::seconds(30)); });
  std::vector<bool> results;
  run_coro([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          tx.close();
          co_return;
        },
        asio::detached);
    results.push_back(co_await rx.changed());  // a change (the second set) is still unseen
    // Closed: every further wait completes at once with false; it never hangs.
    for (int i = 0; i < 3; ++i) results.push_back(co_await rx.changed());
  });
  EXPECT_EQ(results, (std::vector<bool>{true, false, false, false}));
  EXPECT_FALSE(blocking.get());
  EXPECT_TRUE(rx.is_closed());
  EXPECT_FALSE(rx.changed_blocking_for(std::chrono::seconds(30)));
}

TEST(Queue, OneShotReportsDroppedWhenSenderGoesUnanswered) {
  {
    auto [tx, rx] = make_oneshot<int>();
    auto waiter = std::async(std::launch::async, [rx = std::move(rx)]() mutable { return rx.recv_blocking(); });
    { auto gone = std::move(tx); }
    EXPECT_EQ(waiter.get(), std::nullopt);
  }
  {
    auto channel = make_oneshot<std::string>();
    std::optional<std::string> got;
    run_coro([&]() {
      return await_reply<std::string>(std::move(channel.first), std::move(channel.second), "reply", got);
    });
    EXPECT_EQ(got, "reply");
  }
  {
    auto channel = make_oneshot<int>();
    std::optional<int> got = 1;
    run_coro([&]() { return await_reply<int>(std::move(channel.first), std::move(channel.second), std::nullopt, got); });
    EXPECT_EQ(got, std::nullopt);
  }
}

// One loop waits on two channels and a watch flag through one shared Waker,
// from a random starting source each pass; producers on other threads send
// without pause. Every item arrives and the loop ends when everything closed.
TEST(Queue, MultiSourceLoopWithSharedWakerLosesNoWake) {
  for (int round = 0; round < 20; ++round) {
    auto [atx, arx] = make_unbounded<int>();
    auto [btx, brx] = make_bounded<int>(3);
    WatchSender<int> flag(0);
    auto frx = flag.subscribe();
    auto waker = std::make_shared<Waker>();
    arx.set_waker(waker);
    brx.set_waker(waker);
    frx.set_waker(waker);

    constexpr int kItems = 2000;
    std::thread pa([tx = std::move(atx)]() mutable {
      for (int i = 0; i < kItems; ++i) tx.send(i);
    });
    std::thread pb([tx = std::move(btx)]() mutable {
      for (int i = 0; i < kItems; ++i) tx.send_blocking(i);
    });
    std::thread pf([&flag]() mutable {
      for (int i = 1; i <= 100; ++i) flag.set(i);
      flag.close();
    });

    std::mt19937 rng(round);
    int a_count = 0, b_count = 0, last_flag = 0;
    bool a_open = true, b_open = true, f_open = true;
    while (a_open || b_open || f_open) {
      bool progressed = false;
      int start = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int k = 0; k < 3; ++k) {
        int src = (start + k) % 3;
        int v;
        if (src == 0 && a_open) {
          auto r = arx.try_recv(v);
          if (r == Poll::Ready) {
            EXPECT_EQ(v, a_count++);
            progressed = true;
          } else if (r == Poll::Closed) {
            a_open = false;
            progressed = true;
          }
        } else if (src == 1 && b_open) {
          auto r = brx.try_recv(v);
          if (r == Poll::Ready) {
            EXPECT_EQ(v, b_count++);
            progressed = true;
          } else if (r == Poll::Closed) {
            b_open = false;
            progressed = true;
          }
        } else if (src == 2 && f_open) {
          auto r = frx.try_changed();
          if (r == Poll::Ready) {
            last_flag = frx.get();
            progressed = true;
          } else if (r == Poll::Closed) {
            f_open = false;
            progressed = true;
          }
        }
      }
      if (!progressed && !waker->wait_blocking_for(std::chrono::seconds(20))) {
        ADD_FAILURE() << "lost wake: a=" << a_count << " b=" << b_count << " flag=" << last_flag << " open " << a_open
                      << b_open << f_open << " sizes " << arx.size() << " " << brx.size();
        break;
      }
    }
    pa.join();
    pb.join();
    pf.join();
    EXPECT_EQ(a_count, kItems);
    EXPECT_EQ(b_count, kItems);
    EXPECT_EQ(last_flag, 100);
  }
}

// Under `||` the losing receive is cancelled: the race ends, and the item
// sent afterwards is still there for the next receive.
TEST(Queue, CancelledReceiveUnderOrOperatorLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = make_unbounded<int>();
  auto bus = make_bus<int>(8);
  auto brx = bus.subscribe();
  WatchSender<bool> flag(false);
  auto frx = flag.subscribe();
  std::vector<int> got;
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 50; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      std::shared_ptr<const int> item;
      auto r = co_await (rx.recv() || brx.recv(item) || frx.changed() || t.async_wait(asio::use_awaitable));
      EXPECT_EQ(r.index(), 3u);
    }
    tx.send(7);
    bus.send(8);
    auto v = co_await rx.recv();
    EXPECT_EQ(v, 7);
    std::shared_ptr<const int> item;
    EXPECT_EQ((co_await brx.recv(item)).kind, BusRecv::Item);
    got.push_back(*v);
    got.push_back(*item);
  });
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

// Every ready source gets to go first now and then, and a pass stops at the
// first source that took something or ended the loop.
TEST(PollSources, RotatesFromARandomStartAndStopsAtTheFirstReadySource) {
  int first_counts[3] = {0, 0, 0};
  for (int pass = 0; pass < 300; ++pass) {
    int calls = 0, taken = -1;
    auto source = [&](int id) {
      return [&, id] {
        ++calls;
        if (taken < 0) taken = id;
        return Pick::Took;
      };
    };
    EXPECT_EQ(poll_sources(source(0), source(1), source(2)), Pick::Took);
    EXPECT_EQ(calls, 1);
    ++first_counts[taken];
  }
  for (int c : first_counts) EXPECT_GT(c, 0);

  int calls = 0;
  auto empty = [&] {
    ++calls;
    return Pick::Empty;
  };
  EXPECT_EQ(poll_sources(empty, empty, empty), Pick::Empty);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(poll_sources(empty, [] { return Pick::End; }), Pick::End);
}

namespace {

asio::awaitable<void> send_batches(Sender<int> tx, int batches, int per_batch, size_t high_water) {
  int next = 0;
  std::vector<int> batch;
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < per_batch; ++i) batch.push_back(next++);
    EXPECT_TRUE(co_await tx.send_batch_async(batch, high_water));
    batch.clear();
  }
}

asio::awaitable<void> try_batch(Sender<int> tx, std::vector<int> batch, bool& sent) {
  sent = co_await tx.send_batch_async(batch, 4);
}

asio::awaitable<void> receive_batches(Sender<int> tx, Receiver<int> rx, std::vector<int>& got, size_t& max_queued) {
  asio::co_spawn(co_await asio::this_coro::executor, send_batches(std::move(tx), 100, 10, 16), asio::detached);
  std::vector<int> batch;
  for (;;) {
    max_queued = std::max(max_queued, rx.size());
    batch.clear();
    if (!co_await rx.recv_batch(batch, 7)) break;
    EXPECT_LE(batch.size(), 7u);
    got.insert(got.end(), batch.begin(), batch.end());
  }
}

}  // namespace

// A producer handing over batches waits while the queue stands at its high
// water mark; nothing is lost or reordered, and the receiver's batches end
// once every sender is gone and the queue is drained.
TEST(Queue, BatchSendWaitsAtHighWaterAndKeepsOrder) {
  auto channel = make_unbounded<int>();
  std::vector<int> got;
  size_t max_queued = 0;
  run_coro([&]() { return receive_batches(std::move(channel.first), std::move(channel.second), got, max_queued); });
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  // At most one batch beyond the mark.
  EXPECT_LE(max_queued, 16u + 10u - 1u);

  auto [tx, rx] = make_unbounded<int>();
  rx.close();
  bool sent = true;
  run_coro([&]() { return try_batch(tx, {1, 2}, sent); });
  EXPECT_FALSE(sent);
}

// A batch far longer than what the bus keeps, sent while a paced receiver
// drains it on another thread: the sender announces what it has sent before
// it waits for the receiver, so the receiver keeps up and loses nothing,
// whether the ring's count or its byte budget would let go of its items (a
// paced receiver that is not parked is waited for before either does).
TEST(Queue, BusBatchLongerThanTheRingReachesAPacedReceiverWhole) {
  auto by_count = make_bus<int>(8);
  auto by_bytes = make_bus<int>(64, 3 * sizeof(int), [](const int&) { return sizeof(int); });
  for (auto* tx : {&by_count, &by_bytes}) {
    auto rx = tx->subscribe();
    rx.set_paced();
    std::vector<int> got;
    BusRecv last{BusRecv::Empty, 0};
    std::thread reader([&] {
      std::shared_ptr<const int> item;
      while (got.size() < 100) {
        last = rx.recv_blocking(item);
        if (last.kind != BusRecv::Item) return;
        got.push_back(*item);
      }
    });
    std::vector<std::shared_ptr<const int>> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(std::make_shared<const int>(i));
    EXPECT_EQ(tx->send_batch(batch), 1u);
    reader.join();
    EXPECT_EQ(last.kind, BusRecv::Item) << "missed " << last.missed;
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
  }
}

// While no receiver listens the bus keeps nothing: a receiver subscribed
// later starts after what was sent.
TEST(Queue, BusKeepsNothingWhileNoReceiverListens) {
  auto tx = make_bus<std::string>(8);
  auto a = std::make_shared<const std::string>("a");
  std::weak_ptr<const std::string> sent = a;
  EXPECT_EQ(tx.send_shared(std::move(a)), 0u);
  EXPECT_TRUE(sent.expired());
  auto rx = tx.subscribe();
  std::shared_ptr<const std::string> item;
  EXPECT_EQ(rx.try_recv(item).kind, BusRecv::Empty);
  tx.send("b");
  ASSERT_EQ(rx.try_recv(item).kind, BusRecv::Item);
  EXPECT_EQ(*item, "b");
}

namespace {
// A text that counts the copies of it alive.
struct Counted {
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& o) : text(o.text) { ++live; }
  ~Counted() { --live; }
  std::string text;
  static inline int live = 0;
};
}  // namespace

// The ring keeps only what some receiver has still to read: an item goes
// once the slowest receiver has read it, or has left; what is let go of no
// longer counts against the byte budget; renewal copies what is kept. The
// receivers read on unchanged, the slowest one included.
TEST(Queue, BusLetsGoOfWhatEveryReceiverHasRead) {
  auto tx = make_bus<Counted>(8, 6, [](const Counted& c) { return c.text.size(); });
  auto fast = tx.subscribe();
  auto slow = std::make_unique<BusReceiver<Counted>>(tx.subscribe());
  for (const char* text : {"a", "b", "c", "d"}) tx.send(Counted(text));
  std::shared_ptr<const Counted> item;
  std::string fast_read, slow_read;
  while (fast.try_recv(item).kind == BusRecv::Item) fast_read += item->text;
  item.reset();
  EXPECT_EQ(Counted::live, 4);  // the slow receiver has read none
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(slow->try_recv(item).kind, BusRecv::Item);
    slow_read += item->text;
  }
  item.reset();
  EXPECT_EQ(Counted::live, 2);  // "a" and "b" are gone
  tx.renew();
  EXPECT_EQ(Counted::live, 2);  // "c" and "d" copied, the old ones gone
  // A receiver subscribed now starts after all of them.
  auto late = tx.subscribe();
  // Two bytes are counted: four more fit in the six without the budget
  // letting go of anything the slow receiver has still to read.
  for (const char* text : {"e", "f", "g", "h"}) tx.send(Counted(text));
  auto r = slow->try_recv(item);
  ASSERT_EQ(r.kind, BusRecv::Item) << "lagged by " << r.missed;
  slow_read += item->text;
  while (slow->try_recv(item).kind == BusRecv::Item) slow_read += item->text;
  while (fast.try_recv(item).kind == BusRecv::Item) fast_read += item->text;
  item.reset();
  EXPECT_EQ(slow_read, "abcdefgh");
  EXPECT_EQ(fast_read, "abcdefgh");
  EXPECT_EQ(Counted::live, 4);  // "e" to "h": the late receiver has read none
  // The slowest receiver leaving lets go of what it alone held.
  std::string late_read;
  ASSERT_EQ(late.try_recv(item).kind, BusRecv::Item);
  late_read += item->text;
  item.reset();
  EXPECT_EQ(Counted::live, 3);
  tx.send(Counted("i"));
  EXPECT_EQ(Counted::live, 4);
  late = BusReceiver<Counted>();
  EXPECT_EQ(Counted::live, 1);  // "i", which the others have still to read
  slow.reset();
  while (fast.try_recv(item).kind == BusRecv::Item) fast_read += item->text;
  item.reset();
  EXPECT_EQ(fast_read, "abcdefghi");
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(late_read, "e");
}

// A bus with a byte budget keeps only the newest items that fit in it, the
// newest always: the ones it lets go of are freed at once, and a receiver
// behind them lags by them as behind the count.
TEST(Queue, BusByteBudgetLetsGoOfTheOldestAndAReceiverBehindThemLags) {
  auto tx = make_bus<std::string>(8, 10, [](const std::string& s) { return s.size(); });
  auto rx = tx.subscribe();
  std::weak_ptr<const std::string> first;
  {
    auto a = std::make_shared<const std::string>("aaaa");
    first = a;
    tx.send_shared(std::move(a));
  }
  tx.send("bbbb");
  EXPECT_FALSE(first.expired());
  tx.send("cccc");  // 12 bytes: "aaaa" goes
  EXPECT_TRUE(first.expired());
  std::shared_ptr<const std::string> item;
  auto r = rx.try_recv(item);
  ASSERT_EQ(r.kind, BusRecv::Lagged);
  EXPECT_EQ(r.missed, 1u);
  for (const char* want : {"bbbb", "cccc"}) {
    ASSERT_EQ(rx.try_recv(item).kind, BusRecv::Item);
    EXPECT_EQ(*item, want);
  }

  // An item over the whole budget is kept, alone.
  tx.send(std::string(20, 'x'));
  auto late = tx.subscribe();
  // A batch that fits lets go of it; the count bound still holds beside
  // the bytes (ten items of one byte on a ring of eight).
  std::vector<std::shared_ptr<const std::string>> batch;
  for (char c = 'a'; c < 'k'; ++c) batch.push_back(std::make_shared<const std::string>(1, c));
  EXPECT_EQ(tx.send_batch(batch), 2u);
  r = rx.try_recv(item);
  ASSERT_EQ(r.kind, BusRecv::Lagged);
  EXPECT_EQ(r.missed, 3u);  // the 20 bytes and "a", "b"
  r = late.try_recv(item);
  ASSERT_EQ(r.kind, BusRecv::Lagged);
  EXPECT_EQ(r.missed, 2u);
  std::string rest;
  while (rx.try_recv(item).kind == BusRecv::Item) rest += *item;
  EXPECT_EQ(rest, "cdefghij");
}

// Room is what a paced receiver that is not parked lets a sender put on
// the ring without waiting; a parked one, or one that is not paced, limits
// nothing.
TEST(Queue, BusRoomIsBoundByPacedReceiversThatAreNotParked) {
  auto tx = make_bus<int>(8);
  auto plain = tx.subscribe();
  EXPECT_TRUE(tx.room_for(100));
  auto rx = tx.subscribe();
  rx.set_paced();
  EXPECT_TRUE(tx.room_for(8));
  EXPECT_FALSE(tx.room_for(9));
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_TRUE(tx.room_for(3));
  EXPECT_FALSE(tx.room_for(4));
  std::shared_ptr<const int> item;
  ASSERT_EQ(rx.try_recv(item).kind, BusRecv::Item);
  EXPECT_TRUE(tx.room_for(4));
  rx.set_parked(true);
  EXPECT_TRUE(tx.room_for(100));
}

// Inside a deferral a thread drops only the notifications of deferrable
// wakers; wake() and other threads still get through, and the scope nests.
TEST(Queue, DeferredWakeUpsAreDroppedOnlyForDeferrableWakersOnTheDeferringThread) {
  Waker deferrable, plain;
  deferrable.set_deferrable();
  auto delivered = [](Waker& w) { return w.wait_blocking_for(std::chrono::milliseconds(0)); };
  {
    WakeDeferral outer;
    deferrable.notify();
    EXPECT_FALSE(delivered(deferrable));
    plain.notify();
    EXPECT_TRUE(delivered(plain));
    deferrable.wake();
    EXPECT_TRUE(delivered(deferrable));
    std::thread([&] { deferrable.notify(); }).join();
    EXPECT_TRUE(delivered(deferrable));
    {
      WakeDeferral inner;
    }
    deferrable.notify();
    EXPECT_FALSE(delivered(deferrable)) << "the outer scope still defers";
  }
  deferrable.notify();
  EXPECT_TRUE(delivered(deferrable));
}
