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

#include "daemon/adapters/startup.hpp"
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

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quarnd {
namespace {

constexpr const char* kTarget = "quarnd";

// Waits for SIGINT or SIGTERM. The handlers are installed at the start of
// the main routine and stay until the process ends, so a second signal is
// harmless.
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

  // A signal came, or a core task failed: start-up goes no further.
  bool stop_requested() {
    std::lock_guard lk(m);
    return signal || core_failure.has_value();
  }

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

// Completes once a signal has come or a core task has failed.
asio::awaitable<void> stop_request(Outcome& outcome) {
  while (!outcome.stop_requested()) co_await outcome.waker.wait();
}

// The first load, or a stop that comes before it ends: the stop is not held
// off by a load that takes long.
asio::awaitable<void> first_lua_load_or_stop(LuaHandle& lua, StateCommandSender& commands, Outcome& outcome) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (first_lua_load(lua, commands) || stop_request(outcome));
  if (raced.index() == 0)
    if (const auto& st = std::get<0>(raced); !st)
      log::warn(kTarget, "starting without the lua runtime's first load", {{"error", st.error().message}});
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

// The queues that join the subsystems, the shutdown flag, the subscription
// counter and the event history, made before any task runs.
struct CoreQueues {
  std::pair<Sender<Event>, Receiver<Event>> raw = make_bounded<Event>(2048);
  std::pair<Sender<Event>, Receiver<Event>> events = make_unbounded<Event>();
  std::pair<StateCommandSender, Receiver<StateCommand>> commands = make_unbounded<StateCommand>();
  // Bounded in the events' memory too: a run of large events lets go of
  // the older ones early, and a stream that is behind them lags.
  BusSender<PublishedEvent> bus =
      make_bus<PublishedEvent>(2048, kEventBusBytes, [](const PublishedEvent& e) { return event_footprint(e); });
  WatchSender<bool> shutdown{false};
  // The state engine's own stop, set after the modules' on_unload hooks: they
  // still emit and subscribe while the daemon stops.
  WatchSender<bool> engine_stop{false};
  SubscriptionCounter subscriptions = make_subscription_counter();
  // The history records from the bus's first event on: the scripts' first
  // events and the adapters' start-up enumeration and detection included.
  std::shared_ptr<EventHistory> history = std::make_shared<EventHistory>(1000);

  CoreQueues() { record_bus_into_history(bus, history); }
};

// The Lua runtime on its own thread, then the state engine on `engine_io`
// and the normalizer pump on `io`; a task of them that ends outside shutdown
// is reported to `outcome`.
quarn::Result<LuaHandle> start_core_tasks(const Config& config, StateHandle state, CoreQueues& q,
                                          std::shared_ptr<EngineTurns> engine_turns,
                                          const std::shared_ptr<Outcome>& outcome, asio::io_context& io,
                                          asio::io_context& engine_io) {
  Sender<Event>& event_tx = q.events.first;
  StateCommandSender& command_tx = q.commands.first;
  auto started_lua = start_lua_runtime(config, state, command_tx,
                                      [outcome](std::string cause) { outcome->task_ended("lua runtime", std::move(cause)); });
  if (!started_lua) return std::move(started_lua).error();
  LuaHandle lua = std::move(started_lua.value());

  // The IPC server may take the engine's turns while it is idle.
  asio::co_spawn(engine_io,
                 state_engine_loop(std::move(q.events.second), std::move(q.commands.second), state, lua.commands,
                                   q.bus, q.subscriptions, q.engine_stop.subscribe(), lua.deliveries,
                                   std::move(engine_turns)),
                 core_task_end("state engine", outcome, "quarnd::core::state_engine", "state engine failed"));

  NormalizerHandle normalizer = new_normalizer(config.events.dedup_window_ms);
  asio::co_spawn(io, normalizer_pump(q.shutdown.subscribe(), std::move(q.raw.second), normalizer, event_tx),
                 core_task_end("normalizer pump", outcome));
  return lua;
}

// Installs the SIGTERM and SIGINT handlers on a signal set that is never
// destroyed: its destructor would restore the default actions, and a second
// signal during shutdown must do nothing. A SIGTERM handler that cannot be
// installed ends the process with status 101. The result: whether SIGINT is
// listened to.
bool install_shutdown_signals(asio::signal_set& signals) {
  asio::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    std::fprintf(stderr, "failed to install SIGTERM handler: %s\n", ec.message().c_str());
    log::flush();
    std::_Exit(101);
  }
  signals.add(SIGINT, ec);
  return !ec;
}

// Listens for SIGINT and SIGTERM from here on: a stop request is honoured at
// any point of the start-up (a first load of the scripts that takes long
// included), not only once the daemon serves.
void listen_for_stop(asio::signal_set& signals, bool sigint_listened, const std::shared_ptr<Outcome>& outcome) {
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
    std::lock_guard lk(outcome->m);
    outcome->signal = true;
  }
}

