/*
 * Reads the machine's power supplies from sysfs and drives the shared poller with them.
 * read_power_supply walks each entry under <root>/sys/class/power_supply, skipping device-scoped
 * ones. It folds any online external supply into ac_connected and a battery's parsed capacity into
 * battery_percent. power_change_event turns a reading into "power.snapshot": whole at the start,
 * and otherwise cut down by power_changes to the keys that differ from the previous reading. run
 * clamps the period and hands the reader and this builder to run_poller.
 */
#include "daemon/adapters/power.hpp"

#include "daemon/adapters/poller.hpp"
#include "daemon/adapters/sysfs.hpp"
#include "daemon/log.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::power";

// Only ASCII A to Z are folded, so "MAINS" equals "mains" but other letters must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

SupplyKind classify_supply_type(std::string_view type) {
  if (equals_ascii_nocase(type, "mains") || equals_ascii_nocase(type, "usb")) return SupplyKind::External;
  if (equals_ascii_nocase(type, "battery")) return SupplyKind::Battery;
  return SupplyKind::Other;
}

std::optional<uint8_t> parse_capacity(std::string_view s) {
  // One leading "+" is allowed; a lone "+" is empty after removal and gives nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps long input from overflowing: "256" fails at its third digit,
    // while "0099" gives 99.
    if (value > 255) return std::nullopt;
  }
  // Values 101 to 255 clamp: "150" gives 100.
  return static_cast<uint8_t>(value < 100 ? value : 100);
}

PowerSnapshot read_power_supply(const std::string& root) {
  PowerSnapshot snap;
  const std::string dir = sysfs::under_root(root, "/sys/class/power_supply");
  for (const std::string& entry : sysfs::list_dir(dir)) {
    const std::string base = dir + "/" + entry + "/";
    // A device's own supply (a wireless mouse's or a controller's battery)
    // is not the machine's.
    if (equals_ascii_nocase(sysfs::read_text_attribute(base + "scope"), "device")) continue;
    switch (classify_supply_type(sysfs::read_text_attribute(base + "type"))) {
      case SupplyKind::External:
        // Any single online external supply sets ac_connected, and nothing clears it within a
        // read; it stays false only when none reports "1".
        if (sysfs::read_text_attribute(base + "online") == "1") snap.ac_connected = true;
        break;
      case SupplyKind::Battery:
        // With several batteries, the last parseable capacity in listing order wins. An
        // unparseable one leaves the earlier value in place.
        if (auto pct = parse_capacity(sysfs::read_text_attribute(base + "capacity"))) snap.battery_percent = pct;
        break;
      case SupplyKind::Other:
        break;
    }
  }
  return snap;
}

Event power_snapshot_event(const PowerSnapshot& s) {
  // A missing percentage goes out as JSON null, so a whole snapshot always carries both keys.
  json pct = s.battery_percent ? json(*s.battery_percent) : json(nullptr);
  return new_event("power.snapshot", AdapterSource::Power,
                   json{{"ac_connected", s.ac_connected}, {"battery_percent", std::move(pct)}});
}

json power_changes(const json& reading, json& published) {
  json changed = json::object();
  // A non-object reading reports nothing. A non-object `published` is reset, so every key present
  // is reported.
  if (!reading.is_object()) return changed;
  if (!published.is_object()) published = json::object();
  for (const char* key : {"ac_connected", "battery_percent"}) {
    auto it = reading.find(key);
    if (it == reading.end()) continue;
    auto was = published.find(key);
    // Unchanged keys are left out. Example: published {ac_connected:true, battery_percent:80} and
    // reading {ac_connected:true, battery_percent:79} give {battery_percent:79}.
    if (was != published.end() && *was == *it) continue;
    changed[key] = *it;
    published[key] = *it;
  }
  return changed;
}

Event power_change_event(const PowerSnapshot* last, const PowerSnapshot& now) {
  Event ev = power_snapshot_event(now);
  if (last) {
    // The previous snapshot is rebuilt as JSON so power_changes can compare key by key; this copy
    // is thrown away afterwards.
    json published = power_snapshot_event(*last).data;
    ev.data = power_changes(ev.data, published);
  }
  return ev;
}

std::chrono::milliseconds power_poll_period(uint64_t secs) {
  constexpr uint64_t kMin = 5, kMax = uint64_t{1} << 40;  // beyond any timer's reach; keeps the product finite
  // Examples: 0 to 5 give 5 s and 30 gives 30 s. Anything above 2^40 becomes 2^40 s, which stays
  // within int64 milliseconds.
  return std::chrono::seconds(static_cast<int64_t>(secs <= kMin ? kMin : secs > kMax ? kMax : secs));
}

asio::awaitable<quarn::Status> PowerAdapter::run(Sender<Event> raw_tx) {
  log::debug(kTarget, "power adapter started");
  // A test override replaces the clamped period outright.
  const auto period = period_override.value_or(power_poll_period(poll_interval_secs));
  // run has no co_await and returns run_poller's awaitable directly, so root is copied into the
  // reader rather than reached through this.
  return run_poller(std::move(raw_tx), period, [root = root] { return read_power_supply(root); },
                    power_change_event);
}

}  // namespace quarnd
