// The Lua thread: its own single-threaded io_context, the first load and the
// command loop that handles one LuaCommand at a time.
#include "daemon/lua/runtime.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/core/memory.hpp"
#include "daemon/log.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "shared/clock.hpp"
#include "shared/tuning.hpp"
#include "shared/utf8.hpp"

namespace quarnd {

namespace lua {

LuaRuntime::~LuaRuntime() {
  // Every registry reference goes before the interpreter it points into.
  timers.clear();
  subscriptions.clear();
  watch_ids.clear();
  module_tables.clear();
  closing = true;
  interp.reset();
}

quarn::Result<std::unique_ptr<LuaRuntime>> new_lua_runtime(asio::io_context& io, const Config& config,
                                                           StateHandle state, StateCommandSender state_commands,
                                                           LuaCommandSender lua_commands,
                                                           std::shared_ptr<RecentErrorRing> recent_errors) {
  auto rt = std::make_unique<LuaRuntime>(io);
  rt->entry_point = expand_config_path(config.lua.entry_point);
  rt->module_path = expand_config_path(config.lua.module_path);
  rt->disabled_modules = config.modules.disable;
  rt->builtin_modules = config.modules.builtin;
  rt->notifications = config.notifications;
  rt->state = std::move(state);
  rt->state_commands = std::move(state_commands);
  rt->lua_commands = std::move(lua_commands);
  rt->recent_errors = std::move(recent_errors);
  auto interp = Interpreter::create();
  if (!interp) return std::move(interp).error();
  rt->interp = std::move(interp.value());
  return rt;
}

LuaRuntime& runtime_of(lua_State* L) {
  auto* rt = static_cast<LuaRuntime*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (!rt || rt->closing) luaL_error(L, "the lua runtime is reloading");
  return *rt;
}

void set_native(lua_State* L, int table_index, const char* name, lua_CFunction fn, LuaRuntime& rt) {
  table_index = lua_absindex(L, table_index);
  lua_pushlightuserdata(L, &rt);
  lua_pushcclosure(L, fn, 1);
  lua_setfield(L, table_index, name);
}

namespace {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

void lock_state_shared(SharedState& s) {
  while (!s.lock.try_lock_shared()) {
    cpu_relax();
    std::this_thread::yield();
  }
}

void lock_state_exclusive(SharedState& s) {
  while (!s.lock.try_lock()) {
    cpu_relax();
    std::this_thread::yield();
  }
}

void send_module_status(LuaRuntime& rt, const std::string& name, ModuleStatus status, bool builtin,
                        std::optional<std::string> last_error) {
  if (last_error) last_error = quarn::clip_utf8(*last_error, kStoredErrorBytes);
  rt.state_commands.send(cmd::SetModuleStatus{name, status, builtin, std::move(last_error)});
}

namespace {

struct ThreadItems {
  Config config;
  StateHandle state;
  StateCommandSender state_commands;
  LuaCommandSender lua_commands;
  std::shared_ptr<RecentErrorRing> recent_errors;
  Receiver<LuaCommand> receiver;
  std::function<void(std::string)> on_failure;
  std::shared_ptr<LuaDeliveryGauge> deliveries;
  std::chrono::milliseconds behind_after;
  OneShotSender<ReloadOutcome> first_load;
  std::shared_ptr<std::atomic<bool>> stopping;
  std::shared_ptr<LuaProgress> progress;

  void failed(const std::string& cause) const {
    if (on_failure) on_failure(cause);
  }
};

// A backlog of deliveries this long leaves memory with the allocator once
// drained; it is handed back to the system then.
constexpr size_t kTrimAfterBacklog = 4096;

// Says so when deliveries wait too long for the Lua thread (handlers slower
// than the events they handle): the delivery just taken was the oldest
// waiting one, so its age is the age of the backlog.
class BehindReport {
 public:
  BehindReport(std::chrono::milliseconds after, std::shared_ptr<RecentErrorRing> ring)
      : after_(after), ring_(std::move(ring)) {}

  void taken(const luacmd::DeliverEvent& d, size_t waiting) {
    if (d.queued_at == std::chrono::steady_clock::time_point{}) return;
    const auto now = std::chrono::steady_clock::now();
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - d.queued_at);
    if (age <= after_ || (reported_ && now - last_report_ < kEvery)) return;
    reported_ = true;
    last_report_ = now;
    const auto age_ms = static_cast<uint64_t>(age.count());
    // Recorded before it is logged: whoever has read the log line finds it
    // among the recent errors.
    if (ring_)
      ring_->record(RecentError{quarn::now_ms(), std::nullopt,
                                "lua runtime is behind: " + std::to_string(waiting) +
                                    " deliveries waiting, the oldest for " + std::to_string(age_ms) + " ms"});
    log::warn(kTarget, "lua runtime is behind", {{"waiting", waiting}, {"oldest_ms", age_ms}});
  }

