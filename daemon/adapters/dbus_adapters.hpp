// The adapters that listen on D-Bus: UPower and BlueZ on the system bus, the
// systemd user manager on the session bus; and the start-up work that asks
// the system bus (the UPower probe, the Bluetooth enumeration).
//
// Threads: sd-bus calls block, so none runs on an io worker. Each run is a
// blocking loop (run_blocking_loop) on a thread of its own that owns the
// connection, polls its fd and the loop's stop eventfd, and sends with the
// stop-aware blocking send; when the run is cancelled or dropped the stop
// signal is raised, and the thread closes the connection, drops its sender
// and ends.
#pragma once

#include <systemd/sd-bus.h>

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/adapters/blocking_loop.hpp"
#include "daemon/adapters/dbus.hpp"
#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// Sends from a bus thread, waiting while the queue is full. Sent, Closed (the
// receiver is gone) or Stopped (the run is being torn down).
enum class SendOutcome { Sent, Closed, Stopped };
SendOutcome send_from_bus_thread(Sender<Event>& tx, Event ev, int stop_fd);

// ---------------------------------------------------------------- UPower

// The AC and battery values last published, kept from one run to the next
// so that a restarted run does not announce them again. A run that is
// stopped may still be finishing on its thread when the next one starts:
// the lock makes the next one wait for it.
struct UpowerPublished {
  std::mutex mutex;
  json values;  // {"ac_connected", "battery_percent"} as far as published
};

struct UpowerAdapter : AdapterHooks {
  std::shared_ptr<UpowerPublished> published = std::make_shared<UpowerPublished>();
  std::string_view name() const { return "upower"; }
  asio::awaitable<quarn::Status> run(Sender<Event> tx);
};

// The twelve keys read from a property object; null where missing or of
// another JSON type.
json upower_normalized(const json& properties);

// The event for one message from the UPower owner, or nullopt when it gives
// none; `parse_error` is set for a header or body that cannot be read.
std::optional<Event> upower_event_from(sd_bus_message* m, std::optional<quarn::Error>& parse_error);

// {"ac_connected", "battery_percent"} from the properties of every device
// (Type, and Online for line power) and of the display device (IsPresent,
// Percentage). battery_percent is null without a present battery.
json upower_snapshot(const std::vector<json>& devices, const json& display);


// The blocking body of one run; `published` is what earlier runs published.
quarn::Status run_upower_blocking(Sender<Event>& tx, int stop_fd, json& published);

// The system-bus probe of start-up: success when the bus answers and
// UPower is on it (owning its name or activatable); else the {e} text of the
// fallback line.
quarn::Status probe_upower();

// ---------------------------------------------------------------- Bluetooth

// "…/dev_AA_BB" -> "AA:BB"; "" when the last segment is not a device's.
std::string device_address_from_path(std::string_view path);

// BlueZ's GetManagedObjects on its root object: object path -> interface
// name -> properties (each value converted), or why it cannot be had.
quarn::Result<json> bluez_managed_objects(sd_bus* bus);

// What a Bluetooth run knows of BlueZ's device objects: the
// org.bluez.Device1 properties of each, as the device list, InterfacesAdded
// and later PropertiesChanged signals gave them. BlueZ makes a device object
// for every device a scan finds, so only this tells a pairing from a device
// merely seen, and a connection signal (which carries only what changed)
// from the device it names.
class BluetoothDevices {
 public:
  // Asks BlueZ for the Device1 properties of one object; nullopt when that
  // fails. Used for a device the run does not know yet.
  using Ask = std::function<std::optional<json>(const std::string& path)>;
  // Asks BlueZ for all its objects (as GetManagedObjects gives them);
  // nullopt when that fails.
  using List = std::function<std::optional<json>()>;
  // At most this many devices are remembered; signals of the others still
  // give their events, with what the signal itself carries.
  static constexpr size_t kMaxDevices = 4096;

