#include "daemon/lua/interpreter.hpp"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "daemon/lua/convert.hpp"
#include "daemon/log.hpp"
#include "daemon/process.hpp"
#include "shared/glob.hpp"
#include "shared/tuning.hpp"
#include "shared/utf8.hpp"

namespace quarnd::lua {

namespace {

int on_panic(lua_State* L) {
  // Only reached by an unprotected error, which the runtime never makes.
  const char* msg = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error object is not a string";
  log::error("quarnd::lua", "unprotected lua error", {{"error", msg}});
  log::flush();
  return 0;  // Lua aborts the process
}

// Lua instructions between two clock reads: a few tens of microseconds of
// plain Lua, so the clock costs little and a runaway loop stops promptly.
constexpr int kBudgetHookCount = 10000;

std::atomic<int64_t> g_limit_ns{10'000'000'000};

struct BudgetState {
  bool open = false;
  bool spent = false;
  int64_t start_ns = 0;
  int64_t limit_ns = 0;
  std::string message;
};
thread_local BudgetState t_budget;
thread_local const std::atomic<bool>* t_stop = nullptr;

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void budget_hook(lua_State* L, lua_Debug*) {
  if (stop_requested()) {
    if (lua_gethookcount(L) != 1) lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
    lua_pushstring(L, kStoppingText);
    lua_error(L);
  }
  BudgetState& b = t_budget;
  if (b.open && !b.spent) {
    // The clock is first read here, not when the budget opens: most calls
    // end before the hook ever runs, and the read is a system call. What
    // ran before the first hook (fewer than kBudgetHookCount instructions)
    // goes uncounted.
    const int64_t now = thread_cpu_ns();
    if (b.start_ns < 0) b.start_ns = now;
    else if (now - b.start_ns > b.limit_ns) b.spent = true;
  }
  if (!b.open || !b.spent) {
    if (lua_gethookcount(L) != kBudgetHookCount) lua_sethook(L, budget_hook, LUA_MASKCOUNT, kBudgetHookCount);
    return;
  }
  // Once spent, the error comes at every instruction: code that catches it
  // with pcall meets it again at its next instruction, outside the pcall.
  // The hook goes back to its usual count at the next call that has time.
  if (lua_gethookcount(L) != 1) lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
  if (b.message.empty())
    b.message = "script ran longer than " +
                quarn::limit_text(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(b.limit_ns)));
  lua_pushlstring(L, b.message.data(), b.message.size());
  lua_error(L);
}

int loadlib_disabled(lua_State* L) { return luaL_error(L, "package.loadlib is disabled in safe mode"); }

// os.exit would end the whole daemon from inside a handler, skipping the
// shutdown and the log; raising instead sends it down the caller's error path.
int exit_disabled(lua_State* L) { return luaL_error(L, "os.exit is disabled in quarnd scripts"); }

// The children that Lua code waits on right now (os.execute's, and the
// notifications' on their waiter threads), for a stop of the daemon.
struct WaitedChildren {
  std::mutex mutex;
  std::condition_variable started;
  std::vector<std::weak_ptr<proc::ChildState>> live;
  // Children being started: not known yet, so a stop waits for them.
  size_t starting = 0;
};

WaitedChildren& waited_children() {
  static auto* w = new WaitedChildren();
  return *w;
}

thread_local const std::atomic<bool>* t_daemon_stop = nullptr;

// A command of Lua code (os.execute, io.popen) through `sh -c`. Not the C
// library's system() or popen(): system() ignores SIGINT and SIGQUIT in the
// whole daemon while its child runs, and a Ctrl-C that comes then is lost;
// both leave the child in the daemon's process group with its input. The
// child is started as every other child of the daemon, which keeps its own
// signal handling, in a session (and so a process group) of its own, with
// its input from /dev/null (or io.popen's pipe): a stop of the daemon ends
// it, and what it started, instead of leaving them to run on after the
// daemon (end_waited_children); and with no controlling terminal, a command
// that asks the terminal for input (stty, read, a password prompt) fails at
// once instead of being stopped by job control for good, the daemon being
// the terminal's foreground job. A child stopped all the same (SIGSTOP) is
// ended, and the call fails with "stopped" and the signal. Once the daemon
// is stopping no command starts: that raises "the daemon is stopping".
struct LuaCommandChild {
  explicit LuaCommandChild(const std::atomic<bool>* stop) : listed(stop) {}
  WaitedChild listed;  // from before the start until the child is reaped
  proc::Child child;
};

// Starts `text` with the given input and output; null, with `refused` set
// (the daemon is stopping) or `errnum` (the start failed), when none started.
std::unique_ptr<LuaCommandChild> start_lua_command(std::string_view text, proc::Stdio in, proc::Stdio out,
                                                   bool& refused, int& errnum) {
  refused = stop_requested() || daemon_stopping();
  if (refused) return nullptr;
  auto started = std::make_unique<LuaCommandChild>(t_stop ? t_stop : t_daemon_stop);
  refused = started->listed.refused();
  if (refused) return nullptr;
  proc::Command command{{"sh", "-c", std::string(text)}};
  command.own_group = true;
  command.own_session = true;
  command.in = in;
  command.out = out;
  auto child = proc::spawn(command, &errnum);
  started->listed.started(child ? child->state() : nullptr);
  if (!child) return nullptr;
  started->child = std::move(child.value());
  return started;
}

// Waits for the command to end; one that is stopped is ended (SIGKILL to
// its group), with the signal that stopped it in `stopped_by`.
proc::ExitStatus end_lua_command(LuaCommandChild& c, int& stopped_by) {
  if (auto status = c.child.state()->wait_exit_or_stop(stopped_by)) return *status;
  c.child.send_signal(SIGKILL);
  return c.child.wait();
}

// The standard results of a command's end: true or fail, "exit" or
// "signal" (or "stopped", with a warning), and the code.
int push_command_result(lua_State* L, const char* function, std::string_view text, const proc::ExitStatus& status,
                        int stopped_by) {
  if (stopped_by != 0) {
    const char* name = sigabbrev_np(stopped_by);
    log::warn("quarnd::lua", std::string(function) + " command was stopped; ended it",
              {{"cmd", quarn::lossy_utf8(text)},
               {"signal", std::string("SIG") + (name ? name : std::to_string(stopped_by).c_str())}});
    luaL_pushfail(L);
    lua_pushliteral(L, "stopped");
    lua_pushinteger(L, stopped_by);
    return 3;
  }
  const bool signalled = status.signal != 0;
  const int code = signalled ? status.signal : status.code;
  if (!signalled && code == 0) lua_pushboolean(L, 1);
  else luaL_pushfail(L);
  lua_pushstring(L, signalled ? "signal" : "exit");
  lua_pushinteger(L, code);
  return 3;
}

// os.execute([command]): the command, waited for, with the standard
// function's results (true or fail, "exit" or "signal", the code; fail, the
// error text and its number when it cannot start). Code that waited on a
// command the stop ended goes no further: it raises "the daemon is
// stopping".
int execute_command(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushboolean(L, 1);  // a shell is there
    return 1;
  }
  size_t n = 0;
  const char* text = luaL_checklstring(L, 1, &n);
  if (std::memchr(text, '\0', n)) luaL_argerror(L, 1, "string contains a NUL byte");
  bool refused = false;
  int errnum = 0;
  int stopped_by = 0;
  std::optional<proc::ExitStatus> status;
  if (auto c = start_lua_command(std::string_view(text, n), proc::Stdio::Null, proc::Stdio::Inherit, refused, errnum))
    status = end_lua_command(*c, stopped_by);
  // Raised with no C++ object left in this frame.
  if (refused || stop_requested() || daemon_stopping()) {
    lua_pushstring(L, kStoppingText);
    return lua_error(L);
  }
  if (!status) {
    luaL_pushfail(L);
    lua_pushstring(L, std::strerror(errnum));
    lua_pushinteger(L, errnum);
    return 3;
  }
  return push_command_result(L, "os.execute", std::string_view(text, n), *status, stopped_by);
}

// io.popen's file: the io library's own stream first, so that every file
// method works on it, then the command it reads from or writes to.
struct PipedFile {
  luaL_Stream stream;
  LuaCommandChild* command;
  char* text;  // the command's text, for the warning of a stopped one
};

// Set in the registry while the interpreter closes.
const char closing_key = 0;

// The file's close (f:close(), io.close(f), or its collection): the pipe
// is closed, the command waited for, and its results are os.execute's. A
// file still open when its interpreter closes (a reload) ends its command
// first: nothing can read it any more, and waiting for it would hold the
// reload until it ends.
int close_piped_file(lua_State* L) {
  auto* p = static_cast<PipedFile*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  std::unique_ptr<LuaCommandChild> command(std::exchange(p->command, nullptr));
  std::unique_ptr<char[]> text(std::exchange(p->text, nullptr));
  if (p->stream.f) std::fclose(p->stream.f);
  p->stream.f = nullptr;
  if (!command) return luaL_fileresult(L, 0, nullptr);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &closing_key);
  const bool closing = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (closing) command->child.send_signal(SIGKILL);
  int stopped_by = 0;
  const proc::ExitStatus status = end_lua_command(*command, stopped_by);
  return push_command_result(L, "io.popen", text ? std::string_view(text.get()) : std::string_view(), status,
                             stopped_by);
}

