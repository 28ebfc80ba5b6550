// Runs every adapter under a supervisor that restarts it with back-off until
// the daemon shuts down.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/adapter.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/log.hpp"
#include "shared/result.hpp"

namespace quarnd {

inline constexpr const char* kSupervisorTarget = "quarnd::core::supervisor";

enum class SleepOutcome { Elapsed, FlagChanged };

// Waits `delay_ms` or for the next change of `flag` (or the loss of its
// sender), whichever comes first; when both are ready the one checked first
// is chosen at random. Does not read the flag's value.
asio::awaitable<SleepOutcome> sleep_or_shutdown(uint64_t delay_ms, WatchReceiver<bool>& flag);

// The back-off wait of a supervisor; tests replace it to run without a clock.
using Sleeper = std::function<asio::awaitable<SleepOutcome>(uint64_t delay_ms, WatchReceiver<bool>& flag)>;

// 500 ms after a clean exit, then 1000, 2000 ... up to 32000 ms.
constexpr uint64_t backoff_delay_ms(uint32_t failures) { return uint64_t{500} << (failures < 6 ? failures : 6); }

// A run that lasted this long was healthy: a failure at its end starts the
// back-off from its first step again, so that a source that works for hours
// and then drops for a moment (a compositor restart, podman exiting) is not
// left blind for the longest delay. 30 s; tests shorten it through
// QUARND_TEST_HEALTHY_RUN_MS.
std::chrono::milliseconds healthy_run_time();

constexpr uint32_t add_failure(uint32_t failures) {
  return failures == std::numeric_limits<uint32_t>::max() ? failures : failures + 1;
}

// Runs `op` on its own strand and waits for it or for the next change of
// `flag` (or the loss of its sender), checked in random order. The op's
// result, or nullopt when the flag changed first; the op is then abandoned:
// it gets a terminal cancellation and nobody waits for it.
using StatusTask = std::function<asio::awaitable<quarn::Status>()>;
asio::awaitable<std::optional<quarn::Status>> race_with_flag(const StatusTask& op, WatchReceiver<bool>& flag);

// True once shutdown has been asked for. A flag whose sender is gone while
// it still reads false can never turn true; it counts as shutdown too, or
// every wait on it would complete at once and the loop would spin.
inline bool shutdown_requested(const WatchReceiver<bool>& flag) { return flag.get() || flag.is_closed(); }

// Writes an adapter's entry under the map's write lock. Kept out of the
// coroutines so that no lock lives in a coroutine frame.
void set_adapter_stopped(AdapterStatusMap& status, const std::string& name, bool stopped);

// One lifetime of an adapter: start hook, status "running", the run raced
// against the shutdown flag, stop hook, status "stopped".
template <Adapter A>
asio::awaitable<quarn::Status> run_supervised(A adapter, Sender<Event> raw_tx, WatchReceiver<bool> shutdown,
                                              AdapterStatusHandle status) {
  quarn::Status started = co_await adapter.start();
  if (!started.ok()) co_return started;
  const std::string name(adapter.name());
  set_adapter_stopped(*status, name, false);
  // The run's coroutine refers to the record, so the record lives as long as
  // the run does, even when the run is abandoned.
  auto record = std::make_shared<A>(std::move(adapter));
  // Named, not a temporary: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  const StatusTask run = [record, raw_tx]() { return record->run(raw_tx); };
  auto outcome = co_await race_with_flag(run, shutdown);
  quarn::Status result;
  if (outcome) result = std::move(*outcome);
  quarn::Status stopped = co_await record->stop();
  if (!stopped.ok()) co_return stopped;
  set_adapter_stopped(*status, name, true);
  co_return result;
}

// Runs the adapter, logs how each run ended, waits the back-off and starts it
// again, until shutdown.
template <Adapter A>
asio::awaitable<void> supervise_adapter(std::string name, A adapter, Sender<Event> raw_tx, WatchReceiver<bool> shutdown,
                                        AdapterStatusHandle status, Sleeper sleep = sleep_or_shutdown) {
  auto stop_now = [&] {
    if (!shutdown_requested(shutdown)) return false;
    log::info(kSupervisorTarget, "shutdown requested", {{"adapter", name}});
    return true;
  };
  const auto healthy = healthy_run_time();
  uint32_t failures = 0;
  for (;;) {
    if (stop_now()) co_return;
    // Every run gets its own copy of the record and its own flag receiver.
    const StatusTask run = [adapter, raw_tx, run_flag = WatchReceiver<bool>(shutdown), status]() {
      return run_supervised(adapter, raw_tx, run_flag, status);
    };
    const auto started = std::chrono::steady_clock::now();
    auto outcome = co_await race_with_flag(run, shutdown);
    if (!outcome) continue;  // the flag changed: checked again at the top
    if (std::chrono::steady_clock::now() - started >= healthy) failures = 0;
    if (outcome->ok()) {
      log::info(kSupervisorTarget, "adapter task exited cleanly", {{"adapter", name}});
      failures = 0;
    } else {
      log::error(kSupervisorTarget, "adapter task failed", {{"adapter", name}, {"error", outcome->error().message}});
      failures = add_failure(failures);
    }
    if (stop_now()) co_return;
    const uint64_t delay_ms = backoff_delay_ms(failures);
    log::warn(kSupervisorTarget, "restarting adapter after failure", {{"adapter", name}, {"delay_ms", delay_ms}});
    co_await sleep(delay_ms, shutdown);  // either way the flag is read again at the top
  }
}

// Spawns one supervisor for `adapter` with the manager's sender, flag and
// status map; no handle of the task is kept.
template <Adapter A>
void spawn_supervised(const asio::any_io_executor& ex, const AdapterManager& manager, A adapter) {
  std::string name(adapter.name());
  asio::co_spawn(ex,
                 supervise_adapter(name, std::move(adapter), manager.raw_tx, WatchReceiver<bool>(manager.shutdown),
                                   manager.status),
                 [name](std::exception_ptr ep) {
                   if (!ep) return;
                   try {
                     std::rethrow_exception(ep);
                   } catch (const std::exception& e) {
                     log::error(kSupervisorTarget, "supervisor ended unexpectedly",
                                {{"adapter", name}, {"error", e.what()}});
                   }
                 });
}

}  // namespace quarnd
