// Giving memory back to the system after a burst. The allocator keeps what
// a burst freed for reuse, and it returns such memory only when it gets more
// work: a daemon that goes idle after a flood would keep its peak for good.
// The stages of the event path release it when their queue runs dry after a
// burst, so that nothing has to wake up later to do it; only the tail of a
// burst (what came after its last release) costs one wake-up, a moment after
// the last item.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace quarnd {

class Waker;

// Hands the memory the allocator keeps free back to the system, with what
// the calling thread's own cache of freed blocks holds.
void release_free_memory();
// Only the calling thread's cache: for a thread that allocates much during a
// burst and then sleeps (its cache would keep the blocks, and the pages
// they lie in, for good).
void release_thread_cache();

// Counts the items a stage handles and says, each time its queue is found
// empty, whether this is the moment to release memory. During a long burst a
// release comes at most once per `spacing`: each one hands back pages the
// stage fills again at once, and under a steady stream that made the
// releases (their madvise calls and the page faults after them) the largest
// cost of the event path. One owner thread.
class BurstEnd {
 public:
  enum class Drain {
    Nothing,           // no burst since the last release
    Release,           // at least a burst's worth since the last release: now,
                       // and again once the queue has stayed empty a moment
    ReleaseWhenQuiet,  // a burst's tail: once the queue has stayed empty a moment
  };

  explicit BurstEnd(size_t burst, std::chrono::milliseconds spacing = std::chrono::milliseconds(1000))
      : burst_(burst), spacing_(spacing) {}
  void handled(size_t n = 1) { since_ += n; }

  Drain drained() {
    if (since_ < burst_) return tail_ ? Drain::ReleaseWhenQuiet : Drain::Nothing;
    return drained(std::chrono::steady_clock::now());
  }
  Drain drained(std::chrono::steady_clock::time_point now) {
    if (since_ >= burst_) {
      tail_ = true;
      if (released_in_burst_ && now - released_ < spacing_) return Drain::ReleaseWhenQuiet;
      since_ = 0;
      released_ = now;
      released_in_burst_ = true;
      return Drain::Release;
    }
    return tail_ ? Drain::ReleaseWhenQuiet : Drain::Nothing;
  }
  // The queue stayed empty after a tail: the release is being made.
  void quiet() {
    since_ = 0;
    tail_ = false;
    released_in_burst_ = false;
  }

 private:
  const size_t burst_;
  const std::chrono::milliseconds spacing_;
  size_t since_ = 0;
  bool tail_ = false;  // a burst was released, and may still go on
  bool released_in_burst_ = false;
  std::chrono::steady_clock::time_point released_{};  // the last release within this burst
};

// What counts as a burst on the event path, and how long its queue stays
// empty before the tail is released.
inline constexpr size_t kBurstItems = 4096;
inline constexpr std::chrono::milliseconds kBurstQuiet{1000};

// The wait of a stage that found its queue empty: calls `release` when
// `burst` says so, then waits for the next notify of `waker`. After a burst
// the wait lasts at most `quiet`; if nothing came by then, the burst is over
// and `release` runs once more for what its last part left (the stage's own
// tables may keep that part's items a short while), told so by its argument
// (false while the burst may still go on).
asio::awaitable<void> wait_releasing(Waker& waker, BurstEnd& burst, const std::function<void(bool over)>& release,
                                     std::chrono::milliseconds quiet = kBurstQuiet);

}  // namespace quarnd
