// quarnd: entry point and main routine. Builds the runtime, wires the
// subsystems in their fixed start-up order and shuts them down in order.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/adapters/mod.hpp"
#include "daemon/config.hpp"
#include "daemon/core/context_thread.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/normalizer.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/core/state.hpp"
#include "daemon/core/state_command.hpp"
#include "daemon/core/state_engine.hpp"
#include "daemon/history.hpp"
#include "daemon/ipc/server.hpp"
#include "daemon/log.hpp"
#include "daemon/process.hpp"
#include "daemon/lua/runtime.hpp"
#include "shared/result.hpp"
#include "shared/tuning.hpp"

namespace quarnd {
namespace {

constexpr const char* kTarget = "quarnd";

// Waits for SIGINT or SIGTERM. The handlers are installed only here, so a
// signal that arrives earlier in start-up takes its default action; once
// installed they stay until the process ends, so a second signal is harmless.
template <class OnSignal>
void wait_for_shutdown_signal(asio::signal_set& signals, OnSignal on_signal) {
  signals.async_wait([on_signal](const asio::error_code& e, int) {
    if (!e) on_signal();
  });
}

// What the main routine waits for: the IPC server's end, a shutdown signal,
// or a core task that ended before shutdown.
struct Outcome {
  std::mutex m;
  std::optional<quarn::Status> server;
  bool signal = false;
  std::optional<quarn::Error> core_failure;
  bool stopping = false;  // set once shutdown begins: tasks ending then are expected
  Waker waker;

  // A core task (state engine, normalizer pump, history, Lua thread) that
  // ends outside shutdown leaves a daemon that answers pings but does
  // nothing: it is logged and ends the daemon with status 1, so that the
  // service manager restarts it.
  void task_ended(const char* task, std::optional<std::string> cause) {
    {
      std::lock_guard lk(m);
      if (stopping || core_failure) return;
      std::string text = cause ? *cause : std::string("task ended unexpectedly");
      log::error(kTarget, "core task failed", {{"task", task}, {"error", text}});
      core_failure = quarn::Error(std::move(text)).context(std::string(task) + " failed");
    }
    waker.notify();
  }
};

// Completion of a spawned core task: its exception is logged, and its end
// outside shutdown reported to `outcome`.
auto core_task_end(const char* task, std::shared_ptr<Outcome> outcome, const char* failure_target = nullptr,
                   const char* failure_message = nullptr) {
  return [task, outcome, failure_target, failure_message](std::exception_ptr ep) {
    std::optional<std::string> cause;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        cause = e.what();
      }
      if (failure_target) log::error(failure_target, failure_message, {{"error", *cause}});
      else log::error(kTarget, "task ended with an error", {{"task", task}, {"error", *cause}});
    }
    outcome->task_ended(task, std::move(cause));
  };
}

// Waits for the first load of the scripts to end and for the engine to have
// applied what it registered (subscriptions, module statuses); an error only
// when the load did not end within the bound of a reload.
asio::awaitable<quarn::Status> first_lua_load(LuaHandle& lua, StateCommandSender& commands) {
  auto answer = co_await await_reload_answer(*lua.first_load, "the first load did not end");
  if (!answer) co_return std::move(answer).error();
  co_await commands_applied(commands);
  co_return quarn::Status{};
}

// Waits for the Lua thread's answer to Shutdown, at most kUnloadLimit.
constexpr std::chrono::seconds kUnloadLimit{2};
asio::awaitable<quarn::Status> lua_modules_unloaded(OneShotReceiver<bool> answer) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kUnloadLimit);
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (answer.recv() || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return quarn::Error("they did not end within " + quarn::limit_text(kUnloadLimit));
  if (!std::get<0>(raced)) co_return quarn::Error("the lua runtime had ended");
  co_return quarn::Status{};
}

