// Configured units of the user's systemd manager on the session bus: started,
// stopped and failed as raw events.
#include <cstring>
#include <map>

#include "daemon/adapters/dbus_adapters.hpp"
#include "daemon/log.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::systemd";
constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

quarn::Result<std::string> resolve_unit(sd_bus* bus, const std::string& unit) {
  auto m = dbus::new_call(bus, kService, kManagerPath, kManager, "GetUnit");
  if (!m) return std::move(m).error();
  if (int r = sd_bus_message_append(m->get(), "s", unit.c_str()); r < 0) return dbus::errno_error(r);
  auto reply = dbus::call(bus, m->get(), dbus::kPeerLimit);
  if (!reply) return std::move(reply).error();
  return dbus::read_string(reply->get(), 'o');
}

// ActiveState of the unit at `path`, when it reads as a string.
std::optional<std::string> active_state(sd_bus* bus, const std::string& path) {
  auto m = dbus::new_call(bus, kService, path.c_str(), kProperties, "Get");
  if (!m || sd_bus_message_append(m->get(), "ss", kUnit, "ActiveState") < 0) return std::nullopt;
  auto reply = dbus::call(bus, m->get(), dbus::kPeerLimit);
  if (!reply) return std::nullopt;
  auto v = dbus::dbus_value_to_json(reply->get());
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Event unit_event(std::string kind, json data) {
  return new_event(std::move(kind), AdapterSource::Systemd, std::move(data));
}

bool has_signature(sd_bus_message* m, const char* sig) {
  const char* s = sd_bus_message_get_signature(m, true);
  return s && std::strcmp(s, sig) == 0;
}

std::optional<Event> job_removed(sd_bus* bus, sd_bus_message* m, const std::vector<std::string>& units) {
  uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (!has_signature(m, "uoss") || sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0)
    return std::nullopt;
  std::string name(unit);
  if (std::find(units.begin(), units.end(), name) == units.end()) return std::nullopt;
  auto path = resolve_unit(bus, name);
  if (!path) return std::nullopt;
  auto state = active_state(bus, *path);
  if (!state) return std::nullopt;
  if (*state == "active") return unit_event("unit.started", {{"unit", name}});
  if (*state == "inactive" || *state == "dead") return unit_event("unit.stopped", {{"unit", name}});
  return std::nullopt;
}

std::optional<Event> unit_failed(sd_bus_message* m, const std::map<std::string, std::string>& unit_paths,
                                 const std::string& path) {
  auto known = unit_paths.find(path);
  if (known == unit_paths.end() || !has_signature(m, "sa{sv}as")) return std::nullopt;
  auto iface = dbus::read_string(m);
  if (!iface || *iface != kUnit) return std::nullopt;
  auto props = dbus::dbus_value_to_json(m);
  if (!props) return std::nullopt;
  const json* state = dbus::member(*props, "ActiveState");
  if (!state || !state->is_string() || state->get_ref<const std::string&>() != "failed") return std::nullopt;
  const json* result = dbus::member(*props, "Result");
  return unit_event("unit.failed",
                    {{"unit", known->second}, {"result", result && result->is_string() ? *result : json(nullptr)}});
}

}  // namespace

quarn::Status run_systemd_blocking(const std::vector<std::string>& units, Sender<Event>& tx, int stop_fd) {
  log::info(kTarget, "systemd adapter starting");
  auto opened = dbus::open_bus(dbus::BusType::Session, dbus::kPeerLimit, stop_fd);
  if (!opened) return quarn::Error("systemd session bus unavailable: " + opened.error().message);
  sd_bus* bus = opened->get();

  auto subscribe = dbus::new_call(bus, kService, kManagerPath, kManager, "Subscribe");
  if (!subscribe) return std::move(subscribe).error();
  if (auto reply = dbus::call(bus, subscribe->get(), dbus::kPeerLimit); !reply)
    return quarn::Error("systemd Manager.Subscribe failed: " + reply.error().message);

  std::map<std::string, std::string> unit_paths;
  for (const auto& unit : units) {
    auto path = resolve_unit(bus, unit);
    if (!path) {
      log::warn(kTarget, "systemd: could not resolve unit '" + unit + "' (not loaded?): " + path.error().message);
      continue;
    }
    log::debug(kTarget, "systemd resolved unit '" + unit + "' -> " + *path);
    unit_paths[*path] = unit;
  }

  dbus::OwnerTracker owner(kService);
  if (auto s = owner.subscribe(bus); !s) return s;
  if (auto s = dbus::add_match(bus, dbus::signal_rule(kService, kManager, "JobRemoved")); !s) return s;
  if (auto s = dbus::add_match(bus, dbus::signal_rule(kService, kProperties, "PropertiesChanged")); !s) return s;
  owner.query(bus);

  dbus::AdapterStream stream(bus, stop_fd, kTarget, "systemd");
  for (;;) {
    dbus::Message msg = stream.next();
    if (!msg) return {};
    sd_bus_message* m = msg.get();
    if (owner.observe(m)) continue;
    const dbus::Header h = dbus::read_header(m);
    if (!owner.from_owner(h) || h.interface.empty() || h.member.empty()) continue;
    std::optional<Event> ev;
    if (h.interface == kManager && h.member == "JobRemoved")
      ev = job_removed(bus, m, units);
    else if (h.interface == kProperties && h.member == "PropertiesChanged")
      ev = unit_failed(m, unit_paths, h.path);
    if (!ev) continue;
    if (send_from_bus_thread(tx, std::move(*ev), stop_fd) != SendOutcome::Sent) return {};
  }
}

asio::awaitable<quarn::Status> SystemdAdapter::run(Sender<Event> tx) {
  auto shared_tx = std::make_shared<Sender<Event>>(std::move(tx));
  const BlockingLoop loop = [shared_tx, units = units](const StopSignal& stop) {
    return run_systemd_blocking(units, *shared_tx, stop.fd());
  };
  quarn::Status result = co_await run_blocking_loop("quarnd-systemd", loop);
  co_return result;
}

}  // namespace quarnd
