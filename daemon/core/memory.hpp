// Giving memory back to the system after a burst. The allocator keeps what
// a burst freed for reuse, and it returns such memory only when it gets more
// work: a daemon that goes idle after a flood would keep its peak for good.
// The stages of the event path call this once when their queue runs dry
// after a burst, so that nothing has to wake up later to do it.
#pragma once

#include <cstddef>

namespace quarnd {

// Hands the memory the allocator keeps free back to the system.
void release_free_memory();

// Counts the items a stage handles and says when its queue has run dry
// after at least `burst` of them: the moment to release memory. One owner
// thread.
class BurstEnd {
 public:
  explicit BurstEnd(size_t burst) : burst_(burst) {}
  void handled(size_t n = 1) { since_ += n; }
  // Called when the queue is found empty; true once per burst.
  bool drained() {
    if (since_ < burst_) return false;
    since_ = 0;
    return true;
  }

 private:
  const size_t burst_;
  size_t since_ = 0;
};

// What counts as a burst on the event path.
inline constexpr size_t kBurstItems = 4096;

}  // namespace quarnd
