// What the rest of the daemon holds of the Lua runtime: the sender of its
// command queue and the ring of recent handler failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/lua_command.hpp"
#include "daemon/core/queue.hpp"

namespace quarnd {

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

// How many event deliveries wait in the Lua command queue. A handler that
// emits what it handles can make events faster than Lua runs them: past the
// limit the state engine drops deliveries to Lua (never the other commands),
// so memory stays bounded while the bus, the history and stream clients see
// every event.
struct LuaDeliveryGauge {
  explicit LuaDeliveryGauge(size_t max_queued, std::shared_ptr<RecentErrorRing> ring)
      : limit(max_queued), recent_errors(std::move(ring)) {}
  const size_t limit;
  std::atomic<size_t> queued{0};
  std::shared_ptr<RecentErrorRing> recent_errors;
  // Engine side only.
  uint64_t dropped_since_report = 0;
  std::chrono::steady_clock::time_point last_report{};

  // Engine side: true when one more delivery may be queued (and counts it).
  bool admit();
  // Lua side: one delivery taken off the queue; returns how many were queued before.
  // Never below zero: a delivery sent past the gauge (an engine without it) is not counted.
  size_t taken() {
    size_t v = queued.load(std::memory_order_relaxed);
    while (v > 0 && !queued.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
    return v;
  }
};

struct LuaHandle {
  LuaCommandSender commands;
  std::shared_ptr<RecentErrorRing> recent_errors;
  std::shared_ptr<LuaDeliveryGauge> deliveries;
};

}  // namespace quarnd
