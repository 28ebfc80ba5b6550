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
#include <optional>
#include <string>
#include <vector>

#include "daemon/adapters/blocking_loop.hpp"
#include "daemon/adapters/dbus.hpp"
#include "daemon/adapters/mod.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// Sends from a bus thread, waiting while the queue is full. Sent, Closed (the
// receiver is gone) or Stopped (the run is being torn down).
enum class SendOutcome { Sent, Closed, Stopped };
SendOutcome send_from_bus_thread(Sender<Event>& tx, Event ev, int stop_fd);

// ---------------------------------------------------------------- UPower

struct UpowerAdapter : AdapterHooks {
  std::string_view name() const { return "upower"; }
  asio::awaitable<quarn::Status> run(Sender<Event> tx);
};

// The twelve keys read from a property object; null where missing or of
// another JSON type.
json upower_normalized(const json& properties);

// The event for one message from the UPower owner, or nullopt when it gives
// none; `parse_error` is set for a header or body that cannot be read.
std::optional<Event> upower_event_from(sd_bus_message* m, std::optional<quarn::Error>& parse_error);

// {"ac_connected", "battery_percent"} from the properties of every device and
// of the display device.
json upower_snapshot(const std::vector<json>& devices, const json& display);

// The blocking body of one run; used by the adapter and by tests.
quarn::Status run_upower_blocking(Sender<Event>& tx, int stop_fd);

// The system-bus probe of start-up: success when the bus answers and
// UPower is on it (owning its name or activatable); else the {e} text of the
// fallback line.
quarn::Status probe_upower();

// ---------------------------------------------------------------- Bluetooth

struct BluetoothAdapter : AdapterHooks {
  std::string_view name() const { return "bluetooth"; }
  asio::awaitable<quarn::Status> run(Sender<Event> tx);
};

// "…/dev_AA_BB" -> "AA:BB"; "" when the last segment is not a device's.
std::string device_address_from_path(std::string_view path);

// The event for one signal of the BlueZ owner, or nullopt.
std::optional<Event> bluetooth_event_from(sd_bus_message* m);

quarn::Status run_bluetooth_blocking(Sender<Event>& tx, int stop_fd);

// Sends one "bluetooth.enumerate" per connected device known to BlueZ and
// logs how it went; never fails.
void enumerate_bluetooth(Sender<Event>& tx, int stop_fd);

// ---------------------------------------------------------------- systemd

struct SystemdAdapter : AdapterHooks {
  std::vector<std::string> units;
  std::string_view name() const { return "systemd"; }
  asio::awaitable<quarn::Status> run(Sender<Event> tx);
};

quarn::Status run_systemd_blocking(const std::vector<std::string>& units, Sender<Event>& tx, int stop_fd);

}  // namespace quarnd
