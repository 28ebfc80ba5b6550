// The normalizer: maps raw adapter observations to quarn.* events and keeps
// repeats off the event queue with two duplicate filters.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/compositor_lines.hpp"
#include "daemon/core/dedup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"

namespace quarnd {

struct Normalizer {
  RepeatFilter recent;     // general filter: per source, "<name>:<compact data>" of its last observation
  DedupMap device_recent;  // udev attach/detach: "<suffix>:<device id>"
  uint64_t window_ms = 0;  // dedup_window_ms, fixed for the life of the process
  // The compositor's lines are paired with the line before them; the pump is
  // the only caller in the daemon, the lock keeps any other caller correct.
  std::mutex compositor_lock;
  CompositorLines compositor;

  explicit Normalizer(uint64_t window) : window_ms(window) {}
};
using NormalizerHandle = std::shared_ptr<Normalizer>;

NormalizerHandle new_normalizer(uint64_t window_ms);

// Zero, one or two quarn.* events for one raw event, duplicates removed.
// Never fails and never waits for anything but the filters' locks.
std::vector<Event> normalize_event(Normalizer& n, const Event& raw);
// The same for a raw event the caller gives up: its data moves instead of
// being copied.
std::vector<Event> normalize_event(Normalizer& n, Event&& raw);

// After a burst: both filters forget the keys that can no longer refuse
// anything (stored more than a window before the newest) and shrink.
void settle_normalizer(Normalizer& n);

// General duplicate filter for one event seen alone: true keeps it (and
// makes it its source's last observation). An event is dropped only as a
// repeat of its source's last observation within the window. Terminal
// events are always kept and never recorded.
bool dedup_accept(Normalizer& n, const Event& e);

// The same for the events of one raw event (or several, in order): each run
// of events with one source and timestamp is filtered as one observation, so
// a snapshot's events repeated together are dropped together.
void drop_duplicates(Normalizer& n, std::vector<Event>& events);

// The general filter's name for an event's source: "app:<name>" for a
// companion tool, else the source's written name.
std::string dedup_source(const AdapterSource& s);

// The general filter's key: name, ":", the data as compact sorted JSON.
std::string dedup_key(const Event& e);

// Takes raw events off the raw-event queue, normalizes them and puts the
// results on the event queue in order. Ends when the shutdown flag reads true
// after a change, when the flag's sender is gone, or when the raw-event queue
// is closed and drained. A closed event queue drops the batch and goes on.
asio::awaitable<void> normalizer_pump(WatchReceiver<bool> shutdown, Receiver<Event> raw_rx, NormalizerHandle normalizer,
                                      Sender<Event> event_tx);

}  // namespace quarnd
