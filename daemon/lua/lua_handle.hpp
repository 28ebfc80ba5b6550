// What the rest of the daemon holds of the Lua runtime: the sender of its
// command queue and the ring of recent handler failures.
#pragma once

#include <atomic>
#include <memory>

#include "daemon/core/lua_command.hpp"
#include "daemon/core/queue.hpp"

namespace quarnd {

struct LuaHandle {
  LuaCommandSender commands;
  std::shared_ptr<RecentErrorRing> recent_errors;
  std::shared_ptr<LuaDeliveryGauge> deliveries;
  std::shared_ptr<LuaProgress> progress;
  // Answered once the first load of the scripts has ended, successful or
  // not; dropped when the thread ends before it.
  std::shared_ptr<OneShotReceiver<ReloadOutcome>> first_load;
  // Set by stop_lua_runtime: a first load still running gives way to the stop.
  std::shared_ptr<std::atomic<bool>> stopping;
};

}  // namespace quarnd
