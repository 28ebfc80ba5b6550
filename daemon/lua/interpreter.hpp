// One Lua 5.4 interpreter and the rules for crossing into it from C++:
// every call into Lua is protected, natives never let a C++ exception reach
// a Lua frame, and error values are read with their display form.
#pragma once

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/result.hpp"

namespace quarnd::proc {
class ChildState;
}

namespace quarnd::lua {

// Whether an interpreter is still open; registry references check it so that
// none is released into a closed (or a newer) interpreter.
struct InterpreterLife {
  lua_State* L = nullptr;
  bool alive = true;
};

// An interpreter with the base, package, coroutine, table, io, os, string,
// utf8 and math libraries, native C modules disabled, and the array marker.
class Interpreter {
 public:
  static quarn::Result<std::unique_ptr<Interpreter>> create();
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  lua_State* L() const { return L_; }
  const std::shared_ptr<InterpreterLife>& life() const { return life_; }

 private:
  explicit Interpreter(lua_State* L);
  lua_State* L_;
  std::shared_ptr<InterpreterLife> life_;
};

// A value kept alive in an interpreter's registry, released when dropped.
class LuaRef {
 public:
  LuaRef() = default;
  // Pops the value on top of L's stack into the registry. Raises on out of memory.
  LuaRef(lua_State* L, std::shared_ptr<InterpreterLife> life);
  LuaRef(LuaRef&& o) noexcept : life_(std::move(o.life_)), ref_(std::exchange(o.ref_, LUA_NOREF)) {}
  LuaRef& operator=(LuaRef&& o) noexcept {
    if (this != &o) {
      release();
      life_ = std::move(o.life_);
      ref_ = std::exchange(o.ref_, LUA_NOREF);
    }
    return *this;
  }
  LuaRef(const LuaRef&) = delete;
  LuaRef& operator=(const LuaRef&) = delete;
  ~LuaRef() { release(); }

  bool valid() const { return life_ && life_->alive && ref_ != LUA_NOREF && ref_ != LUA_REFNIL; }
  int ref() const { return ref_; }
  // Pushes the value (L must belong to the same interpreter).
  void push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, ref_); }

 private:
  void release();
  std::shared_ptr<InterpreterLife> life_;
  int ref_ = LUA_NOREF;
};

// Stops Lua code that runs too long without returning. While a budget is
// open on the thread, a count hook (installed in every interpreter, and
// inherited by its coroutines) reads the thread's CPU clock and raises
// "script ran longer than N s" once the limit is spent; code that catches
// the error keeps getting it until the call returns. Time blocked in C
// (waiting on a child or on I/O) uses no CPU, so it is not counted. Budgets
// nest: only the outermost call into Lua opens one.
class CallBudget {
 public:
  CallBudget();
  ~CallBudget();
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;

 private:
  bool outermost_;
};

// The limit of every later budget (10 s unless changed).
void set_script_time_limit(std::chrono::milliseconds limit);

// Lets a stop of the daemon end the Lua code this thread runs: while the
// scope is open and `stop` reads true, the count hook raises "the daemon is
// stopping" at every instruction (so code that catches it meets it again),
// the way a spent budget does. The first load opens one, so that a module
// that hangs in its body cannot hold off the daemon's stop.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>* stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// True inside a StopScope whose flag reads true.
bool stop_requested();
// The daemon's stop flag, for the whole life of the Lua thread: once it
// reads true, os.execute starts no command (see daemon_stopping).
void set_daemon_stop_flag(const std::atomic<bool>* stop);
// True once the stop flag given to this thread reads true, wherever the
// code runs (a handler, a timer, an on_unload hook).
bool daemon_stopping();
// Ends (SIGKILL, with their process groups) the children that Lua code
// waits on (os.execute's, notifications), on any thread: a stop of the
// daemon does not wait for them, and they must not run on after it. A child
// listed later is ended by its listing when its stop flag is set.
void end_waited_children();

