// UPower over the system bus: device added, removed and changed signals as
// raw events, plus the AC and battery reading as "power.snapshot" so that the
// power state and the battery events follow UPower too.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "daemon/adapters/dbus_adapters.hpp"
#include "daemon/adapters/power.hpp"
#include "daemon/log.hpp"
#include "shared/glob.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::power_upower";
constexpr const char* kService = "org.freedesktop.UPower";
constexpr const char* kPath = "/org/freedesktop/UPower";
constexpr const char* kDeviceInterface = "org.freedesktop.UPower.Device";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kLinePower = 1;  // UPower's device Type of a mains or USB supply

// A burst of device signals (UPower sends one per changed property, often
// with an UpdateTime-only one beside) is read once: the reading waits until
// the signals pause this long, and never longer than kReadAtMost after the
// first of them.
constexpr std::chrono::milliseconds kSettle{50};
constexpr std::chrono::milliseconds kReadAtMost{1000};
// A reading that fails is logged as a warning at most this often.
constexpr std::chrono::minutes kWarnEvery{1};

// Every event sent from this file is built here with the Power source, so the kind string is what
// tells them apart.
Event power_event(std::string kind, json data) { return new_event(std::move(kind), AdapterSource::Power, std::move(data)); }

// Compares the message's complete signature exactly; a null signature counts as a mismatch.
bool has_signature(sd_bus_message* m, const char* sig) {
  const char* s = sd_bus_message_get_signature(m, true);
  return s && std::strcmp(s, sig) == 0;
}

// Keeps an integer only if it is zero or more, and returns it as unsigned: 5 stays 5, while -1,
// 2.5, a string or an absent member all become null.
json non_negative(const json* v) {
  if (!v) return nullptr;
  if (v->is_number_unsigned()) return *v;
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return v->get<uint64_t>();
  return nullptr;
}

// Keeps a signed integer as it is, and an unsigned one only if it fits in int64: 3600 stays 3600,
// 2^63 becomes null, and any non-integer is null.
json signed_integer(const json* v) {
  if (!v) return nullptr;
  if (v->is_number_integer() && !v->is_number_unsigned()) return *v;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return v->get<int64_t>();
  return nullptr;
}

// Returns the value when the given json type test (is_boolean, is_string, ...) holds, else null,
// so a property of an unexpected D-Bus type reads as null instead of failing.
json typed(const json* v, bool (json::*is)() const noexcept) { return v && ((*v).*is)() ? *v : json(nullptr); }

// One property of the device interface on `path`. Only the few values the
// reading needs are asked for, so that no other property (however large)
// can fail it.
quarn::Result<json> device_property(sd_bus* bus, const char* path, const char* name) {
  // Properties.Get takes the interface and property names and answers with a variant, which
  // dbus_value_to_json converts. A failed call gets the property name and the object path added to
  // its error.
  auto m = dbus::new_call(bus, kService, path, kProperties, "Get");
  if (!m) return std::move(m).error();
  if (int r = sd_bus_message_append(m->get(), "ss", kDeviceInterface, name); r < 0) return dbus::errno_error(r);
  auto reply = dbus::call(bus, m->get(), dbus::kPeerLimit);
  if (!reply) return std::move(reply).error().context(std::string("failed to read ") + name + " of " + path);
  return dbus::dbus_value_to_json(reply->get());
}

// Collects the Type of every enumerated device, plus Online for line-power devices, then IsPresent
// and Percentage of the display device, and passes them to upower_snapshot. Any failed call fails
// the whole reading, so a partial reading is never published.
quarn::Result<json> read_snapshot(sd_bus* bus) {
  auto list = dbus::new_call(bus, kService, kPath, kService, "EnumerateDevices");
  if (!list) return std::move(list).error();
  auto reply = dbus::call(bus, list->get(), dbus::kPeerLimit);
  if (!reply) return std::move(reply).error();
  auto paths = dbus::dbus_value_to_json(reply->get());
  if (!paths) return std::move(paths).error();
  if (!paths->is_array()) return quarn::Error("EnumerateDevices did not return a list of devices");
  std::vector<json> devices;
  for (const auto& p : *paths) {
    // Entries that are not strings are skipped and contribute no device.
    if (!p.is_string()) continue;
    const char* path = p.get_ref<const std::string&>().c_str();
    auto type = device_property(bus, path, "Type");
    if (!type) return std::move(type).error();
    json device{{"Type", std::move(*type)}};
    // Online matters for line power only.
    if (device["Type"] == kLinePower) {
      auto online = device_property(bus, path, "Online");
      if (!online) return std::move(online).error();
      device["Online"] = std::move(*online);
    }
    devices.push_back(std::move(device));
  }
  auto display_call = dbus::new_call(bus, kService, kPath, kService, "GetDisplayDevice");
  if (!display_call) return std::move(display_call).error();
  auto display_reply = dbus::call(bus, display_call->get(), dbus::kPeerLimit);
  if (!display_reply) return std::move(display_reply).error();
  // GetDisplayDevice replies with an object path ('o'), which is then read like any other device.
  auto display_path = dbus::read_string(display_reply->get(), 'o');
  if (!display_path) return std::move(display_path).error();
  json display = json::object();
  // These are the only display properties that upower_snapshot looks at.
  for (const char* name : {"IsPresent", "Percentage"}) {
    auto value = device_property(bus, display_path->c_str(), name);
    if (!value) return std::move(value).error();
    display[name] = std::move(*value);
  }
  return upower_snapshot(devices, display);
}

}  // namespace

