// What a crashed or hung compositor leaves behind, beside the scripted event
// socket (FakeCompositor, fake_hyprland.hpp).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_hyprland.hpp"

namespace quarn::test {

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

// A hung compositor, or a socket planted to accept nothing: a listener that
// never accepts, its queue filled by connections made without blocking, so
// that every further connect finds it full. Closed on destruction.
class FullSocket {
 public:
  explicit FullSocket(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const auto* addr = reinterpret_cast<const sockaddr*>(&a);
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0 || ::bind(l, addr, sizeof a) != 0 || ::listen(l, 0) != 0) return;
    fds_.push_back(l);
    for (int i = 0; i < 64; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, addr, sizeof a) != 0) {
        full_ = errno == EAGAIN;
        ::close(c);
        break;
      }
      fds_.push_back(c);
    }
  }
  ~FullSocket() {
    for (int fd : fds_) ::close(fd);
  }
  FullSocket(const FullSocket&) = delete;

  // True once a connect found the queue full.
  bool full() const { return full_; }

 private:
  std::vector<int> fds_;
  bool full_ = false;
};

}  // namespace quarn::test
