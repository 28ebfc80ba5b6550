#include "daemon/adapters/mod.hpp"

#include <asio/this_coro.hpp>

#include "daemon/adapters/git.hpp"
#include "daemon/adapters/hyprland.hpp"
#include "daemon/adapters/podman.hpp"
#include "daemon/core/supervisor.hpp"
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
  const auto ex = co_await asio::this_coro::executor;
  const AdaptersConfig& cfg = manager.config.adapters;

  // -- hyprland --
  if (cfg.hyprland.enabled) spawn_supervised(ex, manager, HyprlandAdapter{});

  // -- git --
  if (cfg.git.enabled && !cfg.git.roots.empty()) {
    GitAdapter git;
    git.roots = cfg.git.roots;
    git.interval = std::chrono::seconds(2);
    spawn_supervised(ex, manager, std::move(git));
  }

  // -- podman --
  if (cfg.podman.enabled) spawn_supervised(ex, manager, PodmanAdapter{});

  co_return quarn::Status{};
}

}  // namespace quarnd
