#include "daemon/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

struct SpawnGuards {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnGuards() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnGuards() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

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
  if (own_group()) {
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

  SpawnGuards g;
  UniqueFd parent_end[3];
  UniqueFd child_end[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      if (int rc = posix_spawn_file_actions_addopen(&g.fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0))
        return fail(rc);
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
      if (int rc = posix_spawn_file_actions_adddup2(&g.fa, child_end[i].get(), i)) return fail(rc);
    }
  }
  // Nothing but 0-2 crosses: some descriptors (a Lua io.open file) are not
  // close-on-exec.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&g.fa, 3)) return fail(rc);

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.adapter_child) {
    // A process group of its own, led by the child (see the header).
    posix_spawnattr_setpgroup(&g.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }

  // Default dispositions for SIGPIPE and every signal the daemon ignores,
  // and an empty mask: children must not inherit the daemon's choices.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN)
      sigaddset(&defaults, sig);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&g.attr, &defaults);
  posix_spawnattr_setsigmask(&g.attr, &empty);
  posix_spawnattr_setflags(&g.attr, flags);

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

  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, argv[0], &g.fa, &g.attr, argv.data(), env)) return fail(rc);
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
  auto state = std::make_shared<ChildState>(pid, std::move(pidfd), cmd.adapter_child);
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
  if (!child->state()->own_group()) {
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
