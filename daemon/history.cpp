#include "daemon/history.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace quarnd {

void HistoryEntry::write_json(std::string& out) const {
  if (compact_) {
    write_event_object_json(*compact_, out);
  } else {
    write_event_object_json(*tree_, out);
  }
}

Event HistoryEntry::event() const { return tree_ ? *tree_ : expand_event(*compact_); }

size_t EventHistory::history_budget_from_env() {
  if (const char* text = std::getenv("QUARND_TEST_HISTORY_BYTES")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0') return static_cast<size_t>(n);
  }
  return kHistoryBytes;
}

EventHistory::EventHistory(size_t capacity, size_t byte_budget) : capacity_(capacity), byte_budget_(byte_budget) {}

void EventHistory::push(const std::shared_ptr<const Event>& e) {
  if (capacity_ == 0) return;
  // A small event is kept as published; a large one is written out compact
  // before the history's lock is taken, and its tree goes with the bus.
  const size_t footprint = event_footprint(*e, kHistoryTreeBytes);
  std::optional<HistoryEntry> entry;
  if (footprint > kHistoryTreeBytes) {
    entry.emplace(std::make_shared<const CompactEvent>(compact_event(*e)));
  } else {
    entry.emplace(e, footprint);
  }
  if (entry->bytes() > byte_budget_) return;
  // The events dropped to make room are freed after the lock is released
  // (most often just the oldest one, which needs no list).
  std::optional<HistoryEntry> oldest;
  std::vector<HistoryEntry> more;
  std::lock_guard lk(m_);
  while (!events_.empty() && (events_.size() >= capacity_ || bytes_ + entry->bytes() > byte_budget_)) {
    bytes_ -= events_.front().bytes();
    if (oldest) more.push_back(std::move(*oldest));
    oldest.emplace(std::move(events_.front()));
    events_.pop_front();
  }
  bytes_ += entry->bytes();
  events_.push_back(std::move(*entry));
}

std::vector<HistoryEntry> EventHistory::since(uint64_t since_ms) const {
  std::vector<HistoryEntry> kept;
  std::lock_guard lk(m_);
  for (const auto& e : events_)
    if (e.timestamp() >= since_ms) kept.push_back(e);
  return kept;
}

size_t EventHistory::size() const {
  std::lock_guard lk(m_);
  return events_.size();
}

size_t EventHistory::bytes() const {
  std::lock_guard lk(m_);
  return bytes_;
}

void EventHistory::renew(const BusSender<Event>::Renewal& copies) {
  std::vector<std::shared_ptr<const Event>> old;  // let go after the lock
  std::lock_guard lk(m_);
  for (auto& e : events_) {
    if (!e.tree_) continue;
    auto copy = copies.find(e.tree_.get());
    old.push_back(std::exchange(e.tree_, copy != copies.end() ? copy->second : std::make_shared<const Event>(*e.tree_)));
  }
}

std::string history_json(const std::vector<HistoryEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    entries[i].write_json(out);
  }
  out += ']';
  return out;
}

void record_bus_into_history(BusSender<Event>& bus, std::shared_ptr<EventHistory> history) {
  bus.set_recorder([history](const std::shared_ptr<const Event>& e) { history->push(e); },
                   [history](const BusSender<Event>::Renewal& copies) { history->renew(copies); });
}

}  // namespace quarnd
