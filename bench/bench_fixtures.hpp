// Shared by the event benchmarks: the device rules and watched paths of a
// typical configuration.
#pragma once

#include <vector>

#include "daemon/core/state_command.hpp"
#include "daemon/lua/lua_handle.hpp"

namespace quarnd::bench {

inline std::vector<DeviceRule> typical_rules() {
  std::vector<DeviceRule> rules;
  rules.push_back({"dock", {{.vendor_id = "17ef", .product_id = "a396"}}});
  rules.push_back({"hub", {{.usb_hub = true}}});
  rules.push_back({"tablet", {{.id_input_tablet = true}}});
  rules.push_back({"mouse", {{.id_input_mouse = true}}});
  rules.push_back({"keyboard", {{.name_contains = "keyboard", .id_input_keyboard = true}}});
  return rules;
}

inline const char* const kWatchPaths[] = {"power.battery_percent", "power.ac_connected", "power.battery_low",
                                          "active_window",         "active_workspace",   "devices.connected",
                                          "network.online",        "monitors",           "profile.active",
                                          "network.interfaces"};

// The commands that set the engine up: the rules, and with `watches` ten
// state watches each with the subscription that delivers its changes.
inline std::vector<StateCommand> typical_setup(bool watches) {
  std::vector<StateCommand> out;
  out.push_back(cmd::SetDeviceRules{typical_rules()});
  if (watches)
    for (uint64_t id = 0; id < 10; ++id) {
      out.push_back(cmd::Watch{kWatchPaths[id], id});
      out.push_back(cmd::Subscribe{std::string("quarn.state.changed.") + kWatchPaths[id], id, false});
    }
  return out;
}

// Throws away what the engine queued for the Lua runtime, taken in batches
// as the runtime takes it.
inline void drain(Receiver<LuaCommand>& rx) {
  static thread_local std::vector<LuaCommand> batch;
  while (rx.try_recv_batch(batch, 256) == Poll::Ready) batch.clear();
}

}  // namespace quarnd::bench
