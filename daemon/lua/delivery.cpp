// Running Lua code for DeliverEvent, DropSubscription and TimerFired, and
// charging a failing module handler to its module.
#include <optional>
#include <string>

#include "daemon/log.hpp"
#include "daemon/lua/convert.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "shared/clock.hpp"
#include "shared/utf8.hpp"

namespace quarnd::lua {

namespace {

int read_field(lua_State* L) {
  lua_gettable(L, 1);
  return 1;
}

// The error of a handler that belongs to a module: ring, status, on_error.
// `subscription` (when there is one) is dropped when on_error returns false.
// The hook runs on `L`: the interpreter's main thread, or the coroutine whose
// native reports the error. Returns false when on_error asked for the
// failing code to be dropped.
bool report_handler_error(lua_State* L, LuaRuntime& rt, const std::optional<std::string>& module,
                          std::optional<uint64_t> subscription, const std::string& message) {
  if (!module) return true;
  bool builtin = is_builtin_module(rt, *module);
  rt.recent_errors->record(RecentError{quarn::now_ms(), *module, quarn::clip_utf8(message, kStoredErrorBytes)});
  send_module_status(rt, *module, ModuleStatus::Degraded, builtin, message);

  bool has_hook = false;
  std::optional<std::string> hook_error;
  bool keep = true;
  // What on_error starts (quarn.spawn) or makes (a rule) is the module's, as
  // for its other hooks.
  std::optional<std::string> outer = std::exchange(rt.handler_module, module);
  auto st = run_protected(L, 0, [&](lua_State* L) {
    if (!push_module_hook(L, rt, *module, "on_error")) return 0;
    has_hook = true;
    lua_pushlstring(L, message.data(), message.size());
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
      hook_error = error_text(L, -1);
    } else {
      keep = lua_toboolean(L, -1);
    }
    lua_pop(L, 1);
    return 0;
  });
  rt.handler_module = std::move(outer);
  if (!st) {
    hook_error = st.error().message;
    keep = true;
  }
  if (!has_hook && !hook_error) return true;
  if (hook_error) {
    log::error(kTarget, "module on_error failed", {{"module", *module}, {"error", *hook_error}});
    return true;
  }
  if (!keep && subscription) {
    drop_lua_subscription(rt, *subscription);
    rt.state_commands.send(cmd::Unsubscribe{*subscription});
    rt.state_commands.send(cmd::Unwatch{*subscription});
  }
  return keep;
}

// quarn.__running_module(): the module whose code is running (its file at
// load, or one of its handlers), else nil.
int l_running_module(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  const auto& module = rt.current_module ? rt.current_module : rt.handler_module;
  if (module) lua_pushlstring(L, module->data(), module->size());
  else lua_pushnil(L);
  return 1;
}

// The owners of coroutines that a waiting helper resumes, in the registry:
// a table weakly keyed by the coroutine whose values are {workflow = name,
// deadline = timer id} for a workflow body, {module = name} for a coroutine
// of quarn.spawn (no module for one that no module started).
char owners_key;

// A text field of the table at `index`, read raw: no Lua code runs.
std::optional<std::string> raw_text_field(lua_State* L, int index, const char* key) {
  index = lua_absindex(L, index);
  lua_pushstring(L, key);
  std::optional<std::string> text;
  if (lua_rawget(L, index) == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    text.emplace(s, n);
  }
  lua_pop(L, 1);
  return text;
}

// A module's failure, now, or once the running call has returned when no
// Lua code can run before then (its time spent, the daemon stopping).
// Returns false when the module's on_error asked for the failing code to go.
// A failure charged later keeps `rule_index` (a rule's record of
// quarn.__rule, when the failing code is a rule): an on_error that asks for
// the rule to go then marks the record dropped, and the builtin's list
// passes it by from then on.
bool charge_module(lua_State* L, LuaRuntime& rt, const std::optional<std::string>& module, const std::string& message,
                   int rule_index = 0) {
  if (!module) return true;
  if (budget_spent() || stop_requested()) {
    LuaRuntime::DeferredFailure failure{*module, message, {}};
    if (rule_index != 0 && lua_checkstack(L, 1)) {
      lua_pushvalue(L, rule_index);
      failure.rule = LuaRef(L, rt.interp->life());
    }
    rt.deferred_failures.push_back(std::move(failure));
    rt.limit_charged = true;
    return true;
  }
  return report_handler_error(L, rt, module, std::nullopt, message);
}

// A coroutine (the value at `co_index`) raised after it was resumed from a
// wait, where no caller sees the error: its failure is recorded here, in C++,
// where a spent time limit cannot stop the bookkeeping. A workflow body's
// record reads "failed" with the text; a spawned coroutine's failure is
// logged and charged to the module that started it.
void coroutine_failed(lua_State* L, LuaRuntime& rt, int co_index, const std::string& message) {
  co_index = lua_absindex(L, co_index);
  luaL_checkstack(L, 3, "coroutine owner");
  lua_rawgetp(L, LUA_REGISTRYINDEX, &owners_key);
  std::optional<std::string> workflow, module;
  std::optional<uint64_t> deadline;
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, co_index);
    if (lua_rawget(L, -2) == LUA_TTABLE) {
      workflow = raw_text_field(L, -1, "workflow");
      module = raw_text_field(L, -1, "module");
      lua_pushliteral(L, "deadline");
      if (lua_rawget(L, -2) == LUA_TNUMBER && lua_isinteger(L, -1))
        deadline = static_cast<uint64_t>(lua_tointeger(L, -1));
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (workflow) {
    if (deadline) rt.timers.erase(*deadline);
    log::warn(kTarget, "lua workflow failed", {{"workflow", *workflow}, {"error", message}});
    record_workflow_failed(rt, *workflow, message);
    return;
  }
  if (module) log::warn(kTarget, "lua coroutine failed", {{"module", *module}, {"error", message}});
  else log::warn(kTarget, "lua coroutine failed", {{"error", message}});
  charge_module(L, rt, module, message);
}

// quarn.__resume(co, ...): resumes a coroutine suspended in a waiting
// helper with the values given. When it raises, its failure is recorded
// (see coroutine_failed) and nothing is raised here.
int l_resume(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  luaL_checktype(L, 1, LUA_TTHREAD);
  lua_State* co = lua_tothread(L, 1);
  if (co == L) luaL_error(L, "cannot resume non-suspended coroutine");
  const int nargs = lua_gettop(L) - 1;
  if (!lua_checkstack(co, nargs)) luaL_error(L, "too many arguments to resume");
  lua_xmove(L, co, nargs);
  int nresults = 0;
  const int status = lua_resume(co, L, nargs, &nresults);
  if (status == LUA_OK || status == LUA_YIELD) {
    lua_pop(co, nresults);
    return 0;
  }
  lua_xmove(co, L, 1);
  // Any error's text is kept, what is not UTF-8 replaced: a record that
  // refused it would stay "running", a module would go uncharged.
  const std::string message = quarn::lossy_utf8(error_text(L, -1));
  lua_pop(L, 1);
  coroutine_failed(L, rt, 1, message);
  return 0;
}

// quarn.__own(co, owner): records who answers for the coroutine's failures
// (see owners_key).
int l_own(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTHREAD);
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &owners_key);
  if (!lua_istable(L, -1)) return 0;
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_rawset(L, -3);
  return 0;
}

