// Modules: `quarn.module` (the declaration scan and the real run), module
// stores in the state tree, and load_modules, which runs the init script and
// then every module in dependency order with its on_load hook.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "daemon/log.hpp"
#include "daemon/lua/convert.hpp"
#include "daemon/lua/preludes.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "shared/clock.hpp"
#include "shared/utf8.hpp"

namespace quarnd::lua {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeclMarker = "__quarn_module_decl__";

// Modules compiled into the daemon, offered when [modules] builtin is on.
struct BuiltinModule {
  const char* name;
  std::vector<std::string> after;
  const char* prelude;  // name of its embedded text
};
// Their texts are embedded from daemon/lua/preludes/builtin_*.lua; the loader
// orders and runs them like module files.
const std::vector<BuiltinModule>& builtin_modules() {
  static const std::vector<BuiltinModule> modules = {
      {"quarn.monitors", {}, "builtin_monitors"},
      {"quarn.devices", {}, "builtin_devices"},
      {"quarn.workspaces", {"quarn.monitors"}, "builtin_workspaces"},
      {"quarn.binds", {}, "builtin_binds"},
  };
  return modules;
}

// ---------------------------------------------------------------------------
// Reading a declaration table.

struct Declared {
  std::string name;
  std::optional<std::string> version;
  std::vector<std::string> after;
};

Declared read_declaration(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  Declared d;
  lua_getfield(L, 1, "name");
  auto name = value_as_text(L, -1);
  if (!name) luaL_error(L, "bad field 'name' in module declaration (string expected, got %s)", luaL_typename(L, -1));
  if (!quarn::is_valid_utf8(*name)) luaL_error(L, "bad field 'name' in module declaration (string is not valid UTF-8)");
  d.name = std::move(*name);
  lua_pop(L, 1);

  lua_getfield(L, 1, "version");
  auto version = value_as_text(L, -1);
  if (version && quarn::is_valid_utf8(*version)) d.version = std::move(*version);
  lua_pop(L, 1);

  lua_getfield(L, 1, "after");
  if (lua_istable(L, -1)) {
    bool ok = true;
    lua_Unsigned n = lua_rawlen(L, -1);
    for (lua_Unsigned i = 1; i <= n && ok; ++i) {
      lua_rawgeti(L, -1, static_cast<lua_Integer>(i));
      auto item = value_as_text(L, -1);
      if (item && quarn::is_valid_utf8(*item))
        d.after.push_back(std::move(*item));
      else
        ok = false;
      lua_pop(L, 1);
    }
    if (!ok) d.after.clear();
  }
  lua_pop(L, 1);
  return d;
}

// The scan variant: records the declaration in the cell (upvalue 1) and
// stops the file with the marker error.
int l_module_scan(lua_State* L) {
  auto* cell = static_cast<std::optional<Declared>*>(lua_touserdata(L, lua_upvalueindex(1)));
  *cell = read_declaration(L);
  return luaL_error(L, "%s", kDeclMarker);
}

// ---------------------------------------------------------------------------
// Stores: upvalue 2 holds the module's name.

std::string bound_module(lua_State* L) {
  size_t n = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(2), &n);
  return std::string(s, n);
}

int l_store_get(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string key = arg_text(L, 1);
  std::string module = bound_module(L);
  std::optional<json> value;
  {
    lock_state_shared(*rt.state);
    std::shared_lock lock(rt.state->lock, std::adopt_lock);
    for (const auto& m : rt.state->state.modules) {
      if (m.name != module) continue;
      if (auto it = m.store.find(key); it != m.store.end()) value = it->second;
      break;
    }
  }
  if (!value) {
    lua_pushnil(L);
    return 1;
  }
  json_to_lua(L, *value);
  return 1;
}

int l_store_set(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string key = arg_text(L, 1);
  auto converted = lua_to_json(L, 2);
  json value = converted ? std::move(converted.value()) : json(nullptr);
  std::string module = bound_module(L);
  lock_state_exclusive(*rt.state);
  std::unique_lock lock(rt.state->lock, std::adopt_lock);
  auto& modules = rt.state->state.modules;
  auto it = std::find_if(modules.begin(), modules.end(), [&](const ModuleInfo& m) { return m.name == module; });
  if (it != modules.end()) {
    it->store.insert_or_assign(std::move(key), std::move(value));
  } else {
    ModuleInfo info;
    info.name = module;
    info.status = ModuleStatus::Loaded;
    info.builtin = false;
    info.store.emplace(std::move(key), std::move(value));
    modules.push_back(std::move(info));
  }
  return 0;
}

