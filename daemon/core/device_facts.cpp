/*
 * Reads a BlueZ device's name from its property map and sorts a battery percentage into a level
 * event or none; battery_is_low uses the same low threshold, so it is true exactly where one of
 * the three low events fires.
 */
#include "daemon/core/device_facts.hpp"

namespace quarnd {

namespace {
constexpr uint64_t kCriticalBelow = 6, kVeryLowBelow = 11, kLowBelow = 21, kFullFrom = 100;
}

std::string bluez_device_name(const json& properties) {
  if (!properties.is_object()) return "unknown";
  auto it = properties.find("Name");
  if (it == properties.end()) it = properties.find("Alias");
  return it != properties.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}

const char* battery_level_event(uint64_t p) {
  // Checked from the lowest up: 5 is critical, 10 very_low, 20 low, and 21 to 99 give nothing.
  if (p < kCriticalBelow) return "quarn.power.battery.critical";
  if (p < kVeryLowBelow) return "quarn.power.battery.very_low";
  if (p < kLowBelow) return "quarn.power.battery.low";
  if (p >= kFullFrom) return "quarn.power.battery.full";
  return nullptr;
}

bool battery_is_low(uint64_t p) { return p < kLowBelow; }

}  // namespace quarnd
