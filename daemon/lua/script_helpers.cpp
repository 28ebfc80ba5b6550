// The hidden natives behind the preludes: logging under "quarn.lua",
// workflow records in the state tree, and the loader of `require "quarn.x"`.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "daemon/log.hpp"
#include "daemon/lua/convert.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "shared/clock.hpp"

namespace quarnd::lua {

namespace {

// ---------------------------------------------------------------------------
// Logging.

// A script's text is logged whatever its bytes: logging never raises.
template <log::Level Level>
int l_log(lua_State* L) {
  // The text is converted before the level check, so argument 1 is read even when this level is
  // disabled; Level is fixed per instantiation, and the target is always kScriptTarget.
  std::string message = arg_lossy_text(L, 1);
  if (log::enabled(Level, kScriptTarget)) log::write(Level, kScriptTarget, message);
  return 0;
}

// ---------------------------------------------------------------------------
// Workflows.

template <class F>
void with_workflows(LuaRuntime& rt, F&& change) {
  // The lock is taken here and adopted below, so it is released when this function returns, even
  // if `change` throws; `now` is read once, so every timestamp set in one change is equal.
  lock_state_exclusive(*rt.state);
  std::unique_lock lock(rt.state->lock, std::adopt_lock);
  change(rt.state->state.workflows, quarn::now_ms());
}

// Linear search by name. The pointer is into the vector and holds only until the vector grows
// again. Names stay unique because register reuses an existing record.
WorkflowInfo* find_workflow(std::vector<WorkflowInfo>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const WorkflowInfo& w) { return w.name == name; });
  return it == list.end() ? nullptr : &*it;
}

int l_workflow_register(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  // Registering a name again resets its record instead of adding a second one: Running, step and
  // error cleared, started_at and updated_at set to now.
  with_workflows(rt, [&](std::vector<WorkflowInfo>& list, uint64_t now) {
    WorkflowInfo* w = find_workflow(list, name);
    if (!w) {
      WorkflowInfo fresh;
      fresh.name = name;
      list.push_back(std::move(fresh));
      // Taken after push_back, so a reallocation by that push cannot leave it dangling.
      w = &list.back();
    }
    w->state = WorkflowRunState::Running;
    w->step.reset();
    w->error.reset();
    w->started_at = now;
    w->updated_at = now;
  });
  return 0;
}

int l_workflow_step(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  std::string label = arg_text(L, 2);
  with_workflows(rt, [&](std::vector<WorkflowInfo>& list, uint64_t now) {
    // An unknown name is silently ignored, and the state is not checked, so a finished or failed
    // record can still take a new step label.
    if (WorkflowInfo* w = find_workflow(list, name)) {
      w->step = label;
      w->updated_at = now;
    }
  });
  return 0;
}

int l_workflow_finish(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  with_workflows(rt, [&](std::vector<WorkflowInfo>& list, uint64_t now) {
    // Done is set from any state, and an earlier error text is kept.
    if (WorkflowInfo* w = find_workflow(list, name)) {
      w->state = WorkflowRunState::Done;
      w->updated_at = now;
    }
  });
  return 0;
}

int l_workflow_fail(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  // Any error's text is kept: a record that refused it would stay
  // "running" for ever.
  record_workflow_failed(rt, name, arg_lossy_text(L, 2));
  return 0;
}

int l_workflow_timeout(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  with_workflows(rt, [&](std::vector<WorkflowInfo>& list, uint64_t now) {
    WorkflowInfo* w = find_workflow(list, name);
    // Only a Running record times out, so a record that already finished or failed keeps its
    // outcome.
    if (w && w->state == WorkflowRunState::Running) {
      w->state = WorkflowRunState::TimedOut;
      w->updated_at = now;
    }
  });
  return 0;
}

// Serialises under the read lock; the caller converts after it is released.
quarn::Result<json> workflows_json(LuaRuntime& rt, const std::string* name) {
  lock_state_shared(*rt.state);
  std::shared_lock lock(rt.state->lock, std::adopt_lock);
  const auto& list = rt.state->state.workflows;
  if (name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const WorkflowInfo& w) { return w.name == *name; });
    // A missing name gives JSON null, which l_workflow_status turns into nil.
    if (it == list.end()) return json(nullptr);
    return workflow_to_json(*it);
  }
  json arr = json::array();
  for (const auto& w : list) {
    auto one = workflow_to_json(w);
    // The first record that fails to convert ends the listing with its error; no partial array is
    // returned.
    if (!one) return std::move(one).error();
    arr.push_back(std::move(one.value()));
  }
  return arr;
}

