// BlueZ over the system bus: device objects appearing and disappearing, and
// their connection state changing, as raw events; and the start-up
// enumeration of devices connected before the daemon started.
#include <algorithm>
#include <cstring>

#include "daemon/adapters/dbus_adapters.hpp"
#include "daemon/core/device_facts.hpp"
#include "daemon/log.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::bluetooth";
constexpr const char* kService = "org.bluez";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

bool has_signature(sd_bus_message* m, const char* sig) {
  const char* s = sd_bus_message_get_signature(m, true);
  return s && std::strcmp(s, sig) == 0;
}

bool under_bluez(std::string_view path) { return path.rfind("/org/bluez/", 0) == 0; }

std::string device_address(const json& props, std::string_view path) {
  const json* a = dbus::member(props, "Address");
  return a && a->is_string() ? a->get<std::string>() : device_address_from_path(path);
}

Event bt_event(std::string kind, json data) {
  return new_event(std::move(kind), AdapterSource::Bluetooth, std::move(data));
}

// What an InterfacesAdded names: the properties of the device interface
// (nullopt when it is not among them) and whether the object is an adapter.
struct Added {
  std::optional<json> device;
  bool adapter = false;
};

// Reads a{sa{sv}}; nullopt when it cannot be read or converted.
std::optional<Added> added_interfaces(sd_bus_message* m) {
  if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") <= 0) return std::nullopt;
  Added found;
  for (;;) {
    int r = sd_bus_message_enter_container(m, 'e', "sa{sv}");
    if (r <= 0) break;
    auto iface = dbus::read_string(m);
    if (!iface) return std::nullopt;
    if (*iface == kDevice) {
      auto props = dbus::dbus_value_to_json(m);
      if (!props) return std::nullopt;
      found.device = std::move(*props);
    } else {
      if (*iface == kAdapter) found.adapter = true;
      if (!dbus::skip_value(m)) return std::nullopt;
    }
    if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
  }
  return found;
}

}  // namespace

quarn::Result<json> bluez_managed_objects(sd_bus* bus) {
  auto m = dbus::new_call(bus, kService, "/", kObjectManager, "GetManagedObjects");
  if (!m) return std::move(m).error();
  auto reply = dbus::call(bus, m->get(), dbus::kPeerLimit);
  if (!reply) return std::move(reply).error();
  const char* sig = sd_bus_message_get_signature(reply->get(), true);
  if (!sig || std::string_view(sig) != "a{oa{sa{sv}}}")
    return quarn::Error(std::string("unexpected GetManagedObjects reply signature '") + (sig ? sig : "") + "'");
  auto objects = dbus::dbus_value_to_json(reply->get());
  if (!objects) return std::move(objects).error();
  if (!objects->is_object()) return quarn::Error("GetManagedObjects did not return a map of objects");
  return std::move(*objects);
}

std::string device_address_from_path(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.size() < 4 || last.substr(0, 4) != "dev_") return "";
  std::string out(last.substr(4));
  for (char& c : out)
    if (c == '_') c = ':';
  return out;
}

namespace {

bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The names of an "as" argument; nullopt when it cannot be read.
std::optional<std::vector<std::string>> read_names(sd_bus_message* m) {
  char** names = nullptr;
  if (sd_bus_message_read_strv(m, &names) < 0) return std::nullopt;
  std::vector<std::string> out;
  for (char** n = names; n && *n; ++n) {
    out.emplace_back(*n);
    std::free(*n);
  }
  std::free(names);
  return out;
}

Event paired_event(const std::string& path, const json& props) {
  return bt_event("bluetooth.device.added", {{"path", path},
                                             {"address", device_address(props, path)},
                                             {"name", bluez_device_name(props)},
                                             {"properties", props}});
}

Event unpaired_event(const std::string& path) {
  return bt_event("bluetooth.device.removed", {{"path", path}, {"address", device_address_from_path(path)}});
}

}  // namespace

const json* BluetoothDevices::find(const std::string& path) const {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : &it->second;
}