// io.popen(command [, mode]): the standard function, with the command
// started as os.execute's is; mode "r" reads its output (its input is
// /dev/null), "w" writes its input (its output is the daemon's).
int open_piped_file(lua_State* L) {
  size_t n = 0;
  const char* text = luaL_checklstring(L, 1, &n);
  if (std::memchr(text, '\0', n)) luaL_argerror(L, 1, "string contains a NUL byte");
  const char* mode = luaL_optstring(L, 2, "r");
  const bool reading = std::strcmp(mode, "r") == 0;
  luaL_argcheck(L, reading || std::strcmp(mode, "w") == 0, 2, "invalid mode");
  // Made before the child: a file that cannot be made starts nothing. With
  // closef unset, its collection does nothing until the command is in it.
  auto* p = static_cast<PipedFile*>(lua_newuserdatauv(L, sizeof(PipedFile), 0));
  p->stream.f = nullptr;
  p->stream.closef = nullptr;
  p->command = nullptr;
  p->text = nullptr;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  bool refused = false;
  int errnum = 0;
  {
    auto c = start_lua_command(std::string_view(text, n), reading ? proc::Stdio::Null : proc::Stdio::Pipe,
                               reading ? proc::Stdio::Pipe : proc::Stdio::Inherit, refused, errnum);
    if (c) {
      auto kept_text = std::make_unique<char[]>(n + 1);
      std::memcpy(kept_text.get(), text, n + 1);
      quarn::UniqueFd fd = reading ? c->child.take_stdout() : c->child.take_stdin();
      FILE* f = fd ? ::fdopen(fd.get(), mode) : nullptr;
      if (f) {
        // Nothing below throws: the file, the text and the command are
        // the stream's from here.
        fd.release();
        p->text = kept_text.release();
        p->command = c.release();
        p->stream.f = f;
        p->stream.closef = guarded<close_piped_file>;
      } else {
        errnum = fd ? errno : EBADF;
        int stopped_by = 0;
        fd.reset();
        c->child.send_signal(SIGKILL);
        (void)end_lua_command(*c, stopped_by);
      }
    }
  }
  if (refused) {
    lua_pushstring(L, kStoppingText);
    return lua_error(L);
  }
  if (!p->stream.closef) {
    errno = errnum;
    return luaL_fileresult(L, 0, text);
  }
  return 1;
}

