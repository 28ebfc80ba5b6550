#include "daemon/adapters/mod.hpp"

#include <asio/this_coro.hpp>

#include "daemon/adapters/network.hpp"
#include "daemon/adapters/network_rtnetlink.hpp"
#include "daemon/adapters/power.hpp"
#include "daemon/core/supervisor.hpp"
#include "daemon/log.hpp"

namespace quarnd {

AdapterManager new_adapter_manager(Sender<Event> raw_tx, Config config, WatchReceiver<bool> shutdown) {
  return AdapterManager{std::move(raw_tx), std::move(config), std::move(shutdown),
                        std::make_shared<AdapterStatusMap>()};
}

asio::awaitable<quarn::Status> start_adapters(AdapterManager& manager) {
  log::info("quarnd::adapters", "starting adapters");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto& cfg = manager.config.adapters;
  // Each adapter, once built, is started here in the fixed order (udev,
  // hyprland, power, bluetooth, network, filesystem, git, systemd, podman)
  // with spawn_supervised when its section is enabled.
  if (cfg.power.enabled) {
    PowerAdapter power;
    power.poll_interval_secs = cfg.power.poll_interval_secs;
    spawn_supervised(executor, manager, std::move(power));
  }
  if (cfg.network.enabled) {
    // rtnetlink when a netlink socket can be opened here, else the poller.
    if (rtnetlink_available().ok())
      spawn_supervised(executor, manager, RtnetlinkNetworkAdapter{});
    else
      spawn_supervised(executor, manager, NetworkAdapter{});
  }
  co_return quarn::Status{};
}

}  // namespace quarnd