 private:
  static constexpr auto kEvery = std::chrono::minutes(1);
  const std::chrono::milliseconds after_;
  std::shared_ptr<RecentErrorRing> ring_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_{};
};

// Handles one command; false ends the loop.
bool handle_command(LuaRuntime& rt, LuaCommand& command, LuaDeliveryGauge& deliveries, BehindReport& behind,
                    bool& backlog) {
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, luacmd::DeliverEvent>) {
          const size_t queued = deliveries.taken(c.bytes);
          behind.taken(c, queued);
          if (queued > kTrimAfterBacklog) backlog = true;
          auto st = dispatch_lua_event(rt, c.subscription, *c.event);
          if (!st) log::error(kTarget, "lua event handler failed", {{"error", st.error().message}});
          if (queued == 1 && backlog) {
            c.event.reset();
            release_free_memory();
            backlog = false;
          }
        } else if constexpr (std::is_same_v<C, luacmd::DropSubscription>) {
          drop_lua_subscription(rt, c.id);
        } else if constexpr (std::is_same_v<C, luacmd::TimerFired>) {
          auto st = run_lua_timer(rt, c.id);
          if (!st) log::error(kTarget, "lua timer handler failed", {{"error", st.error().message}});
        } else if constexpr (std::is_same_v<C, luacmd::Reload>) {
          auto st = reload_lua_runtime(rt);
          // Written here too: otherwise only the terminal that asked sees why.
          if (!st) log::warn(kTarget, "lua reload failed", {{"error", st.error().message}});
          c.reply.send(st ? ReloadOutcome{true, {}} : ReloadOutcome{false, st.error().message});
        } else {
          // Shutdown: what the modules set up outside the daemon (the
          // compositor's key bindings) goes with it, as at a reload.
          unload_lua_modules(rt, false);
          c.unloaded.send(true);
          return false;
        }
        return true;
      },
      command);
}

asio::awaitable<void> lua_runtime_main(asio::io_context& io, ThreadItems items) {
  auto runtime = new_lua_runtime(io, items.config, items.state, items.state_commands, items.lua_commands, items.recent_errors);
  if (!runtime) {
    log::error(kTarget, "failed to initialize lua engine", {{"error", runtime.error().message}});
    items.receiver.close();
    items.failed(runtime.error().message);
    co_return;
  }
  LuaRuntime& rt = *runtime.value();
  rt.stopping = items.stopping;
  set_daemon_stop_flag(items.stopping.get());

  // A stop of the daemon ends the first load where it is (a module body
  // that hangs included); the Shutdown behind it then runs the on_unload
  // hooks of the modules that ran.
  auto first = [&] {
    StopScope stop(items.stopping.get());
    items.progress->started();
    auto loaded = reload_lua_runtime(rt);
    items.progress->ended();
    return loaded;
  }();
  if (!first) log::error(kTarget, "initial lua load failed", {{"error", first.error().message}});
  items.first_load.send(first ? ReloadOutcome{true, {}} : ReloadOutcome{false, first.error().message});

  bool backlog = false;
  BehindReport behind(items.behind_after, items.recent_errors);
  // Commands are taken a batch at a time (one lock and at most one wake-up
  // per batch) and run in queue order.
  constexpr size_t kBatch = 256;
  std::vector<LuaCommand> batch;
  batch.reserve(kBatch);
  bool running = true;
  while (running) {
    batch.clear();
    if (!co_await items.receiver.recv_batch(batch, kBatch)) break;  // every sender gone
    for (auto& command : batch) {
      items.progress->started();
      running = handle_command(rt, command, *items.deliveries, behind, backlog);
      items.progress->ended();
      if (!running) break;
    }
  }
  batch.clear();

  log::info(kTarget, "lua runtime thread exiting");
  runtime.value().reset();
  // Commands still queued (a Reload behind Shutdown) are destroyed here, so
  // their requesters see the reply dropped instead of waiting forever.
  items.receiver.close();
}

