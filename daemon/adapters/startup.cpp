#include "daemon/adapters/startup.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "daemon/adapters/dbus_adapters.hpp"
#include "daemon/adapters/filesystem.hpp"
#include "daemon/adapters/git.hpp"
#include "daemon/adapters/hyprland.hpp"
#include "daemon/adapters/network.hpp"
#include "daemon/adapters/network_rtnetlink.hpp"
#include "daemon/adapters/podman.hpp"
#include "daemon/adapters/power.hpp"
#include "daemon/adapters/udev.hpp"
#include "daemon/core/supervisor.hpp"
#include "daemon/log.hpp"

namespace quarnd {
namespace {

constexpr const char* kTarget = "quarnd::adapters";

// Hands adapters to their own supervisors, with the manager's sender, flag
// and status map.
struct Spawner {
  AdapterManager& manager;
  asio::any_io_executor executor;

  template <Adapter A>
  void operator()(A adapter) const {
    if (manager.seams.spawned) manager.seams.spawned(adapter.name());
    spawn_supervised(executor, manager, std::move(adapter));
  }
};

// One function per adapter, in start-up order. Each checks its own gate,
// does its work before the spawn (enumeration, probe) and spawns.

// ---- udev ----------------------------------------------------------------
asio::awaitable<quarn::Status> start_udev(const Spawner& spawn) {
  const auto& cfg = spawn.manager.config.adapters.udev;
  if (!cfg.enabled) co_return quarn::Status{};
  const auto& seams = spawn.manager.seams;
  UdevAdapter adapter;
  adapter.subsystems = cfg.subsystems;
  // The monitor opens before the devices are listed, so that a device that
  // comes or goes meanwhile is reported after its listing; the adapter's
  // first run reads from it. When it cannot be opened here, the run opens
  // its own (and reports why it cannot).
  auto start = std::make_shared<UdevStart>();
  if (auto monitor = open_udev_monitor(cfg.subsystems, adapter.receive_buffer_bytes))
    start->monitor = std::move(monitor).value();
  std::vector<EnumeratedDevice> held = held_test_listing();
  auto devices = seams.enumerate_devices ? seams.enumerate_devices(cfg.subsystems) : enumerate_devices(cfg.subsystems);
  if (!devices) co_return std::move(devices).error();
  devices->insert(devices->end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  start->listed = enumerated_listing(devices.value());
  // One announcement per physical device: a USB device's interfaces and
  // nodes, an input device's nodes, are folded into it.
  for (auto& group : group_listing(start->listed)) {
    Event ev = new_event("udev.enumerate", AdapterSource::Udev, std::move(group.data));
    if (!co_await spawn.manager.raw_tx.send_async(std::move(ev))) co_return quarn::Error("channel closed");
  }
  adapter.handed = std::move(start);
  // A USB device's members come within milliseconds: its announcement waits
  // for the duplicate window without one (no less than 100 ms, at most 1 s).
  adapter.group_quiet = std::chrono::milliseconds(
      std::clamp<uint64_t>(spawn.manager.config.events.dedup_window_ms, 100, 1000));
  spawn(std::move(adapter));
  co_return quarn::Status{};
}

// ---- hyprland ------------------------------------------------------------
asio::awaitable<void> start_hyprland(const Spawner& spawn) {
  if (!spawn.manager.config.adapters.hyprland.enabled) co_return;
  spawn(HyprlandAdapter{});
}

// ---- power ---------------------------------------------------------------
asio::awaitable<void> start_power(const Spawner& spawn) {
  const auto& cfg = spawn.manager.config.adapters.power;
  if (!cfg.enabled) co_return;
  // UPower when the system bus answers and UPower is on it, else the sysfs poller.
  const BlockingLoop probe_loop = [](const StopSignal&) { return probe_upower(); };
  quarn::Status probe = co_await run_blocking_loop("quarnd-dbus", probe_loop);
  if (probe.ok()) {
    spawn(UpowerAdapter{});
    co_return;
  }
  log::info(kTarget, "upower unavailable (" + probe.error().message + "), falling back to sysfs power poller");
  PowerAdapter power;
  power.poll_interval_secs = cfg.poll_interval_secs;
  spawn(std::move(power));
}

// ---- bluetooth -----------------------------------------------------------
asio::awaitable<void> start_bluetooth(const Spawner& spawn) {
  if (!spawn.manager.config.adapters.bluetooth.enabled) co_return;
  // Devices connected before start-up first; the enumeration logs its own outcome.
  // The adapter's first run tells what changed since.
  auto tx = std::make_shared<Sender<Event>>(spawn.manager.raw_tx);
  auto told = std::make_shared<BluetoothTold>();
  const BlockingLoop enumerate = [tx, told](const StopSignal& stop) {
    enumerate_bluetooth(*tx, stop.fd(), told.get());
    return quarn::Status{};
  };
  quarn::Status enumerated = co_await run_blocking_loop("quarnd-dbus", enumerate);
  (void)enumerated;
  BluetoothAdapter adapter;
  adapter.told = std::move(told);
  spawn(std::move(adapter));
}

// ---- network -------------------------------------------------------------
asio::awaitable<void> start_network(const Spawner& spawn) {
  if (!spawn.manager.config.adapters.network.enabled) co_return;
  // rtnetlink when a netlink socket can be opened here, else the poller; the
  // probe's error itself is of no further use.
  const auto& probe = spawn.manager.seams.rtnetlink_available;
  if ((probe ? probe() : rtnetlink_available()).ok())
    spawn(RtnetlinkNetworkAdapter{});
  else
    spawn(NetworkAdapter{});
}

// ---- filesystem ----------------------------------------------------------
asio::awaitable<void> start_filesystem(const Spawner& spawn) {
  const auto& cfg = spawn.manager.config.adapters.filesystem;
  if (!cfg.enabled || cfg.roots.empty()) co_return;
  // A failed send (the queue closed) is not start-up's concern.
  std::vector<Event> detected = detect_projects(cfg.roots);
  for (auto& ev : detected) co_await spawn.manager.raw_tx.send_async(std::move(ev));
  FilesystemAdapter adapter;
  adapter.roots = cfg.roots;
  spawn(std::move(adapter));
}

// ---- git -----------------------------------------------------------------
asio::awaitable<void> start_git(const Spawner& spawn) {
  const auto& cfg = spawn.manager.config.adapters.git;
  if (!cfg.enabled || cfg.roots.empty()) co_return;
  GitAdapter git;
  git.roots = cfg.roots;
  git.interval = std::chrono::seconds(2);
  spawn(std::move(git));
}

// ---- systemd -------------------------------------------------------------
asio::awaitable<void> start_systemd(const Spawner& spawn) {
  const auto& cfg = spawn.manager.config.adapters.systemd;
  if (!cfg.enabled || cfg.units.empty()) co_return;
  spawn(SystemdAdapter{{}, cfg.units});
}

// ---- podman --------------------------------------------------------------
asio::awaitable<void> start_podman(const Spawner& spawn) {
  if (!spawn.manager.config.adapters.podman.enabled) co_return;
  spawn(PodmanAdapter{});
}

}  // namespace

AdapterManager new_adapter_manager(Sender<Event> raw_tx, Config config, WatchReceiver<bool> shutdown) {
  return AdapterManager{std::move(raw_tx), std::move(config), std::move(shutdown),
                        std::make_shared<AdapterStatusMap>(), AdapterStartSeams{}};
}

asio::awaitable<quarn::Status> start_adapters(AdapterManager& manager) {
  log::info(kTarget, "starting adapters");
  asio::any_io_executor executor = manager.seams.executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  const Spawner spawn{manager, executor};

  if (auto udev = co_await start_udev(spawn); !udev.ok()) co_return udev;
  co_await start_hyprland(spawn);
  co_await start_power(spawn);
  co_await start_bluetooth(spawn);
  co_await start_network(spawn);
  co_await start_filesystem(spawn);
  co_await start_git(spawn);
  co_await start_systemd(spawn);
  co_await start_podman(spawn);
  co_return quarn::Status{};
}

}  // namespace quarnd
