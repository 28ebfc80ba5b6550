// Blocking loops on threads of their own, driven from an adapter's run.
//
// Some sources are read with blocking calls (libudev, inotify, a bus
// connection's own wait). Such a loop runs on a detached thread that owns
// everything it uses; the run only awaits the loop's result. When the run is
// cancelled or its frame destroyed (shutdown), it raises the loop's
// StopSignal, which wakes the loop's poll() and makes its blocking sends give
// up; nobody joins the thread, so no worker of the runtime ever waits for it.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shared/result.hpp"

namespace quarnd {

// An eventfd that a loop polls beside its own descriptor. Raised once, it
// stays raised; safe to raise from any thread.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  static quarn::Result<std::shared_ptr<StopSignal>> create();
  explicit StopSignal(int fd) : fd_(fd) {}
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise() const noexcept;
  bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

  // Raises this signal when the receiver of `tx` goes, until the returned
  // handle is dropped: a loop that sends into `tx` then ends, without
  // waking up now and then to look.
  template <class Tx>
  [[nodiscard]] auto raise_when_receiver_gone(Tx& tx) const {
    return tx.on_receiver_gone([self = shared_from_this()] { self->raise(); });
  }

  // For send_blocking's stop predicate.
  auto predicate() const {
    return [this] { return raised(); };
  }

 private:
  int fd_;
  mutable std::atomic<bool> raised_{false};
};

enum class Wake { Readable, Stopped, TimedOut };

// Waits until `fd` is readable, `stop` is raised, or `timeout_ms` passed
// (negative: no time-out). A pending error on `fd` (POLLERR, as a netlink
// overrun leaves) counts as readable, so that the caller's read takes it
// instead of polling again at once. EINTR restarts the wait.
quarn::Result<Wake> wait_readable(int fd, const StopSignal& stop, int timeout_ms);

// The body of a blocking loop: runs to the end on its own thread and returns
// the run's result. It must check `stop` wherever it waits.
using BlockingLoop = std::function<quarn::Status(const StopSignal& stop)>;

// Starts `loop` on a new detached thread named `thread_name` and awaits its
// result. An exception that leaves the loop becomes the error. When the
// awaiting coroutine is cancelled or destroyed, the loop's StopSignal is
// raised and the loop is left to end by itself. The thread hands its result
// over without touching the runtime (it writes an eventfd the run waits on),
// so the run's io_context may be destroyed as soon as the run has ended,
// while the thread is still finishing. Callers pass `loop` as a named
// object: g++ 12 destroys some temporaries of a co_await expression twice.
asio::awaitable<quarn::Status> run_blocking_loop(const char* thread_name, BlockingLoop loop);

}  // namespace quarnd
