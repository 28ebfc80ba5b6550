// Child processes of the daemon (podman, git, the shell of Lua's exec,
// notify-send): started as posix_spawnp would start them, from an argument
// vector (never a shell of our own making), with a clean signal state and
// only descriptors 0-2, and reaped by their own pid on every path.
//
// A child is tracked through a pidfd: signals go to the pidfd (never to a
// pid that may have been reused), exits are waited for by polling it
// (blocking) or by an Asio wait on it (coroutines, cancellable), and the
// final waitpid(pid) happens exactly once. A Child dropped while its process
// may still run sends it SIGKILL and hands it to a background reaper thread.
//
// Adapter children (podman, git) run in a process group of their own, led by
// the child: a hook, a credential helper or a helper of podman that the child
// forks is in that group. Every signal goes to the whole group, and the
// group gets SIGKILL when its leader exits, just before the leader is
// reaped: while the leader is unreaped its pid, and so the group id, cannot
// be given to another process, so a group signal never reaches a stranger.
// They also end with the daemon, however it ends: the kernel sends them
// SIGKILL when the daemon dies (the parent-death signal), so that a daemon
// killed outright leaves no podman or git running. os.execute's commands and
// notifications are ended by an orderly stop of the daemon (see
// end_waited_children); quarn.exec's children are the user's and run on.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/result.hpp"
#include "shared/unique_fd.hpp"

namespace quarnd::proc {

// What one of the child's standard streams is connected to.
enum class Stdio : uint8_t { Inherit, Null, Pipe };

// One change to the daemon's environment for the child: set, or remove
// (no value).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on the daemon's PATH
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  std::vector<EnvChange> env;  // applied to the daemon's environment
  // Adapter children run in a process group of their own (see above) and
  // are killed, with their group, by kill_adapter_children() at shutdown.
  bool adapter_child = false;
  // A process group of its own, led by the child, without the adapter
  // children's other rules: signals go to the whole group, so that what the
  // child forks (a shell's commands) can be ended with it.
  bool own_group = false;
  // With own_group: a session of its own too, so the child has no
  // controlling terminal. Job control can then never stop it for touching
  // the daemon's terminal (it is not the terminal's foreground group), and
  // whatever asks the terminal for input (/dev/tty) gets an error instead.
  bool own_session = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code of a normal exit, else -1
  int signal = 0;  // the signal that ended it, else 0

  static ExitStatus from_wait_status(int status);
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: N" or "signal: N".
  std::string text() const;
};

// The shared record of one started process.
class ChildState {
 public:
  ChildState(pid_t pid, quarn::UniqueFd pidfd, bool adapter_child, bool own_group = false)
      : pid_(pid), pidfd_(std::move(pidfd)), adapter_child_(adapter_child), own_group_(adapter_child || own_group) {}
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  ~ChildState();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool adapter_child() const { return adapter_child_; }
  // True when the child leads a process group of its own (adapter children
  // among them).
  bool own_group() const { return own_group_; }
  // True once the process has been waited for.
  bool reaped() const { return reaped_.load(std::memory_order_acquire); }
  std::optional<ExitStatus> status() const;

  // Sends a signal unless the process has been reaped (so never to a
  // stranger); to the whole group for a group leader. True when the child
  // itself was signalled.
  bool send_signal(int sig);
  // waitpid(pid, WNOHANG): the status once the process has exited. A group
  // leader's group gets SIGKILL first.
  std::optional<ExitStatus> try_reap();
  // Blocks until the process has exited, then reaps it.
  ExitStatus wait_blocking();
  // Blocks until the process has exited (then reaps it, and returns its
  // status) or has been stopped by a signal (returns nullopt, with the
  // signal in `stop_signal`; the process stays stopped and unreaped).
  std::optional<ExitStatus> wait_exit_or_stop(int& stop_signal);