// The real `quarn.module`: checks the name against the module being loaded,
// builds M from the recorded declaration and registers it.
int l_module(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  Declared d = read_declaration(L);
  if (!rt.current_module || *rt.current_module != d.name) luaL_error(L, "module name does not match current load");
  auto decl = rt.declarations.find(d.name);
  if (decl == rt.declarations.end()) luaL_error(L, "module declaration not found");
  const ModuleDeclaration recorded = decl->second;

  lua_newtable(L);
  const int m = lua_gettop(L);
  lua_pushlstring(L, recorded.name.data(), recorded.name.size());
  lua_setfield(L, m, "name");
  if (recorded.version) {
    lua_pushlstring(L, recorded.version->data(), recorded.version->size());
    lua_setfield(L, m, "version");
  }
  lua_createtable(L, 0, 2);
  lua_pushlightuserdata(L, &rt);
  lua_pushlstring(L, recorded.name.data(), recorded.name.size());
  lua_pushcclosure(L, guarded<l_store_get>, 2);
  lua_setfield(L, -2, "get");
  lua_pushlightuserdata(L, &rt);
  lua_pushlstring(L, recorded.name.data(), recorded.name.size());
  lua_pushcclosure(L, guarded<l_store_set>, 2);
  lua_setfield(L, -2, "set");
  lua_setfield(L, m, "store");

  lua_pushvalue(L, m);
  LuaRef ref(L, rt.interp->life());
  rt.module_tables.insert_or_assign(recorded.name, std::move(ref));

  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pushvalue(L, m);
  lua_setfield(L, -2, recorded.name.c_str());
  lua_pop(L, 1);
  lua_settop(L, m);
  return 1;
}

// ---------------------------------------------------------------------------
// Files.

// The whole file as UTF-8 text.
quarn::Result<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return quarn::Error::os(errno ? errno : ENOENT);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return quarn::Error::os(errno ? errno : EIO);
  std::string text = buffer.str();
  if (text.empty()) {
    // A directory opens but cannot be read.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return quarn::Error::os(EISDIR);
  }
  if (!quarn::is_valid_utf8(text)) return quarn::Error("stream did not contain valid UTF-8");
  return text;
}

bool status_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Runs one Lua file in the runtime's interpreter; a missing file is only
// reported as "not_found".
quarn::Status run_lua_file(LuaRuntime& rt, const std::string& path, const std::string& name, bool builtin) {
  if (!status_readable(path)) {
    log::warn(kTarget, "lua file does not exist; skipping", {{"path", path}});
    send_module_status(rt, name, ModuleStatus::NotFound, builtin, std::nullopt);
    return {};
  }
  auto text = read_text_file(path);
  if (!text) return std::move(text).error();
  return run_chunk(rt.L(), text.value(), "@" + path);
}

// The module name a file's path gives: net/wifi.lua below the module
// directory is "net.wifi".
std::string derived_module_name(const std::string& module_path, const fs::path& file) {
  std::error_code ec;
  fs::path rel = file.lexically_relative(module_path);
  std::string text = (rel.empty() || *rel.begin() == "..") ? file.string() : rel.string();
  if (auto ext = fs::path(text).extension(); !ext.empty()) text.resize(text.size() - ext.string().size());
  std::replace(text.begin(), text.end(), '/', '.');
  if (!text.empty() && text.front() == '.') text.erase(0, 1);
  return text;
}

// Every *.lua below the module directory, in path order. Directory links
// are followed once each.
quarn::Result<std::vector<fs::path>> discover_module_files(const std::string& module_path) {
  std::vector<fs::path> files;
  if (!status_readable(module_path)) return files;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<fs::path> stack{fs::path(module_path)};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return quarn::Error::os(ec.value());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return quarn::Error::os(ec.value());
      const fs::path& entry = it->path();
      std::error_code type_ec;
      bool is_dir = fs::is_directory(entry, type_ec);  // follows links
      if (is_dir) {
        stack.push_back(entry);
      } else if (entry.extension() == ".lua") {
        files.push_back(entry);
      }
    }
    if (ec) return quarn::Error::os(ec.value());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool below_lib(const std::string& module_path, const fs::path& file) {
  fs::path rel = file.lexically_relative(module_path);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first != rel.end() && *first == "lib" && std::next(first) != rel.end();
}

