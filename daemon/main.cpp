// quarnd: entry point and main routine. Builds the runtime, wires the
// subsystems in their fixed start-up order and shuts them down in order.
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/log.hpp"
#include "shared/result.hpp"

namespace quarnd {
namespace {

constexpr const char* kTarget = "quarnd";

// Waits for SIGINT or SIGTERM. The handlers are installed only here, so a
// signal that arrives earlier in start-up takes its default action; once
// installed they stay until the process ends, so a second signal is harmless.
asio::awaitable<void> wait_for_shutdown_signal(asio::signal_set& signals) {
  co_await signals.async_wait(asio::use_awaitable);
}

asio::awaitable<quarn::Status> run_daemon(asio::io_context& io) {
  // 1. Configuration, before logging exists.
  auto config = load_config();
  if (!config) co_return std::move(config).error();

  // 2-3. Logging.
  log::install(config->daemon.log_level);
  log::info(kTarget, "starting quarnd");

  // 5. Queues, shutdown flag.
  auto [raw_tx, raw_rx] = make_bounded<Event>(2048);
  auto [event_tx, event_rx] = make_unbounded<Event>();
  auto bus = make_bus<Event>(2048);
  WatchSender<bool> shutdown_tx(false);
  auto shutdown_rx = shutdown_tx.subscribe();

  // 9-10. Adapters.
  log::info(kTarget, "starting adapters");

  // 13. Socket path.
  std::string socket_path = resolve_socket_path(*config);
  (void)socket_path;

  // 15-16. The handlers go in just before "quarnd fully started": a signal
  // during the adapter start-up still takes its default action, and anyone
  // who has seen the line can rely on an orderly shutdown.
  // Never destroyed: its destructor would restore the default actions, and a
  // second signal during shutdown must do nothing.
  auto& signals = *new asio::signal_set(io);
  asio::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    std::fprintf(stderr, "failed to install SIGTERM handler: %s\n", ec.message().c_str());
    log::flush();
    std::_Exit(101);
  }
  signals.add(SIGINT, ec);
  log::info(kTarget, "quarnd fully started");
  if (!ec) co_await wait_for_shutdown_signal(signals);
  log::info(kTarget, "shutdown signal received");

  // Shutdown: flag, then drop the records. No loop is awaited.
  shutdown_tx.set(true);
  co_return quarn::Status{};
}

}  // namespace
}  // namespace quarnd

int main(int, char**) {
  // Writes to closed peers must fail with EPIPE, not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  int status = 0;
  asio::co_spawn(*io, quarnd::run_daemon(*io), [&](std::exception_ptr ep, quarn::Status result) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        result = quarn::Error(e.what());
      }
    }
    if (!result.ok()) {
      std::string report = result.error().report();
      std::fputs(report.c_str(), stderr);
      status = 1;
    }
    io->stop();
  });

  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io->run(); });
  io->run();

  // Detached threads may still be running: flush and leave without running
  // static destructors under them.
  quarnd::log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
