// Configured units of the user's systemd manager on the session bus: started,
// stopped and failed as raw events.
//
// How the manager behaves, and what follows from it:
// - A unit's object path is fixed by its name, and the manager unloads an
//   inactive unit right after its stop job (GetUnit then fails), so each
//   unit is watched on its path for the adapter's whole run, loaded or not.
//   LoadUnit gives the path of an alias's unit and the state to start from.
// - ActiveState lives on org.freedesktop.systemd1.Unit and Result on the
//   unit type's own interface (org.freedesktop.systemd1.Service, ...); each
//   interface comes in its own PropertiesChanged, the type's first, and every
//   signal carries its interface's whole set of properties, changed or not.
//   So events come from changes of ActiveState, never from states seen: a
//   failed unit whose start job is queued still reads "failed".
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <utility>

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

bool active_like(std::string_view state) { return state == "active" || state == "reloading" || state == "refreshing"; }

}  // namespace

std::string systemd_unit_path(std::string_view unit) {
  static const char* hex = "0123456789abcdef";
  std::string path = "/org/freedesktop/systemd1/unit/";
  if (unit.empty()) return path + "_";
  for (size_t i = 0; i < unit.size(); ++i) {
    const auto c = static_cast<unsigned char>(unit[i]);
    // Like every D-Bus path element the manager writes, a leading digit is
    // escaped as well.
    if (std::isalpha(c) || (i > 0 && std::isdigit(c))) {
      path.push_back(static_cast<char>(c));
    } else {
      path.push_back('_');
      path.push_back(hex[c >> 4]);
      path.push_back(hex[c & 15]);
    }
  }
  return path;
}

std::vector<const char*> systemd_transition(std::string_view before, std::string_view after) {
  // "dead" is a sub-state name some tools report as the state; read it as inactive.
  if (before == "dead") before = "inactive";
  if (after == "dead") after = "inactive";
  if (before == after) return {};
  if (after == "failed") return {"unit.failed"};
  // A reload is no start.
  if (after == "active") return active_like(before) ? std::vector<const char*>{} : std::vector{"unit.started"};
  if (after == "inactive") {
    if (active_like(before) || before == "deactivating") return {"unit.stopped"};
    // A oneshot runs while activating and is inactive again once it is done:
    // it started, and it has stopped.
    if (before == "activating") return {"unit.started", "unit.stopped"};
  }
  return {};
}