json* BluetoothDevices::remember(const std::string& path, json props) {
  auto it = devices_.find(path);
  if (it != devices_.end()) {
    it->second = std::move(props);
    return &it->second;
  }
  if (devices_.size() >= kMaxDevices) return nullptr;
  return &devices_.emplace(path, std::move(props)).first->second;
}

void BluetoothDevices::seed(const json& objects) {
  devices_.clear();
  if (!objects.is_object()) return;
  for (const auto& [path, interfaces] : objects.items()) {
    const json* dev = dbus::member(interfaces, kDevice);
    if (!dev || !dev->is_object() || !under_bluez(path)) continue;
    if (is_true(dbus::member(*dev, "Paired"))) paired_.insert(path);
    remember(path, *dev);
  }
}

namespace {

Event connection_event(const std::string& path, const json& known, bool connected) {
  return bt_event(connected ? "bluetooth.device.connected" : "bluetooth.device.disconnected",
                  {{"path", path},
                   {"address", device_address_from_path(path)},
                   {"name", bluez_device_name(known)},
                   {"properties", {{"Connected", connected}}}});
}

}  // namespace

namespace {

// The adapter's object path of a device's: the path without its last part.
std::string adapter_of(const std::string& device_path) {
  const size_t slash = device_path.rfind('/');
  return slash == std::string::npos ? std::string() : device_path.substr(0, slash);
}

}  // namespace

std::vector<Event> BluetoothDevices::settle_pairs(const json* objects, bool tell) {
  std::vector<Event> out;
  std::set<std::string> adapters;
  std::map<std::string, const json*> now;
  if (objects && objects->is_object()) {
    for (const auto& [path, interfaces] : objects->items()) {
      if (!under_bluez(path)) continue;
      if (dbus::member(interfaces, kAdapter)) adapters.insert(path);
      const json* dev = dbus::member(interfaces, kDevice);
      if (dev && dev->is_object()) now.emplace(path, dev);
    }
  }
  // bluetoothd registers an adapter together with the devices paired with
  // it: a pairing is over when its adapter is shown without it. Until the
  // adapter is shown (a service still starting, a controller unplugged)
  // nothing is known of it.
  for (auto it = paired_.begin(); it != paired_.end();) {
    auto d = now.find(*it);
    const bool paired = d != now.end() && is_true(dbus::member(*d->second, "Paired"));
    if (paired || !adapters.count(adapter_of(*it))) {
      ++it;
      continue;
    }
    if (tell) out.push_back(unpaired_event(*it));
    it = paired_.erase(it);
  }
  for (const auto& [path, props] : now)
    if (is_true(dbus::member(*props, "Paired")) && paired_.insert(path).second && tell)
      out.push_back(paired_event(path, *props));
  return out;
}

std::vector<Event> BluetoothDevices::replace(const json* objects) {
  // The devices the old service had connected are connected no more: it
  // is gone, and a new one starts with its own view.
  std::vector<Event> out;
  for (const auto& [path, props] : devices_)
    if (is_true(dbus::member(props, "Connected"))) out.push_back(connection_event(path, props, false));
  for (Event& ev : settle_pairs(objects, true)) out.push_back(std::move(ev));
  seed(objects ? *objects : json::object());
  for (const auto& [path, props] : devices_)
    if (is_true(dbus::member(props, "Connected"))) out.push_back(connection_event(path, props, true));
  return out;
}

std::vector<Event> BluetoothDevices::resume(const json* objects) {
  std::vector<Event> out = reconcile(objects, resumed_);
  resumed_ = true;
  return out;
}

std::vector<Event> BluetoothDevices::adapter_added(const json& objects) { return reconcile(&objects, true); }

