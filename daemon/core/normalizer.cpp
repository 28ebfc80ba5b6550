/*
 * Turns raw adapter events into the daemon's named events and filters out repeats. normalize_event
 * maps one raw event by its source kind to zero or more events, through the compositor, device,
 * power, network and bluetooth rules or by adding a prefix to the raw name. drop_duplicates then
 * checks runs of events with one source and timestamp against the normalizer's recent-key filter.
 * normalizer_pump does this for each item of the raw queue and sends the results on. When the
 * queue runs dry after a burst, it settles the filters and releases freed memory.
 */
#include "daemon/core/normalizer.hpp"

#include <mutex>
#include <string_view>

#include "daemon/core/device_facts.hpp"
#include "daemon/core/memory.hpp"
#include "shared/clock.hpp"
#include "shared/glob.hpp"

namespace quarnd {

namespace {

// Keeps the raw event's timestamp and source, so all events made from one raw event share both and
// fall into one run in drop_duplicates.
Event make(const Event& raw, std::string name, json data) {
  return Event{std::move(name), raw.timestamp, raw.source, std::move(data)};
}

// The raw data for its last use: the raw event is ours, so no copy is needed.
json take(Event& raw) { return std::move(raw.data); }

// One event per compositor line, but none for the later lines of one
// workspace switch; the compositor's state at a connection as the events its
// lines would give (CompositorLines).
void hyprland_rule(Normalizer& n, Event& raw, std::vector<Event>& out) {
  // compositor_lock guards n.compositor, which both branches change.
  std::lock_guard lock(n.compositor_lock);
  // A state snapshot can expand into several events at once, appended straight to out.
  if (raw.event == kCompositorStateKind) {
    n.compositor.state(std::move(raw), out);
    return;
  }
  if (auto e = n.compositor.map(std::move(raw))) out.push_back(std::move(*e));
}

void udev_rule(Normalizer& n, Event& raw, std::vector<Event>& out) {
  const std::string action = text_of(raw.data, "action", "change");
  // A bind action gives no event at all.
  if (action == "bind") return;
  std::string name = text_of(raw.data, "name", "unknown");
  std::string id_vendor = text_of(raw.data, "id_vendor", "");
  std::string vendor_id = text_of(raw.data, "vendor_id", "");
  std::string product_id = text_of(raw.data, "product_id", "");
  std::string subsystem = text_of(raw.data, "subsystem", "");
  // Skipped only when there is no name and neither kind of vendor id.
  if (name == "unknown" && vendor_id.empty() && id_vendor.empty()) return;  // anonymous device

  // add maps to connected, remove to disconnected, and any other action, including the default
  // "change", to changed.
  const char* suffix = action == "add" ? "connected" : action == "remove" ? "disconnected" : "changed";
  std::string id = text_of(raw.data, "id", "unknown");
  if (action == "add" || action == "remove") {
    // One key per physical device (the adapter reports a USB device's
    // members as one device under the USB device's path), not per model:
    // two identical devices are two devices. A removal after an arrival,
    // or an arrival after a removal, is news, never a repeat.
    const bool add = action == "add";
    // Trace for id X: add accepts connected:X and forgets disconnected:X, so a remove right after
    // passes; it then forgets connected:X, so a new add passes too. A second add within window_ms
    // is dropped.
    if (!n.device_recent.accept(std::string(suffix) + ":" + id, raw.timestamp, n.window_ms, /*recheck=*/false)) return;
    n.device_recent.forget(std::string(add ? "disconnected:" : "connected:") + id);
  }
  json d = json::object();
  d["id"] = std::move(id);
  d["device"] = "unknown";  // labelled by the state engine's device rules
  d["name"] = std::move(name);
  d["vendor"] = std::move(id_vendor);
  d["vendor_id"] = std::move(vendor_id);
  d["product_id"] = std::move(product_id);
  d["subsystem"] = std::move(subsystem);
  d["raw"] = take(raw);
  out.push_back(make(raw, std::string("quarn.device.") + suffix, std::move(d)));
}

void power_rule(Event& raw, std::vector<Event>& out) {
  // At most two names: one for the AC state and one for the battery level.
  const char* names[2];
  size_t count = 0;
  if (const json* ac = json_member(raw.data, "ac_connected"); ac && ac->is_boolean()) {
    names[count++] = ac->get<bool>() ? "quarn.power.ac.connected" : "quarn.power.ac.disconnected";
  }
  if (std::optional<uint64_t> p = non_negative_integer(json_member(raw.data, "battery_percent"))) {
    // Only a level that battery_level_event names gives an event.
    if (const char* name = battery_level_event(*p)) names[count++] = name;
  }
  // With neither field usable, such as {"battery_percent": 50.0}, a single quarn.power.changed
  // carries the data.
  if (count == 0) names[count++] = "quarn.power.changed";
  // Every event carries the raw data: copies for all but the last.
  for (size_t i = 0; i + 1 < count; ++i) out.push_back(make(raw, names[i], raw.data));
  out.push_back(make(raw, names[count - 1], take(raw)));
}

void network_rule(Event& raw, std::vector<Event>& out) {
  // Interfaces that changed while online did not: no connection event, but
  // the state's interface map follows.
  if (raw.event == "interfaces.changed" && !json_member(raw.data, "online")) {
    out.push_back(make(raw, "quarn.network.changed", take(raw)));
    return;
  }
  std::optional<bool> connected;
  // An online boolean in the data decides. Otherwise the raw event's name does, and a name none of
  // these branches covers gives no event.
  if (const json* online = json_member(raw.data, "online"); online && online->is_boolean()) {
    connected = online->get<bool>();
  } else {
    const std::string& kind = raw.event;
    if (kind == "link.up" || kind == "address.added") {
      connected = true;
    } else if (kind == "link.down" || kind == "address.removed") {
      connected = false;
    } else if (kind == "route.default.changed") {
      const json* gw = json_member(raw.data, "gateway");
      // A gateway that is present and not null counts as connected; a missing or null gateway
      // counts as disconnected.
      connected = gw && !gw->is_null();
    }
  }
  if (!connected) return;
  json d = take(raw);
  // online is written only into object data; other data is passed on unchanged.
  if (d.is_object()) d["online"] = *connected;
  out.push_back(make(raw, *connected ? "quarn.network.connected" : "quarn.network.disconnected", std::move(d)));
}

void bluetooth_rule(Event& raw, std::vector<Event>& out) {
  const std::string& kind = raw.event;
  const char* name_out = nullptr;
  bool with_device = true;
  bool with_name = true;
  // Paired events carry no device label, and unpaired ones carry neither label nor name; enumerate
  // is treated as a connection.
  if (kind == "bluetooth.device.added") {
    name_out = "quarn.bluetooth.device.paired";
    with_device = false;
  } else if (kind == "bluetooth.device.removed") {
    name_out = "quarn.bluetooth.device.unpaired";
    with_device = false;
    with_name = false;
  } else if (kind == "bluetooth.device.connected" || kind == "bluetooth.enumerate") {
    name_out = "quarn.device.connected";
  } else if (kind == "bluetooth.device.disconnected") {
    name_out = "quarn.device.disconnected";
  } else {
    return;
  }

  json d = json::object();
  d["id"] = text_of(raw.data, "path", "unknown");
  d["address"] = text_of(raw.data, "address", "unknown");
  if (with_name) {
    std::string name = "unknown";
    // A string name in the data wins, then a name from the properties object via
    // bluez_device_name; otherwise it stays "unknown".
    if (const json* nm = json_member(raw.data, "name"); nm && nm->is_string()) {
      name = nm->get<std::string>();
    } else if (const json* props = json_member(raw.data, "properties")) {
      name = bluez_device_name(*props);
    }
    d["name"] = std::move(name);
  }
  if (with_device) d["device"] = "unknown";
  d["subsystem"] = "bluetooth";
  d["raw"] = take(raw);
  out.push_back(make(raw, name_out, std::move(d)));
}

void map_raw(Normalizer& n, Event& raw, std::vector<Event>& out) {
  const std::string& kind = raw.event;
  switch (raw.source.kind) {
    case AdapterSource::Hyprland:
      hyprland_rule(n, raw, out);
      break;
    case AdapterSource::Udev:
      udev_rule(n, raw, out);
      break;
    case AdapterSource::Power:
      power_rule(raw, out);
      break;
    case AdapterSource::Network:
      network_rule(raw, out);
      break;
    case AdapterSource::System:
      // System events keep their raw name.
      out.push_back(make(raw, kind, take(raw)));
      break;
    case AdapterSource::Bluetooth:
      bluetooth_rule(raw, out);
      break;
    case AdapterSource::Terminal:
      out.push_back(make(raw, "quarn.terminal." + kind, take(raw)));
      break;
    case AdapterSource::Git:
      out.push_back(make(raw, "quarn.git." + kind, take(raw)));
      break;
    case AdapterSource::Filesystem:
      out.push_back(make(raw, "quarn.project." + kind, take(raw)));
      break;
    case AdapterSource::Systemd: {
      std::string_view what = kind;
      // unit.started becomes quarn.service.started; a kind without the unit. prefix keeps its
      // whole name.
      if (what.substr(0, 5) == "unit.") what.remove_prefix(5);
      out.push_back(make(raw, "quarn.service." + std::string(what), take(raw)));
      break;
    }
    case AdapterSource::Podman:
      // Health status gets its own name; every other kind only gets the quarn. prefix.
      out.push_back(make(raw, kind == "container.health_status" ? "quarn.container.health.changed" : "quarn." + kind,
                         take(raw)));
      break;
    case AdapterSource::Remote:
      out.push_back(make(raw, "quarn.remote." + kind, take(raw)));
      break;
    case AdapterSource::App:
      // A companion tool may only emit inside its own namespace.
      if (quarn::in_source_domain(raw.source.app, kind)) out.push_back(make(raw, kind, take(raw)));
      break;
  }
}

}  // namespace

NormalizerHandle new_normalizer(uint64_t window_ms) { return std::make_shared<Normalizer>(window_ms); }

std::string dedup_key(const Event& e) {
  std::string key;
  // The key is the name, a colon and the data's compact JSON text; with sorted object keys, equal
  // data always gives equal keys.
  key.reserve(e.event.size() + 256);
  key += e.event;
  key += ':';
  append_json(key, e.data);
  return key;
}

// Both filters are settled with one shared current time and the same window.
void settle_normalizer(Normalizer& n) {
  const uint64_t now = quarn::now_ms();
  n.recent.settle(n.window_ms, now);
  n.device_recent.settle(n.window_ms, now);
}

std::string dedup_source(const AdapterSource& s) {
  // App sources are told apart by app name, so equal events from two tools are never duplicates of
  // each other.
  if (s.kind == AdapterSource::App) return "app:" + s.app;
  return std::string(adapter_source_name(s.kind));
}

bool dedup_accept(Normalizer& n, const Event& e) {
  // Terminal events are never filtered as repeats.
  if (e.source.kind == AdapterSource::Terminal) return true;
  std::vector<bool> keep;
  // accept fills keep with one flag per key; there is one key here, so keep[0] is the answer.
  n.recent.accept(dedup_source(e.source), {dedup_key(e)}, e.timestamp, n.window_ms, keep);
  return keep[0];
}

void drop_duplicates(Normalizer& n, std::vector<Event>& events) {
  std::vector<bool> keep(events.size(), true);
  std::vector<std::string> keys;
  std::vector<bool> kept_of_run;
  // Groups consecutive events with equal source and timestamp into runs and checks each run in one
  // accept call; events made from one raw event always form such a run, since make copies both
  // fields.
  for (size_t begin = 0, end = 0; begin < events.size(); begin = end) {
    const Event& first = events[begin];
    end = begin + 1;
    while (end < events.size() && events[end].source == first.source && events[end].timestamp == first.timestamp) ++end;
    // Terminal runs stay all kept, as in dedup_accept.
    if (first.source.kind == AdapterSource::Terminal) continue;
    keys.clear();
    for (size_t i = begin; i < end; ++i) keys.push_back(dedup_key(events[i]));
    n.recent.accept(dedup_source(first.source), keys, first.timestamp, n.window_ms, kept_of_run);
    for (size_t i = begin; i < end; ++i) keep[i] = kept_of_run[i - begin];
  }
  // Moves kept events to the front in their order, so dropped ones are never copied.
  size_t kept = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) events[kept] = std::move(events[i]);
    ++kept;
  }
  events.resize(kept);
}

