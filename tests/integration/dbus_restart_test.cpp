// Seeded sequences of goings and comings for the D-Bus adapters: BlueZ and
// the user manager restarted or killed, their buses stopped and started
// again on the same address, controllers pulled and plugged in, devices
// paired, connected and removed (also while connected), units started,
// stopped and failed, also while their service or bus is away. After each
// sequence everything comes back, and what the daemon told (and its state)
// must equal what the services show.
//
// Seeds come from QUARN_DBUS_RESTART_SEEDS ("7", "1,5", "1-200"); the suite
// runs a few. bench/dbus_restarts.sh runs many.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tests/support/daemon_fixture.hpp"
#include "tests/support/dbus_standin.hpp"

using namespace quarn::test;

namespace {

using Bus = DbusStandIn::Bus;

// Splits the text at commas, and each part is either one seed or an inclusive range "a-b". For
// example, "1,5-7" gives 1, 5, 6 and 7, and a range whose start is above its end gives nothing. An
// unset or empty variable uses `fallback`, and a part that is not a number makes std::stoul throw.
std::vector<unsigned> seeds_from_env(const char* fallback) {
  const char* v = std::getenv("QUARN_DBUS_RESTART_SEEDS");
  std::string text = v && *v ? v : fallback;
  std::vector<unsigned> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    if (dash == std::string::npos) {
      out.push_back(static_cast<unsigned>(std::stoul(part)));
    } else {
      for (unsigned s = static_cast<unsigned>(std::stoul(part.substr(0, dash)));
           s <= static_cast<unsigned>(std::stoul(part.substr(dash + 1))); ++s)
        out.push_back(s);
    }
  }
  return out;
}

// Device i in the constructor goes on kAdapters[i % 2], and these names must match the keys of
// adapter_up_.
const char* const kAdapters[] = {"hci0", "hci1"};
const char* const kUnits[] = {"web.service", "db.service", "mail.service"};

// Only the address tail is rewritten, so "hci0" with "11:11:11:11:11:11" becomes
// "/org/bluez/hci0/dev_11_11_11_11_11_11".
std::string device_path(const std::string& adapter, const std::string& address) {
  std::string p = "/org/bluez/" + adapter + "/dev_" + address;
  for (size_t i = p.size() - address.size(); i < p.size(); ++i)
    if (p[i] == ':') p[i] = '_';
  return p;
}

// One device as BlueZ keeps it: its object, and its pairing, which
// bluetoothd stores and registers again with its adapter.
struct Device {
  // The test's own model of what BlueZ should show. `paired` survives a BlueZ restart or a pulled
  // adapter, while `exists` and `connected` do not.
  std::string adapter, address, name;
  bool exists = false, paired = false, connected = false;
};

