#include "daemon/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace quarnd::proc {

using quarn::Error;
using quarn::Result;
using quarn::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// ---- Background reaper -------------------------------------------------
// One thread polls the pidfds of children nobody waits for any more, sends
// the delayed SIGKILLs and reaps each child as it exits.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = new Reaper();  // never destroyed: detached thread uses it
    return *r;
  }

  void add(ChildRef child, std::optional<Clock::time_point> kill_at) {
    {
      std::lock_guard lock(mutex_);
      if (!started_) start_locked();
      if (started_) {
        entries_.push_back({std::move(child), kill_at});
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
        return;
      }
    }
    // No reaper thread: settle the child here. A grace period becomes an
    // immediate SIGKILL so that this caller is not held up.
    if (kill_at) child->send_signal(SIGKILL);
    child->wait_blocking();
  }

  size_t backlog() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    ChildRef child;
    std::optional<Clock::time_point> kill_at;
  };

  void start_locked() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return;
    try {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    } catch (const std::exception&) {
      wake_.reset();
    }
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      int timeout = -1;
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        for (auto& e : entries_) {
          fds.push_back({e.child->pidfd(), POLLIN, 0});
          if (e.kill_at) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*e.kill_at - now).count();
            ms = std::max<int64_t>(ms, 0);
            if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
          }
        }
      }
      ::poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_.get(), &v, sizeof v);
      }
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      for (auto& e : entries_) {
        if (e.child->try_reap()) continue;
        if (e.kill_at && *e.kill_at <= now) {
          e.child->send_signal(SIGKILL);
          e.kill_at.reset();
        }
      }
      std::erase_if(entries_, [](const Entry& e) { return e.child->reaped(); });
    }
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  UniqueFd wake_;
  bool started_ = false;
};

// ---- Adapter children, killed at shutdown ------------------------------
struct AdapterChildren {
  std::mutex mutex;
  std::vector<std::weak_ptr<ChildState>> live;
};

AdapterChildren& adapter_children() {
  static AdapterChildren* a = new AdapterChildren();
  return *a;
}

void track_adapter_child(const ChildRef& c) {
  auto& a = adapter_children();
  std::lock_guard lock(a.mutex);
  std::erase_if(a.live, [](const std::weak_ptr<ChildState>& w) {
    auto s = w.lock();
    return !s || s->reaped();
  });
  a.live.push_back(c);
}

// Moves a descriptor above 2 so that the dup2 actions of a spawn never
// clobber one another; keeps close-on-exec.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// ---- Launching ---------------------------------------------------------
// A child is started the way posix_spawn does it (a clone that shares the
// daemon's memory and holds up only the calling thread until the exec), with
// one step posix_spawn has no attribute for: an adapter child asks the
// kernel to SIGKILL it when the daemon dies, so that podman or git never
// outlive a daemon killed outright. Only the calling thread is its parent in
// the kernel's eyes; adapter children are started from the runtime's
// workers, which live as long as the daemon.

// Everything the child needs, prepared by the parent: between the clone and
// the exec the child shares the daemon's memory while the daemon's other
// threads run on, so it makes nothing but raw system calls (no allocation,
// no lock, nothing a sanitizer's interceptors would record for the daemon).
struct LaunchPlan {
  enum class Fd : uint8_t { Keep, Null, Dup };
  Fd fd_mode[3] = {Fd::Keep, Fd::Keep, Fd::Keep};
  int dup_from[3] = {-1, -1, -1};  // above 2
  bool new_group = false;
  bool new_session = false;
  bool die_with_parent = false;
  pid_t parent = 0;
  unsigned max_fd = 0;  // for closing without close_range
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* const* candidates = nullptr;  // program paths to try, in order
  volatile int error = 0;                   // set by a child that could not exec
};

#define QUARN_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

QUARN_CHILD_CODE inline __attribute__((always_inline)) long raw(long nr, long a = 0, long b = 0, long c = 0,
                                                                long d = 0) {
  return ::syscall(nr, a, b, c, d);
}

