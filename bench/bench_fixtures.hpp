// Shared by the event benchmarks: the device rules and watched paths of a
// typical configuration.
#pragma once

#include <vector>

#include "daemon/core/state_command.hpp"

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

}  // namespace quarnd::bench