asio::awaitable<quarn::Status> run_daemon(asio::io_context& io, asio::io_context& ipc_io,
                                          asio::io_context& engine_io) {
  // 1. Configuration, before logging exists.
  auto config = load_config();
  if (!config) co_return std::move(config).error();

  // 2-3. Logging.
  log::install(config->daemon.log_level);
  log::info(kTarget, "starting quarnd");

  // 4. The shared runtime state.
  StateHandle state = make_state();

  // One daemon per socket, settled before any script runs: a second daemon
  // would run every handler and timer again.
  std::string socket_path = resolve_socket_path(*config);
  auto claim = claim_socket_path(socket_path);
  if (!claim) {
    log::error(kTarget, "refusing to start", {{"error", claim.error().message}});
    co_return std::move(claim).error();
  }

  auto outcome = std::make_shared<Outcome>();

  // 5. Queues, shutdown flag, subscription counter.
  auto [raw_tx, raw_rx] = make_bounded<Event>(2048);
  auto [event_tx, event_rx] = make_unbounded<Event>();
  auto [command_tx, command_rx] = make_unbounded<StateCommand>();
  auto bus = make_bus<Event>(2048);
  WatchSender<bool> shutdown_tx(false);
  auto shutdown_rx = shutdown_tx.subscribe();
  SubscriptionCounter subscriptions = make_subscription_counter();

  // The history records from the bus's first event on: the scripts' first
  // events and the adapters' start-up enumeration and detection included.
  auto history = std::make_shared<EventHistory>(1000);
  record_bus_into_history(bus, history);

  // 6. The Lua runtime, on its own thread.
  auto started_lua = start_lua_runtime(*config, state, command_tx, event_tx,
                                      [outcome](std::string cause) { outcome->task_ended("lua runtime", std::move(cause)); });
  if (!started_lua) co_return std::move(started_lua).error();
  LuaHandle lua = std::move(started_lua.value());

  // 7. State engine; the IPC server may take its turns while it is idle.
  auto engine_turns = std::make_shared<EngineTurns>();
  asio::co_spawn(engine_io,
                 state_engine_loop(std::move(event_rx), std::move(command_rx), state, lua.commands, bus,
                                   subscriptions, shutdown_tx.subscribe(), lua.deliveries, engine_turns),
                 core_task_end("state engine", outcome, "quarnd::core::state_engine", "state engine failed"));

  // 8. Normalizer and its pump.
  NormalizerHandle normalizer = new_normalizer(config->events.dedup_window_ms);
  asio::co_spawn(io, normalizer_pump(shutdown_tx.subscribe(), std::move(raw_rx), normalizer, event_tx),
                 core_task_end("normalizer pump", outcome));

  // The adapters and "quarn.system.startup" wait for the first load of the
  // scripts to end, successful or not, so that the handlers it registers see
  // the start-up events; a load that hangs is waited for as long as a reload.
  if (auto st = co_await first_lua_load(lua, command_tx); !st)
    log::warn(kTarget, "starting without the lua runtime's first load", {{"error", st.error().message}});

  // 9-11. Adapters; one raw-event sender stays aside for the IPC server.
  Sender<Event> ipc_raw_tx = raw_tx;
  AdapterManager adapters = new_adapter_manager(std::move(raw_tx), *config, shutdown_tx.subscribe());
  if (auto started = co_await start_adapters(adapters); !started.ok()) co_return std::move(started).error();
  AdapterStatusHandle adapter_status = adapters.status;

  // 13-14. Socket path and the IPC server record; no socket exists yet.
  IpcServer server = new_ipc_server(socket_path, state, command_tx, bus, lua, event_tx, ipc_raw_tx, adapter_status,
                                    subscriptions, history);
  server.engine_turns = std::move(engine_turns);

  // 15. The handlers go in just before "quarnd fully started": a signal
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
  const bool sigint_listened = !ec;
  log::info(kTarget, "quarnd fully started");

  // 16. The IPC server (bind, "quarn.system.startup", accept loop) races the
  // signals; whichever ends first ends the daemon. It runs on `ipc_io`.
  auto server_stop = std::make_shared<IpcServerStop>();
  asio::co_spawn(ipc_io, run_ipc_server(server, shutdown_tx.subscribe(), server_stop),
                 [outcome](std::exception_ptr ep, quarn::Status result) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       result = quarn::Error(e.what());
                     }
                   }
                   {
                     std::lock_guard lk(outcome->m);
                     outcome->server = std::move(result);
                   }
                   outcome->waker.notify();
                 });
  if (sigint_listened) {
    wait_for_shutdown_signal(signals, [outcome] {
      {
        std::lock_guard lk(outcome->m);
        outcome->signal = true;
      }
      outcome->waker.notify();
    });
  } else {
    // Without SIGINT the wait ends at once, as if it had arrived.
    outcome->signal = true;
  }

  std::optional<quarn::Status> server_result;
  std::optional<quarn::Error> core_failure;
  for (;;) {
    Pick pick;
    {
      std::lock_guard lk(outcome->m);
      pick = poll_sources(
          [&] {
            if (!outcome->server) return Pick::Empty;
            server_result = std::move(outcome->server);
            return Pick::End;
          },
          [&] { return outcome->signal ? Pick::End : Pick::Empty; },
          [&] {
            if (!outcome->core_failure) return Pick::Empty;
            core_failure = outcome->core_failure;
            return Pick::End;
          });
    }
    if (pick == Pick::End) break;
    co_await outcome->waker.wait();
  }

  // 17. The outcome.
  std::optional<quarn::Error> server_failure;
  if (server_result) {
    if (!server_result->ok()) {
      server_failure = server_result->error();
      log::error(kTarget, "ipc server failed", {{"error", server_failure->message}});
    }
  } else {
    if (!core_failure) log::info(kTarget, "shutdown signal received");
    // The listening socket closes; connections already accepted keep running.
    server_stop->stop();
    for (;;) {
      {
        std::lock_guard lk(outcome->m);
        if (outcome->server) break;
      }
      co_await outcome->waker.wait();
    }
  }

  // Shutdown: flag, then drop the records. No loop is awaited.
  {
    std::lock_guard lk(outcome->m);
    outcome->stopping = true;
  }
  shutdown_tx.set(true);
  // The daemon exits without waiting for the adapters' runs: their children
  // (podman, git) must not outlive it. Lua's exec children are the user's.
  proc::kill_adapter_children();
  // The modules' on_unload hooks undo what they set up outside the daemon
  // (the compositor keeps key bindings after the daemon is gone): they get a
  // short while, and the daemon does not wait for more.
  if (auto st = co_await lua_modules_unloaded(stop_lua_runtime(lua)); !st)
    log::warn(kTarget, "stopping without the modules' on_unload hooks", {{"error", st.error().message}});
  // A failed server ends with status 1, so a service manager restarts it.
  if (server_failure) co_return std::move(*server_failure).context("ipc server failed");
  if (core_failure) co_return std::move(*core_failure);
  co_return quarn::Status{};
}

}  // namespace
}  // namespace quarnd

