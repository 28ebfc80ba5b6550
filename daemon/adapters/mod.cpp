#include "daemon/adapters/mod.hpp"

#include "daemon/log.hpp"

namespace quarnd {

AdapterManager new_adapter_manager(Sender<Event> raw_tx, Config config, WatchReceiver<bool> shutdown) {
  return AdapterManager{std::move(raw_tx), std::move(config), std::move(shutdown),
                        std::make_shared<AdapterStatusMap>()};
}

asio::awaitable<quarn::Status> start_adapters(AdapterManager& manager) {
  log::info("quarnd::adapters", "starting adapters");
  // Each adapter, once built, is started here in the fixed order (udev,
  // hyprland, power, bluetooth, network, filesystem, git, systemd, podman)
  // with spawn_supervised when its section is enabled.
  co_return quarn::Status{};
}

}  // namespace quarnd