std::vector<Event> BluetoothDevices::reconcile(const json* objects, bool tell_pairs) {
  // What was told connected, as it was told.
  std::map<std::string, json> told;
  for (const auto& [path, props] : devices_)
    if (is_true(dbus::member(props, "Connected"))) told.emplace(path, props);
  std::vector<Event> out;
  std::vector<Event> pairs = settle_pairs(objects, tell_pairs);
  seed(objects ? *objects : json::object());
  for (const auto& [path, props] : told) {
    const json* now = find(path);
    if (!now || !is_true(dbus::member(*now, "Connected"))) out.push_back(connection_event(path, props, false));
  }
  for (Event& ev : pairs) out.push_back(std::move(ev));
  for (const auto& [path, props] : devices_)
    if (is_true(dbus::member(props, "Connected")) && !told.count(path)) out.push_back(connection_event(path, props, true));
  return out;
}

void BluetoothDevices::note_connected(const std::string& path, const json& props) {
  json known = props.is_object() ? props : json::object();
  known["Connected"] = true;
  remember(path, std::move(known));
}

std::vector<Event> BluetoothDevices::on_signal(sd_bus_message* m, const Ask& ask, const List& list) {
  std::vector<Event> out;
  const dbus::Header h = dbus::read_header(m);
  if (h.interface.empty() || h.member.empty()) return out;
  if (h.interface == kObjectManager && h.member == "InterfacesAdded") {
    if (!has_signature(m, "oa{sa{sv}}")) return out;
    auto path = dbus::read_string(m, 'o');
    if (!path || !under_bluez(*path)) return out;
    auto added = added_interfaces(m);
    if (!added) return out;
    // bluetoothd registers an adapter together with the devices paired with
    // it: once one is there, what it shows settles what was told of its
    // devices (a service that came back without them, a controller plugged
    // in again).
    if (added->adapter && list) {
      if (std::optional<json> objects = list()) return adapter_added(*objects);
    }
    if (!added->device) return out;
    json& props = *added->device;
    // A scan adds unpaired devices by the dozen: only a paired one counts,
    // and only once: a restarted BlueZ adds every paired device again.
    if (is_true(dbus::member(props, "Paired")) && paired_.insert(*path).second)
      out.push_back(paired_event(*path, props));
    // Its connection as told so far against the one it comes with (when
    // it comes with one).
    const json* known = find(*path);
    const bool was_connected = known && is_true(dbus::member(*known, "Connected"));
    const json* connection = dbus::member(props, "Connected");
    const bool connected = connection && connection->is_boolean() ? connection->get<bool>() : was_connected;
    if (connected != was_connected) out.push_back(connection_event(*path, connected ? props : *known, connected));
    if (props.is_object()) props["Connected"] = connected;
    remember(*path, std::move(props));
    return out;
  }
  if (h.interface == kObjectManager && h.member == "InterfacesRemoved") {
    if (!has_signature(m, "oas")) return out;
    auto path = dbus::read_string(m, 'o');
    if (!path || !under_bluez(*path)) return out;
    auto names = read_names(m);
    if (!names) return out;
    if (std::find(names->begin(), names->end(), kDevice) != names->end()) {
      // A device that goes while connected (removed, or its controller
      // pulled) is disconnected first.
      auto it = devices_.find(*path);
      bool was_paired = paired_.erase(*path) > 0;
      if (it != devices_.end()) {
        was_paired = was_paired || is_true(dbus::member(it->second, "Paired"));
        if (is_true(dbus::member(it->second, "Connected"))) out.push_back(connection_event(*path, it->second, false));
        devices_.erase(it);
      }
      if (was_paired) out.push_back(unpaired_event(*path));
    } else if (std::find(names->begin(), names->end(), kAdapter) != names->end()) {
      // An adapter gone without its devices first (bluetoothd does remove
      // them first, a crashing one need not): none of them is connected any
      // more. Their pairings are settled when the adapter is shown again.
      for (auto it = devices_.begin(); it != devices_.end();) {
        if (adapter_of(it->first) != *path) {
          ++it;
          continue;
        }
        if (is_true(dbus::member(it->second, "Connected"))) out.push_back(connection_event(it->first, it->second, false));
        it = devices_.erase(it);
      }
    }
    return out;
  }
  if (h.interface == kProperties && h.member == "PropertiesChanged") {
    if (!under_bluez(h.path) || !has_signature(m, "sa{sv}as")) return out;
    auto iface = dbus::read_string(m);
    if (!iface || *iface != kDevice) return out;
    auto changed = dbus::dbus_value_to_json(m);
    if (!changed || !changed->is_object()) return out;
    auto invalidated = read_names(m);
    if (!invalidated) return out;
    const json* connected = dbus::member(*changed, "Connected");
    const json* paired = dbus::member(*changed, "Paired");
    const bool connection = connected && connected->is_boolean();
    const bool pairing = paired && paired->is_boolean();

    // The device as known before this signal; one not known yet is asked
    // for when the signal has something to report about it.
    json known;
    bool was_paired = false;
    if (const json* k = find(h.path)) {
      known = *k;
      was_paired = is_true(dbus::member(known, "Paired"));
    } else if ((connection || pairing) && ask) {
      if (auto asked = ask(h.path); asked && asked->is_object()) known = std::move(*asked);
    }
    if (!known.is_object()) known = json::object();
    for (const auto& [k, v] : changed->items()) known[k] = v;
    for (const auto& name : *invalidated) known.erase(name);

    if (pairing && paired->get<bool>() && !was_paired && paired_.insert(h.path).second)
      out.push_back(paired_event(h.path, known));
    if (connection) {
      Event ev = connection_event(h.path, known, connected->get<bool>());
      ev.data["properties"] = *changed;
      out.push_back(std::move(ev));
    }
    if (pairing && !paired->get<bool>() && was_paired) {
      paired_.erase(h.path);
      out.push_back(unpaired_event(h.path));
    }
    // Only devices the run heard of as objects are kept: a signal alone
    // (or an answer to asking) does not make room for one.
    if (find(h.path) || connection || pairing) remember(h.path, std::move(known));
    return out;
  }
  return out;
}

