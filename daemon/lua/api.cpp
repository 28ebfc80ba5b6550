// The global `quarn` table: its layout, the event subscription and emission
// natives, the state getters and watches, profile activation, and the
// installation of the preludes.
#include <mutex>
#include <shared_mutex>

#include "daemon/lua/convert.hpp"
#include "daemon/lua/preludes.hpp"
#include "daemon/lua/runtime_internal.hpp"

namespace quarnd::lua {

namespace {

// The four Lua entry points share one path; Once asks the engine for a one-shot subscription, and
// OnRaw treats its first argument as a raw event kind rather than a pattern.
enum class SubscribeKind { On, Once, Filter, OnRaw };

constexpr const char* kFilterUsage =
    "quarn.filter requires an opts table with a 'filter' function: quarn.filter(pattern, fn, { filter = fn })";

// Stack layout: 1 is the pattern or raw kind, 2 the handler, 3 the opts table (Filter only). The
// id comes from the runtime's counter, is recorded locally before the subscribe command goes out,
// and is returned to Lua as the handle quarn.off takes.
int subscribe(lua_State* L, SubscribeKind kind) {
  LuaRuntime& rt = runtime_of(L);
  std::string text = arg_text(L, 1);  // the pattern, or the kind of on_raw
  arg_function(L, 2);
  if (kind == SubscribeKind::Filter) arg_optional_table(L, 3);

  const uint64_t id = rt.next_subscription_id.fetch_add(1);
  // A copy of the handler goes on top of the stack, where the LuaRef below takes its reference
  // from; the filter is taken the same way after lua_getfield.
  lua_pushvalue(L, 2);
  LuaRef handler(L, rt.interp->life());
  std::optional<LuaRef> filter;
  if (kind == SubscribeKind::Filter) {
    // Filter demands the opts table: an absent or nil third argument raises the usage text, and a
    // table whose 'filter' field is not a function raises "missing filter function".
    if (lua_isnoneornil(L, 3)) luaL_error(L, "%s", kFilterUsage);
    lua_getfield(L, 3, "filter");
    if (lua_type(L, -1) != LUA_TFUNCTION) luaL_error(L, "missing filter function");
    filter.emplace(L, rt.interp->life());
  }

  // The last field is false here and true for state watches; the kind slot stays empty except for
  // raw subscriptions.
  LuaSubscription sub{std::move(handler), std::move(filter), std::nullopt, rt.current_module, false};
  std::string pattern;
  // Every raw subscription registers the same engine pattern, "quarn.hyprland.event"; only the
  // local entry remembers which kind it asked for.
  if (kind == SubscribeKind::OnRaw) {
    sub.kind = std::move(text);
    pattern = "quarn.hyprland.event";
  } else {
    pattern = std::move(text);
  }
  rt.subscriptions.insert_or_assign(id, std::move(sub));

  auto sent = send_subscribe(rt.state_commands, id, std::move(pattern), kind == SubscribeKind::Once);
  if (!sent) luaL_error(L, "%s", sent.error().message.c_str());
  lua_pushinteger(L, static_cast<lua_Integer>(id));
  return 1;
}

int l_on(lua_State* L) { return subscribe(L, SubscribeKind::On); }
int l_once(lua_State* L) { return subscribe(L, SubscribeKind::Once); }
int l_filter(lua_State* L) { return subscribe(L, SubscribeKind::Filter); }
int l_on_raw(lua_State* L) { return subscribe(L, SubscribeKind::OnRaw); }

// An unknown id still sends Unsubscribe, since erase is a no-op; Unwatch is sent only for ids that
// quarn.state.watch recorded in watch_ids.
int l_off(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  uint64_t id = arg_u64(L, 1);
  rt.subscriptions.erase(id);
  rt.state_commands.send(cmd::Unsubscribe{id});
  if (rt.watch_ids.erase(id) > 0) rt.state_commands.send(cmd::Unwatch{id});
  return 0;
}

// Missing or nil data, and data that lua_to_json cannot convert, both fall back to an empty JSON
// object rather than raising.
int l_emit(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  json data = json::object();
  if (!lua_isnoneornil(L, 2)) {
    auto converted = lua_to_json(L, 2);
    if (converted) data = std::move(converted.value());
  }
  // Behind this thread's earlier commands to the engine, not beside them:
  // a handler registered just before is called for this event.
  if (!rt.state_commands.send(cmd::Emit{new_event(std::move(name), AdapterSource::System, std::move(data))}))
    luaL_error(L, "event channel closed");
  return 0;
}

int l_state_get(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string path = arg_text(L, 1);
  push_state_value(L, rt, path);
  return 1;
}

// A section getter: upvalue 2 holds the section's name.
int l_state_section(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  size_t n = 0;
  const char* path = lua_tolstring(L, lua_upvalueindex(2), &n);
  push_state_value(L, rt, std::string_view(path, n));
  return 1;
}

// One id serves both the engine watch and the subscription to its change events; for the path
// "power" the handler subscribes to "quarn.state.changed.power". The subscribe is sent only if the
// watch command went through.
int l_state_watch(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string path = arg_text(L, 1);
  arg_function(L, 2);
  const uint64_t id = rt.next_subscription_id.fetch_add(1);
  lua_pushvalue(L, 2);
  LuaRef handler(L, rt.interp->life());
  rt.subscriptions.insert_or_assign(
      id, LuaSubscription{std::move(handler), std::nullopt, std::nullopt, rt.current_module, true});
  rt.watch_ids.insert(id);
  auto sent = send_watch(rt.state_commands, id, path);
  if (sent) sent = send_subscribe(rt.state_commands, id, "quarn.state.changed." + path, false);
  if (!sent) luaL_error(L, "%s", sent.error().message.c_str());
  lua_pushinteger(L, static_cast<lua_Integer>(id));
  return 1;
}

// Nothing is returned to Lua and the send result is not checked, so a failed send stays silent
// here.
int l_profile_activate(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  // The engine applies the switch and publishes "quarn.profile.activated".
  send_set_profile(rt.state_commands, name);
  return 0;
}

// Runs one embedded prelude as its own chunk.
quarn::Status run_prelude(lua_State* L, std::string_view name) {
  // An empty source counts as a missing prelude.
  std::string_view text = prelude_source(name);
  if (text.empty()) return quarn::Error("lua prelude '" + std::string(name) + "' is missing");
  return run_chunk(L, text, "=[quarn " + std::string(name) + "]");
}

// Stores natives into the global `quarn` table, then runs the prelude.
template <class Register>
quarn::Status install_prelude(LuaRuntime& rt, std::string_view name, Register&& register_natives) {
  // The natives receive the stack index of the existing global quarn table, so register_lua_api
  // must have set that global first.
  auto st = run_protected(rt.L(), 0, [&](lua_State* L) {
    lua_getglobal(L, "quarn");
    if (!lua_istable(L, -1)) luaL_error(L, "the global quarn table is missing");
    register_natives(L, lua_gettop(L));
    lua_pop(L, 1);
    return 0;
  });
  if (!st) return st;
  return run_prelude(rt.L(), name);
}

}  // namespace

// The lookup gives an error or an optional value; both failure cases become a message string, and
// luaL_error is raised only after the block, once the shared lock has been released.
void push_state_value(lua_State* L, LuaRuntime& rt, std::string_view path) {
  // Copy out under the read lock; convert only after releasing it (the
  // conversion allocates, and a finalizer may call back into quarn.*).
  std::optional<json> value;
  std::string failure;
  {
    lock_state_shared(*rt.state);
    std::shared_lock lock(rt.state->lock, std::adopt_lock);
    auto found = state_value_at(rt.state->state, path);
    if (!found) {
      failure = found.error().message;
    } else {
      value = std::move(*found);
      if (!value) failure = "state path not found";
    }
  }
  if (!value) luaL_error(L, "%s", failure.c_str());
  json_to_lua(L, *value);
}

// Builds the whole quarn table in one protected call and publishes it as a global, then runs the
// preludes in order (require, spawn_wait, workflow, log, debounce), stopping at the first that
// fails.
quarn::Status register_lua_api(LuaRuntime& rt) {
  auto st = run_protected(rt.L(), 0, [&](lua_State* L) {
    lua_newtable(L);
    const int quarn = lua_gettop(L);
    set_native(L, quarn, "on", guarded<l_on>, rt);
    set_native(L, quarn, "once", guarded<l_once>, rt);
    set_native(L, quarn, "filter", guarded<l_filter>, rt);
    set_native(L, quarn, "off", guarded<l_off>, rt);
    set_native(L, quarn, "emit", guarded<l_emit>, rt);

    lua_newtable(L);
    set_native(L, -1, "get", guarded<l_state_get>, rt);
    // Each section getter is a closure holding a raw pointer to rt as upvalue 1 and its name as
    // upvalue 2, so rt must outlive the Lua state.
    for (const char* section :
         {"monitors", "active_workspace", "active_window", "devices", "power", "network", "profile"}) {
      lua_pushlightuserdata(L, &rt);
      lua_pushstring(L, section);
      lua_pushcclosure(L, guarded<l_state_section>, 2);
      lua_setfield(L, -2, section);
    }
    set_native(L, -1, "watch", guarded<l_state_watch>, rt);
    lua_setfield(L, quarn, "state");

    lua_newtable(L);
    set_native(L, -1, "activate", guarded<l_profile_activate>, rt);
    lua_setfield(L, quarn, "profile");

    register_timer_functions(L, quarn, rt);
    register_fs_functions(L, quarn, rt);
    register_machine_functions(L, quarn, rt);
    register_command_functions(L, quarn, rt);

    lua_newtable(L);
    set_native(L, -1, "on_raw", guarded<l_on_raw>, rt);
    register_hyprland_requests(L, -1, rt);
    lua_setfield(L, quarn, "hyprland");

    register_module_function(L, quarn, rt);
    register_bluetooth_functions(L, quarn, rt);

    // The global is set only after every native is in place; the pop leaves the stack as the
    // protected call found it.
    lua_pushvalue(L, quarn);
    lua_setglobal(L, "quarn");
    lua_pop(L, 1);
    return 0;
  });
  if (!st) return st;

  if (auto s = install_prelude(rt, "require", [&](lua_State* L, int q) { register_require_loader(L, q, rt); }); !s)
    return s;
  if (auto s = install_prelude(rt, "spawn_wait", [&](lua_State* L, int q) { register_coroutine_helpers(L, q, rt); });
      !s)
    return s;
  if (auto s = install_prelude(rt, "workflow", [&](lua_State* L, int q) { register_workflow_helpers(L, q, rt); }); !s)
    return s;
  if (auto s = install_prelude(rt, "log", [&](lua_State* L, int q) { register_log_helpers(L, q, rt); }); !s) return s;
  // Debounce adds no natives; only its prelude runs.
  if (auto s = install_prelude(rt, "debounce", [](lua_State*, int) {}); !s) return s;
  return {};
}

}  // namespace quarnd::lua