// The string at `key` of an object, "" when there is none.
std::string text(const json& o, const char* key) {
  // Gives "" for a non-object, a missing key or a non-string value, so an event without an id is
  // recorded under "".
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

// The state and result pair that both the told view and the shown view use. The default matches a
// unit that was never started.
struct Unit {
  std::string state = "inactive";
  std::string result = "success";
};

// What the daemon told: connected and paired device paths, units' states.
struct Told {
  std::set<std::string> connected, paired;
  std::map<std::string, Unit> units;
};

class Sequence {
 public:
  // Four devices alternate adapters: devices 0 and 2 go on hci0, and 1 and 3 go on hci1.
  Sequence(unsigned seed) : rng_(seed) {
    const char* addresses[] = {"11:11:11:11:11:11", "22:22:22:22:22:22", "33:33:33:33:33:33", "44:44:44:44:44:44"};
    for (int i = 0; i < 4; ++i)
      devices_.push_back(Device{kAdapters[i % 2], addresses[i], "Dev" + std::to_string(i)});
    for (const char* u : kUnits) units_[u] = Unit{};
  }

  // Sets everything up and starts the daemon; false with `why` set when a
  // stand-in did not come.
  bool begin(std::string& why) {
    if (!buses_.start_bus(Bus::System) || !buses_.start_bus(Bus::Session)) return fail(why, "buses did not start");
    if (!start_bluez() || !start_manager()) return fail(why, "a service did not start");
    // A device the readiness check connects.
    devices_[0].exists = true;
    if (!bt("bz.AddDevice('hci0', '" + devices_[0].address + "', 'Dev0', dbus_interface=BM)")) return fail(why, "AddDevice");
    // Builds a line such as `units = ["web.service", "db.service", "mail.service", ]` for the
    // systemd adapter's config.
    std::string units = "units = [";
    for (const char* u : kUnits) units += std::string("\"") + u + "\", ";
    units += "]\n";
    home_.write_config_with_adapters({{"bluetooth", ""}, {"systemd", units}}, "[events]\ndedup_window_ms = 0\n");
    daemon_ = std::make_unique<Daemon>(home_, buses_.env());
    if (!daemon_->start()) return fail(why, "daemon did not start:\n" + daemon_->process().out());
    // The event stream read by read_events, subscribed to every quarn.** event.
    stream_ = std::make_unique<IpcClient>(home_.socket_path());
    if (!stream_->request("events.subscribe", json{{"filter", "quarn.**"}})) return fail(why, "no subscription");
    // Both adapters read from here on: the last unit is watched, and a
    // connection comes through.
    if (!daemon_->process().wait_for_output(std::string("systemd resolved unit '") + kUnits[2] + "'", 30s))
      return fail(why, "systemd did not start");
    // Repeats ConnectDevice with 300 ms of reading each time, up to 60 times, until the connected
    // event for device 0 arrives. This allows for the adapter not watching yet when the first
    // calls go out.
    for (int i = 0; i < 60 && !told_.connected.count(path(devices_[0])); ++i) {
      bt("bz.ConnectDevice('hci0', '" + devices_[0].address + "', dbus_interface=BM)");
      read_events(300ms);
    }
    devices_[0].connected = true;
    if (!told_.connected.count(path(devices_[0]))) return fail(why, "no connection came through");
    return true;
  }

  // One random step that can be taken now; its description.
  std::string step() {
    // Collects one closure for each action allowed by the current model and runs one chosen
    // uniformly. The closures hold references into devices_ and units_, which never change size
    // after construction.
    std::vector<std::function<std::string()>> can;
    if (system_up_ && bluez_ > 0) {
      for (Device& d : devices_) {
        if (!adapter_up_[d.adapter]) continue;
        if (!d.exists)
          can.push_back([this, &d] { return act(d, "add", "bz.AddDevice('" + d.adapter + "', '" + d.address + "', '" + d.name + "', dbus_interface=BM)", [&] { d.exists = true; }); });
        if (d.exists && !d.paired)
          can.push_back([this, &d] { return act(d, "pair", "bz.PairDevice('" + d.adapter + "', '" + d.address + "', 5898764, dbus_interface=BM)", [&] { d.paired = true; }); });
        // Connect is offered even to a device already connected.
        if (d.exists)
          can.push_back([this, &d] { return act(d, "connect", "bz.ConnectDevice('" + d.adapter + "', '" + d.address + "', dbus_interface=BM)", [&] { d.connected = true; }); });
        if (d.exists && d.connected)
          can.push_back([this, &d] { return act(d, "disconnect", "bz.DisconnectDevice('" + d.adapter + "', '" + d.address + "', dbus_interface=BM)", [&] { d.connected = false; }); });
        // Removal forgets the pairing too, so the device only returns through a new add.
        if (d.exists)
          can.push_back([this, &d] {
            return act(d, d.connected ? "remove while connected" : "remove",
                       "bus.get_object('org.bluez', '/org/bluez/" + d.adapter + "').RemoveDevice('" + path(d) +
                           "', dbus_interface='org.bluez.Adapter1')",
                       [&] { d.exists = d.paired = d.connected = false; });
          });
      }
      // Pulling an adapter drops its devices' objects but keeps their pairings, so plugging it
      // back lets register_adapter bring paired devices back unconnected.
      for (const char* a : kAdapters) {
        std::string ad = a;
        if (adapter_up_[ad])
          can.push_back([this, ad] {
            bt("bz.RemoveAdapterWithDevices('" + ad + "', dbus_interface=BM)");
            adapter_up_[ad] = false;
            for (Device& d : devices_)
              if (d.adapter == ad) d.exists = d.connected = false;
            return "pull " + ad;
          });
        else
          can.push_back([this, ad] {
            adapter_up_[ad] = true;
            register_adapter(ad);
            return "plug " + ad;
          });
      }
      can.push_back([this] {
        const bool kill = coin();
        stop_bluez(kill);
        return std::string(kill ? "kill" : "stop") + " bluez";
      });
    }
    // While BlueZ cannot be reached, only the model changes. The next start_bluez then registers
    // adapters and pairings as the model holds them, just as bluetoothd would on reading what it
    // has stored.
    if (!system_up_ || bluez_ < 0) {
      // While BlueZ is away: controllers come and go, a pairing is lost.
      for (const char* a : kAdapters) {
        std::string ad = a;
        can.push_back([this, ad] {
          adapter_up_[ad] = !adapter_up_[ad];
          return std::string(adapter_up_[ad] ? "plug " : "pull ") + ad + " while bluez is away";
        });
      }
      for (Device& d : devices_)
        if (d.paired)
          can.push_back([&d] {
            d.paired = false;
            return "lose the pairing of " + d.address + " while bluez is away";
          });
      // BlueZ can only start while the system bus is up.
      if (system_up_) can.push_back([this] { return start_bluez() ? "start bluez" : "start bluez FAILED"; });
    }
    // Always offered, so `can` is never empty when pick draws from it. Stopping the system bus
    // first stops a running BlueZ.
    can.push_back(bus_step(Bus::System, system_up_, [this] {
      if (bluez_ > 0) stop_bluez(false);
    }));

    // `n` is a copy of the name, and `unit` points into the map, whose elements stay put.
    for (auto& [name, u] : units_) {
      const std::string n = name;
      Unit* unit = &u;
      if (session_up_ && manager_ > 0) {
        can.push_back([this, n, unit] {
          sd("sd.Start('" + n + "')");
          *unit = Unit{"active", "success"};
          return "start " + n;
        });
        can.push_back([this, n, unit] {
          // Stopping keeps the previous result, so a failed unit that is stopped becomes inactive
          // with its failure result still set.
          sd("sd.Stop('" + n + "')");
          unit->state = "inactive";
          return "stop " + n;
        });
        // A crash is only offered for a unit the model has as active.
        if (unit->state == "active")
          can.push_back([this, n, unit] {
            sd("sd.Exit('" + n + "', 'signal')");
            *unit = Unit{"failed", "signal"};
            return "crash " + n;
          });
        can.push_back([this, n, unit] {
          sd("sd.FailStart('" + n + "', 'exit-code')");
          *unit = Unit{"failed", "exit-code"};
          return "failed start of " + n;
        });
      } else {
        // While the manager or its bus is away.
        can.push_back([n, unit] {
          *unit = Unit{"active", "success"};
          return "started " + n + " while away";
        });
        can.push_back([n, unit] {
          unit->state = "inactive";
          return "stopped " + n + " while away";
        });
        can.push_back([n, unit] {
          *unit = Unit{"failed", "timeout"};
          return "failed " + n + " while away";
        });
      }
    }
    // Only offered while the manager runs on a live session bus.
    if (session_up_ && manager_ > 0)
      can.push_back([this] {
        const bool kill = coin();
        if (kill)
          buses_.kill_mock(manager_);
        else
          buses_.stop_mock(manager_);
        manager_ = -1;
        return std::string(kill ? "kill" : "stop") + " the manager";
      });
    if (session_up_ && manager_ < 0) can.push_back([this] { return start_manager() ? "start the manager" : "start the manager FAILED"; });
    // Stopping the session bus stops a running manager first, and manager_ is -1 afterwards in
    // either case.
    can.push_back(bus_step(Bus::Session, session_up_, [this] {
      if (manager_ > 0) buses_.stop_mock(manager_);
      manager_ = -1;
    }));
    std::uniform_int_distribution<size_t> pick(0, can.size() - 1);
    return can[pick(rng_)]();
  }

  // Everything comes back: buses, services, controllers.
  std::string restore() {
    // Brings things back in this order: the system bus, then BlueZ (whose start registers adapters
    // already up), then adapters still down, then the session bus and the manager. The assignments
    // inside the conditions record whether each bus came up.
    std::string failed;
    if (!system_up_ && !(system_up_ = buses_.start_bus(Bus::System))) failed += " system bus";
    if (bluez_ < 0 && !start_bluez()) failed += " bluez";
    for (const char* a : kAdapters)
      if (!adapter_up_[a]) {
        adapter_up_[a] = true;
        register_adapter(a);
      }
    if (!session_up_ && !(session_up_ = buses_.start_bus(Bus::Session))) failed += " session bus";
    if (manager_ < 0 && !start_manager()) failed += " manager";
    return failed.empty() ? "" : "did not come back:" + failed;
  }

  // What the services show, in the shape of Told; nullopt when they do not
  // answer.
  std::optional<Told> shown() {
    // Keeps only Device1 objects whose parent path, the adapter, is also a managed object, and
    // maps each to [Paired, Connected].
    Told t;
    auto devices = buses_.py(Bus::System, R"(
import json
objs = bus.get_object('org.bluez', '/').GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager')
out = {}
for p, ifs in objs.items():
    d = ifs.get('org.bluez.Device1')
    if d is None or '/'.join(p.split('/')[:-1]) not in objs:
        continue
    out[str(p)] = [bool(d.get('Paired', False)), bool(d.get('Connected', False))]
print(json.dumps(out))
)");
    // Builds the unit object path with systemd's escaping, so "web.service" becomes
    // ".../unit/web_2eservice". For each unit it reads ActiveState and the service Result.
    std::string units_py = "import json\nout = {}\nfor u in (";
    for (const char* u : kUnits) units_py += std::string("'") + u + "', ";
    units_py += R"():
    path = '/org/freedesktop/systemd1/unit/' + ''.join(c if c.isalnum() else '_%02x' % ord(c) for c in u)
    o = bus.get_object('org.freedesktop.systemd1', path)
    get = lambda i, p: str(o.Get(i, p, dbus_interface='org.freedesktop.DBus.Properties'))
    out[u] = [get('org.freedesktop.systemd1.Unit', 'ActiveState'), get('org.freedesktop.systemd1.Service', 'Result')]
print(json.dumps(out))
)";
    auto units = buses_.py(Bus::Session, units_py);
    // Either query failing gives nullopt, and run_seed keeps polling.
    if (!devices || !units) return std::nullopt;
    const json device_list = json::parse(*devices), unit_list = json::parse(*units);
    for (const auto& [p, v] : device_list.items()) {
      if (v[0].get<bool>()) t.paired.insert(p);
      if (v[1].get<bool>()) t.connected.insert(p);
    }
    for (const auto& [u, v] : unit_list.items()) t.units[u] = Unit{v[0].get<std::string>(), v[1].get<std::string>()};
    return t;
  }

  // The differences between what was told (and the state) and `shown`;
  // empty when they agree. A unit told failed that is inactive now agrees:
  // nothing is told for a failed unit that is stopped.
  std::vector<std::string> differences(const Told& shown) {
    // Compares both directions of each set. The daemon's stored list of connected devices is also
    // checked against what BlueZ shows. Only units the manager shows are compared.
    std::vector<std::string> out;
    auto sets = [&](const char* what, const std::set<std::string>& told, const std::set<std::string>& now) {
      for (const auto& p : told)
        if (!now.count(p)) out.push_back(std::string("told ") + what + " but is not: " + p);
      for (const auto& p : now)
        if (!told.count(p)) out.push_back(std::string("is ") + what + " but not told: " + p);
    };
    sets("connected", told_.connected, shown.connected);
    sets("paired", told_.paired, shown.paired);
    std::set<std::string> listed;
    // Uses a separate connection for the state query. If there is no reply or no result object,
    // `listed` stays empty, and every device shown as connected is reported as missing from the
    // state.
    IpcClient c(home_.socket_path());
    if (auto reply = c.request("state.get", json{{"key", "devices"}}); reply && (*reply)["result"].is_object())
      for (const auto& d : (*reply)["result"]["connected"]) listed.insert(text(d, "id"));
    sets("in the state's connected devices", listed, shown.connected);
    for (const auto& [name, now] : shown.units) {
      // A unit with no events counts as inactive/success.
      const Unit told = told_.units.count(name) ? told_.units.at(name) : Unit{};
      // For example, told failed/signal and shown inactive/signal agree. Told failed/signal and
      // shown failed/exit-code differ, and shown active needs told active.
      const bool same = now.state == "failed" ? told.state == "failed" && told.result == now.result
                        : now.state == "inactive" ? told.state == "inactive" || told.state == "failed"
                                                  : told.state == now.state;
      if (!same)
        out.push_back("unit " + name + " told " + told.state + "/" + told.result + ", is " + now.state + "/" + now.result);
    }
    return out;
  }

  // Reads the events told within `wait` into the told view.
  void read_events(std::chrono::milliseconds wait) {
    // Each read waits at most the time left. It returns on the deadline or when no line comes.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      auto line = stream_->read_line(left);
      if (!line) return;
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
      // object check skips.
      json e = json::parse(*line, nullptr, false);
      if (!e.is_object() || !e["event"].is_string()) continue;
      const std::string name = e["event"].get<std::string>();
      const json& data = e["data"];
      const std::string id = text(data, "id");
      // Connection events count only with source "bluetooth", while pairing events are taken from
      // any source.
      if (name == "quarn.device.connected" && e["source"] == "bluetooth") told_.connected.insert(id);
      if (name == "quarn.device.disconnected" && e["source"] == "bluetooth") told_.connected.erase(id);
      if (name == "quarn.bluetooth.device.paired") told_.paired.insert(id);
      if (name == "quarn.bluetooth.device.unpaired") told_.paired.erase(id);
      // The rfind(…, 0) checks for the prefix. A stop keeps the earlier result, and a failure
      // without a string result is recorded as "null".
      if (name.rfind("quarn.service.", 0) == 0 && data.is_object()) {
        Unit& u = told_.units[text(data, "unit")];
        if (name == "quarn.service.started") u = Unit{"active", "success"};
        if (name == "quarn.service.stopped") u.state = "inactive";
        if (name == "quarn.service.failed")
          u = Unit{"failed", data["result"].is_string() ? data["result"].get<std::string>() : "null"};
      }
    }
  }

  // Gives "" when begin never created the daemon.
  std::string daemon_output() { return daemon_ ? daemon_->process().out() : ""; }

 private:
  // Returns false so callers can `return fail(...)` in one line.
  static bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
  }
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  static std::string path(const Device& d) { return device_path(d.adapter, d.address); }

  // Runs the snippet on the system bus after the kBluezRegister text, and is true when the run
  // produced output. sd does the same on the session bus with kSystemdControl.
  bool bt(const std::string& code) { return buses_.py(Bus::System, std::string(kBluezRegister) + code).has_value(); }
  bool sd(const std::string& code) {
    return buses_.py(Bus::Session, kSystemdControl + code).has_value();
  }

  // Stops a bus that is up (after `leave`, its service going first) or
  // starts it again.
  std::function<std::string()> bus_step(Bus b, bool& up, std::function<void()> leave) {
    const std::string name = b == Bus::System ? "the system bus" : "the session bus";
    return [this, b, &up, leave, name] {
      if (!up) {
        up = buses_.start_bus(b);
        return (up ? "start " : "start FAILED ") + name;
      }
      leave();
      buses_.stop_bus(b);
      up = false;
      return "stop " + name;
    };
  }

  // `apply` updates the model whatever the outcome of the BlueZ call.
  std::string act(Device& d, const std::string& what, const std::string& code, const std::function<void()>& apply) {
    bt(code);
    apply();
    return what + " " + d.address;
  }

  // The adapter with the devices bluetoothd has stored for it: the paired
  // ones, unconnected.
  void register_adapter(const std::string& adapter) {
    // Paired devices of this adapter are marked as existing and unconnected before they are
    // registered.
    std::string list = "[";
    for (Device& d : devices_)
      if (d.adapter == adapter && d.paired) {
        d.exists = true;
        d.connected = false;
        list += "('" + d.address + "', '" + d.name + "', True, False), ";
      }
    bt("register('" + adapter + "', " + list + "])");
  }

  bool start_bluez() {
    bluez_ = buses_.start_mock(Bus::System, "bluez5", "org.bluez");
    if (bluez_ < 0) return false;
    for (Device& d : devices_) d.exists = d.connected = false;
    for (const char* a : kAdapters)
      if (adapter_up_[a]) register_adapter(a);
    return true;
  }

  // Pairings stay in the model, so the next start registers them again.
  void stop_bluez(bool kill) {
    if (kill)
      buses_.kill_mock(bluez_);
    else
      buses_.stop_mock(bluez_);
    bluez_ = -1;
    for (Device& d : devices_) d.exists = d.connected = false;
  }

  // Passes active units as bare names and failed ones as "name=failed:result", for example
  // "db.service=failed:signal". Inactive units are left out.
  bool start_manager() {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/support/systemd_user_manager.py",
                                  buses_.address(Bus::Session)};
    for (const auto& [name, u] : units_) {
      if (u.state == "active") argv.push_back(name);
      if (u.state == "failed") argv.push_back(name + "=failed:" + u.result);
    }
    manager_ = buses_.start_service(Bus::Session, argv, "org.freedesktop.systemd1");
    return manager_ > 0;
  }

  // Declared first, so it is seeded before anything else. The same seed repeats the same picks as
  // long as every start succeeds as before. Members are destroyed in reverse order, so the stream
  // and the daemon go before home_ and buses_.
  std::mt19937 rng_;
  DbusStandIn buses_;
  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<IpcClient> stream_;
  std::vector<Device> devices_;
  std::map<std::string, Unit> units_;
  // Both adapters start plugged in. Other code looks entries up with operator[] using names from
  // kAdapters.
  std::map<std::string, bool> adapter_up_{{"hci0", true}, {"hci1", true}};
  pid_t bluez_ = -1, manager_ = -1;
  bool system_up_ = true, session_up_ = true;
  Told told_;
};

