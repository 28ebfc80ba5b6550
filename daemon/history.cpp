#include "daemon/history.hpp"

namespace quarnd {

void EventHistory::push(std::shared_ptr<const Event> e) {
  // The event dropped from a full ring is freed after the lock is released.
  std::shared_ptr<const Event> oldest;
  std::lock_guard lk(m_);
  if (capacity_ == 0) return;
  if (events_.size() >= capacity_) {
    oldest = std::move(events_.front());
    events_.pop_front();
  }
  events_.push_back(std::move(e));
}

std::vector<Event> EventHistory::since(uint64_t since_ms) const {
  std::vector<std::shared_ptr<const Event>> kept;
  {
    std::lock_guard lk(m_);
    for (const auto& e : events_)
      if (e->timestamp >= since_ms) kept.push_back(e);
  }
  std::vector<Event> out;
  out.reserve(kept.size());
  for (const auto& e : kept) out.push_back(*e);
  return out;
}

size_t EventHistory::size() const {
  std::lock_guard lk(m_);
  return events_.size();
}

void EventHistory::renew(const BusSender<Event>::Renewal& copies) {
  std::lock_guard lk(m_);
  for (auto& e : events_)
    if (auto copy = copies.find(e.get()); copy != copies.end()) e = copy->second;
}

void record_bus_into_history(BusSender<Event>& bus, std::shared_ptr<EventHistory> history) {
  bus.set_recorder([history](const std::shared_ptr<const Event>& e) { history->push(e); },
                   [history](const BusSender<Event>::Renewal& copies) { history->renew(copies); });
}

}  // namespace quarnd
