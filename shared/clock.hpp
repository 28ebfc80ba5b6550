// The clock that stamps every event.
#pragma once

#include <chrono>
#include <cstdint>

namespace quarn {

// Milliseconds since the Unix epoch from the wall clock; 0 before the epoch.
// It follows the wall clock, so it can jump with clock changes.
inline uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace quarn