int l_workflow_status(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  auto value = workflows_json(rt, &name);
  // luaL_error does not return, so the null check below runs only on success.
  if (!value) luaL_error(L, "%s", value.error().message.c_str());
  if (value->is_null()) {
    lua_pushnil(L);
    return 1;
  }
  json_to_lua(L, value.value());
  return 1;
}

int l_workflow_list(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  // The list takes no arguments; any that were passed are dropped before the result is pushed.
  lua_settop(L, 0);
  auto value = workflows_json(rt, nullptr);
  if (!value) luaL_error(L, "%s", value.error().message.c_str());
  json_to_lua(L, value.value());
  return 1;
}

// ---------------------------------------------------------------------------
// require "quarn.<path>" -> <module_path>/<path with "/">.lua

constexpr std::string_view kPrefix = "quarn.";

int l_require_loader(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string name = arg_text(L, 1);
  // Names outside "quarn." get nil from this loader.
  if (name.size() < kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) {
    lua_pushnil(L);
    return 1;
  }
  // Every leading "quarn." is stripped, so "quarn.quarn.x" maps like "quarn.x"; then dots become
  // slashes, and "quarn.net.http" becomes "net/http.lua" under module_path.
  std::string_view rest(name);
  while (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
  std::string relative(rest);
  std::replace(relative.begin(), relative.end(), '.', '/');
  relative += ".lua";
  std::string path = join_path(rt.module_path, relative);

  struct stat st {};
  // Only existence is tested; any stat failure counts as not found.
  if (::stat(path.c_str(), &st) != 0) {
    // A builtin asked for before it has loaded (from the init script, or a
    // module that does not wait for it): require's "not found" message
    // gets a line that says how builtins are used.
    if (is_builtin_module_name(name)) {
      const std::string why = "'" + name +
                              "' is a builtin module, loaded after the init script when [modules] builtin = true: "
                              "use it from a module of your own that lists it in after, as in "
                              "quarn.module({name = \"mine\", after = {\"" +
                              name + "\"}})";
      lua_pushlstring(L, why.data(), why.size());
      return 1;
    }
    lua_pushnil(L);
    return 1;
  }
  auto text = read_lua_text(path);
  // A file that exists but cannot be read raises instead of falling back to nil.
  if (!text) luaL_error(L, "%s", text.error().message.c_str());
  // The "@" prefix makes Lua report the chunk as a file path in error messages and tracebacks.
  std::string chunk_name = "@" + path;
  // Mode "t" accepts only source text, refusing precompiled bytecode. On failure, lua_error raises
  // the message that load left on the stack. On success, the compiled chunk is returned without
  // being run.
  if (luaL_loadbufferx(L, text->data(), text->size(), chunk_name.c_str(), "t") != LUA_OK) lua_error(L);
  return 1;
}

}  // namespace

// Each native is wrapped in guarded and set on the table at quarn_index, one per log level.
void register_log_helpers(lua_State* L, int quarn_index, LuaRuntime& rt) {
  set_native(L, quarn_index, "__log_info", guarded<l_log<log::Level::Info>>, rt);
  set_native(L, quarn_index, "__log_warn", guarded<l_log<log::Level::Warn>>, rt);
  set_native(L, quarn_index, "__log_error", guarded<l_log<log::Level::Error>>, rt);
}

void record_workflow_failed(LuaRuntime& rt, const std::string& name, const std::string& error) {
  // Failed is set from any state, Done included, and the error text replaces any earlier one. An
  // unknown name changes nothing.
  with_workflows(rt, [&](std::vector<WorkflowInfo>& list, uint64_t now) {
    if (WorkflowInfo* w = find_workflow(list, name)) {
      w->state = WorkflowRunState::Failed;
      w->error = error;
      w->updated_at = now;
    }
  });
}

// Every workflow native is registered here under a "__workflow_" name on the same table.
void register_workflow_helpers(lua_State* L, int quarn_index, LuaRuntime& rt) {
  set_native(L, quarn_index, "__workflow_register", guarded<l_workflow_register>, rt);
  set_native(L, quarn_index, "__workflow_step", guarded<l_workflow_step>, rt);
  set_native(L, quarn_index, "__workflow_finish", guarded<l_workflow_finish>, rt);
  set_native(L, quarn_index, "__workflow_fail", guarded<l_workflow_fail>, rt);
  set_native(L, quarn_index, "__workflow_timeout", guarded<l_workflow_timeout>, rt);
  set_native(L, quarn_index, "__workflow_status", guarded<l_workflow_status>, rt);
  set_native(L, quarn_index, "__workflow_list", guarded<l_workflow_list>, rt);
}

// The loader is only registered here; this function does not install it as a searcher.
void register_require_loader(lua_State* L, int quarn_index, LuaRuntime& rt) {
  set_native(L, quarn_index, "__require_loader", guarded<l_require_loader>, rt);
}

}  // namespace quarnd::lua