// The kernel's signal set: 64 signals.
constexpr long kKernelSigsetBytes = 8;

[[noreturn]] QUARN_CHILD_CODE void child_failed(LaunchPlan* plan, long err) {
  plan->error = static_cast<int>(err != 0 ? err : EINVAL);
  for (;;) raw(SYS_exit, 127);
}

QUARN_CHILD_CODE int launch_child(void* arg) {
  auto* plan = static_cast<LaunchPlan*>(arg);
  if (plan->die_with_parent) {
    if (raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(plan, errno);
    // The daemon may have died before the request took hold.
    if (raw(SYS_getppid) != plan->parent) child_failed(plan, ESRCH);
  }
  if (plan->new_session) {
    if (raw(SYS_setsid) < 0) child_failed(plan, errno);
  } else if (plan->new_group && raw(SYS_setpgid, 0, 0) != 0) {
    child_failed(plan, errno);
  }
  for (int i = 0; i < 3; ++i) {
    int from = -1;
    if (plan->fd_mode[i] == LaunchPlan::Fd::Null) {
      from = static_cast<int>(
          raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), i == 0 ? O_RDONLY : O_WRONLY));
      if (from < 0) child_failed(plan, errno);
    } else if (plan->fd_mode[i] == LaunchPlan::Fd::Dup) {
      from = plan->dup_from[i];
    } else {
      continue;
    }
    if (from != i) {
      if (raw(SYS_dup3, from, i, 0) < 0) child_failed(plan, errno);
      if (plan->fd_mode[i] == LaunchPlan::Fd::Null) raw(SYS_close, from);
    }
  }
  // Nothing but 0-2 crosses: some descriptors (a Lua io.open file) are not
  // close-on-exec.
  if (raw(SYS_close_range, 3, ~0U, 0) != 0)
    for (unsigned fd = 3; fd < plan->max_fd; ++fd) raw(SYS_close, fd);
  // Default dispositions and an empty mask: the child inherits none of the
  // daemon's choices, and no handler of the daemon's can run in it before
  // the exec. A zeroed kernel sigaction is SIG_DFL on every architecture.
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    unsigned long act[4] = {0, 0, 0, 0};
    raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(act), 0, kKernelSigsetBytes);
  }
  unsigned long none = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetBytes);
  // As execvp: a missing or unsearchable entry goes on to the next one; a
  // permission failure is reported if nothing else runs; any other failure
  // ends the search.
  long last = ENOENT;
  bool denied = false;
  for (const char* const* c = plan->candidates; *c; ++c) {
    raw(SYS_execve, reinterpret_cast<long>(*c), reinterpret_cast<long>(plan->argv), reinterpret_cast<long>(plan->envp));
    last = errno;
    if (last == EACCES) {
      denied = true;
      continue;
    }
    if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV && last != ETIMEDOUT)
      child_failed(plan, last);
  }
  child_failed(plan, denied ? EACCES : last);
}

// The paths execvp would try for `program`, from the daemon's PATH.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string c(dir.empty() ? "." : dir);
    c += '/';
    c += program;
    out.push_back(std::move(c));
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// The C library's clone. ThreadSanitizer's own clone takes every clone for
// a fork and resets its bookkeeping in the child, which here shares the
// daemon's memory: the daemon's threads would then find their locks and
// history wiped. The child makes no call it would record, so it is passed
// by.
using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFn libc_clone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneFn fn = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* sym = libc ? ::dlsym(libc, "clone") : nullptr;
    return sym ? reinterpret_cast<CloneFn>(sym) : CloneFn(&::clone);
  }();
  return fn;
#else
  return &::clone;
#endif
}