// Runs the file in a throw-away interpreter whose `quarn` only knows the scan
// variant of `module` and the module directory's `require`, and returns the
// declaration it makes. A module that requires its library code before it
// declares itself thus declares itself here as it does when it runs.
quarn::Result<ModuleDeclaration> scan_module_file(LuaRuntime& rt, const fs::path& file) {
  auto text = read_text_file(file.string());
  if (!text) return std::move(text).error();
  // The cell outlives the interpreter: finalizers run by lua_close may still
  // call the scan variant.
  std::optional<Declared> cell;
  auto interp = Interpreter::create();
  if (!interp) return std::move(interp).error();
  lua_State* L = interp.value()->L();
  auto setup = run_protected(L, 0, [&](lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushlightuserdata(L, &cell);
    lua_pushcclosure(L, guarded<l_module_scan>, 1);
    lua_setfield(L, -2, "module");
    register_require_loader(L, -1, rt);
    lua_setglobal(L, "quarn");
    return 0;
  });
  if (!setup) return setup.error();
  if (auto st = run_chunk(L, prelude_source("require"), "=[quarn require]"); !st) return st.error();
  if (auto st = run_chunk(L, prelude_source("scan_stub"), "=[quarn scan]"); !st) return st.error();
  auto run = run_chunk(L, text.value(), "@" + file.string());
  if (!run && run.error().message.find(kDeclMarker) == std::string::npos) return run.error();
  if (!cell) return quarn::Error("module missing quarn.module declaration");
  ModuleDeclaration decl;
  decl.name = std::move(cell->name);
  decl.version = std::move(cell->version);
  decl.after = std::move(cell->after);
  decl.path = file.string();
  return decl;
}

}  // namespace

// The warning makes the log show why, not only `quarn doctor`.
void module_load_failed(LuaRuntime& rt, const std::string& name, bool builtin, const std::string& message,
                        bool logged) {
  if (!logged) log::warn(kTarget, "module failed to load", {{"module", name}, {"error", message}});
  rt.recent_errors->record(RecentError{quarn::now_ms(), name, quarn::clip_utf8(message, kStoredErrorBytes)});
  send_module_status(rt, name, ModuleStatus::LoadError, builtin, message);
}

void register_module_function(lua_State* L, int quarn_index, LuaRuntime& rt) {
  set_native(L, quarn_index, "module", guarded<l_module>, rt);
}

