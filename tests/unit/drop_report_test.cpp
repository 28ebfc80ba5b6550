#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "daemon/core/drop_report.hpp"

using namespace quarnd;
using namespace std::chrono_literals;

namespace {

// The reports made so far, in order.
struct Told {
  std::mutex m;
  std::vector<uint64_t> counts;
  void add(uint64_t n) {
    std::lock_guard lock(m);
    counts.push_back(n);
  }
  std::vector<uint64_t> get() {
    std::lock_guard lock(m);
    return counts;
  }
  uint64_t total() {
    auto c = get();
    return std::accumulate(c.begin(), c.end(), uint64_t{0});
  }
};

bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (done()) return true;
  return done();
}

}  // namespace

// The first drop of a burst is told at once; the rest of the burst, however
// many, in one report when the period ends, with no later drop to bring it.
TEST(DropReport, TellsTheFirstDropAtOnceAndTheRestOfTheBurstWhenThePeriodEnds) {
  Told told;
  // A period long enough that the burst below falls inside it even on a
  // loaded machine that preempts this thread between two drops.
  DropReport report(1s, [&](uint64_t n) { told.add(n); });
  report.dropped();
  EXPECT_EQ(told.get(), std::vector<uint64_t>{1});
  for (int i = 0; i < 12; ++i) report.dropped();
  report.dropped(5);
  ASSERT_TRUE(eventually([&] { return told.get().size() == 2; }));
  EXPECT_EQ(told.get(), (std::vector<uint64_t>{1, 17}));
  // A burst after a quiet spell: told at once again.
  std::this_thread::sleep_for(1100ms);
  report.dropped();
  EXPECT_EQ(told.get(), (std::vector<uint64_t>{1, 17, 1}));
}

// Drops from several threads at once: every one is counted in exactly one
// report, and no report is empty.
TEST(DropReport, CountsEveryDropOfConcurrentDroppersOnce) {
  Told told;
  std::atomic<bool> go{false};
  {
    DropReport report(50ms, [&](uint64_t n) { told.add(n); });
    std::vector<std::thread> droppers;
    for (int t = 0; t < 4; ++t)
      droppers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 5000; ++i) {
          report.dropped();
          if (i % 500 == 0) std::this_thread::sleep_for(10ms);
        }
      });
    go = true;
    for (auto& d : droppers) d.join();
    ASSERT_TRUE(eventually([&] { return told.total() == 20000; })) << told.total();
  }
  for (uint64_t n : told.get()) EXPECT_GT(n, 0u);
}
