#include "daemon/history.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace quarnd {

size_t EventHistory::history_budget_from_env() {
  if (const char* text = std::getenv("QUARND_TEST_HISTORY_BYTES")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0') return static_cast<size_t>(n);
  }
  return kHistoryBytes;
}

EventHistory::EventHistory(size_t capacity, size_t byte_budget) : capacity_(capacity), byte_budget_(byte_budget) {}

void EventHistory::push(const Event& e) {
  if (capacity_ == 0) return;
  // Written out before the history's lock is taken.
  push_entry(HistoryEntry(std::make_shared<const CompactEvent>(compact_event(e))));
}

void EventHistory::push(const PublishedEvent& e) {
  if (capacity_ == 0) return;
  push_entry(HistoryEntry(e.compact()));
}

void EventHistory::push_entry(HistoryEntry entry) {
  if (entry.bytes() > byte_budget_) return;
  // The events dropped to make room are freed after the lock is released
  // (most often just the oldest one, which needs no list).
  std::optional<HistoryEntry> oldest;
  std::vector<HistoryEntry> more;
  std::lock_guard lk(m_);
  while (!events_.empty() && (events_.size() >= capacity_ || bytes_ + entry.bytes() > byte_budget_)) {
    bytes_ -= events_.front().bytes();
    if (oldest) more.push_back(std::move(*oldest));
    oldest.emplace(std::move(events_.front()));
    events_.pop_front();
  }
  bytes_ += entry.bytes();
  events_.push_back(std::move(entry));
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

std::string history_json(const std::vector<HistoryEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    entries[i].write_json(out);
  }
  out += ']';
  return out;
}

void record_bus_into_history(BusSender<PublishedEvent>& bus, std::shared_ptr<EventHistory> history) {
  // The event's compact form, which the history keeps and the streams
  // share, is written before the bus's lock is taken.
  bus.set_recorder([history](const std::shared_ptr<const PublishedEvent>& e) { history->push(*e); },
                   [](const PublishedEvent& e) { e.compact(); });
}

}  // namespace quarnd