namespace {

// GetAll of org.bluez.Device1 on one object.
std::optional<json> ask_device(sd_bus* bus, const std::string& path) {
  auto m = dbus::new_call(bus, kService, path.c_str(), kProperties, "GetAll");
  if (!m || sd_bus_message_append(m->get(), "s", kDevice) < 0) return std::nullopt;
  auto reply = dbus::call(bus, m->get(), dbus::kPeerLimit);
  if (!reply) return std::nullopt;
  auto props = dbus::dbus_value_to_json(reply->get());
  if (!props || !props->is_object()) return std::nullopt;
  return std::move(*props);
}

// What the current owner of org.bluez has now; nothing when there is none.
std::optional<json> current_devices(sd_bus* bus, const dbus::OwnerTracker& owner) {
  if (owner.owner().empty()) return std::nullopt;
  auto objects = bluez_managed_objects(bus);
  if (!objects) {
    log::debug(kTarget, "bluetooth device list unavailable: " + objects.error().message);
    return std::nullopt;
  }
  return std::move(*objects);
}

}  // namespace

quarn::Status run_bluetooth_blocking(Sender<Event>& tx, int stop_fd, BluetoothDevices& devices) {
  log::info(kTarget, "bluetooth adapter starting");
  auto opened = dbus::open_bus(dbus::BusType::System, dbus::kPeerLimit, stop_fd);
  if (!opened) return quarn::Error("bluetooth D-Bus unavailable: " + opened.error().message);
  sd_bus* bus = opened->get();
  dbus::OwnerTracker owner(kService);
  if (auto s = owner.subscribe(bus); !s) return s;
  for (auto [iface, member] : {std::pair{kObjectManager, "InterfacesAdded"}, std::pair{kObjectManager, "InterfacesRemoved"},
                               std::pair{kProperties, "PropertiesChanged"}})
    if (auto s = dbus::add_match(bus, dbus::signal_rule(kService, iface, member)); !s) return s;
  owner.query(bus);
  // The list is asked after the rules are in: a device that changes in
  // between is in the list and its signal is queued behind the answer.
  // What changed since the last run (or the start-up listing) told it is
  // told first: the bus may have gone and come back with another BlueZ.
  {
    const std::optional<json> objects = current_devices(bus, owner);
    for (Event& ev : devices.resume(objects ? &*objects : nullptr))
      if (send_from_bus_thread(tx, std::move(ev), stop_fd) != SendOutcome::Sent) return {};
  }
  const BluetoothDevices::Ask ask = [bus](const std::string& path) { return ask_device(bus, path); };
  // An adapter that appears is settled against the list; when BlueZ does
  // not give it (busy, going away), the run fails and the next one settles
  // every adapter at its start, rather than leaving its pairings unsettled.
  bool unlisted = false;
  const BluetoothDevices::List list = [bus, &owner, &unlisted]() {
    std::optional<json> objects = current_devices(bus, owner);
    unlisted = !objects;
    return objects;
  };

  dbus::AdapterStream stream(bus, stop_fd, kTarget, "bluetooth");
  for (;;) {
    dbus::Message msg = stream.next();
    if (!msg) return {};
    sd_bus_message* m = msg.get();
    if (owner.observe(m)) {
      // A new BlueZ (or none) has other objects: what the old one had
      // connected is disconnected, what the new one has connected is
      // connected.
      const std::optional<json> objects = current_devices(bus, owner);
      for (Event& ev : devices.replace(objects ? &*objects : nullptr))
        if (send_from_bus_thread(tx, std::move(ev), stop_fd) != SendOutcome::Sent) return {};
      continue;
    }
    if (!owner.from_owner(dbus::read_header(m))) continue;
    for (Event& ev : devices.on_signal(m, ask, list))
      if (send_from_bus_thread(tx, std::move(ev), stop_fd) != SendOutcome::Sent) return {};
    if (unlisted) return quarn::Error("bluetooth device list unavailable after an adapter appeared");
  }
}

