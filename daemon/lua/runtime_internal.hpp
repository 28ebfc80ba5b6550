// The Lua thread's own record and the helpers its components share. Only the
// "quarnd-lua" thread touches anything declared here.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/state.hpp"
#include "daemon/core/state_command.hpp"
#include "daemon/lua/interpreter.hpp"
#include "daemon/lua/lua_handle.hpp"
#include "shared/result.hpp"

namespace quarnd::lua {

inline constexpr const char* kTarget = "quarnd::lua";
inline constexpr const char* kScriptTarget = "quarn.lua";
// What a recent error or a module's last_error keeps of a message: a script
// can raise errors of any size, and health replies carry every stored one.
inline constexpr size_t kStoredErrorBytes = 4096;

// One Lua subscription or state watch; shares its id with the state engine's half.
struct LuaSubscription {
  LuaRef handler;
  std::optional<LuaRef> filter;       // quarn.filter only
  std::optional<std::string> kind;    // quarn.hyprland.on_raw only
  std::optional<std::string> module;  // the module whose chunk was running
  bool watch = false;                 // quarn.state.watch: handler(new, old)
};

// The cancel side of a timer task. Both live on the Lua thread: cancelling
// sets the flag and wakes the task's wait at once.
struct TimerControl {
  explicit TimerControl(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool cancelled = false;
  void cancel() {
    cancelled = true;
    timer.cancel();
  }
};

// An entry of the timer registry; dropping it cancels its task.
struct LuaTimer {
  LuaRef callback;
  std::shared_ptr<TimerControl> control;
  bool repeating = false;

  LuaTimer(LuaRef cb, std::shared_ptr<TimerControl> c, bool rep)
      : callback(std::move(cb)), control(std::move(c)), repeating(rep) {}
  LuaTimer(LuaTimer&&) noexcept = default;
  LuaTimer& operator=(LuaTimer&&) noexcept = default;
  ~LuaTimer() {
    if (control) control->cancel();
  }
};

// One module to load: a user file or a builtin text.
struct ModuleDeclaration {
  std::string name;
  std::optional<std::string> version;
  std::vector<std::string> after;
  std::string path;                           // user module: its file
  std::optional<std::string> builtin_source;  // builtin module: its text
  bool builtin = false;
};

struct LuaRuntime {
  LuaRuntime(asio::io_context& io_context) : io(io_context) {}
  ~LuaRuntime();
  LuaRuntime(const LuaRuntime&) = delete;
  LuaRuntime& operator=(const LuaRuntime&) = delete;

  asio::io_context& io;

  // Settings, read once from the configuration.
  std::string entry_point;
  std::string module_path;
  std::vector<std::string> disabled_modules;
  bool builtin_modules = true;
  NotificationsConfig notifications;

  std::unique_ptr<Interpreter> interp;
  // Set while an interpreter is being closed: its finalizers may still call
  // natives, which then refuse to touch the registries.
  bool closing = false;

  // Registries. Only the Lua thread uses them, and no entry is held across a
  // call into Lua (a handler may remove its own subscription or timer).
  std::unordered_map<uint64_t, LuaSubscription> subscriptions;
  std::unordered_set<uint64_t> watch_ids;
  std::unordered_map<uint64_t, LuaTimer> timers;
  std::atomic<uint64_t> next_subscription_id{1};
  std::atomic<uint64_t> next_timer_id{1};
  std::optional<std::string> current_module;
  std::optional<std::string> handler_module;  // the module of the handler running now
  std::map<std::string, LuaRef> module_tables;
  std::map<std::string, ModuleDeclaration> declarations;
  // The modules whose main chunk this load ran, in that order, those that
  // failed included (the hooks pass over modules without a table).
  std::vector<std::string> ran_modules;

  // A coroutine of a module that failed while the running call's time was
  // spent (or the daemon stopping): no Lua code runs until the call returns,
  // so the module's on_error cannot. It is charged once the call has returned.
  struct DeferredFailure {
    std::string module;
    std::string message;
    LuaRef rule;  // the failing rule's record, when a rule failed
  };
  std::vector<DeferredFailure> deferred_failures;
  // Set when a failure of the time limit or the stop was charged inside the
  // running call: the caller meets the same error next, and is not charged
  // with it a second time.
  bool limit_charged = false;

