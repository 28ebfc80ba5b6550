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

uint64_t RepeatFilter::newest_of(const Seen& seen) {
  uint64_t newest = 0;
  for (const auto& [key, stamp] : seen) newest = std::max(newest, stamp);
  return newest;
}

void RepeatFilter::accept(const std::string& source, const std::vector<std::string>& keys, uint64_t t,
                          uint64_t window_ms, std::vector<bool>& keep) {
  keep.assign(keys.size(), false);
  auto recent_in = [&](const Seen& seen, const std::string& key) -> const uint64_t* {
    for (const auto& [k, stamp] : seen)
      if (k == key && dedup_elapsed(stamp, t) < window_ms) return &stamp;
    return nullptr;
  };
  {
    // A whole observation repeated is refused under the shared lock alone.
    std::shared_lock rd(lock_);
    auto it = last_.find(source);
    if (it != last_.end() &&
        std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return recent_in(it->second, k); }))
      return;
  }
  std::unique_lock wr(lock_);
  static const Seen kNone;
  auto it = last_.find(source);
  const Seen& before = it == last_.end() ? kNone : it->second;
  Seen now;
  bool kept_any = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (recent_in(now, key)) continue;  // twice in one observation
    if (const uint64_t* stamp = recent_in(before, key)) {
      now.emplace_back(key, *stamp);
      continue;
    }
    now.emplace_back(key, t);
    keep[i] = true;
    kept_any = true;
  }
  if (!kept_any) return;
  last_[source] = std::move(now);
  newest_ = std::max(newest_, t);
  // Sources silent for sixty windows are forgotten (apps come and go).
  if (window_ms <= kNoPruneAbove && t > 60 * window_ms) prune_locked(t - 60 * window_ms);
}

void RepeatFilter::prune_locked(uint64_t bound) {
  std::erase_if(last_, [&](const auto& entry) { return newest_of(entry.second) < bound; });
}

void RepeatFilter::settle(uint64_t window_ms, uint64_t now) {
  std::unique_lock wr(lock_);
  const uint64_t latest = std::max(newest_, now);
  if (window_ms <= kNoPruneAbove && latest > window_ms) prune_locked(latest - window_ms);
}

std::optional<uint64_t> RepeatFilter::stored(const std::string& source, const std::string& key) const {
  std::shared_lock rd(lock_);
  auto it = last_.find(source);
  if (it == last_.end()) return std::nullopt;
  for (const auto& [k, stamp] : it->second)
    if (k == key) return stamp;
  return std::nullopt;
}

size_t RepeatFilter::size() const {
  std::shared_lock rd(lock_);
  return last_.size();
}

}  // namespace quarnd
