// What a device's report says, read one way wherever it is read: a BlueZ
// device's name (by the Bluetooth adapter, the normalizer and the Lua API)
// and the battery levels (by the normalizer's events and the state's
// battery_low).
#pragma once

#include <cstdint>
#include <string>

#include "daemon/core/event.hpp"

namespace quarnd {

// The name of a BlueZ device from its org.bluez.Device1 properties: "Name"
// when present, else "Alias"; "unknown" when the one found is no text or
// neither is present.
std::string bluez_device_name(const json& properties);

// The battery event of a percentage: "quarn.power.battery.critical" below 6,
// "very_low" below 11, "low" below 21, "full" at 100 or more; nullptr
// between.
const char* battery_level_event(uint64_t percent);

// Whether a percentage counts as low: the range of the low, very_low and
// critical events.
bool battery_is_low(uint64_t percent);

}  // namespace quarnd