// Maps a property dictionary to a fixed set of snake_case keys. Every key is always present and
// holds null when its property is absent or has an unexpected type, so readers see a stable shape.
// Percentage becomes a double even when it arrived as an integer.
json upower_normalized(const json& p) {
  const json* percentage = dbus::member(p, "Percentage");
  return json{
      {"percentage", percentage && percentage->is_number() ? json(percentage->get<double>()) : json(nullptr)},
      {"state", non_negative(dbus::member(p, "State"))},
      {"time_to_empty", signed_integer(dbus::member(p, "TimeToEmpty"))},
      {"time_to_full", signed_integer(dbus::member(p, "TimeToFull"))},
      {"is_present", typed(dbus::member(p, "IsPresent"), &json::is_boolean)},
      {"battery_type", non_negative(dbus::member(p, "Type"))},
      {"online", typed(dbus::member(p, "Online"), &json::is_boolean)},
      {"native_path", typed(dbus::member(p, "NativePath"), &json::is_string)},
      {"model", typed(dbus::member(p, "Model"), &json::is_string)},
      {"vendor", typed(dbus::member(p, "Vendor"), &json::is_string)},
      {"serial", typed(dbus::member(p, "Serial"), &json::is_string)},
      {"update_time", non_negative(dbus::member(p, "UpdateTime"))},
  };
}

// ac_connected is true if any device has integer Type 1 with Online true, and false otherwise,
// including for an empty list. battery_percent is set only when IsPresent is true and Percentage
// is a finite number, which is rounded and clamped: 87.6 gives 88 and 100.4 gives 100. A NaN value
// or an absent battery gives null.
json upower_snapshot(const std::vector<json>& devices, const json& display) {
  bool ac = false;
  for (const auto& d : devices) {
    const json* type = dbus::member(d, "Type");
    const json* online = dbus::member(d, "Online");
    if (type && type->is_number_integer() && type->get<int64_t>() == kLinePower && online && online->is_boolean() &&
        online->get<bool>())
      ac = true;
  }
  json percent = nullptr;
  const json* present = dbus::member(display, "IsPresent");
  const json* value = dbus::member(display, "Percentage");
  if (present && present->is_boolean() && present->get<bool>() && value && value->is_number()) {
    double v = value->get<double>();
    if (std::isfinite(v)) percent = static_cast<int64_t>(std::clamp(std::round(v), 0.0, 100.0));
  }
  return json{{"ac_connected", ac}, {"battery_percent", percent}};
}