// Lua does not verify bytecode: a binary chunk with a few bytes changed can
// crash the whole daemon. Every way a script loads code takes text only,
// whatever mode it asks for; a binary chunk gives Lua's own error ("attempt
// to load a binary chunk (mode is 't')") to the script.

// load(chunk [, chunkname [, mode [, env]]]) and loadfile([filename [, mode
// [, env]]]): the standard function (upvalue 1) with the same arguments but
// "t" at the mode's position (upvalue 2); an env argument keeps its meaning,
// given or not.
int call_with_text_mode(lua_State* L) {
  const int mode_at = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
  const bool env_given = lua_gettop(L) > mode_at;
  lua_settop(L, env_given ? mode_at + 1 : mode_at - 1);
  const int base = lua_gettop(L);
  luaL_checkstack(L, mode_at + 3, nullptr);
  lua_pushvalue(L, lua_upvalueindex(1));
  for (int i = 1; i < mode_at; ++i) lua_pushvalue(L, i);
  lua_pushliteral(L, "t");
  if (env_given) lua_pushvalue(L, mode_at + 1);
  lua_call(L, env_given ? mode_at + 1 : mode_at, LUA_MULTRET);
  return lua_gettop(L) - base;
}

int dofile_continue(lua_State* L, int, lua_KContext) { return lua_gettop(L) - 1; }

// dofile([filename]): text chunks only; the file may yield, like the
// standard one.
int dofile_text_only(lua_State* L) {
  const char* name = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, name, "t") != LUA_OK) return lua_error(L);
  lua_callk(L, 0, LUA_MULTRET, 0, dofile_continue);
  return dofile_continue(L, 0, 0);
}