// quarn.__run_rule(r, fn, ...): runs one rule of a builtin module,
// fn(r.rule, ...), on its own; r is the rule's record made by quarn.__rule,
// r.module the module that made the rule (nil when none did). A rule that
// raises is logged and charged to that module as a failing handler of the
// module is; the builtin's other rules run on. Returns false when the
// module's on_error asked for the rule to be dropped.
int l_run_rule(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  luaL_checktype(L, 1, LUA_TTABLE);
  arg_function(L, 2);
  std::optional<std::string> module = raw_text_field(L, 1, "module");
  // fn(r.rule, ...), with the record kept below them.
  luaL_checkstack(L, 2, "rule");
  lua_pushvalue(L, 2);
  lua_pushliteral(L, "rule");
  lua_rawget(L, 1);
  lua_rotate(L, 3, 2);
  // Code the rule starts (quarn.spawn) belongs to the rule's module.
  std::optional<std::string> outer = std::exchange(rt.handler_module, module);
  const int called = lua_pcall(L, lua_gettop(L) - 3, 0, 0);
  rt.handler_module = std::move(outer);
  if (called == LUA_OK) {
    lua_pushboolean(L, 1);
    return 1;
  }
  const std::string message = error_text(L, -1);
  lua_pop(L, 1);
  if (module) log::error(kTarget, "lua callback failed", {{"module", *module}, {"error", message}});
  else log::error(kTarget, "lua callback failed", {{"error", message}});
  lua_pushboolean(L, charge_module(L, rt, module, message, 1));
  return 1;
}

}  // namespace