// Manager DeviceAdded and DeviceRemoved signals become device events carrying the object path.
// Device-interface PropertiesChanged signals become power.device.changed with the raw properties,
// the invalidated names and the normalized view. Anything else becomes power.upower.signal. When
// the body can't be read, the result is nullopt with parse_error set.
std::optional<Event> upower_event_from(sd_bus_message* m, std::optional<quarn::Error>& parse_error) {
  const dbus::Header h = dbus::read_header(m);
  auto other = [&] {
    return power_event("power.upower.signal", {{"interface", h.interface}, {"member", h.member}, {"path", h.path}});
  };
  if (h.interface == kService) {
    if (h.member != "DeviceAdded" && h.member != "DeviceRemoved") return other();
    auto path = dbus::read_string(m, 'o');
    if (!path) {
      parse_error = std::move(path).error();
      return std::nullopt;
    }
    return power_event(h.member == "DeviceAdded" ? "power.device.added" : "power.device.removed",
                       {{"device_path", *path}});
  }
  // A PropertiesChanged signal with the wrong signature is a parse error, not a generic signal.
  if (h.interface != kProperties || h.member != "PropertiesChanged") return other();
  if (!has_signature(m, "sa{sv}as")) {
    const char* sig = sd_bus_message_get_signature(m, true);
    parse_error = quarn::Error(std::string("unexpected PropertiesChanged signature '") + (sig ? sig : "") + "'");
    return std::nullopt;
  }
  auto iface = dbus::read_string(m);
  if (!iface) {
    parse_error = std::move(iface).error();
    return std::nullopt;
  }
  // Property changes on any interface other than Device are reported as generic signals.
  if (*iface != kDeviceInterface) return other();
  auto props = dbus::dbus_value_to_json(m);
  // If the dictionary fails to convert, the event still goes out with empty properties, so the
  // change itself is not lost.
  json properties = props ? std::move(*props) : json::object();
  if (!props) {
    // The read position is lost: read the invalidated names from the start.
    sd_bus_message_rewind(m, true);
    // After the rewind, the interface string is read again and the dictionary is skipped, so the
    // cursor sits on the third argument, the string array.
    if (dbus::read_string(m).ok()) dbus::skip_value(m);
  }
  char** names = nullptr;
  // The caller owns the returned array and each of its strings, which are freed below.
  if (int r = sd_bus_message_read_strv(m, &names); r < 0) {
    parse_error = dbus::errno_error(r).context("failed to read the invalidated properties");
    return std::nullopt;
  }
  json invalidated = json::array();
  for (char** n = names; n && *n; ++n) {
    invalidated.push_back(std::string(*n));
    std::free(*n);
  }
  std::free(names);
  json normalized = upower_normalized(properties);
  return power_event("power.device.changed", {{"path", h.path},
                                              {"properties", std::move(properties)},
                                              {"invalidated", std::move(invalidated)},
                                              {"normalized", std::move(normalized)}});
}

// Opens the system bus, tracks who owns the UPower name, subscribes to the manager's device
// signals and to PropertiesChanged, announces the connection, takes a first reading, then forwards
// signals and re-reads after each burst. Setup failures return their error; a stop, or a send
// reporting Stopped, returns success. published holds the last values sent.
quarn::Status run_upower_blocking(Sender<Event>& tx, int stop_fd, json& published) {
  log::info(kTarget, "UPower adapter starting (attempting DBus subscription)");
  auto opened = dbus::open_bus(dbus::BusType::System, dbus::kPeerLimit, stop_fd);
  if (!opened) return std::move(opened).error();
  sd_bus* bus = opened->get();
  dbus::OwnerTracker owner(kService);
  if (auto s = owner.subscribe(bus); !s) return s;
  for (const char* member : {"DeviceAdded", "DeviceRemoved"})
    if (auto s = dbus::add_match(bus, dbus::signal_rule(kService, kService, member)); !s) return s;
  if (auto s = dbus::add_match(bus, dbus::signal_rule(kService, kProperties, "PropertiesChanged")); !s) return s;
  owner.query(bus);

  // Stopped means shutdown was requested, which counts as a normal end.
  if (send_from_bus_thread(tx, power_event("power.upower.connected", {{"message", "upower:connected"}}), stop_fd) ==
      SendOutcome::Stopped)
    return {};

  // The AC and battery reading. Only what changed since it was last
  // published is sent, so that the AC and battery events describe a change;
  // a reading that fails leaves everything as it was.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_warning;
  // Returns false only when the send reports Stopped. A failed reading or an unchanged one returns
  // true, so the loop goes on.
  auto refresh = [&]() -> bool {
    auto snap = read_snapshot(bus);
    if (!snap) {
      const std::string line = "upower snapshot read failed: " + snap.error().message;
      const auto now = Clock::now();
      // The first failure warns, and further failures within a minute go to debug only: failures
      // at 0 s, 20 s and 61 s warn at 0 s and 61 s.
      if (!last_warning || now - *last_warning >= kWarnEvery) {
        last_warning = now;
        log::warn(kTarget, line);
      } else {
        log::debug(kTarget, line);
      }
      return true;
    }
    json changed = power_changes(*snap, published);
    if (changed.empty()) return true;
    return send_from_bus_thread(tx, power_event("power.snapshot", std::move(changed)), stop_fd) != SendOutcome::Stopped;
  };
  if (!refresh()) return {};

  // When the pending reading is due: after the burst settles, bounded from
  // the burst's first signal.
  std::optional<Clock::time_point> first_pending, due;
  // Each signal moves the due time 50 ms ahead, but never past 1 s after the burst's first signal.
  // Signals at 0, 40 and 80 ms give a due time of 130 ms; signals arriving every 30 ms without
  // pause are read at 1000 ms.
  auto mark_pending = [&] {
    const auto now = Clock::now();
    if (!first_pending) first_pending = now;
    due = std::min(now + kSettle, *first_pending + kReadAtMost);
  };

  dbus::AdapterStream stream(bus, stop_fd, kTarget, "upower");
  for (;;) {
    // -1 waits with no timeout when nothing is pending. Otherwise the wait is the time left,
    // rounded up to whole milliseconds so the wake never comes before the due time, and 0 once
    // that time has passed.
    int wait_ms = -1;
    if (due) wait_ms = static_cast<int>(
                 std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count()));
    bool timed_out = false;
    dbus::Message msg = stream.next(wait_ms, timed_out);
    // The pending state is cleared before reading, so signals arriving from now on start a new
    // burst.
    if (timed_out) {
      first_pending.reset();
      due.reset();
      if (!refresh()) return {};
      continue;
    }
    // A null message that did not come from a timeout ends the loop with success.
    if (!msg) return {};
    sd_bus_message* m = msg.get();
    bool new_owner = false;
    // observe consumes name-owner messages. A new owner schedules a reading, because its state may
    // differ from what was published.
    if (owner.observe(m, &new_owner)) {
      if (new_owner) mark_pending();
      continue;
    }
    // Only signals sent by the current owner of the UPower name are handled; the rest are dropped.
    if (!owner.from_owner(dbus::read_header(m))) continue;
    std::optional<quarn::Error> parse_error;
    auto ev = upower_event_from(m, parse_error);
    // A message that fails to parse is logged at debug level and dropped; the loop goes on.
    if (parse_error) {
      log::debug(kTarget, "upower parse error: " + parse_error->message);
      continue;
    }
    if (!ev) continue;
    // Only device added, removed and changed events schedule a reading, and only after they have
    // been sent.
    const bool device_change = ev->event != "power.upower.signal";
    if (send_from_bus_thread(tx, std::move(*ev), stop_fd) == SendOutcome::Stopped) return {};
    if (device_change) mark_pending();
  }
}

