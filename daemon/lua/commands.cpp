// quarn.exec and quarn.notify. Each call hands its program to a waiter
// thread and returns: the Lua thread never waits for a child. The waiter
// starts the child, waits for it by its pid and logs how it ended from its
// own copies of the texts.
//
// Waiters are bounded, and so are the calls waiting for one: a handler that
// notifies on every event of a burst, with a notification program that
// takes seconds, would otherwise start a thread and a child per event.
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/drop_report.hpp"
#include "daemon/log.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "daemon/process.hpp"
#include "shared/clock.hpp"
#include "shared/tuning.hpp"
#include "shared/utf8.hpp"

namespace quarnd::lua {

namespace {

// Waiting for a child needs little stack.
constexpr size_t kWaiterStack = 256 * 1024;
// A waiter with nothing to do for this long ends.
constexpr auto kWaiterIdle = std::chrono::seconds(30);
// At most this many children (one waiter thread each) at once...
constexpr size_t kMaxWaiters = 32;
// ...and this many calls waiting for a free waiter; beyond it a call is dropped.
constexpr size_t kMaxWaiting = 4096;
// Drops are logged and kept as a recent error at most this often (the last
// ones of a burst at the end of the period).
constexpr auto kDropReportEvery = std::chrono::seconds(1);

// Threads that each start one child and wait for it. A job goes to an idle
// thread when there is one, else to a new thread up to kMaxWaiters, else
// into a queue that the threads take from as their children end.
class Waiters {
 public:
  // Nullopt when the job was handed over or queued, and when it was dropped
  // (the drop is reported here); else the OS error text of a thread that
  // could not be created (the job is then dropped, nothing started).
  std::optional<std::string> submit(std::function<void()> job, const std::shared_ptr<RecentErrorRing>& ring) {
    {
      std::unique_lock lock(m_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        cv_.notify_one();
        return std::nullopt;
      }
      if (threads_ >= kMaxWaiters) {
        if (jobs_.size() < max_waiting_) {
          jobs_.push_back(std::move(job));
          return std::nullopt;
        }
        lock.unlock();
        {
          std::lock_guard ring_lock(ring_m_);
          ring_ = ring;
        }
        drops_.dropped();
        return std::nullopt;
      }
      ++threads_;
    }
    auto owned = std::make_unique<Start>(Start{this, std::move(job)});
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_attr_setstacksize(&attr, kWaiterStack);
      pthread_t thread;
      rc = pthread_create(&thread, &attr, &Waiters::body, owned.get());
      pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
      std::lock_guard lock(m_);
      --threads_;
      return quarn::Error::os_text(rc);
    }
    owned.release();  // the thread owns it now
    return std::nullopt;
  }

 private:
  struct Start {
    Waiters* self;
    std::function<void()> first;
  };

  // The report of the calls dropped since the last one.
  void told(uint64_t dropped) {
    std::shared_ptr<RecentErrorRing> ring;
    {
      std::lock_guard lock(ring_m_);
      ring = ring_;
    }
    // Recorded before it is logged: whoever has read the log line finds it
    // among the recent errors.
    if (ring)
      ring->record(RecentError{quarn::now_ms(), std::nullopt,
                               "too many quarn.exec and quarn.notify calls waiting; " + std::to_string(dropped) +
                                   " dropped"});
    log::warn(kTarget, "too many quarn.exec and quarn.notify calls waiting; dropping calls",
              {{"dropped", dropped}, {"running", kMaxWaiters}, {"waiting", max_waiting_}});
  }

  static void run(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      log::error(kTarget, "lua child waiter failed", {{"error", e.what()}});
    }
    job = nullptr;
  }

  static void* body(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    Waiters& w = *start->self;
    std::function<void()> job = std::move(start->first);
    start.reset();
    for (;;) {
      run(job);
      std::unique_lock lock(w.m_);
      if (w.jobs_.empty()) {
        ++w.idle_;
        w.cv_.wait_for(lock, kWaiterIdle, [&] { return !w.jobs_.empty(); });
        --w.idle_;
      }
      if (w.jobs_.empty()) {
        --w.threads_;
        return nullptr;
      }
      job = std::move(w.jobs_.front());
      w.jobs_.pop_front();
    }
  }

  // The test suite cuts the queue short.
  const size_t max_waiting_ = quarn::tuned_count("QUARND_TEST_LUA_CHILD_QUEUE_LIMIT", kMaxWaiting);
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  // The ring of the runtime whose calls were dropped last.
  std::mutex ring_m_;
  std::shared_ptr<RecentErrorRing> ring_;
  DropReport drops_{kDropReportEvery, [this](uint64_t dropped) { told(dropped); }};
};

// Never destroyed: detached waiters may outlive static destruction at exit.
Waiters& waiters() {
  static Waiters* w = new Waiters;
  return *w;
}

std::optional<std::string> start_waiter(const std::shared_ptr<RecentErrorRing>& ring, std::function<void()> job) {
  return waiters().submit(std::move(job), ring);
}