namespace {

// "org.freedesktop.systemd1.Service" for "web.service": the interface that
// holds the unit type's Result.
std::string type_interface(const std::string& unit) {
  auto dot = unit.rfind('.');
  if (dot == std::string::npos || dot + 1 >= unit.size()) return {};
  std::string iface = std::string(kService) + '.';
  iface += static_cast<char>(std::toupper(static_cast<unsigned char>(unit[dot + 1])));
  iface.append(unit, dot + 2);
  return iface;
}

quarn::Result<std::string> load_unit(sd_bus* bus, const std::string& unit) {
  auto m = dbus::new_call(bus, kService, kManagerPath, kManager, "LoadUnit");
  if (!m) return std::move(m).error();
  if (int r = sd_bus_message_append(m->get(), "s", unit.c_str()); r < 0) return dbus::errno_error(r);
  auto reply = dbus::call(bus, m->get(), dbus::kPeerLimit);
  if (!reply) return std::move(reply).error();
  return dbus::read_string(reply->get(), 'o');
}

// A string property read with Get, when it reads as one.
std::optional<std::string> get_text(sd_bus* bus, const std::string& path, const std::string& interface,
                                    const char* property) {
  auto m = dbus::new_call(bus, kService, path.c_str(), kProperties, "Get");
  if (!m || sd_bus_message_append(m->get(), "ss", interface.c_str(), property) < 0) return std::nullopt;
  auto reply = dbus::call(bus, m->get(), dbus::kPeerLimit);
  if (!reply) return std::nullopt;
  auto v = dbus::dbus_value_to_json(reply->get());
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A unit's ActiveState. A manager that does not answer (busy, going away)
// fails the run rather than passing the unit for inactive: that would tell
// a stop that never happened and lose the real one. The next run reads it
// again.
quarn::Result<std::string> active_state(sd_bus* bus, const std::string& path, const std::string& unit) {
  if (auto state = get_text(bus, path, kUnit, "ActiveState")) return std::move(*state);
  return quarn::Error("systemd could not read the state of unit '" + unit + "'");
}

bool has_signature(sd_bus_message* m, const char* sig) {
  const char* s = sd_bus_message_get_signature(m, true);
  return s && std::strcmp(s, sig) == 0;
}

using Watched = SystemdWatched;

// The events of a watched unit's move into `state`; `result` is the Result
// the type interface's signal gave, else it is asked for a failure.
std::vector<Event> moved_to(sd_bus* bus, const std::string& path, Watched& w, std::string state,
                            std::optional<std::string> result) {
  const std::string before = std::exchange(w.state, std::move(state));
  std::vector<Event> out;
  for (const char* kind : systemd_transition(before, w.state)) {
    json data = {{"unit", w.unit}};
    if (std::strcmp(kind, "unit.failed") == 0) {
      if (!result) result = get_text(bus, path, type_interface(w.unit), "Result");
      data["result"] = result ? json(*result) : json(nullptr);
      w.failed_result = result;
    }
    out.push_back(new_event(kind, AdapterSource::Systemd, std::move(data)));
  }
  return out;
}

// The events of a watched unit found in `state` after a time nobody read
// its signals: its transition from the state told; a unit told failed that
// is failed with another result has failed again meanwhile.
std::vector<Event> caught_up(sd_bus* bus, const std::string& path, Watched& w, std::string state) {
  w.result.reset();
  if (w.state == "failed" && state == "failed") {
    std::optional<std::string> result = get_text(bus, path, type_interface(w.unit), "Result");
    if (!result || result == w.failed_result) return {};
    w.state = "inactive";
  }
  return moved_to(bus, path, w, std::move(state), {});
}

// The events of one PropertiesChanged on a watched path.
std::vector<Event> properties_changed(sd_bus* bus, sd_bus_message* m, Watched& w, const std::string& path) {
  if (!has_signature(m, "sa{sv}as")) return {};
  auto iface = dbus::read_string(m);
  if (!iface) return {};
  auto props = dbus::dbus_value_to_json(m);
  if (!props) return {};
  if (*iface != kUnit) {
    const json* result = dbus::member(*props, "Result");
    if (result && result->is_string()) w.result = result->get<std::string>();
    return {};
  }
  std::optional<std::string> result = std::move(w.result);
  w.result.reset();
  const json* state = dbus::member(*props, "ActiveState");
  if (!state || !state->is_string()) return {};
  return moved_to(bus, path, w, state->get<std::string>(), std::move(result));
}

quarn::Status subscribe_manager(sd_bus* bus) {
  auto subscribe = dbus::new_call(bus, kService, kManagerPath, kManager, "Subscribe");
  if (!subscribe) return std::move(subscribe).error();
  if (auto reply = dbus::call(bus, subscribe->get(), dbus::kPeerLimit); !reply)
    return quarn::Error("systemd Manager.Subscribe failed: " + reply.error().message);
  return {};
}

// A new manager took the bus name (the old one restarted or was
// re-executed): it knows nothing of our subscription, and the units may have
// moved meanwhile. Subscribes again, then reads each watched unit's state and
// gives what changed since the old manager's last signal; a change after the
// read comes as a signal queued behind it.
// A failure part way leaves in `out` the changes found before it.
quarn::Status follow_new_manager(sd_bus* bus, std::map<std::string, Watched>& watched, std::vector<Event>& out) {
  if (auto s = subscribe_manager(bus); !s) return s;
  for (auto& [path, w] : watched) {
    auto state = active_state(bus, path, w.unit);
    if (!state) return std::move(state).error();
    for (Event& ev : caught_up(bus, path, w, std::move(*state))) out.push_back(std::move(ev));
  }
  return {};
}

}  // namespace

quarn::Status run_systemd_blocking(const std::vector<std::string>& units, Sender<Event>& tx, int stop_fd,
                                   std::map<std::string, SystemdWatched>& watched) {
  log::info(kTarget, "systemd adapter starting");
  auto opened = dbus::open_bus(dbus::BusType::Session, dbus::kPeerLimit, stop_fd);
  if (!opened) return quarn::Error("systemd session bus unavailable: " + opened.error().message);
  sd_bus* bus = opened->get();

  if (auto s = subscribe_manager(bus); !s) return s;

  dbus::OwnerTracker owner(kService);
  if (auto s = owner.subscribe(bus); !s) return s;

  // Each unit's path: LoadUnit's answer (an alias's is its unit's), else the
  // one its name gives. The signals on the path are matched before its state
  // is read, so no change is missed. A path an earlier run watched keeps
  // the state told then: what changed since (the manager or the bus gone
  // and back, a run that failed) is told now.
  std::set<std::string> matched;
  std::vector<Event> changed;
  // The transitions found are kept as told: a run that fails part way sends
  // those found so far first.
  auto send_changed = [&] {
    for (Event& ev : changed)
      if (send_from_bus_thread(tx, std::move(ev), stop_fd) != SendOutcome::Sent) return false;
    changed.clear();
    return true;
  };
  for (const auto& unit : units) {
    auto loaded = load_unit(bus, unit);
    if (!loaded)
      log::warn(kTarget, "systemd: could not resolve unit '" + unit + "' (not loaded?): " + loaded.error().message);
    const std::string path = loaded ? *loaded : systemd_unit_path(unit);
    if (matched.insert(path).second) {
      if (auto s = dbus::add_match(bus, dbus::signal_rule(kService, kProperties, "PropertiesChanged", path)); !s) {
        send_changed();
        return s;
      }
      // Read before the path is kept: a run that fails here leaves a unit
      // never read to be taken silently by the next one.
      auto state = active_state(bus, path, unit);
      if (!state) {
        send_changed();
        return std::move(state).error();
      }
      std::string now = std::move(*state);
      auto [it, fresh] = watched.try_emplace(path);
      it->second.unit = unit;  // a later name of the same unit is the one reported
      if (fresh) {
        // Taken as it is; a failure's result too, to tell a later one by.
        if (now == "failed") it->second.failed_result = get_text(bus, path, type_interface(unit), "Result");
        it->second.state = std::move(now);
      } else
        for (Event& ev : caught_up(bus, path, it->second, std::move(now))) changed.push_back(std::move(ev));
    } else {
      watched[path].unit = unit;  // a later name of the same unit is the one reported
    }
    log::debug(kTarget, "systemd resolved unit '" + unit + "' -> " + path);
  }
  if (!send_changed()) return {};
  owner.query(bus);

  dbus::AdapterStream stream(bus, stop_fd, kTarget, "systemd");
  for (;;) {
    dbus::Message msg = stream.next();
    if (!msg) return {};
    sd_bus_message* m = msg.get();
    bool new_owner = false;
    if (owner.observe(m, &new_owner)) {
      if (!new_owner) continue;
      std::vector<Event> moved;
      quarn::Status followed = follow_new_manager(bus, watched, moved);
      for (Event& ev : moved)
        if (send_from_bus_thread(tx, std::move(ev), stop_fd) != SendOutcome::Sent) return {};
      if (!followed) return followed;
      continue;
    }
    const dbus::Header h = dbus::read_header(m);
    if (!owner.from_owner(h) || h.interface != kProperties || h.member != "PropertiesChanged") continue;
    auto w = watched.find(h.path);
    if (w == watched.end()) continue;
    for (Event& ev : properties_changed(bus, m, w->second, h.path))
      if (send_from_bus_thread(tx, std::move(ev), stop_fd) != SendOutcome::Sent) return {};
  }
}

asio::awaitable<quarn::Status> SystemdAdapter::run(Sender<Event> tx) {
  auto shared_tx = std::make_shared<Sender<Event>>(std::move(tx));
  const BlockingLoop loop = [shared_tx, units = units, told = told](const StopSignal& stop) {
    std::lock_guard lock(told->mutex);
    return run_systemd_blocking(units, *shared_tx, stop.fd(), told->watched);
  };
  quarn::Status result = co_await run_blocking_loop("quarnd-systemd", loop);
  co_return result;
}

}  // namespace quarnd
