// The ring of the last published events, for "events.replay".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/bus.hpp"
#include "daemon/core/compact_event.hpp"
#include "daemon/core/event.hpp"

namespace quarnd {

// The memory the history keeps its events in, at most (see EventHistory).
inline constexpr size_t kHistoryBytes = 64 * 1024 * 1024;
// An event that takes more than this in memory is kept compact.
inline constexpr size_t kHistoryTreeBytes = 16 * 1024;

// One kept event: the published record itself, shared with the bus, or for
// a large one its compact form.
class HistoryEntry {
 public:
  explicit HistoryEntry(std::shared_ptr<const Event> e, size_t bytes)
      : tree_(std::move(e)), bytes_(bytes) {}
  explicit HistoryEntry(std::shared_ptr<const CompactEvent> e)
      : compact_(std::move(e)), bytes_(compact_->bytes()) {}

  uint64_t timestamp() const { return tree_ ? tree_->timestamp : compact_->timestamp; }
  // What it holds, as counted against the budget.
  size_t bytes() const { return bytes_; }
  bool compact() const { return compact_ != nullptr; }
  // event_to_json's object as the daemon writes it.
  void write_json(std::string& out) const;
  // A copy of the event (for a compact one, its data parsed again).
  Event event() const;

 private:
  friend class EventHistory;
  std::shared_ptr<const Event> tree_;
  std::shared_ptr<const CompactEvent> compact_;
  size_t bytes_;
};

// Keeps the newest events up to a count and up to a memory budget, the
// oldest dropped first beyond either. An event larger than the whole
// budget is not kept.
class EventHistory {
 public:
  explicit EventHistory(size_t capacity, size_t byte_budget = history_budget_from_env());
  // Appends; the oldest events are dropped first to make room.
  void push(const std::shared_ptr<const Event>& e);
  void push(Event e) { push(std::make_shared<const Event>(std::move(e))); }
  // The kept events with timestamp >= since_ms, oldest first.
  std::vector<HistoryEntry> since(uint64_t since_ms) const;
  size_t size() const;
  // The memory the kept events take, as counted against the budget.
  size_t bytes() const;
  // Swaps each event kept as published for its copy in `copies`, or for a
  // copy made now when the bus no longer holds it (see BusSender::renew).
  void renew(const BusSender<Event>::Renewal& copies);

  // kHistoryBytes, or the byte count in QUARND_TEST_HISTORY_BYTES: the test
  // suite shows the budget at work without filling 64 MiB.
  static size_t history_budget_from_env();

 private:
  size_t capacity_;
  size_t byte_budget_;
  mutable std::mutex m_;
  // Small events are shared with the bus and its receivers: published
  // events never change.
  std::deque<HistoryEntry> events_;
  size_t bytes_ = 0;
};

// The reply of "events.replay": the JSON array of the entries' objects.
std::string history_json(const std::vector<HistoryEntry>& entries);

// Records every event sent on the bus from now on, at the moment it is sent:
// the history never falls behind the bus, however fast events come.
void record_bus_into_history(BusSender<Event>& bus, std::shared_ptr<EventHistory> history);

}  // namespace quarnd
