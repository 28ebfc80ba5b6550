// What the rest of the daemon holds of the Lua runtime: the sender of its
// command queue and the ring of recent handler failures.
#pragma once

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

struct LuaHandle {
  LuaCommandSender commands;
  std::shared_ptr<RecentErrorRing> recent_errors;
};

}  // namespace quarnd