// Clones and runs launch_child; the exec has happened (or failed, and the
// child has exited and been reaped) when this returns: 0 with the pid, or
// the error number. Signals stay blocked in the calling thread across the
// clone, so none reaches the child before it has reset its handlers.
int launch(LaunchPlan& plan, pid_t* pid) {
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child =
      libc_clone()(launch_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (child < 0) return clone_err;
  if (const int err = plan.error; err != 0) {
    int st;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The bytes kept of one captured stream.
struct Sink {
  std::string kept;
  uint64_t total = 0;
  size_t cap = 0;
  void take(const char* p, size_t n) {
    total += n;
    if (kept.size() < cap) kept.append(p, std::min(n, cap - kept.size()));
  }
};

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

// ---- ExitStatus --------------------------------------------------------
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit status: " + std::to_string(code);
}

// ---- ChildState --------------------------------------------------------
ChildState::~ChildState() {
  // Every owner hands an unreaped child to the reaper, which keeps it alive;
  // this only runs for a child that was never started properly.
  if (!reaped()) {
    send_signal(SIGKILL);
    wait_blocking();
  }
}

std::optional<ExitStatus> ChildState::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool ChildState::send_signal(int sig) {
  std::lock_guard lock(mutex_);
  if (reaped_.load(std::memory_order_relaxed)) return false;
  // The leader first, through its pidfd (it might have left its group),
  // then the group, whose id the unreaped leader keeps from reuse.
  const bool sent = sys_pidfd_send_signal(pidfd_.get(), sig) == 0;
  if (own_group()) ::kill(-pid_, sig);
  return sent;
}

std::optional<ExitStatus> ChildState::try_reap() {
  std::lock_guard lock(mutex_);
  if (reaped_.load(std::memory_order_relaxed)) return status_;
  if (adapter_child_) {
    // Has the leader exited? Then what it left in its group goes with it,
    // while its zombie still holds the group id.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
      return std::nullopt;
    ::kill(-pid_, SIGKILL);
  }
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus::from_wait_status(st);
      break;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: nothing left to wait for; record an unknown end.
    status_ = ExitStatus{};
    break;
  }
  reaped_.store(true, std::memory_order_release);
  return status_;
}

ExitStatus ChildState::wait_blocking() {
  for (;;) {
    if (auto s = try_reap()) return *s;
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

std::optional<ExitStatus> ChildState::wait_exit_or_stop(int& stop_signal) {
  for (;;) {
    if (auto s = try_reap()) return s;
    // Looked at, not reaped: the reaping stays with try_reap, under the
    // record's lock.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return wait_blocking();  // reaped elsewhere meanwhile: try_reap has its status
    }
    if (info.si_code == CLD_STOPPED) {
      stop_signal = info.si_status;
      return std::nullopt;
    }
  }
}

// ---- Child -------------------------------------------------------------
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop();
    state_ = std::move(o.state_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (!state_) return;
  if (!state_->try_reap()) {
    state_->send_signal(SIGKILL);
    Reaper::instance().add(std::move(state_), std::nullopt);
  }
  state_.reset();
}

ChildRef Child::terminate_in_background(std::chrono::milliseconds grace) {
  in_.reset();
  out_.reset();
  err_.reset();
  ChildRef s = std::move(state_);
  if (s && !s->try_reap()) {
    s->send_signal(SIGTERM);
    Reaper::instance().add(s, Clock::now() + grace);
  }
  return s;
}

asio::awaitable<ExitStatus> wait_exit(ChildRef s) {
  if (auto st = s->try_reap()) co_return *st;
  auto ex = co_await asio::this_coro::executor;
  int dup = ::fcntl(s->pidfd(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) co_return s->wait_blocking();  // out of descriptors: the child has been told to go
  asio::posix::stream_descriptor d(ex, dup);
  for (;;) {
    co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    if (auto st = s->try_reap()) co_return *st;
  }
}

// ---- spawn -------------------------------------------------------------
Result<Child> spawn(const Command& cmd, int* errnum) {
  auto fail = [&](int e) -> Error {
    if (errnum) *errnum = e;
    return Error::os(e);
  };
  if (cmd.argv.empty()) return fail(EINVAL);
  for (auto& a : cmd.argv)
    if (has_nul(a)) return fail(EINVAL);
  for (auto& e : cmd.env)
    if (e.name.empty() || has_nul(e.name) || e.name.find('=') != std::string::npos ||
        (e.value && has_nul(*e.value)))
      return fail(EINVAL);

  LaunchPlan plan;
  UniqueFd parent_end[3];
  UniqueFd child_end[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      plan.fd_mode[i] = LaunchPlan::Fd::Null;
    } else if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
      // p[0] reads, p[1] writes; the child reads its stdin, writes the others.
      int r = above_stdio(p[0]);
      int w = r < 0 ? -1 : above_stdio(p[1]);
      if (r < 0 || w < 0) {
        int e = errno;
        if (r >= 0) ::close(r);
        else ::close(p[1]);
        return fail(e);
      }
      parent_end[i].reset(i == 0 ? w : r);
      child_end[i].reset(i == 0 ? r : w);
      plan.fd_mode[i] = LaunchPlan::Fd::Dup;
      plan.dup_from[i] = child_end[i].get();
    }
  }
  // Adapter children lead a process group of their own (see the header)
  // and end with the daemon.
  plan.new_group = cmd.adapter_child || cmd.own_group;
  plan.new_session = plan.new_group && cmd.own_session;
  plan.die_with_parent = cmd.adapter_child;
  plan.parent = ::getpid();
  rlimit nofile{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                    ? static_cast<unsigned>(std::min<rlim_t>(nofile.rlim_cur, 1u << 20))
                    : 1u << 16;

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (!cmd.env.empty()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool changed = std::any_of(cmd.env.begin(), cmd.env.end(), [&](const EnvChange& c) {
        return entry.size() > c.name.size() && entry.starts_with(c.name) && entry[c.name.size()] == '=';
      });
      if (!changed) envp.push_back(*e);
    }
    env_store.reserve(cmd.env.size());
    for (auto& c : cmd.env)
      if (c.value) env_store.push_back(c.name + "=" + *c.value);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> candidates = program_candidates(cmd.argv[0]);
  std::vector<const char*> candidate_ptrs;
  for (auto& c : candidates) candidate_ptrs.push_back(c.c_str());
  candidate_ptrs.push_back(nullptr);

  plan.argv = argv.data();
  plan.envp = env;
  plan.candidates = candidate_ptrs.data();
  pid_t pid = -1;
  if (int err = launch(plan, &pid)) return fail(err);
  for (auto& c : child_end) c.reset();

  UniqueFd pidfd(sys_pidfd_open(pid));
  if (!pidfd) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(e);
  }
  auto state = std::make_shared<ChildState>(pid, std::move(pidfd), cmd.adapter_child, cmd.own_group);
  if (cmd.adapter_child) track_adapter_child(state);
  return Child(std::move(state), std::move(parent_end[0]), std::move(parent_end[1]), std::move(parent_end[2]));
}

// ---- run (blocking) ----------------------------------------------------
Result<Output> run(Command cmd, const CaptureLimits& limits, int* errnum) {
  if (cmd.out == Stdio::Inherit) cmd.out = Stdio::Pipe;
  if (cmd.err == Stdio::Inherit) cmd.err = Stdio::Pipe;
  auto started = spawn(cmd, errnum);
  if (!started) return std::move(started).error();
  Child child = std::move(*started);
  UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
  Sink sinks[2];
  sinks[0].cap = limits.max_stdout;
  sinks[1].cap = limits.max_stderr;
  std::optional<Clock::time_point> deadline;
  if (limits.time_limit) deadline = Clock::now() + *limits.time_limit;
  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
  };

  Output out;
  std::vector<char> buf(kReadChunk);
  bool timed_out = false;
  while (fds[0] || fds[1]) {
    pollfd p[2];
    int idx[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i]) {
        p[n] = {fds[i].get(), POLLIN, 0};
        idx[n++] = i;
      }
    int t = remaining_ms();
    int r = ::poll(p, n, t);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      timed_out = true;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      ssize_t got = ::read(p[k].fd, buf.data(), buf.size());
      if (got > 0) sinks[idx[k]].take(buf.data(), static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fds[idx[k]].reset();
    }
  }
  if (!timed_out) {
    for (;;) {
      if (auto st = child.state()->try_reap()) {
        out.status = *st;
        break;
      }
      pollfd p{child.state()->pidfd(), POLLIN, 0};
      int r = ::poll(&p, 1, remaining_ms());
      if (r == 0) {
        timed_out = true;
        break;
      }
    }
  }
  if (timed_out) {
    out.timed_out = true;
    out.lingering = child.terminate_in_background(kKillGrace);
  }
  out.out = std::move(sinks[0].kept);
  out.err = std::move(sinks[1].kept);
  out.out_total = sinks[0].total;
  out.err_total = sinks[1].total;
  return out;
}

