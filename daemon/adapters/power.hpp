// The sysfs power poller: external power and battery level from
// /sys/class/power_supply, sent as "power.snapshot" at start and on change.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

struct PowerSnapshot {
  bool ac_connected = false;
  std::optional<uint8_t> battery_percent;
  bool operator==(const PowerSnapshot&) const = default;
};

// What a supply's "type" attribute makes of it: mains and usb (any letter
// case) are external power, battery is a battery, anything else is ignored.
enum class SupplyKind { External, Battery, Other };
SupplyKind classify_supply_type(std::string_view trimmed_type);

// A capacity attribute: optional "+", then 1+ ASCII digits, value <= 255,
// clamped to 100. nullopt for anything else.
std::optional<uint8_t> parse_capacity(std::string_view trimmed);

// Reads <root>/sys/class/power_supply; never fails (unreadable = missing).
// Supplies whose scope is "Device" (a peripheral's battery) are left out.
PowerSnapshot read_power_supply(const std::string& root = "/");

Event power_snapshot_event(const PowerSnapshot& s);

// The keys of `reading` (ac_connected, battery_percent) whose values differ
// from `published` (all of them the first time), which takes them over: a
// power adapter publishes only what changed, so that an AC event comes only
// when the plug changes.
json power_changes(const json& reading, json& published);

// The "power.snapshot" of `now`: whole at the start of a run (`last` null),
// else with only the keys that changed since `last`.
Event power_change_event(const PowerSnapshot* last, const PowerSnapshot& now);

// 5 s for intervals up to 5 s, else the interval.
std::chrono::milliseconds power_poll_period(uint64_t poll_interval_secs);

struct PowerAdapter : AdapterHooks {
  uint64_t poll_interval_secs = 30;
  // Where sysfs is looked for, and the polling period: set by tests.
  std::string root = "/";
  std::optional<std::chrono::milliseconds> period_override;

  std::string_view name() const { return "power"; }
  // Ends only with "channel closed" (or by cancellation at shutdown).
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
