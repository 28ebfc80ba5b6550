// reload_lua_runtime: from whatever the Lua side holds to a fresh load of
// the user's configuration, including devices.lua and profiles.lua.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "daemon/log.hpp"
#include "daemon/lua/preludes.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "shared/clock.hpp"
#include "shared/glob.hpp"
#include "shared/utf8.hpp"

namespace quarnd::lua {

namespace {

constexpr const char* kWorkflowReloaded = "the scripts were reloaded while the workflow was running";

std::string beside_entry_point(const std::string& entry_point, const char* file) {
  auto slash = entry_point.rfind('/');
  if (slash == std::string::npos) return file;
  return entry_point.substr(0, slash + 1) + file;
}

bool status_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}


std::optional<std::string> text_field(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  auto text = value_as_text(L, -1);
  lua_pop(L, 1);
  return text;
}

bool bool_field(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  bool b = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return b;
}

// One match table; never fails.
DeviceMatch read_device_rule_match(lua_State* L, int table) {
  table = lua_absindex(L, table);
  DeviceMatch m;
  m.vendor_id = text_field(L, table, "vendor_id");
  m.product_id = text_field(L, table, "product_id");
  m.name = text_field(L, table, "name");
  m.vendor = text_field(L, table, "vendor");
  m.name_contains = text_field(L, table, "name_contains");
  m.id_usb_class = text_field(L, table, "id_usb_class");
  m.subsystem = text_field(L, table, "subsystem");
  m.id_input_keyboard = bool_field(L, table, "id_input_keyboard");
  m.id_input_mouse = bool_field(L, table, "id_input_mouse");
  m.id_input_tablet = bool_field(L, table, "id_input_tablet");
  m.usb_hub = bool_field(L, table, "usb_hub");
  return m;
}

constexpr const char* kMatchKeys[] = {"vendor_id",     "product_id",   "name",      "vendor",
                                      "name_contains", "id_usb_class", "subsystem", "id_input_keyboard",
                                      "id_input_mouse", "id_input_tablet", "usb_hub"};

bool is_match_key(std::string_view key) {
  for (const char* k : kMatchKeys)
    if (key == k) return true;
  return false;
}

// The keys of the table at `table` that `known` refuses, as text, sorted
// (raw keys: a table's metatable adds none).
std::vector<std::string> unknown_keys(lua_State* L, int table, bool (*known)(std::string_view)) {
  table = lua_absindex(L, table);
  std::vector<std::string> unknown;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TSTRING) {
      auto key = value_as_text(L, -1);
      if (!known(*key)) unknown.push_back(quarn::lossy_utf8(*key));
    } else if (auto key = value_as_text(L, -1)) {
      unknown.push_back(*key);
    } else {
      unknown.push_back(std::string("(a ") + luaL_typename(L, -1) + " key)");
    }
  }
  std::sort(unknown.begin(), unknown.end());
  return unknown;
}

// True when the table at `table` has keys other than 1, 2, ... (a match
// table written where a list of them belongs).
bool has_keys_beside_sequence(lua_State* L, int table) {
  table = lua_absindex(L, table);
  const lua_Unsigned n = lua_rawlen(L, table);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    if (!lua_isinteger(L, -1) || lua_tointeger(L, -1) < 1 || static_cast<lua_Unsigned>(lua_tointeger(L, -1)) > n) {
      lua_pop(L, 1);
      return true;
    }
  }
  return false;
}

// What the rule at position `index` (its table at `rule`) holds that the
// rules do not read: unknown keys, and a match that is not a list of match
// tables. A typo there silently changes what the rule matches, so each
// load says so, one warning for each. The rule is read as before.
void warn_unread_rule_parts(lua_State* L, int rule, lua_Integer index) {
  rule = lua_absindex(L, rule);
  lua_getfield(L, rule, "match");
  const int match = lua_gettop(L);
  const bool match_list = lua_istable(L, match);
  auto rule_keys = unknown_keys(L, rule, match_list ? +[](std::string_view k) { return k == "device" || k == "match"; }
                                                    : +[](std::string_view k) {
                                                        return k == "device" || k == "match" || is_match_key(k);
                                                      });
  for (const auto& key : rule_keys)
    log::warn(kTarget, "devices.lua rule has a key that rules do not read", {{"rule", index}, {"key", key}});
  if (!lua_isnil(L, match) && (!match_list || has_keys_beside_sequence(L, match))) {
    log::warn(kTarget, "devices.lua rule's match is not a list of match tables", {{"rule", index}});
  } else if (match_list) {
    for (lua_Integer j = 1;; ++j) {
      lua_geti(L, match, j);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      if (!lua_istable(L, -1)) {
        log::warn(kTarget, "devices.lua rule's match entry is not a table", {{"rule", index}, {"entry", j}});
      } else {
        for (const auto& key : unknown_keys(L, -1, is_match_key))
          log::warn(kTarget, "devices.lua rule has a key that rules do not read",
                    {{"rule", index}, {"entry", j}, {"key", key}});
      }
      lua_pop(L, 1);
    }
  }
  lua_settop(L, match - 1);
}