 private:
  const pid_t pid_;
  const quarn::UniqueFd pidfd_;
  const bool adapter_child_;
  const bool own_group_;
  mutable std::mutex mutex_;
  std::atomic<bool> reaped_{false};
  std::optional<ExitStatus> status_;
};

using ChildRef = std::shared_ptr<ChildState>;

// Waits for `child` to exit and reaps it without blocking a thread; for
// waiters that hold only the shared record.
asio::awaitable<ExitStatus> wait_exit(ChildRef child);

// A started child with the parent's ends of its piped streams. Move-only.
// Dropping a Child whose process has not been reaped sends it SIGKILL and
// leaves the reaping to the background reaper.
class Child {
 public:
  Child() = default;
  Child(ChildRef state, quarn::UniqueFd in, quarn::UniqueFd out, quarn::UniqueFd err)
      : state_(std::move(state)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return state_ ? state_->pid() : -1; }
  const ChildRef& state() const { return state_; }
  quarn::UniqueFd take_stdin() { return std::move(in_); }
  quarn::UniqueFd take_stdout() { return std::move(out_); }
  quarn::UniqueFd take_stderr() { return std::move(err_); }

  bool send_signal(int sig) { return state_ && state_->send_signal(sig); }
  ExitStatus wait() { return state_->wait_blocking(); }
  // Waits for the exit through the pidfd without blocking a thread; a
  // cancelled wait leaves the child running (the Child's drop then kills it).
  asio::awaitable<ExitStatus> async_wait() { return wait_exit(state_); }
  // Sends SIGTERM now and SIGKILL after `grace` unless it has exited by then;
  // the background reaper reaps it. Gives up this handle's ownership.
  ChildRef terminate_in_background(std::chrono::milliseconds grace);

 private:
  void drop();

  ChildRef state_;
  quarn::UniqueFd in_, out_, err_;
};

// How long the pipes of an exited group leader are still read: what the
// leader wrote before it exited is kept, and a process outside its group
// that holds the pipe open cannot keep the reader waiting.
inline constexpr std::chrono::milliseconds kExitDrain{250};

// Starts the command. Failure: the operating system's error ("No such file
// or directory (os error 2)" for a missing program); `errnum`, when given,
// receives its number. Arguments or environment texts holding a NUL byte
// are refused (EINVAL) rather than cut short.
quarn::Result<Child> spawn(const Command& cmd, int* errnum = nullptr);

inline constexpr std::chrono::milliseconds kKillGrace{2000};

struct CaptureLimits {
  size_t max_stdout = std::numeric_limits<size_t>::max();  // bytes kept
  size_t max_stderr = std::numeric_limits<size_t>::max();
  // After this long the child gets SIGTERM, and SIGKILL kKillGrace later;
  // the call returns at once with timed_out set.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct Output {
  ExitStatus status;  // meaningless when timed_out
  std::string out, err;  // the kept parts of the piped streams
  uint64_t out_total = 0, err_total = 0;  // every byte read, kept or not
  bool timed_out = false;
  ChildRef lingering;  // when timed out: the killed child, until it is reaped
};

// Runs the command to its end: piped streams are read together (never one
// to its end first), past the caps to their ends, then the child is reaped.
// Streams not set to Pipe or Null in `cmd` are piped for capture.
quarn::Result<Output> run(Command cmd, const CaptureLimits& limits, int* errnum = nullptr);
// The same from a coroutine: nothing blocks the worker; cancelling the
// awaiting coroutine kills the child, which is reaped in the background.
// For an adapter child the run ends when the child itself exits: its group
// is killed, and the pipes are read for at most kExitDrain more, whoever
// else holds them.
asio::awaitable<quarn::Result<Output>> run_async(Command cmd, CaptureLimits limits, int* errnum = nullptr);

// SIGKILLs every live child started with adapter_child, with its process
// group (at shutdown).
void kill_adapter_children();

// For tests: children handed to the background reaper and not yet reaped.
size_t reaper_backlog();

}  // namespace quarnd::proc