// ---- run_async ---------------------------------------------------------
namespace {

asio::awaitable<void> drain_async(asio::posix::stream_descriptor* d, Sink* sink) {
  if (!d) co_return;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await d->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (n > 0) sink->take(buf.data(), n);
    if (ec) co_return;  // end of stream (or a broken pipe: nothing more to read)
  }
}

// Waits for the child's exit, then gives its pipes kExitDrain more.
asio::awaitable<void> exit_then_drain(Child* child, std::optional<ExitStatus>* status) {
  *status = co_await child->async_wait();
  asio::steady_timer timer(co_await asio::this_coro::executor, kExitDrain);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> drain_and_wait(asio::posix::stream_descriptor* out, asio::posix::stream_descriptor* err,
                                     Sink* so, Sink* se, Child* child, ExitStatus* status) {
  using namespace asio::experimental::awaitable_operators;
  if (!child->state()->adapter_child()) {
    co_await (drain_async(out, so) && drain_async(err, se));
    *status = co_await child->async_wait();
    co_return;
  }
  // A group leader's exit kills its group, whose members then close the
  // pipes; one outside the group that holds them is not waited for.
  std::optional<ExitStatus> exited;
  co_await ((drain_async(out, so) && drain_async(err, se)) || exit_then_drain(child, &exited));
  if (!exited) exited = co_await child->async_wait();
  *status = *exited;
}

}  // namespace