// The sender moves into a shared_ptr so the copyable loop can share it. The published mutex is
// held for the whole blocking run, so anything else taking it waits until the run ends.
asio::awaitable<quarn::Status> UpowerAdapter::run(Sender<Event> tx) {
  auto shared_tx = std::make_shared<Sender<Event>>(std::move(tx));
  const BlockingLoop loop = [shared_tx, published = published](const StopSignal& stop) {
    std::lock_guard lock(published->mutex);
    return run_upower_blocking(*shared_tx, stop.fd(), published->values);
  };
  quarn::Status result = co_await run_blocking_loop("quarnd-upower", loop);
  co_return result;
}

// Succeeds when the UPower name has an owner now or is activatable. A failure while building or
// making the NameHasOwner call falls through to the activatable list, and a failed list call or no
// match gives the "not on the system bus" error.
quarn::Status probe_upower() {
  auto opened = dbus::open_bus(dbus::BusType::System, dbus::kPeerLimit);
  if (!opened) return quarn::Error("D-Bus system bus unavailable: " + opened.error().message);
  sd_bus* bus = opened->get();
  const quarn::Error absent(std::string(kService) + " is not on the system bus");
  auto has_owner = dbus::new_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner");
  if (!has_owner) return std::move(has_owner).error();
  if (sd_bus_message_append(has_owner->get(), "s", kService) >= 0) {
    auto reply = dbus::call(bus, has_owner->get(), dbus::kPeerLimit);
    int owned = 0;
    if (reply && sd_bus_message_read_basic(reply->get(), 'b', &owned) > 0 && owned) return {};
  }
  auto activatable = dbus::new_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ListActivatableNames");
  if (!activatable) return std::move(activatable).error();
  auto reply = dbus::call(bus, activatable->get(), dbus::kPeerLimit);
  if (!reply) return absent;
  auto names = dbus::dbus_value_to_json(reply->get());
  if (names && names->is_array())
    for (const auto& n : *names)
      if (n.is_string() && n.get_ref<const std::string&>() == kService) return {};
  return absent;
}

}  // namespace quarnd
