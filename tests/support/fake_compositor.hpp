// A listening Unix socket that plays the compositor's event socket
// (<runtime dir>/hypr/<instance>/.socket2.sock), driven by the test thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

namespace quarn::test {

class FakeCompositor {
 public:
  explicit FakeCompositor(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~FakeCompositor() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  FakeCompositor(const FakeCompositor&) = delete;
  bool ok() const { return ok_; }
  // Waits for the adapter to connect.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    if (conn_ >= 0) ::close(conn_);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void send(const std::string& text) { ::send(conn_, text.data(), text.size(), MSG_NOSIGNAL); }
  void close_conn() {
    ::close(conn_);
    conn_ = -1;
  }

 private:
  int fd_ = -1, conn_ = -1;
  bool ok_ = false;
};

// What a crashed compositor leaves behind: a socket file nobody listens on
// (bound, then closed), which refuses every connection.
inline bool leave_stale_socket(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  ::close(fd);
  return ok;
}

}  // namespace quarn::test