// The searcher of Lua files on package.path, text chunks only (the standard
// one loads bytecode too).
int search_lua_text(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getglobal(L, LUA_LOADLIBNAME);
  if (!lua_istable(L, -1)) return 0;
  lua_getfield(L, -1, "path");
  const char* path = lua_tostring(L, -1);
  if (!path) luaL_error(L, "'package.path' must be a string");
  lua_getfield(L, -2, "searchpath");
  lua_pushstring(L, name);
  lua_pushstring(L, path);
  lua_call(L, 2, 2);  // file name, or nil and the places tried
  if (lua_isnil(L, -2)) return 1;
  lua_pop(L, 1);
  const char* file = lua_tostring(L, -1);
  if (luaL_loadfilex(L, file, "t") != LUA_OK)
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
  lua_pushstring(L, file);
  return 2;
}

void force_text_mode(lua_State* L, const char* name, int mode_at) {
  lua_getglobal(L, name);
  lua_pushinteger(L, mode_at);
  lua_pushcclosure(L, call_with_text_mode, 2);
  lua_setglobal(L, name);
}

// Once the time limit or a stop has raised its error, the error has to reach
// the daemon's own call. Lua runs a message handler with hooks off when the
// error comes from a hook, so a handler that loops there could never be
// stopped again; and a handler that turns the error into a value of its own
// would let the code go on. xpcall's handler (upvalue 1) therefore sees only
// the script's own errors: the limit's and the stop's pass it by unchanged.
int guarded_message_handler(lua_State* L) {
  if (stop_requested() || budget_spent()) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// After the protected call of xpcall_guarded: (true, results...) on
// success, (false, error) on failure. `base` is how many slots below the
// results are not results (the wrapped handler).
int xpcall_finish(lua_State* L, int status, lua_KContext base) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(base);
}

// xpcall(f, msgh, ...) with msgh wrapped, made in one C function as the
// standard one is: a wrapper around the standard function would cost a
// second C level per call, and nested calls would run out of C stack at
// half the standard depth. Yields inside f work as with the standard one.
int xpcall_guarded(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  luaL_checkstack(L, 2, nullptr);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, guarded_message_handler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);  // the first result on success
  lua_pushvalue(L, 1);    // f
  lua_rotate(L, 3, 2);    // true and f go below f's arguments
  const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, xpcall_finish);
  return xpcall_finish(L, status, 2);
}

int open_interpreter(lua_State* L) {
  static const luaL_Reg libs[] = {
      {LUA_GNAME, luaopen_base},          {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
      {LUA_TABLIBNAME, luaopen_table},    {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
      {LUA_STRLIBNAME, luaopen_string},   {LUA_UTF8LIBNAME, luaopen_utf8},    {LUA_MATHLIBNAME, luaopen_math},
  };
  for (const auto& lib : libs) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }

  // No native code: no C path, no C searchers, no loadlib.
  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "cpath");
  lua_pushcfunction(L, loadlib_disabled);
  lua_setfield(L, -2, "loadlib");
  // Nothing is found through the working directory (which may be shared
  // with other users) or the system's Lua directories: require finds the
  // modules directory's files through the runtime's own searcher, the
  // builtins through package.loaded, and elsewhere only where a script
  // points package.path itself.
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "path");
  lua_getfield(L, -1, "searchers");
  if (lua_istable(L, -1)) {
    // 1 preload, 2 Lua files, 3 C libraries, 4 all-in-one C libraries.
    for (lua_Integer i = static_cast<lua_Integer>(lua_rawlen(L, -1)); i >= 3; --i) {
      lua_pushnil(L);
      lua_rawseti(L, -2, i);
    }
    lua_pushcfunction(L, search_lua_text);
    lua_rawseti(L, -2, 2);
  }
  lua_pop(L, 2);

  lua_pushcfunction(L, xpcall_guarded);
  lua_setglobal(L, "xpcall");

  force_text_mode(L, "load", 3);
  force_text_mode(L, "loadfile", 2);
  lua_pushcfunction(L, dofile_text_only);
  lua_setglobal(L, "dofile");

  lua_getglobal(L, LUA_OSLIBNAME);
  lua_pushcfunction(L, exit_disabled);
  lua_setfield(L, -2, "exit");
  lua_pushcfunction(L, guarded<execute_command>);
  lua_setfield(L, -2, "execute");
  lua_pop(L, 1);
  lua_getglobal(L, LUA_IOLIBNAME);
  lua_pushcfunction(L, guarded<open_piped_file>);
  lua_setfield(L, -2, "popen");
  lua_pop(L, 1);
  // Made here, so that setting it at the close allocates nothing.
  lua_pushboolean(L, 0);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &closing_key);

  install_array_marker(L);
  return 0;
}