// devices.lua: a missing file keeps the engine's rules; otherwise the rules
// it returns replace them.
quarn::Status load_device_rules(LuaRuntime& rt) {
  std::string path = beside_entry_point(rt.entry_point, "devices.lua");
  if (!status_readable(path)) return {};
  auto text = read_lua_text(path);
  if (!text) return quarn::Error("failed to read devices.lua: " + text.error().message);

  lua_State* L = rt.L();
  const int base = lua_gettop(L);
  // A bare expression (a table constructor) or a block returning the table.
  std::string as_expression = "return " + text.value();
  quarn::Status evaluated;
  if (luaL_loadbufferx(L, as_expression.data(), as_expression.size(), "=devices.lua", "t") == LUA_OK) {
    lua_pop(L, 1);
    evaluated = run_chunk(L, as_expression, "=devices.lua", 1);
  } else {
    lua_pop(L, 1);
    evaluated = run_chunk(L, text.value(), "=devices.lua", 1);
  }
  if (!evaluated) return quarn::Error("devices.lua error: " + evaluated.error().message);

  std::vector<DeviceRule> rules;
  std::optional<std::string> failure;
  auto walked = run_protected(L, 1, 0, [&](lua_State* L) {
    const int result = 1;  // the value devices.lua gave
    if (!lua_istable(L, result)) {
      failure = "devices.lua must return a table of rules";
      return 0;
    }
    for (lua_Integer i = 1;; ++i) {
      lua_geti(L, result, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      const int rule = lua_gettop(L);
      if (!lua_istable(L, rule)) {
        failure = std::string("devices.lua rule error: invalid type: ") + luaL_typename(L, rule) +
                  ", expected a table";
        return 0;
      }
      warn_unread_rule_parts(L, rule, i);
      auto label = text_field(L, rule, "device");
      if (label && !label->empty()) {
        DeviceRule r;
        r.device = std::move(*label);
        lua_getfield(L, rule, "match");
        if (lua_istable(L, -1)) {
          const int matches = lua_gettop(L);
          for (lua_Integer j = 1;; ++j) {
            lua_geti(L, matches, j);
            if (lua_isnil(L, -1)) {
              lua_pop(L, 1);
              break;
            }
            if (lua_istable(L, -1)) r.matches.push_back(read_device_rule_match(L, -1));
            lua_pop(L, 1);
          }
        } else {
          r.matches.push_back(read_device_rule_match(L, rule));
        }
        lua_pop(L, 1);
        if (!r.matches.empty()) rules.push_back(std::move(r));
      }
      lua_settop(L, result);
    }
    return 0;
  });
  lua_settop(L, base);
  if (!walked) return quarn::Error("devices.lua rule error: " + walked.error().message);
  if (failure) return quarn::Error(*failure);
  rt.state_commands.send(cmd::SetDeviceRules{std::move(rules)});
  return {};
}

// The state's list of the profiles that can be activated: name to where
// its function is defined.
void set_profile_list(LuaRuntime& rt, std::map<std::string, std::string> profiles) {
  lock_state_exclusive(*rt.state);
  std::unique_lock lock(rt.state->lock, std::adopt_lock);
  rt.state->state.profile.profiles = std::move(profiles);
}

// A workflow still running has lost its body with the interpreter that ran
// it: nothing could ever finish it, so it is marked failed.
void fail_running_workflows(LuaRuntime& rt) {
  lock_state_exclusive(*rt.state);
  std::unique_lock lock(rt.state->lock, std::adopt_lock);
  const uint64_t now = quarn::now_ms();
  for (auto& w : rt.state->state.workflows) {
    if (w.state != WorkflowRunState::Running) continue;
    w.state = WorkflowRunState::Failed;
    w.error = kWorkflowReloaded;
    w.updated_at = now;
  }
}

// Every function of the table at `index` under a text name: the profiles
// that activating a name runs. A name that is not UTF-8 can never be
// activated and is left out.
std::map<std::string, std::string> profile_list(lua_State* L, int index) {
  index = lua_absindex(L, index);
  std::map<std::string, std::string> profiles;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TFUNCTION) {
      size_t n = 0;
      const char* k = lua_tolstring(L, -2, &n);
      std::string name(k, n);
      lua_Debug ar{};
      lua_pushvalue(L, -1);
      lua_getinfo(L, ">S", &ar);
      std::string where;
      if (ar.source && ar.source[0] == '@') where = quarn::lossy_utf8(ar.source + 1);
      else where = ar.short_src;
      if (ar.linedefined > 0) where += ":" + std::to_string(ar.linedefined);
      if (quarn::is_valid_utf8(name)) profiles.emplace(std::move(name), std::move(where));
    }
    lua_pop(L, 1);
  }
  return profiles;
}

