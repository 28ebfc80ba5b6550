#include "daemon/history.hpp"

#include "daemon/log.hpp"

namespace quarnd {

void EventHistory::push(Event e) {
  std::lock_guard lk(m_);
  if (capacity_ == 0) return;
  while (events_.size() >= capacity_) events_.pop_front();
  events_.push_back(std::move(e));
}

std::vector<Event> EventHistory::since(uint64_t since_ms) const {
  std::vector<Event> out;
  out.reserve(4);
  std::lock_guard lk(m_);
  for (const auto& e : events_) {
    if (e.timestamp >= since_ms) out.push_back(e);
  }
  return out;
}

size_t EventHistory::size() const {
  std::lock_guard lk(m_);
  return events_.size();
}

asio::awaitable<void> event_history_task(BusReceiver<Event> rx, std::shared_ptr<EventHistory> history) {
  std::shared_ptr<const Event> ev;
  for (;;) {
    BusRecv r = co_await rx.recv(ev);
    switch (r.kind) {
      case BusRecv::Item:
        history->push(*ev);
        ev.reset();
        break;
      case BusRecv::Lagged:
        // The bus overwrote events before we read them; keep recording from
        // the oldest one still kept rather than freezing the history.
        log::warn("quarnd", "event history fell behind the event bus", {{"missed", r.missed}});
        break;
      case BusRecv::Closed:
      case BusRecv::Empty:
        co_return;
    }
  }
}

}  // namespace quarnd