bool push_module_hook(lua_State* L, LuaRuntime& rt, const std::string& module, const char* hook) {
  auto it = rt.module_tables.find(module);
  if (it == rt.module_tables.end() || !it->second.valid()) return false;
  luaL_checkstack(L, 4, "module hook");
  lua_pushcfunction(L, read_field);
  it->second.push(L);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 2);
    return false;
  }
  lua_pushstring(L, hook);
  if (lua_pcall(L, 2, 1, 0) != LUA_OK || lua_type(L, -1) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return false;
  }
  return true;
}

void run_module_hooks(LuaRuntime& rt, const std::vector<std::string>& modules, const char* hook,
                      const std::function<void(const std::string&, const std::string&)>& on_failure) {
  for (const auto& name : modules) {
    std::optional<std::string> failure;
    // What the hook makes through a builtin (a rule) or starts (quarn.spawn)
    // is the module's; its subscriptions stay the module's only when made
    // by its main chunk.
    std::optional<std::string> outer = std::exchange(rt.handler_module, name);
    auto st = run_protected(rt.L(), 0, [&](lua_State* L) {
      if (!push_module_hook(L, rt, name, hook)) return 0;
      if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        failure = error_text(L, -1);
        lua_pop(L, 1);
      }
      return 0;
    });
    rt.handler_module = std::move(outer);
    rt.limit_charged = false;
    report_deferred_failures(rt);
    if (!st) failure = st.error().message;
    if (failure) on_failure(name, *failure);
  }
}

void report_deferred_failures(LuaRuntime& rt) {
  // Each report may run Lua (on_error), which may defer again: taken a
  // list at a time.
  while (!rt.deferred_failures.empty()) {
    auto failures = std::exchange(rt.deferred_failures, {});
    for (const auto& f : failures) {
      // Its answer counts as an immediate one's: a rule whose on_error
      // returns no true value is dropped.
      const bool keep = report_handler_error(rt.L(), rt, f.module, std::nullopt, f.message);
      if (keep || !f.rule.valid()) continue;
      (void)run_protected(rt.L(), 0, [&](lua_State* L) {
        f.rule.push(L);
        if (lua_istable(L, -1)) {
          lua_pushliteral(L, "dropped");
          lua_pushboolean(L, 1);
          lua_rawset(L, -3);
        }
        lua_pop(L, 1);
        return 0;
      });
    }
  }
}

bool is_builtin_module(const LuaRuntime& rt, const std::string& name) {
  auto it = rt.declarations.find(name);
  return it != rt.declarations.end() && it->second.builtin;
}

