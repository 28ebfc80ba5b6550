// The commands the core hands to the Lua runtime: events for its
// subscriptions, timer firings, reloads and shutdown. Only the sender side
// lives here; the runtime owns the receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "daemon/core/channel.hpp"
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
struct Shutdown {};
}  // namespace luacmd

using LuaCommand =
    std::variant<luacmd::DeliverEvent, luacmd::DropSubscription, luacmd::TimerFired, luacmd::Reload, luacmd::Shutdown>;
using LuaCommandSender = Sender<LuaCommand>;

}  // namespace quarnd
