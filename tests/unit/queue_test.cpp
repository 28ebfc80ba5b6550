#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>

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
