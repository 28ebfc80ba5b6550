#include "daemon/adapters/mod.hpp"

#include <asio/this_coro.hpp>

#include "daemon/adapters/dbus_adapters.hpp"
#include "daemon/core/supervisor.hpp"
#include "daemon/log.hpp"

namespace quarnd {

AdapterManager new_adapter_manager(Sender<Event> raw_tx, Config config, WatchReceiver<bool> shutdown) {
  return AdapterManager{std::move(raw_tx), std::move(config), std::move(shutdown),
                        std::make_shared<AdapterStatusMap>()};
}

asio::awaitable<quarn::Status> start_adapters(AdapterManager& manager) {
  log::info("quarnd::adapters", "starting adapters");
  const AdaptersConfig& adapters = manager.config.adapters;
  const auto ex = co_await asio::this_coro::executor;

  // power: UPower when the system bus answers and has it, else the sysfs poller.
  if (adapters.power.enabled) {
    const BusThreadBody body = [](int) { return probe_upower(); };
    quarn::Status probe = co_await run_on_bus_thread(body);
    if (probe.ok()) {
      spawn_supervised(ex, manager, UpowerAdapter{});
    } else {
      log::info("quarnd::adapters",
                "upower unavailable (" + probe.error().message + "), falling back to sysfs power poller");
    }
  }

  // bluetooth: devices already connected first, then the adapter.
  if (adapters.bluetooth.enabled) {
    auto tx = std::make_shared<Sender<Event>>(manager.raw_tx);
    const BusThreadBody body = [tx](int stop_fd) {
      enumerate_bluetooth(*tx, stop_fd);
      return quarn::Status{};
    };
    quarn::Status done = co_await run_on_bus_thread(body);
    (void)done;  // the enumeration logs its own outcome
    spawn_supervised(ex, manager, BluetoothAdapter{});
  }

  // systemd: only with units to follow.
  if (adapters.systemd.enabled && !adapters.systemd.units.empty())
    spawn_supervised(ex, manager, SystemdAdapter{{}, adapters.systemd.units});

  co_return quarn::Status{};
}

}  // namespace quarnd
