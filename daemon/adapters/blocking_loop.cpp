#include "daemon/adapters/blocking_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quarnd {

quarn::Result<std::shared_ptr<StopSignal>> StopSignal::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return quarn::Error::os(errno).context("cannot create the loop's stop signal");
  return std::make_shared<StopSignal>(fd);
}

StopSignal::~StopSignal() { ::close(fd_); }

void StopSignal::raise() const noexcept {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  // The counter cannot overflow with one write; EAGAIN is impossible here.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

quarn::Result<Wake> wait_readable(int fd, const StopSignal& stop, int timeout_ms) {
  for (;;) {
    if (stop.raised()) return Wake::Stopped;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return quarn::Error::os(errno);
    }
    if (stop.raised() || (fds[1].revents & POLLIN)) return Wake::Stopped;
    if (n == 0) return Wake::TimedOut;
    if (fds[0].revents & (POLLIN | POLLERR)) return Wake::Readable;
    if (fds[0].revents & POLLNVAL) return quarn::Error::os(EBADF);
    // Hang-up or another event without data: the caller decides by reading.
    if (fds[0].revents) return Wake::Readable;
  }
}

namespace {

// Raises the signal when the awaiting frame ends, however it ends.
struct RaiseOnExit {
  std::shared_ptr<StopSignal> signal;
  ~RaiseOnExit() { signal->raise(); }
};

// The loop's result on its way to the run. The thread stores it, then writes
// its own eventfd; the run waits for that descriptor (a duplicate) to become
// readable through its executor's reactor. The write is the last thing the
// thread does with anything the run shares, and it reaches only the kernel:
// the run, its executor and its io_context may all be gone by the time the
// thread returns from it, and the thread never posts into the runtime.
struct ResultSlot {
  std::mutex m;
  std::optional<quarn::Status> result;
};

// Closes a descriptor at the end of the thread that owns it.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

asio::awaitable<quarn::Status> run_blocking_loop(const char* thread_name, BlockingLoop loop) {
  auto created = StopSignal::create();
  if (!created) co_return std::move(created).error();
  std::shared_ptr<StopSignal> signal = std::move(created.value());

  const int done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done_fd < 0) co_return quarn::Error::os(errno).context("cannot create the loop's end signal");
  OwnedFd thread_end(done_fd);
  asio::posix::stream_descriptor ended(co_await asio::this_coro::executor);
  {
    const int watched_fd = ::fcntl(done_fd, F_DUPFD_CLOEXEC, 0);
    if (watched_fd < 0) co_return quarn::Error::os(errno).context("cannot create the loop's end signal");
    asio::error_code ec;
    ended.assign(watched_fd, ec);
    if (ec) {
      ::close(watched_fd);
      co_return quarn::Error(ec.message()).context("cannot watch the loop's end signal");
    }
  }

  auto slot = std::make_shared<ResultSlot>();
  try {
    std::thread([signal, slot, end = std::move(thread_end), loop = std::move(loop), thread_name]() mutable {
      char name[16] = {};
      std::snprintf(name, sizeof name, "%s", thread_name);
      ::pthread_setname_np(::pthread_self(), name);
      quarn::Status result;
      try {
        result = loop(*signal);
      } catch (const std::exception& e) {
        result = quarn::Error(std::string("blocking loop failed: ") + e.what());
      } catch (...) {
        result = quarn::Error("blocking loop failed with an unknown exception");
      }
      // What the loop owns goes before the run hears of the end, so that a
      // restarted run never overlaps this one's resources.
      loop = nullptr;
      {
        std::lock_guard lk(slot->m);
        slot->result = std::move(result);
      }
      const uint64_t one = 1;
      // The counter cannot overflow with one write; EAGAIN is impossible here.
      [[maybe_unused]] auto n = ::write(end.fd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    co_return quarn::Error(std::string("cannot start the loop thread: ") + e.what());
  }
  RaiseOnExit raise_on_exit{signal};
  for (;;) {
    {
      std::lock_guard lk(slot->m);
      if (slot->result) co_return std::move(*slot->result);
    }
    // Cancellation (the run abandoned) ends the wait with operation_aborted.
    co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(ended.native_handle(), &count, sizeof count);
  }
}

}  // namespace quarnd
