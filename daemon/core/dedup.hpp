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

// The general duplicate filter: per source, the events of the last
// observation (the events one raw event gave) it accepted anything of, with
// the time each was accepted. A repeat is an event of that observation again
// within the window; once the source has reported anything else, the same
// event is news again (a route deleted and added back, a workspace left and
// entered again).
class RepeatFilter {
 public:
  // One observation of `source`: the keys of its events in order, all
  // stamped `t`. Sets keep[i] for the events to keep. An event is refused
  // when the source's last observation holds its key, accepted less than
  // `window_ms` before t, or when an earlier event of this observation has
  // the same key. When anything is kept, the observation becomes the
  // source's last one (its refused repeats keep their first time, so that a
  // stream of repeats does not extend the window).
  void accept(const std::string& source, const std::vector<std::string>& keys, uint64_t t, uint64_t window_ms,
              std::vector<bool>& keep);

  // After a burst: forgets the sources whose last observation lies more than
  // a window before the newest acceptance, or before `now` when that is
  // later; such an observation can no longer refuse anything.
  void settle(uint64_t window_ms, uint64_t now);

  // When `key` was accepted in the last observation of `source`, for tests
  // and diagnostics.
  std::optional<uint64_t> stored(const std::string& source, const std::string& key) const;
  // The number of sources remembered.
  size_t size() const;

 private:
  using Seen = std::vector<std::pair<std::string, uint64_t>>;
  static uint64_t newest_of(const Seen& seen);
  void prune_locked(uint64_t bound);

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Seen> last_;
  uint64_t newest_ = 0;  // the latest time stored
};

// Elapsed time from a stored timestamp to t; 0 when t lies before it (the
// clock stepped back), so such a repeat is refused until time catches up.
inline uint64_t dedup_elapsed(uint64_t stored, uint64_t t) { return t > stored ? t - stored : 0; }

}  // namespace quarnd
