#include "daemon/core/dedup.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>

namespace quarnd {

namespace {
// Above this window sixty windows no longer fit in 64 bits and nothing is pruned.
constexpr uint64_t kNoPruneAbove = std::numeric_limits<uint64_t>::max() / 60;
constexpr auto kEarliestFirst = std::greater<>();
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
  newest_ = std::max(newest_, t);
  if (window_ms <= kNoPruneAbove) {
    by_time_.emplace_back(t, key);
    std::push_heap(by_time_.begin(), by_time_.end(), kEarliestFirst);
  }
  prune_after_store_locked(t, window_ms);
  return true;
}

void DedupMap::prune_after_store_locked(uint64_t t, uint64_t window_ms) {
  if (window_ms > kNoPruneAbove) return;
  uint64_t bound = 0;
  if (t > 60 * window_ms) bound = t - 60 * window_ms;
  if (entries_.size() > kFloodKeys && t > window_ms) bound = std::max(bound, t - window_ms);
  prune_locked(bound);
}

// Removes the entries stored before `bound`.
void DedupMap::prune_locked(uint64_t bound) {
  while (!by_time_.empty() && by_time_.front().first < bound) {
    std::pop_heap(by_time_.begin(), by_time_.end(), kEarliestFirst);
    const auto& [stamp, key] = by_time_.back();
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second < bound) entries_.erase(it);
    by_time_.pop_back();
  }
}

void DedupMap::settle(uint64_t window_ms, uint64_t now) {
  std::unique_lock wr(lock_);
  // A clock that stepped back keeps what the newest acceptance still needs.
  const uint64_t latest = std::max(newest_, now);
  if (window_ms <= kNoPruneAbove && latest > window_ms) prune_locked(latest - window_ms);
  // Tables sized for the burst shrink to what is left.
  entries_.rehash(0);
  if (by_time_.capacity() > 2 * by_time_.size() + 64) by_time_.shrink_to_fit();
}

void DedupMap::forget(const std::string& key) {
  {
    std::shared_lock rd(lock_);
    if (!entries_.count(key)) return;
  }
  // Its heap item turns stale and is skipped when it comes up.
  std::unique_lock wr(lock_);
  entries_.erase(key);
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
