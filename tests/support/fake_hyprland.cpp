/*
 * Two socket servers for client tests. FakeHyprland binds a listening Unix socket at
 * <runtime_dir>/hypr/<signature>/.socket.sock and runs serve on its own thread. Each accepted
 * connection is read once, the text is recorded under m_ and waiters are woken, and then the reply
 * function either sends bytes and closes or parks the descriptor in held_. The destructor stops
 * the thread through a pipe before it closes anything. FakeCompositor has no thread: the test
 * calls accept, then send and close_conn, in that order.
 */
#include "tests/support/fake_hyprland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quarn::test {

FakeHyprland::FakeHyprland(const std::string& runtime_dir, const std::string& signature, Reply reply)
    : reply_(std::move(reply)) {
  // With runtime_dir "/r" and signature "s", the socket is "/r/hypr/s/.socket.sock".
  const std::string dir = runtime_dir + "/hypr/" + signature;
  std::filesystem::create_directories(dir);
  path_ = dir + "/.socket.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memcpy below copies as the last of
  // size()+1 bytes.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path_.c_str());
  // Every descriptor is made before the thread starts, because serve polls both the listener and
  // the pipe; any failure throws, so no thread is started.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake compositor socket: " + std::string(std::strerror(errno)));
  thread_ = std::thread([this] { serve(); });
}

FakeHyprland::~FakeHyprland() {
  (void)!::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // Silent connections are closed only here, so their clients see end of file only when the server
  // is destroyed.
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeHyprland::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The -1 timeout blocks until a connection or the stop byte arrives; EINTR retries, and any
    // other error ends the thread.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte is checked before accept, so a connection pending at stop time is never
    // served.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One read takes the request: clients write it in one piece.
    std::string request;
    char buf[65536];
    pollfd in{fd, POLLIN, 0};
    // Waits up to 2000 ms; with no data, or a read of 0 or less, an empty request is still
    // recorded and given to the reply function.
    if (::poll(&in, 1, 2000) > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) request.assign(buf, static_cast<size_t>(n));
    }
    // The reply function is copied under the lock, so set_reply can run concurrently; it is called
    // outside the lock, so a slow reply does not block requests().
    Reply reply;
    {
      std::lock_guard lock(m_);
      requests_.push_back(request);
      reply = reply_;
    }
    cv_.notify_all();
    std::optional<std::string> answer = reply(request);
    if (!answer) {
      held_.push_back(fd);
      continue;
    }
    size_t off = 0;
    // The loop resends after partial writes; MSG_NOSIGNAL makes a vanished peer an error return
    // instead of SIGPIPE.
    while (off < answer->size()) {
      ssize_t n = ::send(fd, answer->data() + off, answer->size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client gave up (a reply past its limit)
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

std::vector<std::string> FakeHyprland::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<std::string> FakeHyprland::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  // wait_for also returns at the timeout, so callers must check how many requests came back.
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

void FakeHyprland::set_reply(Reply reply) {
  std::lock_guard lock(m_);
  reply_ = std::move(reply);
}

FakeCompositor::FakeCompositor(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes; the zeroed sockaddr supplies the final NUL.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // Failure is reported only through ok(); this constructor never throws.
  ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
}

FakeCompositor::~FakeCompositor() {
  if (conn_ >= 0) ::close(conn_);
  if (fd_ >= 0) ::close(fd_);
}

bool FakeCompositor::accept(std::chrono::milliseconds timeout) {
  // Drops any earlier connection, so after each call conn_ is either a fresh connection or -1.
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

// Issues a single send, with no retry after a partial write.
void FakeCompositor::send(const std::string& text) { ::send(conn_, text.data(), text.size(), MSG_NOSIGNAL); }

void FakeCompositor::close_conn() {
  ::close(conn_);
  conn_ = -1;
}

}  // namespace quarn::test
