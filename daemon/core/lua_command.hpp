// The commands the core hands to the Lua runtime: events for its
// subscriptions, timer firings, reloads and shutdown. Only the sender side
// lives here; the runtime owns the receiver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "daemon/core/channel.hpp"
#include "daemon/core/drop_report.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/oneshot.hpp"

namespace quarnd {

// The answer to a Reload: success, or the failure's own message.
struct ReloadOutcome {
  bool ok = true;
  std::string error;
};

namespace luacmd {
struct DeliverEvent {
  // Shared with the bus and every other matching subscription: the event is
  // never changed after publication, and one copy serves them all.
  std::shared_ptr<const Event> event;
  uint64_t subscription = 0;
  // When it was queued; unset for a delivery made by hand.
  std::chrono::steady_clock::time_point queued_at{};
  // The bytes of the event that the delivery gauge counts until it is taken:
  // the event's memory, charged to the last of its deliveries queued.
  size_t bytes = 0;
};
struct DropSubscription {
  uint64_t id = 0;
};
struct TimerFired {
  uint64_t id = 0;
};
struct Reload {
  OneShotSender<ReloadOutcome> reply;
};
struct Shutdown {
  // Answered once the modules' on_unload hooks have run.
  OneShotSender<bool> unloaded;
};
}  // namespace luacmd

using LuaCommand =
    std::variant<luacmd::DeliverEvent, luacmd::DropSubscription, luacmd::TimerFired, luacmd::Reload, luacmd::Shutdown>;
using LuaCommandSender = Sender<LuaCommand>;

struct RecentError {
  uint64_t timestamp = 0;
  std::optional<std::string> module;
  std::string message;
};

// At most 50 entries; the oldest goes first.
class RecentErrorRing {
 public:
  static constexpr size_t kCapacity = 50;
  void record(RecentError e) {
    std::lock_guard lk(m_);
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(std::move(e));
  }
  std::vector<RecentError> snapshot() const {
    std::lock_guard lk(m_);
    return {entries_.begin(), entries_.end()};
  }

 private:
  mutable std::mutex m_;
  std::deque<RecentError> entries_;
};

// How many event deliveries wait in the Lua command queue, and the memory
// of the events they hold. A handler that emits what it handles can make
// events faster than Lua runs them, and a handler that waits (on a child, say)
// lets every event meant for it pile up: past either limit the state engine
// drops deliveries to Lua (never the other commands), so memory stays bounded
// while the bus, the history and stream clients see every event.
struct LuaDeliveryGauge {
  explicit LuaDeliveryGauge(size_t max_queued, std::shared_ptr<RecentErrorRing> ring,
                            size_t max_bytes = SIZE_MAX);
  const size_t limit;
  const size_t byte_limit;
  std::atomic<size_t> queued{0};
  std::atomic<size_t> queued_bytes{0};
  std::shared_ptr<RecentErrorRing> recent_errors;
  // The drops, told in the log and among the recent errors at most once a
  // second, each counted once.
  DropReport drops;

  // Engine side: true when one more delivery, holding `bytes` more of
  // memory, may be queued (and counts it). An event larger than the whole
  // budget is still admitted when no other waits.
  bool admit(size_t bytes = 0);
  // Lua side: one delivery taken off the queue, with the bytes it was
  // charged; returns how many were queued before. Never below zero: a
  // delivery sent past the gauge (an engine without it) is not counted.
  size_t taken(size_t bytes = 0) {
    if (bytes) {
      size_t b = queued_bytes.load(std::memory_order_relaxed);
      while (!queued_bytes.compare_exchange_weak(b, b > bytes ? b - bytes : 0, std::memory_order_relaxed)) {
      }
    }
    size_t v = queued.load(std::memory_order_relaxed);
    while (v > 0 && !queued.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
    return v;
  }
};

// The memory the events waiting for Lua may hold, at most, by
// event_footprint (a single larger event is still delivered alone).
inline constexpr size_t kLuaBacklogBytes = 32 * 1024 * 1024;

// Since when the Lua thread runs the command it is on, for the health report:
// a thread held in one call (a finalizer that loops, a pattern match that
// backtracks for minutes, a command that waits long) handles nothing else
// meanwhile, and nothing on that thread can say so.
struct LuaProgress {
  explicit LuaProgress(std::chrono::milliseconds busy_after) : busy_after(busy_after) {}
  // How long one command may run before the report says so.
  const std::chrono::milliseconds busy_after;
  // Steady-clock nanoseconds when the running command was taken; 0 between commands.
  std::atomic<int64_t> running_since_ns{0};

  void started() {
    running_since_ns.store(std::chrono::steady_clock::now().time_since_epoch().count() | 1, std::memory_order_relaxed);
  }
  void ended() { running_since_ns.store(0, std::memory_order_relaxed); }
  // How long the running command has run, when that is longer than busy_after.
  std::optional<std::chrono::milliseconds> overdue() const {
    const int64_t since = running_since_ns.load(std::memory_order_relaxed);
    if (since == 0) return std::nullopt;
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(since));
    if (ran <= busy_after) return std::nullopt;
    return ran;
  }
};

}  // namespace quarnd