asio::awaitable<Result<Output>> run_async(Command cmd, CaptureLimits limits, int* errnum) {
  using namespace asio::experimental::awaitable_operators;
  if (cmd.out == Stdio::Inherit) cmd.out = Stdio::Pipe;
  if (cmd.err == Stdio::Inherit) cmd.err = Stdio::Pipe;
  auto started = spawn(cmd, errnum);
  if (!started) co_return std::move(started).error();
  Child child = std::move(*started);
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> outd, errd;
  if (auto fd = child.take_stdout()) outd.emplace(ex, fd.release());
  if (auto fd = child.take_stderr()) errd.emplace(ex, fd.release());
  Sink so, se;
  so.cap = limits.max_stdout;
  se.cap = limits.max_stderr;
  Output out;
  auto* po = outd ? &*outd : nullptr;
  auto* pe = errd ? &*errd : nullptr;
  if (limits.time_limit) {
    asio::steady_timer timer(ex, *limits.time_limit);
    auto which = co_await (drain_and_wait(po, pe, &so, &se, &child, &out.status) ||
                           timer.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
      out.timed_out = true;
      outd.reset();
      errd.reset();
      out.lingering = child.terminate_in_background(kKillGrace);
    }
  } else {
    co_await drain_and_wait(po, pe, &so, &se, &child, &out.status);
  }
  out.out = std::move(so.kept);
  out.err = std::move(se.kept);
  out.out_total = so.total;
  out.err_total = se.total;
  co_return out;
}

void kill_adapter_children() {
  auto& a = adapter_children();
  std::lock_guard lock(a.mutex);
  for (auto& w : a.live)
    if (auto c = w.lock()) c->send_signal(SIGKILL);
}

size_t reaper_backlog() { return Reaper::instance().backlog(); }

}  // namespace quarnd::proc
