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

// One kept event, in its compact form: its data as JSON text. A parsed tree
// takes several times the memory of its text in many small blocks, and kept
// among the short-lived blocks of a burst these pin pages long after it; the
// text is one block, and the history only ever writes its events out as text.
class HistoryEntry {
 public:
  explicit HistoryEntry(std::shared_ptr<const CompactEvent> e) : compact_(std::move(e)) {}

  uint64_t timestamp() const { return compact_->timestamp; }
  // What it holds, as counted against the budget.
  size_t bytes() const { return compact_->bytes(); }
  // event_to_json's object as the daemon writes it.
  void write_json(std::string& out) const { write_event_object_json(*compact_, out); }
  // A copy of the event, its data parsed again.
  Event event() const { return expand_event(*compact_); }

 private:
  std::shared_ptr<const CompactEvent> compact_;
};

// Keeps the newest events up to a count and up to a memory budget, the
// oldest dropped first beyond either. An event larger than the whole
// budget is not kept.
class EventHistory {
 public:
  explicit EventHistory(size_t capacity, size_t byte_budget = history_budget_from_env());
  // Appends; the oldest events are dropped first to make room.
  void push(const Event& e);
  // The same for a published event, keeping the compact form it shares
  // with its other readers (written now if none has written it yet).
  void push(const PublishedEvent& e);
  // The kept events with timestamp >= since_ms, oldest first.
  std::vector<HistoryEntry> since(uint64_t since_ms) const;
  size_t size() const;
  // The memory the kept events take, as counted against the budget.
  size_t bytes() const;

  // kHistoryBytes, or the byte count in QUARND_TEST_HISTORY_BYTES: the test
  // suite shows the budget at work without filling 64 MiB.
  static size_t history_budget_from_env();

 private:
  void push_entry(HistoryEntry entry);

  size_t capacity_;
  size_t byte_budget_;
  mutable std::mutex m_;
  std::deque<HistoryEntry> events_;
  size_t bytes_ = 0;
};

// The reply of "events.replay": the JSON array of the entries' objects.
std::string history_json(const std::vector<HistoryEntry>& entries);

// Records every event sent on the bus from now on, at the moment it is sent:
// the history never falls behind the bus, however fast events come.
void record_bus_into_history(BusSender<PublishedEvent>& bus, std::shared_ptr<EventHistory> history);

}  // namespace quarnd