int tostring_value(lua_State* L) {
  luaL_tolstring(L, 1, nullptr);
  return 1;
}

}  // namespace

Interpreter::Interpreter(lua_State* L) : L_(L), life_(std::make_shared<InterpreterLife>()) { life_->L = L; }

Interpreter::~Interpreter() {
  life_->alive = false;
  // The key exists (open_interpreter): setting it allocates nothing.
  if (lua_checkstack(L_, 1)) {
    lua_pushboolean(L_, 1);
    lua_rawsetp(L_, LUA_REGISTRYINDEX, &closing_key);
  }
  lua_close(L_);
}

quarn::Result<std::unique_ptr<Interpreter>> Interpreter::create() {
  lua_State* L = luaL_newstate();
  if (!L) return quarn::Error("failed to create lua interpreter: out of memory");
  lua_atpanic(L, on_panic);
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, kBudgetHookCount);
  std::unique_ptr<Interpreter> interp(new Interpreter(L));
  lua_pushcfunction(L, open_interpreter);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    std::string text = error_text(L, -1);
    lua_pop(L, 1);
    return quarn::Error("failed to create lua interpreter: " + text);
  }
  return interp;
}

CallBudget::CallBudget() : outermost_(!t_budget.open) {
  if (!outermost_) return;
  BudgetState& b = t_budget;
  b.limit_ns = g_limit_ns.load(std::memory_order_relaxed);
  b.message.clear();  // made once the budget is spent
  b.start_ns = -1;    // read at the first hook
  b.spent = false;
  b.open = true;
}

CallBudget::~CallBudget() {
  if (outermost_) t_budget.open = false;
}

StopScope::StopScope(const std::atomic<bool>* stop) : outer_(t_stop) { t_stop = stop; }

StopScope::~StopScope() { t_stop = outer_; }

bool stop_requested() { return t_stop && t_stop->load(std::memory_order_relaxed); }

void end_waited_children() {
  auto& w = waited_children();
  std::unique_lock lock(w.mutex);
  // The children being started are listed within moments (the caller has
  // set the stop flag, so no other starts); past that they are ended by
  // their listing, on their own threads.
  w.started.wait_for(lock, std::chrono::seconds(1), [&] { return w.starting == 0; });
  for (auto& c : w.live)
    if (auto s = c.lock()) s->send_signal(SIGKILL);
}

WaitedChild::WaitedChild(const std::atomic<bool>* stop) : stop_(stop) {
  auto& w = waited_children();
  std::lock_guard lock(w.mutex);
  // The stop sets its flag before it takes this lock to end the listed
  // children: either it waits for this start, or the flag reads true here.
  refused_ = stop_ && stop_->load(std::memory_order_relaxed);
  if (!refused_) ++w.starting;
}

void WaitedChild::started(const proc::ChildRef& child) {
  auto& w = waited_children();
  {
    std::lock_guard lock(w.mutex);
    if (refused_ || done_starting_) return;
    done_starting_ = true;
    --w.starting;
    child_ = child;
    if (child_) {
      w.live.push_back(child_);
      if (stop_ && stop_->load(std::memory_order_relaxed)) child_->send_signal(SIGKILL);
    }
  }
  w.started.notify_all();
}

WaitedChild::~WaitedChild() {
  started(nullptr);
  auto& w = waited_children();
  std::lock_guard lock(w.mutex);
  std::erase_if(w.live, [&](const std::weak_ptr<proc::ChildState>& c) {
    auto s = c.lock();
    return !s || s == child_;
  });
}

void set_daemon_stop_flag(const std::atomic<bool>* stop) { t_daemon_stop = stop; }

bool daemon_stopping() { return t_daemon_stop && t_daemon_stop->load(std::memory_order_relaxed); }

bool budget_spent() { return t_budget.open && t_budget.spent; }

void set_script_time_limit(std::chrono::milliseconds limit) {
  g_limit_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count(), std::memory_order_relaxed);
}

LuaRef::LuaRef(lua_State* L, std::shared_ptr<InterpreterLife> life) : life_(std::move(life)) {
  ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
}