// The code and signal fields of a child that did not succeed: a child ended
// by a signal has no exit code.
void log_unsuccessful(std::string_view message, const char* what_key, const std::string& what,
                      const proc::ExitStatus& status) {
  if (status.signal != 0)
    log::warn(kTarget, message, {{what_key, what}, {"code", "none"}, {"signal", status.signal}});
  else
    log::warn(kTarget, message, {{what_key, what}, {"code", status.code}});
}

int l_exec(lua_State* L) {
  // Not runtime_of: a command still runs while an interpreter is closed.
  auto* rt = static_cast<LuaRuntime*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::string cmd = arg_c_text(L, 1);
  auto failed = start_waiter(rt ? rt->recent_errors : nullptr, [cmd] {
    auto child = proc::spawn(proc::Command{{"sh", "-c", cmd}});
    if (!child) {
      log::error(kTarget, "quarn.exec failed to spawn", {{"cmd", cmd}, {"error", child.error().message}});
      return;
    }
    proc::ExitStatus status = child->wait();
    if (!status.success()) log_unsuccessful("quarn.exec exited non-zero", "cmd", cmd, status);
  });
  if (failed) log::error(kTarget, "quarn.exec failed to spawn", {{"cmd", cmd}, {"error", *failed}});
  return 0;
}

// An opts field as text (a string or a number, valid UTF-8, no NUL byte);
// anything else counts as absent.
std::optional<std::string> opt_text(lua_State* L, int opts, const char* key) {
  if (!lua_istable(L, opts)) return std::nullopt;
  lua_getfield(L, opts, key);
  auto text = value_as_text(L, -1);
  lua_pop(L, 1);
  if (!text || !quarn::is_valid_utf8(*text) || text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// The timeout: an integer, a float in [-2^63, 2^63) truncated toward zero,
// or a string reading as either; anything else counts as absent.
std::optional<int64_t> opt_timeout(lua_State* L, int opts) {
  if (!lua_istable(L, opts)) return std::nullopt;
  lua_getfield(L, opts, "timeout");
  std::optional<int64_t> out;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    if (std::strlen(s) != n || lua_stringtonumber(L, s) == 0) {
      lua_pop(L, 1);
      return std::nullopt;
    }
    lua_replace(L, -2);  // the number in place of the string
  }
  if (lua_isinteger(L, -1)) {
    out = lua_tointeger(L, -1);
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    double d = lua_tonumber(L, -1);
    if (d >= -kTwoTo63 && d < kTwoTo63) out = static_cast<int64_t>(std::trunc(d));
  }
  lua_pop(L, 1);
  return out;
}

int l_notify(lua_State* L) {
  LuaRuntime& rt = runtime_of(L);
  std::string message = arg_c_text(L, 1);
  arg_optional_table(L, 2);
  const std::string title = opt_text(L, 2, "title").value_or("quarn");
  const std::string urgency = opt_text(L, 2, "urgency").value_or(rt.notifications.default_urgency);
  const int64_t timeout = opt_timeout(L, 2).value_or(rt.notifications.default_timeout_ms);
  const std::optional<std::string> icon = opt_text(L, 2, "icon");

  std::vector<std::string> argv = {rt.notifications.notify_send_path,
                                   "--app-name",
                                   "quarn",
                                   "--urgency",
                                   urgency,
                                   "--expire-time",
                                   std::to_string(timeout)};
  if (icon) {
    argv.push_back("--icon");
    argv.push_back(*icon);
  }
  // notify-send would read a leading "-" as an option and show nothing.
  if (title.rfind('-', 0) == 0 || message.rfind('-', 0) == 0) argv.push_back("--");
  argv.push_back(title);
  argv.push_back(message);

  // A notification still waited on when the daemon stops is ended with its
  // process group, as os.execute's command is, and one still queued then
  // never starts: a notification program that hangs does not outlive the
  // daemon. It runs apart from the daemon's terminal, as os.execute's
  // command does: in its own group of the terminal's session, a program
  // that touched the terminal would be stopped by job control for good.
  auto failed = start_waiter(rt.recent_errors, [argv = std::move(argv), stopping = rt.stopping] {
    const std::string& program = argv.front();
    WaitedChild listed(stopping.get());
    if (listed.refused()) return;
    proc::Command command{argv};
    command.own_group = true;
    command.own_session = true;
    command.in = proc::Stdio::Null;
    auto child = proc::spawn(command);
    listed.started(child ? child.value().state() : nullptr);
    if (!child) {
      log::warn(kTarget, "quarn.notify failed", {{"program", program}, {"error", child.error().message}});
      return;
    }
    proc::ExitStatus status = child->wait();
    if (!status.success()) log_unsuccessful("quarn.notify failed", "program", program, status);
  });
  if (failed)
    log::warn(kTarget, "quarn.notify failed", {{"program", rt.notifications.notify_send_path}, {"error", *failed}});

  rt.state_commands.send(cmd::Emit{new_event("quarn.notify.sent", AdapterSource::System,
                                             json{{"message", message}, {"title", title}, {"urgency", urgency}})});
  return 0;
}

}  // namespace

void register_command_functions(lua_State* L, int quarn_index, LuaRuntime& rt) {
  set_native(L, quarn_index, "exec", guarded<l_exec>, rt);
  set_native(L, quarn_index, "notify", guarded<l_notify>, rt);
}

}  // namespace quarnd::lua
