// quarn.after, quarn.every and quarn.cancel. A timer is a registry entry
// holding the callback and a task on the Lua thread's io_context that puts
// TimerFired on the command queue when due; the callback itself runs from
// the command loop, between two commands.
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "daemon/log.hpp"
#include "daemon/lua/runtime_internal.hpp"

namespace quarnd::lua {

namespace {

using Clock = std::chrono::steady_clock;

// `from` + `ms`, or nullopt when that lies beyond the clock's range: such a
// timer never fires.
std::optional<Clock::time_point> add_ms(Clock::time_point from, uint64_t ms) {
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from).count();
  if (room < 0 || ms > static_cast<uint64_t>(room)) return std::nullopt;
  return from + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// One-shot: fires once after `ms`. Repeating: first after one period, then
// every period after the previous due time; ticks missed while the thread
// was busy come due at once, one after another.
asio::awaitable<void> lua_timer_task(std::shared_ptr<TimerControl> control, uint64_t ms, bool repeating,
                                     LuaCommandSender commands, uint64_t id) {
  auto due = add_ms(Clock::now(), ms);
  for (;;) {
    if (control->cancelled) co_return;
    control->timer.expires_at(due ? *due : Clock::time_point::max());
    asio::error_code ec;
    co_await control->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (control->cancelled) co_return;
    if (!due || Clock::now() < *due) continue;  // woken early without a cancel
    commands.send(luacmd::TimerFired{id});
    if (!repeating) co_return;
    due = add_ms(*due, ms);
  }
}

int start_timer(lua_State* L, bool repeating) {
  LuaRuntime& rt = runtime_of(L);
  uint64_t ms = arg_u64(L, 1);
  arg_function(L, 2);
  if (repeating && ms == 0) luaL_argerror(L, 1, "period must be greater than 0 ms");

  const uint64_t id = rt.next_timer_id.fetch_add(1);
  lua_pushvalue(L, 2);
  LuaRef callback(L, rt.interp->life());
  auto control = std::make_shared<TimerControl>(rt.io);
  rt.timers.insert_or_assign(id, LuaTimer(std::move(callback), control, repeating));

  asio::co_spawn(rt.io, lua_timer_task(control, ms, repeating, rt.lua_commands, id), [id](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::error(kTarget, "lua timer task failed", {{"timer", id}, {"error", e.what()}});
    }
  });
  lua_pushinteger(L, static_cast<lua_Integer>(id));
  return 1;
}

int l_after(lua_State* L) { return start_timer(L, false); }
int l_every(lua_State* L) { return start_timer(L, true); }

int l_cancel(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  uint64_t id = arg_u64(L, 1);
  rt.timers.erase(id);  // the entry's destructor cancels its task
  return 0;
}

}  // namespace

void register_timer_functions(lua_State* L, int quarn_index, LuaRuntime& rt) {
  set_native(L, quarn_index, "after", guarded<l_after>, rt);
  set_native(L, quarn_index, "every", guarded<l_every>, rt);
  set_native(L, quarn_index, "cancel", guarded<l_cancel>, rt);
}

}  // namespace quarnd::lua