// One seed's sequence; prints "seed N: K differences" when it got to the
// comparison.
void run_seed(unsigned seed) {
  // Each seed takes 14 random steps, each followed by 100 ms of event reading, then restores
  // everything, then polls for up to 60 s until told and shown agree.
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto began = std::chrono::steady_clock::now();
  Sequence seq(seed);
  std::string why;
  ASSERT_TRUE(seq.begin(why)) << why;
  std::vector<std::string> steps;
  for (int i = 0; i < 14; ++i) {
    steps.push_back(seq.step());
    seq.read_events(100ms);
  }
  ASSERT_EQ(seq.restore(), "");
  steps.push_back("everything back");
  // The adapters may wait out a back-off before their next run.
  std::vector<std::string> diff{"nothing shown"};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    seq.read_events(500ms);
    auto now = seq.shown();
    if (!now) continue;
    diff = seq.differences(*now);
    if (diff.empty()) break;
  }
  std::string text;
  for (const auto& s : steps) text += "  " + s + "\n";
  for (const auto& d : diff) text += "  DIFF " + d + "\n";
  EXPECT_TRUE(diff.empty()) << "steps:\n" << text << seq.daemon_output();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // Reports the seed, its count of differences and its time.
  std::printf("seed %u: %zu differences (%lld ms)\n", seed, diff.size(), static_cast<long long>(ms.count()));
  std::fflush(stdout);
}

TEST(DbusRestarts, SeededSequencesEndAsTheServicesShow) {
  // Without the variable, seeds 1 and 2 run.
  for (unsigned seed : seeds_from_env("1-2")) run_seed(seed);
}

}  // namespace
