// What keeping events costs in memory, and the compact form an event is
// kept in for long: the parsed tree of a large JSON document takes many
// times the memory of its text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/core/event.hpp"

namespace quarnd {

// An event whose data is held as its compact JSON text (dump_json's).
struct CompactEvent {
  std::string event;
  uint64_t timestamp = 0;
  AdapterSource source;
  std::string data;

  // The bytes it holds, for a budget.
  size_t bytes() const { return sizeof(CompactEvent) + event.size() + source.app.size() + data.size(); }
};

CompactEvent compact_event(const Event& e);
// The event again, its data parsed from the text.
Event expand_event(const CompactEvent& e);

// About the memory an event holds (the record, its texts and its data's
// tree, at what the containers allocate), for a budget. A walk of the tree,
// which stops once the data alone is past `data_limit` (see json_footprint).
size_t event_footprint(const Event& e, size_t data_limit = SIZE_MAX);
// The same for the data alone, stopping once past `limit`: the result is
// exact up to it, and above it when the walk went beyond.
size_t json_footprint(const json& v, size_t limit = SIZE_MAX);

// The memory the event bus keeps its events in, at most, by event_footprint.
inline constexpr size_t kEventBusBytes = 64 * 1024 * 1024;

// The object form of event_to_json as the daemon writes it (keys sorted:
// data, event, source, timestamp), without building that object.
void write_event_object_json(const Event& e, std::string& out);
void write_event_object_json(const CompactEvent& e, std::string& out);
// write_event_json's stream line, its data from the compact text.
void write_event_json(const CompactEvent& e, std::string& out);

// An event as the bus carries it: the published record and its compact
// form. The compact form is written once, by whichever reader needs it
// first (the history, an event stream), and shared by all the others: a
// published event's data is written out as JSON text once, however many
// streams send it.
class PublishedEvent : public Event {
 public:
  PublishedEvent(Event e) : Event(std::move(e)) {}
  // A copy takes the compact form along when it has been written.
  PublishedEvent(const PublishedEvent& o);
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  // The compact form of the record; written by the first call, from any
  // thread. The record is never changed once it is published.
  const std::shared_ptr<const CompactEvent>& compact() const;

 private:
  // Taken only to write the compact form: a call that finds it written
  // takes no lock (and no once-flag, whose first use costs a system call).
  mutable std::mutex writing_;
  mutable std::atomic<bool> written_{false};
  mutable std::shared_ptr<const CompactEvent> compact_;
};

}  // namespace quarnd