  // Forgets everything and takes the devices from a GetManagedObjects answer
  // (object path -> interface name -> properties).
  void seed(const json& objects);
  // The service changed hands (or went, `objects` null): "disconnected" for
  // every device the old one had connected, then seeds from `objects` and
  // "connected" for every device the new one has connected. Pairings are
  // settled as by resume(): devices known as paired stay known unless the
  // new service shows their adapter without them, so that its announcement
  // of its paired devices is no news.
  std::vector<Event> replace(const json* objects);
  // A run starts: BlueZ's devices now (`objects`, null when it does not
  // answer) against what was told before. "disconnected" for a device told
  // connected that is not connected now, "bluetooth.device.removed" for one
  // told paired that BlueZ shows its adapter without (or unpaired),
  // "bluetooth.device.added" for a paired device not told, "connected" for
  // a connected device not told. The first time, the pairings BlueZ has are
  // taken as they are, as at start-up.
  std::vector<Event> resume(const json* objects);
  // An adapter appeared (a restarted BlueZ registering it, a controller
  // plugged in): as resume() against what BlueZ shows now, pairings told.
  std::vector<Event> adapter_added(const json& objects);
  // A device told connected by the start-up listing, with its properties.
  void note_connected(const std::string& path, const json& props);
  // The raw events of one signal of the BlueZ owner, in order:
  // "bluetooth.device.added" for a device that is or becomes paired,
  // "bluetooth.device.removed" for a paired device that goes or is unpaired
  // (after "disconnected" when it goes connected), and
  // "bluetooth.device.connected" / "disconnected" with the device's name. An
  // adapter that goes disconnects its devices; one that appears gives
  // adapter_added() of what `list` answers.
  std::vector<Event> on_signal(sd_bus_message* m, const Ask& ask = nullptr, const List& list = nullptr);
  // The properties known for `path`, or nullptr.
  const json* find(const std::string& path) const;
  size_t size() const { return devices_.size(); }

 private:
  json* remember(const std::string& path, json props);
  // Settles the pairings against the devices and adapters BlueZ shows,
  // giving the events when `tell`.
  std::vector<Event> settle_pairs(const json* objects, bool tell);
  // The differences between what was told and `objects` (null: BlueZ does
  // not answer), pairings told when `tell_pairs`; then `objects` is known.
  std::vector<Event> reconcile(const json* objects, bool tell_pairs);
  std::map<std::string, json> devices_;
  // The devices announced (or found) paired.
  std::set<std::string> paired_;
  // Whether a run has taken BlueZ's pairings yet.
  bool resumed_ = false;
};

// What the Bluetooth runs have told, kept from one run to the next. A run
// that is stopped may still be finishing on its thread when the next one
// starts: the lock makes the next one wait for it.
struct BluetoothTold {
  std::mutex mutex;
  BluetoothDevices devices;
};

struct BluetoothAdapter : AdapterHooks {
  std::shared_ptr<BluetoothTold> told = std::make_shared<BluetoothTold>();
  std::string_view name() const { return "bluetooth"; }
  asio::awaitable<quarn::Status> run(Sender<Event> tx);
};

quarn::Status run_bluetooth_blocking(Sender<Event>& tx, int stop_fd, BluetoothDevices& devices);

// Sends one "bluetooth.enumerate" per connected device known to BlueZ and
// logs how it went; never fails. Each device sent is noted in `told`.
void enumerate_bluetooth(Sender<Event>& tx, int stop_fd, BluetoothTold* told = nullptr);

// ---------------------------------------------------------------- systemd

// What the adapter knows of one watched unit object path.
struct SystemdWatched {
  std::string unit;  // the configured name reported in events
  std::string state = "inactive";  // ActiveState as last told (or taken)
  // Result from the type interface's signal that came since the last Unit
  // signal: the manager sends it just before the Unit signal it belongs to.
  std::optional<std::string> result;
  // The result told with the last "unit.failed".
  std::optional<std::string> failed_result;
};

// The units' states as told, kept from one run to the next (path ->
// watched unit), so that a run tells what changed while none was reading.
// A run that is stopped may still be finishing on its thread when the next
// one starts: the lock makes the next one wait for it.
struct SystemdTold {
  std::mutex mutex;
  std::map<std::string, SystemdWatched> watched;
};

struct SystemdAdapter : AdapterHooks {
  std::vector<std::string> units;
  std::shared_ptr<SystemdTold> told = std::make_shared<SystemdTold>();
  std::string_view name() const { return "systemd"; }
  asio::awaitable<quarn::Status> run(Sender<Event> tx);
};

// The blocking body of one run; `watched` is what earlier runs told: a unit
// watched before whose state differs now gives its transition first, one
// watched for the first time starts from its state, silently.
quarn::Status run_systemd_blocking(const std::vector<std::string>& units, Sender<Event>& tx, int stop_fd,
                                   std::map<std::string, SystemdWatched>& watched);

// The manager's object path of a unit: "/org/freedesktop/systemd1/unit/"
// and the name with each byte outside [A-Za-z0-9], and a leading digit,
// written as "_" and two lower-case hex digits.
std::string systemd_unit_path(std::string_view unit);

// The raw kinds that a change of ActiveState reports, in order: into
// "active" (not from a reload) "unit.started"; from active, reloading or
// deactivating into "inactive" "unit.stopped"; from "activating" straight to
// "inactive" (a oneshot's whole run) both; into "failed" "unit.failed".
std::vector<const char*> systemd_transition(std::string_view before, std::string_view after);

}  // namespace quarnd
