// The ring of the last published events, for "events.replay".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/core/bus.hpp"
#include "daemon/core/event.hpp"

namespace quarnd {

class EventHistory {
 public:
  explicit EventHistory(size_t capacity) : capacity_(capacity) {}
  // Appends; when full the oldest event is dropped first.
  void push(std::shared_ptr<const Event> e);
  void push(Event e) { push(std::make_shared<const Event>(std::move(e))); }
  // Copies of the kept events with timestamp >= since_ms, oldest first.
  std::vector<Event> since(uint64_t since_ms) const;
  size_t size() const;
  // Swaps each kept event found in `copies` for its copy.
  void renew(const BusSender<Event>::Renewal& copies);

 private:
  size_t capacity_;
  mutable std::mutex m_;
  // Shared with the bus and its receivers: published events never change.
  std::deque<std::shared_ptr<const Event>> events_;
};

// Records every event sent on the bus from now on, at the moment it is sent:
// the history never falls behind the bus, however fast events come.
void record_bus_into_history(BusSender<Event>& bus, std::shared_ptr<EventHistory> history);

}  // namespace quarnd