// profiles.lua: when it returns a table, a handler of
// "quarn.profile.activated" calls the function under the profile's name,
// and the state lists those names.
quarn::Status load_profiles(LuaRuntime& rt) {
  std::string path = beside_entry_point(rt.entry_point, "profiles.lua");
  if (!status_readable(path)) return {};
  lua_State* L = rt.L();
  auto set = run_protected(L, 0, [&](lua_State* L) {
    lua_pushlstring(L, path.data(), path.size());
    lua_setglobal(L, "__profiles_path");
    return 0;
  });
  if (!set) return set;
  auto ran = run_chunk(L, prelude_source("profiles"), "=profiles.lua", 2);
  const auto skipped = [&](const std::string& error) {
    log::warn(kTarget, "profiles.lua failed to load; no profile handlers installed",
              {{"path", path}, {"error", quarn::lossy_utf8(error)}});
  };
  // A file that ran past the time limit (or met the stop) leaves the prelude
  // no time to report it: it is skipped here as one that raised is.
  if (!ran) {
    skipped(ran.error().message);
    return {};
  }
  // The prelude gives back the error of a file it had to skip, else the
  // table whose handler it installed.
  if (!lua_isnil(L, -2)) skipped(error_text(L, -2));
  if (lua_istable(L, -1)) set_profile_list(rt, profile_list(L, -1));
  lua_pop(L, 2);
  return {};
}

}  // namespace

quarn::Result<std::string> read_lua_text(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return quarn::Error::os(errno);
  std::string text;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return quarn::Error::os(err);
  if (!quarn::is_valid_utf8(text)) return quarn::Error("stream did not contain valid UTF-8");
  return text;
}

// Far beyond what the engine takes for its largest backlog; only a stuck
// engine makes the reload go on without it.
constexpr std::chrono::seconds kClearAppliedLimit{10};

void unload_lua_modules(LuaRuntime& rt, bool mark_degraded) {
  std::vector<std::string> previous(rt.ran_modules.rbegin(), rt.ran_modules.rend());
  run_module_hooks(rt, previous, "on_unload", [&](const std::string& module, const std::string& error) {
    log::error(kTarget, "module on_unload failed", {{"module", module}, {"error", error}});
    if (mark_degraded) send_module_status(rt, module, ModuleStatus::Degraded, is_builtin_module(rt, module), error);
  });
}

namespace {

// The loading half of a reload: a fresh interpreter with the API, the device
// rules, the profiles and the modules; stops at the first error.
quarn::Status load_fresh(LuaRuntime& rt) {
  // A fresh interpreter; the registry references of the old one are
  // released before it is closed.
  rt.subscriptions.clear();
  rt.watch_ids.clear();
  rt.module_tables.clear();
  rt.declarations.clear();
  rt.ran_modules.clear();
  rt.current_module.reset();
  auto fresh = Interpreter::create();
  if (!fresh) return std::move(fresh).error();
  rt.closing = true;
  rt.interp.reset();
  rt.closing = false;
  rt.interp = std::move(fresh.value());

  // The API, the device rules, the profiles, then the init script and modules.
  if (auto st = register_lua_api(rt); !st) return st;
  if (auto st = load_device_rules(rt); !st) return st;
  if (auto st = load_profiles(rt); !st) return st;
  if (auto st = load_modules(rt); !st) return st;
  return {};
}

}  // namespace

quarn::Status reload_lua_runtime(LuaRuntime& rt) {
  // on_unload, in the reverse order of the last load.
  unload_lua_modules(rt, true);

  // No timer survives: dropping an entry cancels its task.
  rt.timers.clear();
  // Nor does a workflow body: the interpreter that runs it is replaced.
  fail_running_workflows(rt);

  // The engine forgets every subscription, watch and module first, so
  // whatever the new load registers arrives after the clearing.
  rt.state_commands.send(cmd::ClearSubscriptions{});
  rt.state_commands.send(cmd::ClearModules{});
  // The profiles listed are those of the load that installed their handler.
  set_profile_list(rt, {});
  // A module's store is written straight into the state, not through the
  // engine's queue: the clearing must be applied before the new load can
  // write, or a backlog in the engine would wipe what the load stored.
  commands_applied_blocking(rt.state_commands, kClearAppliedLimit);

  // A load that stops half-way leaves no module running, builtins included:
  // health shows why, under the init script's name, as it would a module
  // that failed. The command loop logs the error.
  if (auto st = load_fresh(rt); !st) {
    module_load_failed(rt, "init", false, st.error().message, true);
    return st;
  }

  // on_reload, in load order (also right after start-up).
  std::vector<std::string> ran = rt.ran_modules;
  run_module_hooks(rt, ran, "on_reload", [&](const std::string& module, const std::string& error) {
    log::error(kTarget, "module on_reload failed", {{"module", module}, {"error", error}});
    send_module_status(rt, module, ModuleStatus::Degraded, is_builtin_module(rt, module), error);
  });

  log::info(kTarget, "lua runtime reloaded");
  return {};
}

}  // namespace quarnd::lua