quarn::Status dispatch_lua_event(LuaRuntime& rt, uint64_t id, const Event& event) {
  auto it = rt.subscriptions.find(id);
  if (it == rt.subscriptions.end()) return {};
  const LuaSubscription& sub = it->second;
  if (!sub.handler.valid() || (sub.filter && !sub.filter->valid()))
    return quarn::Error("subscription " + std::to_string(id) + " refers to a released function");
  // Copies: the handler may remove this very subscription.
  const int handler = sub.handler.ref();
  const std::optional<int> filter = sub.filter ? std::optional<int>(sub.filter->ref()) : std::nullopt;
  const bool watch = sub.watch;
  const std::optional<std::string> module = sub.module;
  if (sub.kind) {
    const auto& data = event.data;
    if (!data.is_object()) return {};
    auto kind = data.find("kind");
    if (kind == data.end() || !kind->is_string() || kind->get_ref<const std::string&>() != *sub.kind) return {};
  }

  std::optional<std::string> handler_error;
  rt.limit_charged = false;
  auto st = run_protected(rt.L(), 0, [&](lua_State* L) {
    // Both functions go on the stack first: the filter may release the refs.
    lua_rawgeti(L, LUA_REGISTRYINDEX, handler);
    if (filter) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, *filter);
      event_to_lua(L, event);
      if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        // A raising filter counts as false, unlogged. One stopped by the
        // time limit has held the runtime for the whole limit: a failure
        // of the subscription, as its handler's would be.
        if (budget_spent()) handler_error = error_text(L, -1);
        lua_pop(L, 2);
        return 0;
      }
      // A filter that removed its own subscription has let nothing through:
      // quarn.off takes effect at once.
      bool pass = lua_toboolean(L, -1) && rt.subscriptions.count(id);
      lua_pop(L, 1);
      if (!pass) {
        lua_pop(L, 1);
        return 0;
      }
    }
    int nargs = 1;
    if (watch) {
      static const json null_value;
      const json* next = &null_value;
      const json* prev = &null_value;
      if (event.data.is_object()) {
        if (auto n = event.data.find("new"); n != event.data.end()) next = &*n;
        if (auto o = event.data.find("old"); o != event.data.end()) prev = &*o;
      }
      json_to_lua(L, *next);
      json_to_lua(L, *prev);
      nargs = 2;
    } else {
      event_to_lua(L, event);
    }
    // Code the handler starts (quarn.spawn) belongs to the handler's module.
    rt.handler_module = module;
    const int called = lua_pcall(L, nargs, 0, 0);
    rt.handler_module.reset();
    if (called != LUA_OK) {
      handler_error = error_text(L, -1);
      lua_pop(L, 1);
    }
    return 0;
  });
  // The time limit's error (or the stop's), already charged to a coroutine
  // or a rule this handler ran, comes back through the handler: it is
  // logged again, not charged again.
  const bool charged = std::exchange(rt.limit_charged, false);
  report_deferred_failures(rt);
  if (!st) return st;
  if (handler_error) {
    log::error(kTarget, "lua callback failed", {{"subscription", id}, {"error", *handler_error}});
    if (!charged) report_handler_error(rt.L(), rt, module, id, *handler_error);
  }
  return {};
}

void register_coroutine_helpers(lua_State* L, int quarn_index, LuaRuntime& rt) {
  set_native(L, quarn_index, "__running_module", guarded<l_running_module>, rt);
  set_native(L, quarn_index, "__resume", guarded<l_resume>, rt);
  set_native(L, quarn_index, "__own", guarded<l_own>, rt);
  // The owners table, weakly keyed: a finished coroutine is forgotten.
  lua_createtable(L, 0, 0);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &owners_key);
  set_native(L, quarn_index, "__run_rule", guarded<l_run_rule>, rt);
}

void drop_lua_subscription(LuaRuntime& rt, uint64_t id) { rt.subscriptions.erase(id); }

quarn::Status run_lua_timer(LuaRuntime& rt, uint64_t id) {
  auto it = rt.timers.find(id);
  if (it == rt.timers.end()) return {};
  if (!it->second.callback.valid()) return quarn::Error("timer " + std::to_string(id) + " refers to a released function");
  const int callback = it->second.callback.ref();
  const bool repeating = it->second.repeating;

  std::optional<std::string> failure;
  auto st = run_protected(rt.L(), 0, [&](lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, callback);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
      failure = error_text(L, -1);
      lua_pop(L, 1);
    }
    return 0;
  });
  rt.limit_charged = false;
  report_deferred_failures(rt);
  if (!st) return st;
  if (failure) log::error(kTarget, "lua timer callback failed", {{"timer", id}, {"error", *failure}});
  if (!repeating) rt.timers.erase(id);
  return {};
}

}  // namespace quarnd::lua