// Starts the IPC server (bind, "quarn.system.startup", accept loop) on
// `ipc_io`; its end is reported to `outcome`.
void start_server(asio::io_context& ipc_io, const IpcServer& server, WatchReceiver<bool> shutdown,
                  std::shared_ptr<IpcServerStop> server_stop, const std::shared_ptr<Outcome>& outcome) {
  asio::co_spawn(ipc_io, run_ipc_server(server, std::move(shutdown), std::move(server_stop)),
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
}

// What ended the daemon's run: the IPC server's result, or a signal, or a core
// task's failure (each source is checked in an order that starts at random).
struct DaemonEnd {
  std::optional<quarn::Status> server;
  std::optional<quarn::Error> core_failure;
};

asio::awaitable<DaemonEnd> wait_for_daemon_end(Outcome& outcome) {
  DaemonEnd end;
  for (;;) {
    Pick pick;
    {
      std::lock_guard lk(outcome.m);
      pick = poll_sources(
          [&] {
            if (!outcome.server) return Pick::Empty;
            end.server = std::move(outcome.server);
            return Pick::End;
          },
          [&] { return outcome.signal ? Pick::End : Pick::Empty; },
          [&] {
            if (!outcome.core_failure) return Pick::Empty;
            end.core_failure = outcome.core_failure;
            return Pick::End;
          });
    }
    if (pick == Pick::End) co_return end;
    co_await outcome.waker.wait();
  }
}

// After a signal or a core failure: the listening socket closes (connections
// already accepted keep running) and the server's run is waited for.
asio::awaitable<void> stop_ipc_server(Outcome& outcome, IpcServerStop& server_stop) {
  server_stop.stop();
  for (;;) {
    {
      std::lock_guard lk(outcome.m);
      if (outcome.server) co_return;
    }
    co_await outcome.waker.wait();
  }
}

// Shutdown: the flag is set and the records dropped; no loop is awaited but
// the modules' on_unload hooks, for a short while. The adapters, the pump and
// the accept loop stop first; the state engine goes on through the hooks,
// which may still emit events and register handlers, and stops after them.
asio::awaitable<void> shut_down(Outcome& outcome, CoreQueues& q, LuaHandle& lua) {
  {
    std::lock_guard lk(outcome.m);
    outcome.stopping = true;
  }
  q.shutdown.set(true);
  // The daemon exits without waiting for the adapters' runs: their children
  // (podman, git) must not outlive it. Lua's exec children are the user's.
  proc::kill_adapter_children();
  // The modules' on_unload hooks undo what they set up outside the daemon
  // (the compositor keeps key bindings after the daemon is gone): they get a
  // short while, and the daemon does not wait for more.
  if (auto st = co_await lua_modules_unloaded(stop_lua_runtime(lua)); !st)
    log::warn(kTarget, "stopping without the modules' on_unload hooks", {{"error", st.error().message}});
  q.engine_stop.set(true);
}

asio::awaitable<quarn::Status> run_daemon(asio::io_context& io, asio::io_context& ipc_io,
                                          asio::io_context& engine_io) {
  // The configuration comes before logging exists.
  auto config = load_config();
  if (!config) co_return std::move(config).error();
  log::install(config->daemon.log_level);
  log::info(kTarget, "starting quarnd");

  // The handlers go in before anything is started, and stay: a stop during
  // the start-up (a first load of the scripts that takes long) ends in the
  // orderly way too, with the on_unload hooks of the modules loaded so far,
  // and a second signal during shutdown is harmless.
  auto outcome = std::make_shared<Outcome>();
  auto& signals = *new asio::signal_set(io);
  listen_for_stop(signals, install_shutdown_signals(signals), outcome);

  StateHandle state = make_state();

  // One daemon per socket, settled before any script runs: a second daemon
  // would run every handler and timer again.
  std::string socket_path = resolve_socket_path(*config);
  auto claim = claim_socket_path(socket_path);
  if (!claim) {
    log::error(kTarget, "refusing to start", {{"error", claim.error().message}});
    co_return std::move(claim).error();
  }

  CoreQueues q;
  auto engine_turns = std::make_shared<EngineTurns>();
  auto started = start_core_tasks(*config, state, q, engine_turns, outcome, io, engine_io);
  if (!started) co_return std::move(started).error();
  LuaHandle lua = std::move(started.value());

  // The adapters and "quarn.system.startup" wait for the first load of the
  // scripts to end, successful or not, so that the handlers it registers see
  // the start-up events; a load that hangs is waited for as long as a reload,
  // and not at all once a stop is asked for.
  co_await first_lua_load_or_stop(lua, q.commands.first, *outcome);

  // The adapters; one raw-event sender stays aside for the IPC server.
  std::optional<AdapterManager> adapters;
  Sender<Event> ipc_raw_tx = q.raw.first;
  if (!outcome->stop_requested()) {
    adapters.emplace(new_adapter_manager(std::move(q.raw.first), *config, q.shutdown.subscribe()));
    if (auto adapters_started = co_await start_adapters(*adapters); !adapters_started.ok())
      co_return std::move(adapters_started).error();
  }

  // The IPC server record (no socket exists yet), then the server, which
  // races the signals and the core tasks; whichever ends first ends the
  // daemon.
  std::optional<IpcServer> server;
  auto server_stop = std::make_shared<IpcServerStop>();
  if (!outcome->stop_requested()) {
    server.emplace(new_ipc_server(socket_path, state, q.commands.first, q.bus, lua, q.events.first, ipc_raw_tx,
                                  adapters->status, q.subscriptions, q.history));
    server->engine_turns = std::move(engine_turns);
    log::info(kTarget, "quarnd fully started");
    start_server(ipc_io, *server, q.shutdown.subscribe(), server_stop, outcome);
  }
  DaemonEnd end = co_await wait_for_daemon_end(*outcome);

  std::optional<quarn::Error> server_failure;
  if (end.server) {
    if (!end.server->ok()) {
      server_failure = end.server->error();
      log::error(kTarget, "ipc server failed", {{"error", server_failure->message}});
    }
  } else {
    if (!end.core_failure) log::info(kTarget, "shutdown signal received");
    if (server) co_await stop_ipc_server(*outcome, *server_stop);
  }

  co_await shut_down(*outcome, q, lua);
  // A failed server ends with status 1, so a service manager restarts it.
  if (server_failure) co_return std::move(*server_failure).context("ipc server failed");
  if (end.core_failure) co_return std::move(*end.core_failure);
  co_return quarn::Status{};
}

#if defined(__SANITIZE_ADDRESS__)
// Test seam of the AddressSanitizer build (the plain build has none): with
// QUARND_TEST_LEAK set, a block of 4242 bytes is let go of without being
// freed, so that a test can see the leak check below report it. It is taken
// on a thread that ends at once, which leaves no copy of its address on a
// stack that the check reads.
void leak_on_purpose_when_asked() {
  if (!std::getenv("QUARND_TEST_LEAK")) return;
  std::thread([] {
    [[maybe_unused]] static void* volatile block;
    block = std::malloc(4242);
    block = nullptr;
  }).join();
}
#endif

}  // namespace
}  // namespace quarnd

int main(int, char**) {
  // Writes to closed peers must fail with EPIPE, not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
  quarnd::leak_on_purpose_when_asked();
#endif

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
    // The state engine's loop has a thread of its own: every event passes
    // it, and it stays warm in its caches and its allocator's arena instead
    // of moving from worker to worker. An IPC connection may still run a
    // turn of it while it is idle (EngineTurns; see docs/ownership.md).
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
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check LeakSanitizer runs at exit: it runs here,
  // after the orderly stop, with the threads still waiting holding what they
  // hold. A leak is reported on stderr and ends the daemon with a failure.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
