#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "daemon/core/memory.hpp"

using namespace quarnd;
using namespace std::chrono_literals;
using Drain = BurstEnd::Drain;
using Clock = std::chrono::steady_clock;

// One step of a stage: the items it handled before its queue ran dry, when
// that was, and the drain it must be told then. A negative count stands for
// the queue having stayed empty a moment, after which the quiet release ran.
struct Step {
  int items;
  std::chrono::milliseconds at;
  Drain expected;
};

TEST(BurstEnd, ReleasesWithinABurstAtMostOncePerSpacingAndAgainAfterItsEnd) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a short burst is released only when quiet",
       {{10, 0ms, Drain::Nothing}, {5, 1ms, Drain::Nothing}}},
      {"a burst's worth is released at once",
       {{100, 0ms, Drain::Release}, {1, 1ms, Drain::ReleaseWhenQuiet}}},
      {"a steady stream: one release per spacing, not one per burst's worth",
       {{100, 0ms, Drain::Release},
        {100, 100ms, Drain::ReleaseWhenQuiet},
        {100, 400ms, Drain::ReleaseWhenQuiet},
        {100, 999ms, Drain::ReleaseWhenQuiet},
        {1, 1000ms, Drain::Release},  // what the held-back drains counted is due once the spacing has passed
        {100, 1500ms, Drain::ReleaseWhenQuiet},
        {100, 2000ms, Drain::Release}}},
      {"after the quiet release a new burst is released at once",
       {{100, 0ms, Drain::Release}, {-1, 50ms, Drain::Nothing}, {100, 100ms, Drain::Release}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurstEnd burst(100, 1000ms);
    const auto start = Clock::now();
    for (const auto& step : c.steps) {
      if (step.items < 0) {
        burst.quiet();
        EXPECT_EQ(burst.drained(start + step.at), step.expected) << "at " << step.at.count() << " ms";
        continue;
      }
      burst.handled(static_cast<size_t>(step.items));
      EXPECT_EQ(burst.drained(start + step.at), step.expected) << "at " << step.at.count() << " ms";
    }
  }
}