// Lists a child of Lua code for end_waited_children, from before it is
// started until it has been waited for. Made when the stop flag `stop`
// already reads true, it is refused: start nothing then. A child listed
// once the flag reads true is killed at once.
class WaitedChild {
 public:
  explicit WaitedChild(const std::atomic<bool>* stop);
  ~WaitedChild();
  WaitedChild(const WaitedChild&) = delete;
  WaitedChild& operator=(const WaitedChild&) = delete;

  bool refused() const { return refused_; }
  // The start is over: `child` is the started child, or null when none
  // started.
  void started(const std::shared_ptr<proc::ChildState>& child);

 private:
  const std::atomic<bool>* stop_;
  bool refused_ = false;
  bool done_starting_ = false;
  std::shared_ptr<proc::ChildState> child_;
};
// True once the open budget is spent (its error is on its way).
bool budget_spent();
inline constexpr const char* kStoppingText = "the daemon is stopping";

// The display form of the value at `index` (tostring with metamethods,
// run protected). Never raises.
std::string error_text(lua_State* L, int index);

namespace detail {
template <class F>
int protected_trampoline(lua_State* L) {
  auto* body = static_cast<F*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  std::string failure;
  try {
    return (*body)(L);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return luaL_error(L, "%s", failure.c_str());
}
}  // namespace detail

// Runs body(L) -> number of results inside lua_pcall, leaving `nresults`
// values on the stack on success. Lua errors and C++ exceptions of the body
// become the error value.
// The `nargs` values on top of the stack become the body's stack (popped).
template <class F>
quarn::Status run_protected(lua_State* L, int nargs, int nresults, F&& body) {
  using Body = std::remove_reference_t<F>;
  CallBudget budget;
  if (!lua_checkstack(L, 3)) return quarn::Error("lua stack overflow");
  lua_pushcfunction(L, &detail::protected_trampoline<Body>);
  lua_pushlightuserdata(L, const_cast<void*>(static_cast<const void*>(&body)));
  if (nargs > 0) lua_rotate(L, -(nargs + 2), 2);
  if (lua_pcall(L, nargs + 1, nresults, 0) != LUA_OK) {
    std::string text = error_text(L, -1);
    lua_pop(L, 1);
    return quarn::Error(std::move(text));
  }
  return {};
}

template <class F>
quarn::Status run_protected(lua_State* L, int nresults, F&& body) {
  return run_protected(L, 0, nresults, std::forward<F>(body));
}

// Compiles `text` under `chunk_name` and runs it protected with no arguments,
// leaving `nresults` results on the stack on success.
quarn::Status run_chunk(lua_State* L, std::string_view text, const std::string& chunk_name, int nresults = 0);

// A native's body, with C++ exceptions turned into Lua errors.
template <lua_CFunction F>
int guarded(lua_State* L) {
  std::string failure;
  try {
    return F(L);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return luaL_error(L, "%s", failure.c_str());
}

// Argument conversions of the native functions; each raises a Lua error
// naming the argument's position.
// Text: a string, or a number in its text form; valid UTF-8.
std::string arg_text(lua_State* L, int arg);
// Text kept whatever its bytes (a log message, an error's text): as
// arg_text, but what is not UTF-8 is replaced by U+FFFD instead of refused.
std::string arg_lossy_text(lua_State* L, int arg);
// Text handed to the OS as a C string (a path, a command, a program
// argument): arg_text that also refuses a NUL byte instead of cutting the
// text short there.
std::string arg_c_text(lua_State* L, int arg);
// A Lua function (callable tables and userdata are refused).
void arg_function(lua_State* L, int arg);
// A non-negative integer, a float in [0, 2^64) truncated, or a string reading as either.
uint64_t arg_u64(lua_State* L, int arg);
// nil, absent or a table.
void arg_optional_table(lua_State* L, int arg);

// The text form of a string or number at `index`, without changing the
// stack slot; nullopt for other types.
std::optional<std::string> value_as_text(lua_State* L, int index);

}  // namespace quarnd::lua
