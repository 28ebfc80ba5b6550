// The adapter contract and the records the core keeps of the adapters it
// supervises.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/core/channel.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/watch.hpp"
#include "shared/result.hpp"

namespace quarnd {

// Adapter name -> stopped flag (false while a run is active, true after it
// ended and its stop hook succeeded). An adapter that never started has no entry.
struct AdapterStatusMap {
  mutable std::shared_mutex lock;
  std::map<std::string, bool> stopped;
};
using AdapterStatusHandle = std::shared_ptr<AdapterStatusMap>;

// An adapter: a copyable record holding its configuration, with
//  - name(): its status-map key and log field ("udev", "upower", ...);
//  - run(raw_tx): observes its source and sends raw events until the source
//    ends, then completes with success or an error (what a closed raw-event
//    queue means is each adapter's own choice: pollers end with an error,
//    the udev and file loops with success, the netlink reader goes on);
//  - start() and stop(): hooks around a run (AdapterHooks gives the defaults).
// Each type is bound at compile time; the supervisor copies the record for
// every run.
template <class A>
concept Adapter = std::copy_constructible<A> && requires(A& a, const A& ca, Sender<Event> tx) {
  { ca.name() } -> std::convertible_to<std::string_view>;
  { a.run(std::move(tx)) } -> std::same_as<asio::awaitable<quarn::Status>>;
  { a.start() } -> std::same_as<asio::awaitable<quarn::Status>>;
  { a.stop() } -> std::same_as<asio::awaitable<quarn::Status>>;
};

// Default start and stop hooks: complete at once with success.
struct AdapterHooks {
  asio::awaitable<quarn::Status> start() { co_return quarn::Status{}; }
  asio::awaitable<quarn::Status> stop() { co_return quarn::Status{}; }
};

// One device found by the start-up enumeration of the udev subsystems.
struct EnumeratedDevice {
  std::string id;         // sysfs path
  std::string name;       // ID_MODEL, else NAME, else the kernel name, else "unknown"
  std::string subsystem;  // "unknown" when the device has none
  // The input-type and USB keys of its "udev.change" data, so that the
  // start-up announcement can be matched by the same rules as a hot-plug.
  json keys = json::object();
  bool usb_device = false;  // DEVTYPE usb_device: the root of its group
  std::string serial;       // ID_SERIAL_SHORT, empty when absent
};
using DeviceEnumerator = std::function<quarn::Result<std::vector<EnumeratedDevice>>(const std::vector<std::string>&)>;

// Where adapter start-up meets the platform, replaceable by tests. Every
// member left empty means the real thing.
struct AdapterStartSeams {
  // Where the supervisors run; empty: the executor start-up runs on.
  asio::any_io_executor executor;
  // Told the name of every adapter as it is handed to its supervisor.
  std::function<void(std::string_view name)> spawned;
  // The udev start-up enumeration (libudev's device list).
  DeviceEnumerator enumerate_devices;
  // Whether a NETLINK_ROUTE socket can be opened.
  std::function<quarn::Status()> rtnetlink_available;
};

// What the main routine keeps of the adapters: the raw-event sender, the
// configuration and the shutdown flag they are started with, the status map
// and the start-up seams.
struct AdapterManager {
  Sender<Event> raw_tx;
  Config config;
  WatchReceiver<bool> shutdown;
  AdapterStatusHandle status;
  AdapterStartSeams seams;
};

}  // namespace quarnd
