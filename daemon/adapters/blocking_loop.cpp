#include "daemon/adapters/blocking_loop.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "daemon/core/queue.hpp"

namespace quarnd {

quarn::Result<std::shared_ptr<StopSignal>> StopSignal::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return quarn::Error::os(errno).context("cannot create the loop's stop signal");
  return std::make_shared<StopSignal>(fd);
}

StopSignal::~StopSignal() { ::close(fd_); }

void StopSignal::raise() noexcept {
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

}  // namespace

asio::awaitable<quarn::Status> run_blocking_loop(const char* thread_name, BlockingLoop loop) {
  auto created = StopSignal::create();
  if (!created) co_return std::move(created).error();
  std::shared_ptr<StopSignal> signal = std::move(created.value());
  auto [result_tx, result_rx] = make_oneshot<quarn::Status>();
  try {
    std::thread([signal, result_tx = std::move(result_tx), loop = std::move(loop), thread_name]() mutable {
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
      result_tx.send(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    co_return quarn::Error(std::string("cannot start the loop thread: ") + e.what());
  }
  RaiseOnExit raise_on_exit{signal};
  auto result = co_await result_rx.recv();
  if (!result) co_return quarn::Error("blocking loop ended without a result");
  co_return std::move(*result);
}

}  // namespace quarnd