  // Shared with the rest of the daemon.
  // Set when the daemon stops: no child is started from then on.
  std::shared_ptr<std::atomic<bool>> stopping;
  StateHandle state;
  // Commands and emitted events for the state engine, in the order sent.
  StateCommandSender state_commands;
  LuaCommandSender lua_commands;
  std::shared_ptr<RecentErrorRing> recent_errors;

  lua_State* L() const { return interp->L(); }
};

// Builds the record with its first interpreter; runs no Lua code.
quarn::Result<std::unique_ptr<LuaRuntime>> new_lua_runtime(asio::io_context& io, const Config& config,
                                                           StateHandle state, StateCommandSender state_commands,
                                                           LuaCommandSender lua_commands,
                                                           std::shared_ptr<RecentErrorRing> recent_errors);

// Command handlers of the loop.
// A Lua source file's whole text; OS errors and text that is not UTF-8 are errors.
quarn::Result<std::string> read_lua_text(const std::string& path);

quarn::Status dispatch_lua_event(LuaRuntime& rt, uint64_t subscription, const Event& event);
void drop_lua_subscription(LuaRuntime& rt, uint64_t id);
quarn::Status run_lua_timer(LuaRuntime& rt, uint64_t id);
quarn::Status reload_lua_runtime(LuaRuntime& rt);

// Runs the loaded modules' on_unload hooks, last loaded first; a failing
// hook is logged (and its module marked degraded when `mark_degraded`).
void unload_lua_modules(LuaRuntime& rt, bool mark_degraded);

// Builds the global `quarn` table and runs the preludes.
quarn::Status register_lua_api(LuaRuntime& rt);
// Runs the init script and the modules.
quarn::Status load_modules(LuaRuntime& rt);

// Inside a protected call: pushes the module's hook function and returns
// true, or pushes nothing and returns false.
bool push_module_hook(lua_State* L, LuaRuntime& rt, const std::string& module, const char* hook);
// Runs one hook of every named module (no arguments); `on_failure` gets the
// module and the error text of a hook that raised.
void run_module_hooks(LuaRuntime& rt, const std::vector<std::string>& modules, const char* hook,
                      const std::function<void(const std::string&, const std::string&)>& on_failure);
bool is_builtin_module(const LuaRuntime& rt, const std::string& name);
// Whether the daemon has a builtin module of this name (loaded or not).
bool is_builtin_module_name(const std::string& name);
// Charges the failures that had to wait for the running call to return.
void report_deferred_failures(LuaRuntime& rt);
// A workflow's record: "failed" with the error's text.
void record_workflow_failed(LuaRuntime& rt, const std::string& name, const std::string& error);
void send_module_status(LuaRuntime& rt, const std::string& name, ModuleStatus status, bool builtin,
                        std::optional<std::string> last_error);
// A module that could not be loaded: its status "load_error" with the
// message as last error, a recent error, and a warning in the log unless the
// caller has logged it already.
void module_load_failed(LuaRuntime& rt, const std::string& name, bool builtin, const std::string& message,
                        bool logged = false);

// The record a native was bound to (upvalue 1). Raises a Lua error while the
// interpreter is being closed.
LuaRuntime& runtime_of(lua_State* L);
// Stores a native bound to `rt` as field `name` of the table at `table_index`.
void set_native(lua_State* L, int table_index, const char* name, lua_CFunction fn, LuaRuntime& rt);

// Natives that live in their own files, registered by register_lua_api.
void register_timer_functions(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_module_function(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_log_helpers(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_workflow_helpers(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_require_loader(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_coroutine_helpers(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_bluetooth_functions(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_fs_functions(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_machine_functions(lua_State* L, int quarn_index, LuaRuntime& rt);
// The machine file: sync.toml in the user's configuration directory, else
// .config/quarn/sync.toml below the working directory.
std::string machine_file_path();
void register_command_functions(lua_State* L, int quarn_index, LuaRuntime& rt);
void register_hyprland_requests(lua_State* L, int hyprland_index, LuaRuntime& rt);

// The value at a dotted path of the state tree, pushed onto the Lua stack;
// raises "state path not found".
void push_state_value(lua_State* L, LuaRuntime& rt, std::string_view path);

// Takes the state lock without waiting asynchronously: try, pause, yield, retry.
void lock_state_shared(SharedState& s);
void lock_state_exclusive(SharedState& s);

}  // namespace quarnd::lua