void lua_runtime_thread(ThreadItems items) {
  auto on_failure = items.on_failure;
  auto failed = [&](const std::string& cause) {
    log::error(kTarget, "lua runtime failed", {{"error", cause}});
    if (on_failure) on_failure(cause);
  };
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create lua runtime thread: %s\n", e.what());
    if (on_failure) on_failure(e.what());
    return;
  }
  try {
    asio::co_spawn(*io, lua_runtime_main(*io, std::move(items)), [&io, &failed](std::exception_ptr ep) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          failed(e.what());
        }
      }
      // Pending timer tasks are dropped unfinished with the io_context.
      io->stop();
    });
    io->run();
  } catch (const std::exception& e) {
    failed(e.what());
  }
  // The loop is kept, not destroyed: a producer that woke it for the last
  // command may still be inside the loop's post when the thread gets here,
  // and destroying the loop under it would be a use after free. Retired
  // loops stay reachable, and are never destroyed, until the process ends.
  static auto* retired_mutex = new std::mutex;
  static auto* retired = new std::vector<std::unique_ptr<asio::io_context>>;
  std::lock_guard lk(*retired_mutex);
  retired->push_back(std::move(io));
}

}  // namespace
}  // namespace lua

quarn::Result<LuaHandle> start_lua_runtime(const Config& config, StateHandle state, StateCommandSender state_commands,
                                           std::function<void(std::string)> on_failure) {
  lua::set_script_time_limit(quarn::tuned_limit("QUARND_TEST_SCRIPT_LIMIT_MS", std::chrono::seconds(10)));
  auto [tx, rx] = make_unbounded<LuaCommand>();
  auto ring = std::make_shared<RecentErrorRing>();
  auto deliveries = std::make_shared<LuaDeliveryGauge>(
      quarn::tuned_count("QUARND_TEST_LUA_QUEUE_LIMIT", 65536), ring,
      quarn::tuned_count("QUARND_TEST_LUA_QUEUE_BYTES", kLuaBacklogBytes));
  auto [first_load_tx, first_load_rx] = make_oneshot<ReloadOutcome>();
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  const auto behind_after = quarn::tuned_limit("QUARND_TEST_LUA_BEHIND_MS", std::chrono::seconds(10));
  auto progress = std::make_shared<LuaProgress>(behind_after);
  lua::ThreadItems items{config,
                         std::move(state),
                         std::move(state_commands),
                         tx,
                         ring,
                         std::move(rx),
                         std::move(on_failure),
                         deliveries,
                         behind_after,
                         std::move(first_load_tx),
                         stopping,
                         progress};
  try {
    std::thread thread([items = std::move(items)]() mutable {
      pthread_setname_np(pthread_self(), "quarnd-lua");
      lua::lua_runtime_thread(std::move(items));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return quarn::Error(quarn::Error::os_text(e.code().value()));
  }
  return LuaHandle{std::move(tx),
                   std::move(ring),
                   std::move(deliveries),
                   std::move(progress),
                   std::make_shared<OneShotReceiver<ReloadOutcome>>(std::move(first_load_rx)),
                   std::move(stopping)};
}

OneShotReceiver<bool> stop_lua_runtime(LuaHandle& handle) {
  if (handle.stopping) handle.stopping->store(true, std::memory_order_relaxed);
  // A child the Lua thread waits on would hold it (and its stop) until the
  // child ends, and outlive the daemon: it is ended as the adapters' are,
  // and so are the notifications still running. No os.execute command or
  // notification starts after this.
  lua::end_waited_children();
  auto [unloaded, answer] = make_oneshot<bool>();
  handle.commands.send(luacmd::Shutdown{std::move(unloaded)});
  return std::move(answer);
}

quarn::Status reload_status(const std::optional<ReloadOutcome>& answer) {
  if (!answer) return quarn::Error("lua runtime dropped reload response");
  if (!answer->ok) return quarn::Error(answer->error);
  return {};
}

asio::awaitable<quarn::Result<std::optional<ReloadOutcome>>> await_reload_answer(
    OneShotReceiver<ReloadOutcome>& answer, std::string_view late) {
  static const auto limit = quarn::tuned_limit("QUARND_TEST_RELOAD_WAIT_MS", std::chrono::seconds(30));
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (answer.recv() || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return quarn::Error(std::string(late) + " within " + quarn::limit_text(limit));
  co_return std::move(std::get<0>(raced));
}

quarn::Status request_lua_reload_blocking(LuaHandle& handle) {
  auto [reply, answer] = make_oneshot<ReloadOutcome>();
  if (!handle.commands.send(luacmd::Reload{std::move(reply)})) return quarn::Error("lua runtime channel closed");
  return reload_status(answer.recv_blocking());
}

}  // namespace quarnd
