// The ring of the last published events, for "events.replay".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"

namespace quarnd {

class EventHistory {
 public:
  explicit EventHistory(size_t capacity) : capacity_(capacity) {}
  // Appends; when full the oldest event is dropped first.
  void push(Event e);
  // Copies of the kept events with timestamp >= since_ms, oldest first.
  std::vector<Event> since(uint64_t since_ms) const;
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex m_;
  std::deque<Event> events_;
};

// Records every event of the bus into the history until the bus closes.
asio::awaitable<void> event_history_task(BusReceiver<Event> rx, std::shared_ptr<EventHistory> history);

}  // namespace quarnd
