#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "daemon/adapters/dbus_adapters.hpp"

namespace quarnd {

namespace {

struct EventFd {
  int fd;
  explicit EventFd(int f) : fd(f) {}
  EventFd(const EventFd&) = delete;
  ~EventFd() { ::close(fd); }
};

// Lives in the awaiting coroutine's frame: its end, by completion,
// cancellation or destruction, tells the bus thread to stop.
struct StopGuard {
  std::shared_ptr<EventFd> stop;
  explicit StopGuard(std::shared_ptr<EventFd> s) : stop(std::move(s)) {}
  StopGuard(const StopGuard&) = delete;
  ~StopGuard() {
    uint64_t one = 1;
    ssize_t n = ::write(stop->fd, &one, sizeof one);
    (void)n;
  }
};

}  // namespace

asio::awaitable<quarn::Status> run_on_bus_thread(const BusThreadBody& body) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) co_return quarn::Error::os(errno).context("cannot create an eventfd");
  auto stop = std::make_shared<EventFd>(fd);
  auto [reply, answer] = make_oneshot<quarn::Status>();
  try {
    std::thread([stop, body, reply = std::move(reply)]() mutable {
      quarn::Status result;
      try {
        result = body(stop->fd);
      } catch (const std::exception& e) {
        result = quarn::Error(std::string("bus thread failed: ") + e.what());
      } catch (...) {
        result = quarn::Error("bus thread failed");
      }
      reply.send(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    co_return quarn::Error(std::string("cannot start a bus thread: ") + e.what());
  }
  StopGuard guard{stop};
  auto result = co_await answer.recv();
  if (!result) co_return quarn::Error("bus thread ended without a result");
  co_return std::move(*result);
}

SendOutcome send_from_bus_thread(Sender<Event>& tx, Event ev, int stop_fd) {
  bool stopped = false;
  if (tx.send_blocking(std::move(ev), [&] { return stopped = dbus::fd_readable(stop_fd); })) return SendOutcome::Sent;
  return stopped ? SendOutcome::Stopped : SendOutcome::Closed;
}

}  // namespace quarnd