namespace {

// The modules a load may run: the builtin ones that are on and not disabled,
// then the user's files below the module path (except its "lib" folder), each
// by the declaration a scan of it makes; a file whose scan fails gets its
// error status at once.
std::vector<ModuleDeclaration> module_candidates(LuaRuntime& rt, const std::vector<fs::path>& files) {
  std::vector<ModuleDeclaration> candidates;
  if (rt.builtin_modules) {
    for (const auto& b : builtin_modules()) {
      if (std::find(rt.disabled_modules.begin(), rt.disabled_modules.end(), b.name) != rt.disabled_modules.end())
        continue;
      ModuleDeclaration d;
      d.name = b.name;
      d.version = "1.0.0";
      d.after = b.after;
      d.builtin_source = std::string(prelude_source(b.prelude));
      d.builtin = true;
      candidates.push_back(std::move(d));
    }
  }
  for (const auto& file : files) {
    if (below_lib(rt.module_path, file)) continue;
    auto decl = scan_module_file(rt, file);
    if (decl) {
      candidates.push_back(std::move(decl.value()));
    } else {
      module_load_failed(rt, derived_module_name(rt.module_path, file), false, decl.error().message);
    }
  }
  return candidates;
}

// The candidates by name, the first of a name keeping it, and the errors of
// the modules that cannot run (module name, message).
struct ModulePlan {
  std::map<std::string, ModuleDeclaration> by_name;
  std::vector<std::string> names;  // in candidate order
  std::vector<std::pair<std::string, std::string>> errors;
};

ModulePlan name_candidates(std::vector<ModuleDeclaration> candidates) {
  ModulePlan plan;
  for (auto& c : candidates) {
    if (plan.by_name.count(c.name)) {
      plan.errors.emplace_back(c.name, "duplicate module name");
      continue;
    }
    plan.names.push_back(c.name);
    plan.by_name.emplace(c.name, std::move(c));
  }
  return plan;
}

// The order the modules run in: each after the modules it names in `after`,
// the greatest ready name first. A module naming one that is not a candidate
// fails with "missing dependency: ..."; the modules left on a cycle with
// "circular dependency".
std::vector<std::string> module_order(ModulePlan& plan) {
  std::set<std::string> failed;
  std::map<std::string, std::set<std::string>> pending;     // module -> modules it waits for
  std::map<std::string, std::vector<std::string>> waiters;  // module -> modules waiting for it
  for (const auto& name : plan.names) {
    const auto& decl = plan.by_name.at(name);
    std::vector<std::string> missing;
    for (const auto& dep : decl.after) {
      if (plan.by_name.count(dep)) {
        if (pending[name].insert(dep).second) waiters[dep].push_back(name);
      } else if (std::find(missing.begin(), missing.end(), dep) == missing.end()) {
        missing.push_back(dep);
      }
    }
    if (!missing.empty()) {
      std::string text = "missing dependency: ";
      for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
      plan.errors.emplace_back(name, std::move(text));
      failed.insert(name);
    }
  }

  std::vector<std::string> ready;
  for (const auto& name : plan.names)
    if (!failed.count(name) && pending[name].empty()) ready.push_back(name);
  std::sort(ready.begin(), ready.end());
  std::vector<std::string> order;
  std::set<std::string> ordered;
  while (!ready.empty()) {
    std::string next = ready.back();
    ready.pop_back();
    order.push_back(next);
    ordered.insert(next);
    for (const auto& w : waiters[next]) {
      auto& deps = pending[w];
      deps.erase(next);
      if (deps.empty() && !failed.count(w)) ready.push_back(w);
    }
    std::sort(ready.begin(), ready.end());
  }
  for (const auto& name : plan.names)
    if (!failed.count(name) && !ordered.count(name)) plan.errors.emplace_back(name, "circular dependency");
  return order;
}

// Runs one declared module's main chunk as that module, then its on_load
// hook, and sends its status: "loaded", or "load_error" with the reason.
void run_module(LuaRuntime& rt, const std::string& name) {
  const ModuleDeclaration& decl = rt.declarations.at(name);
  rt.current_module = name;
  quarn::Status ran = decl.builtin_source ? run_chunk(rt.L(), *decl.builtin_source, "=<builtin:" + name + ">")
                                          : run_lua_file(rt, decl.path, name, false);
  rt.current_module.reset();
  if (!ran) {
    module_load_failed(rt, name, decl.builtin, ran.error().message);
    return;
  }
  if (!rt.module_tables.count(name)) {
    module_load_failed(rt, name, decl.builtin, "module did not call quarn.module");
    return;
  }
  std::optional<std::string> on_load_error;
  run_module_hooks(rt, {name}, "on_load",
                   [&](const std::string&, const std::string& error) { on_load_error = error; });
  if (on_load_error) {
    log::error(kTarget, "module on_load failed", {{"module", name}, {"error", *on_load_error}});
    module_load_failed(rt, name, decl.builtin, *on_load_error, true);
    return;
  }
  send_module_status(rt, name, ModuleStatus::Loaded, decl.builtin, std::nullopt);
}

}  // namespace

bool is_builtin_module_name(const std::string& name) {
  for (const auto& b : builtin_modules())
    if (name == b.name) return true;
  return false;
}

quarn::Status load_modules(LuaRuntime& rt) {
  // The init script first; nothing it registers belongs to a module.
  rt.current_module.reset();
  if (auto st = run_lua_file(rt, rt.entry_point, "init", false); !st) return st;

  // A module directory that is not there loads no module, which the log
  // says as it does of a missing init script.
  if (!status_readable(rt.module_path))
    log::warn(kTarget, "module directory does not exist; no user modules loaded", {{"path", rt.module_path}});
  auto files = discover_module_files(rt.module_path);
  if (!files) return std::move(files).error();
  ModulePlan plan = name_candidates(module_candidates(rt, files.value()));
  std::vector<std::string> order = module_order(plan);

  rt.declarations.clear();
  for (const auto& name : order) rt.declarations.emplace(name, plan.by_name.at(name));
  // Every module that cannot run has its error status before any module runs.
  for (const auto& [name, message] : plan.errors) module_load_failed(rt, name, false, message);

  rt.ran_modules.clear();
  for (const auto& name : order) {
    // A stop of the daemon ends the walk; the modules that ran keep their
    // place in the list, so their on_unload hooks still run.
    if (stop_requested()) return quarn::Error(kStoppingText);
    rt.ran_modules.push_back(name);
    run_module(rt, name);
  }
  // Nor do the on_reload hooks run then.
  if (stop_requested()) return quarn::Error(kStoppingText);
  return {};
}

}  // namespace quarnd::lua
