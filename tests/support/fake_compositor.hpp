// What a crashed compositor leaves behind, beside the scripted event socket
// (FakeCompositor, fake_hyprland.hpp).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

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

}  // namespace quarn::test