std::vector<Event> normalize_event(Normalizer& n, Event&& raw) {
  std::vector<Event> out;
  map_raw(n, raw, out);
  drop_duplicates(n, out);
  return out;
}

// Copies the event so the rvalue overload can consume the copy.
std::vector<Event> normalize_event(Normalizer& n, const Event& raw) { return normalize_event(n, Event(raw)); }

asio::awaitable<void> normalizer_pump(WatchReceiver<bool> shutdown, Receiver<Event> raw_rx, NormalizerHandle normalizer,
                                      Sender<Event> event_tx) {
  // One waker serves both sources, so a shutdown change or a new raw item wakes the same wait.
  auto waker = std::make_shared<Waker>();
  shutdown.set_waker(waker);
  raw_rx.set_waker(waker);
  BurstEnd burst(kBurstItems);
  for (;;) {
    const Pick pick = poll_sources(shutdown_source(shutdown), queue_source(raw_rx, [&](Event raw) {
      // Each raw item counts once toward a burst, however many events it yields.
      burst.handled();
      for (auto& e : normalize_event(*normalizer, std::move(raw))) {
        if (!event_tx.send(std::move(e))) break;  // event queue closed: drop the rest of the batch
      }
    }));
    // End comes from a true or closed shutdown flag or from a closed, drained raw queue.
    if (pick == Pick::End) co_return;
    if (pick == Pick::Empty) {
      // A flood has ended (for now): its keys go from the filters, and the
      // memory they held goes back to the system.
      co_await wait_releasing(*waker, burst, [&](bool) {
        settle_normalizer(*normalizer);
        release_free_memory();
      });
    }
  }
}

}  // namespace quarnd
