#include "daemon/core/dedup.hpp"

#include <limits>
#include <mutex>

namespace quarnd {

namespace {
// Above this window sixty windows no longer fit in 64 bits and nothing is pruned.
constexpr uint64_t kNoPruneAbove = std::numeric_limits<uint64_t>::max() / 60;
}  // namespace

bool DedupMap::accept(const std::string& key, uint64_t t, uint64_t window_ms, bool recheck) {
  auto is_recent = [&](const auto& it) { return it != entries_.end() && dedup_elapsed(it->second, t) < window_ms; };
  {
    // A repeat is refused under the shared lock alone; the stored time is
    // left as it is, so a stream of repeats does not extend the window.
    std::shared_lock rd(lock_);
    if (is_recent(entries_.find(key))) return false;
  }
  std::unique_lock wr(lock_);
  auto it = entries_.find(key);
  if (recheck && is_recent(it)) return false;
  if (it != entries_.end()) {
    it->second = t;
  } else {
    entries_.emplace(key, t);
  }
  if (window_ms <= kNoPruneAbove) by_time_.emplace(t, key);
  prune_locked(t, window_ms);
  return true;
}

void DedupMap::prune_locked(uint64_t t, uint64_t window_ms) {
  if (window_ms > kNoPruneAbove) return;
  const uint64_t horizon = 60 * window_ms;
  if (t <= horizon) return;
  const uint64_t bound = t - horizon;
  while (!by_time_.empty() && by_time_.top().first < bound) {
    const auto& [stamp, key] = by_time_.top();
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second < bound) entries_.erase(it);
    by_time_.pop();
  }
}

std::optional<uint64_t> DedupMap::stored(const std::string& key) const {
  std::shared_lock rd(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t DedupMap::size() const {
  std::shared_lock rd(lock_);
  return entries_.size();
}

}  // namespace quarnd
