// Duplicate filters of the normalizer: a map from key to the timestamp of the
// key's last acceptance, with a window inside which a repeat is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnd {

class DedupMap {
 public:
  // Past this many keys (a flood of distinct events), keys stored more than
  // one window before the newest acceptance are forgotten at once instead
  // of after sixty windows.
  static constexpr size_t kFloodKeys = 65536;

  // True to keep (and record key -> t), false for a repeat inside `window_ms`.
  // `recheck` repeats the look-up under the write lock, for callers that may
  // race on the same key between the read and the write lock.
  bool accept(const std::string& key, uint64_t t, uint64_t window_ms, bool recheck);

  // After a burst: forgets the keys stored more than one window before the
  // newest acceptance, or before `now` when that is later (a quiet moment
  // after the burst: then nothing stored can refuse an event any more), and
  // gives the tables' spare room back.
  void settle(uint64_t window_ms, uint64_t now);

  // Forgets a key, so that its next event is not taken for a repeat.
  void forget(const std::string& key);

  // Stored timestamp of a key, for tests and diagnostics.
  std::optional<uint64_t> stored(const std::string& key) const;
  size_t size() const;

 private:
  // Entries older than sixty windows are pruned on every store. A min-heap of
  // (stored time, key) finds them without walking the whole map; a heap item
  // whose key has been stored again since is stale and skipped.
  //
  // Only a key stored less than one window before an event can refuse it,
  // unless the clock has stepped back; so a key older than one window before
  // the newest acceptance matters only then, and is what a flood drops early.
  using Stamp = std::pair<uint64_t, std::string>;
  void prune_locked(uint64_t bound);
  void prune_after_store_locked(uint64_t t, uint64_t window_ms);

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, uint64_t> entries_;
  std::vector<Stamp> by_time_;  // a heap, earliest on top
  uint64_t newest_ = 0;         // the latest time stored
};

// Elapsed time from a stored timestamp to t; 0 when t lies before it (the
// clock stepped back), so such a repeat is refused until time catches up.
inline uint64_t dedup_elapsed(uint64_t stored, uint64_t t) { return t > stored ? t - stored : 0; }

}  // namespace quarnd
