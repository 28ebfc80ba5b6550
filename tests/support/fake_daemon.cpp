#include "tests/support/fake_daemon.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quarn::test {

FakeDaemon::FakeDaemon(std::string socket_path) : path_(std::move(socket_path)) {
  // The default reply ignores the request and always carries id "1".
  fallback_ = [](const std::string&) { return Reply{"{\"id\":\"1\",\"result\":{\"ok\":true}}\n"}; };
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  ::unlink(path_.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-filled, so rejecting a length equal to sun_path keeps a terminating NUL.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("fake daemon: socket path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error(std::string("fake daemon: ") + std::strerror(errno));
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::unlink(path_.c_str());
}

void FakeDaemon::script(std::vector<Reply> replies) {
  std::lock_guard lock(m_);
  // Discards any replies left from an earlier script.
  script_.assign(replies.begin(), replies.end());
}

void FakeDaemon::set_fallback(std::function<Reply(const std::string&)> fallback) {
  std::lock_guard lock(m_);
  fallback_ = std::move(fallback);
}

std::vector<std::string> FakeDaemon::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

bool FakeDaemon::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeDaemon::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;

    Reply reply;
    bool scripted = false;
    {
      std::lock_guard lock(m_);
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
        scripted = true;
      }
    }
    // The request is neither read nor recorded, so wait_for_requests() does not count this
    // connection.
    if (scripted && reply.close_at_once) {
      ::close(c);
      continue;
    }
    // Read the request line, giving up when the stop fd fires.
    std::string line;
    bool stopped = false;
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents) {
        stopped = true;
        break;
      }
      char ch;
      ssize_t n = ::read(c, &ch, 1);
      // Reading one byte at a time consumes nothing past the newline; on EOF the partial line is
      // still recorded.
      if (n <= 0 || ch == '\n') break;
      line += ch;
    }
    if (stopped) {
      ::close(c);
      return;
    }
    std::function<Reply(const std::string&)> fallback;
    {
      std::lock_guard lock(m_);
      requests_.push_back(line);
      // The fallback is copied and run outside the lock, so set_fallback() can replace it
      // meanwhile.
      fallback = fallback_;
    }
    cv_.notify_all();
    if (!scripted) reply = fallback(line);
    std::string_view out = reply.bytes;
    while (!out.empty()) {
      // MSG_NOSIGNAL turns a peer that already closed into an error instead of SIGPIPE.
      ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.remove_prefix(static_cast<size_t>(n));
    }
    ::close(c);
  }
}

}  // namespace quarn::test