asio::awaitable<quarn::Status> BluetoothAdapter::run(Sender<Event> tx) {
  auto shared_tx = std::make_shared<Sender<Event>>(std::move(tx));
  const BlockingLoop loop = [shared_tx, told = told](const StopSignal& stop) {
    std::lock_guard lock(told->mutex);
    return run_bluetooth_blocking(*shared_tx, stop.fd(), told->devices);
  };
  quarn::Status result = co_await run_blocking_loop("quarnd-bluez", loop);
  co_return result;
}

void enumerate_bluetooth(Sender<Event>& tx, int stop_fd, BluetoothTold* told) {
  auto fail = [](const quarn::Error& e) { log::debug(kTarget, "bluetooth enumeration skipped: " + e.message); };
  auto opened = dbus::open_bus(dbus::BusType::System, dbus::kPeerLimit, stop_fd);
  if (!opened) return fail(opened.error());
  sd_bus* bus = opened->get();
  auto objects = bluez_managed_objects(bus);
  if (!objects) return fail(objects.error());
  opened = quarn::Error("closed");  // the connection is not needed while sending
  size_t count = 0;
  for (const auto& [path, interfaces] : objects->items()) {
    const json* dev = dbus::member(interfaces, kDevice);
    if (!dev) continue;
    json props = dev->is_object() ? *dev : json::object();
    const json* connected = dbus::member(props, "Connected");
    if (!connected || !connected->is_boolean() || !connected->get<bool>()) continue;
    const json* address = dbus::member(props, "Address");
    json data{{"path", path},
              {"address", address && address->is_string() ? address->get<std::string>() : "unknown"},
              {"name", bluez_device_name(props)},
              {"properties", props}};
    if (send_from_bus_thread(tx, bt_event("bluetooth.enumerate", std::move(data)), stop_fd) == SendOutcome::Stopped)
      return;
    if (told) {
      std::lock_guard lock(told->mutex);
      told->devices.note_connected(path, props);
    }
    ++count;
  }
  log::debug(kTarget, "bluetooth enumerated " + std::to_string(count) + " connected device(s)");
}

}  // namespace quarnd