int main(int, char**) {
  // Writes to closed peers must fail with EPIPE, not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::io_context> ipc_io;
  std::unique_ptr<asio::io_context> engine_io;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The runtime is its contexts and their threads: the IPC server and its
  // connections run on a thread of their own (a request is read, served and
  // answered on the thread that saw the socket ready, with no hand-off to
  // another worker; what they share with the other tasks works across
  // threads), the state engine on its own, the other tasks on the workers. The work guard keeps the
  // workers waiting until the main routine is spawned.
  try {
    io = std::make_unique<asio::io_context>();
    ipc_io = quarnd::start_context_thread("quarnd-ipc");
    // The state engine keeps one thread of its own: every event passes it,
    // and it stays warm in its caches and its allocator's arena instead of
    // moving from worker to worker.
    engine_io = quarnd::start_context_thread("quarnd-engine");
    work.emplace(io->get_executor());
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([ctx = io.get()] {
        pthread_setname_np(pthread_self(), "quarnd-worker");
        ctx->run();
      });
  } catch (const std::exception& e) {
    // Threads already started may be waiting: leave without unwinding them.
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }

  int status = 0;
  asio::co_spawn(*io, quarnd::run_daemon(*io, *ipc_io, *engine_io), [&](std::exception_ptr ep, quarn::Status result) {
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
  work.reset();
  io->run();

  // Detached threads may still be running: flush and leave without running
  // static destructors under them.
  quarnd::log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
