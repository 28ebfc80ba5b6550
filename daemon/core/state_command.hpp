// Commands to the state engine, and the device-rule records they carry.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/core/state.hpp"
#include "shared/result.hpp"

namespace quarnd {

struct DeviceMatch {
  std::optional<std::string> vendor_id;
  std::optional<std::string> product_id;
  std::optional<std::string> name;
  std::optional<std::string> vendor;
  std::optional<std::string> name_contains;
  std::optional<bool> id_input_keyboard;
  std::optional<bool> id_input_mouse;
  std::optional<bool> id_input_tablet;
  bool usb_hub = false;
  std::optional<std::string> id_usb_class;
  std::optional<std::string> subsystem;
};

struct DeviceRule {
  std::string device;  // the label
  std::vector<DeviceMatch> matches;
};

namespace cmd {
struct Subscribe {
  std::string pattern;
  uint64_t id = 0;
  bool once = false;
};
struct Unsubscribe {
  uint64_t id = 0;
};
struct Watch {
  std::string path;
  uint64_t id = 0;
};
struct Unwatch {
  uint64_t id = 0;
};
struct ClearSubscriptions {};
struct ClearModules {};
struct SetModuleStatus {
  std::string name;
  ModuleStatus status = ModuleStatus::Loaded;
  bool builtin = false;
  std::optional<std::string> last_error;
};
struct SetProfile {
  std::string name;
};
struct SetDeviceRules {
  std::vector<DeviceRule> rules;
};
// Answered once every command queued before it has been applied; dropped
// unanswered when the engine is gone. Shared so that commands stay copyable.
struct Barrier {
  std::shared_ptr<OneShotSender<bool>> reply;
};
// An event emitted by a script. It travels on this queue, behind the
// commands the Lua thread sent before it, so that what a script does in
// order is applied in that order: a subscription made just before an emit
// is in place when the event is published.
struct Emit {
  Event event;
};
}  // namespace cmd

using StateCommand = std::variant<cmd::Subscribe, cmd::Unsubscribe, cmd::Watch, cmd::Unwatch, cmd::ClearSubscriptions,
                                  cmd::ClearModules, cmd::SetModuleStatus, cmd::SetProfile, cmd::SetDeviceRules,
                                  cmd::Barrier, cmd::Emit>;

using StateCommandSender = Sender<StateCommand>;

// Fail with "state engine command channel closed" once the engine has ended.
quarn::Status send_subscribe(StateCommandSender& tx, uint64_t id, std::string pattern, bool once);
quarn::Status send_watch(StateCommandSender& tx, uint64_t id, std::string path);
// A closed queue drops the command silently.
void send_set_profile(StateCommandSender& tx, std::string name);
quarn::Error command_channel_closed(StateCommand unsent);

// Completes once the engine has applied every command sent on `tx` before
// this call (or at once when the engine is gone): a reply built afterwards
// sees their effect on the state.
asio::awaitable<void> commands_applied(StateCommandSender& tx);
// The same for a plain thread, waiting at most `limit`.
void commands_applied_blocking(StateCommandSender& tx, std::chrono::milliseconds limit);

}  // namespace quarnd