void LuaRef::release() {
  if (life_ && life_->alive && ref_ != LUA_NOREF && ref_ != LUA_REFNIL) luaL_unref(life_->L, LUA_REGISTRYINDEX, ref_);
  ref_ = LUA_NOREF;
  life_.reset();
}

std::string error_text(lua_State* L, int index) {
  index = lua_absindex(L, index);
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(L, index, &n);
    return std::string(s, n);
  }
  if (lua_checkstack(L, 2)) {
    lua_pushcfunction(L, tostring_value);
    lua_pushvalue(L, index);
    if (lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      std::string text(s, n);
      lua_pop(L, 1);
      return text;
    }
    lua_pop(L, 1);
  }
  return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
}

quarn::Status run_chunk(lua_State* L, std::string_view text, const std::string& chunk_name, int nresults) {
  CallBudget budget;
  if (!lua_checkstack(L, 2)) return quarn::Error("lua stack overflow");
  if (luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(), "t") != LUA_OK) {
    std::string err = error_text(L, -1);
    lua_pop(L, 1);
    return quarn::Error(std::move(err));
  }
  if (lua_pcall(L, 0, nresults, 0) != LUA_OK) {
    std::string err = error_text(L, -1);
    lua_pop(L, 1);
    return quarn::Error(std::move(err));
  }
  return {};
}

std::optional<std::string> value_as_text(lua_State* L, int index) {
  int t = lua_type(L, index);
  if (t == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(L, index, &n);
    return std::string(s, n);
  }
  if (t == LUA_TNUMBER) {
    lua_pushvalue(L, index);
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);  // converts the copy only
    std::string text(s, n);
    lua_pop(L, 1);
    return text;
  }
  return std::nullopt;
}

std::string arg_text(lua_State* L, int arg) {
  auto text = value_as_text(L, arg);
  if (!text) luaL_typeerror(L, arg, "string");
  if (!quarn::is_valid_utf8(*text)) luaL_argerror(L, arg, "string is not valid UTF-8");
  return std::move(*text);
}

std::string arg_lossy_text(lua_State* L, int arg) {
  auto text = value_as_text(L, arg);
  if (!text) luaL_typeerror(L, arg, "string");
  return quarn::lossy_utf8(*text);
}

std::string arg_c_text(lua_State* L, int arg) {
  std::string text = arg_text(L, arg);
  if (text.find('\0') != std::string::npos) luaL_argerror(L, arg, "string contains a NUL byte");
  return text;
}

void arg_function(lua_State* L, int arg) {
  if (lua_type(L, arg) != LUA_TFUNCTION) luaL_typeerror(L, arg, "function");
}

namespace {
// 2^64 as a float.
constexpr double kTwoTo64 = 18446744073709551616.0;

bool number_to_u64(lua_State* L, int index, uint64_t& out) {
  if (lua_isinteger(L, index)) {
    lua_Integer i = lua_tointeger(L, index);
    if (i < 0) return false;
    out = static_cast<uint64_t>(i);
    return true;
  }
  // A fraction is cut toward zero, but a negative one is still negative:
  // -0.5 is refused as -1 is, not taken as 0.
  double d = lua_tonumber(L, index);
  if (!(d >= 0.0 && d < kTwoTo64)) return false;  // NaN fails too
  out = static_cast<uint64_t>(std::trunc(d));
  return true;
}
}  // namespace

uint64_t arg_u64(lua_State* L, int arg) {
  uint64_t out = 0;
  int t = lua_type(L, arg);
  if (t == LUA_TNUMBER) {
    if (!number_to_u64(L, arg, out)) luaL_argerror(L, arg, "number is not a non-negative 64-bit integer");
    return out;
  }
  if (t == LUA_TSTRING) {
    const char* s = lua_tostring(L, arg);
    if (lua_stringtonumber(L, s) == 0) luaL_argerror(L, arg, "string does not read as a number");
    bool ok = number_to_u64(L, -1, out);
    lua_pop(L, 1);
    if (!ok) luaL_argerror(L, arg, "number is not a non-negative 64-bit integer");
    return out;
  }
  luaL_typeerror(L, arg, "number");
  return 0;
}

void arg_optional_table(lua_State* L, int arg) {
  int t = lua_type(L, arg);
  if (t != LUA_TNONE && t != LUA_TNIL && t != LUA_TTABLE) luaL_typeerror(L, arg, "table");
}

}  // namespace quarnd::lua
