/*
 * Client side of the daemon's line protocol over a Unix stream socket. send_request calls
 * exchange, which connects through connect_socket, writes one JSON request line with write_all,
 * reads one reply line through LineReader, and hands that line to reply_result. connect_socket
 * refuses a socket whose directory, or whose listening process, belongs to another user before
 * anything is written. Each exchange opens its own connection for a single request, so the request
 * id is fixed.
 */
#include "cli/ipc_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/files.hpp"
#include "cli/output.hpp"
#include "shared/glob.hpp"
#include "shared/tuning.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

fs::path cli_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is used only when its bytes are valid UTF-8; otherwise the fixed /tmp path is
  // used.
  if (dir != nullptr && is_valid_utf8(dir)) return fs::path(dir) / "quarn" / "quarnd.sock";
  return "/tmp/quarn/quarnd.sock";
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The socket's directory, as the daemon checks it before binding there: a
// directory (not a link) owned by this user and writable by no one else.
Status check_socket_dir(const fs::path& socket) {
  fs::path dir = socket.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  // lstat, not stat, so a symbolic link to a directory fails the S_ISDIR test; a missing directory
  // is reported as the daemon not running.
  if (::lstat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return Error(kDaemonNotRunning);
    return Error::os(e);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error("quarn: refusing to use the socket " + path_text(socket) + ": its directory " + path_text(dir) +
                 " must be a directory owned by you and writable by no one else");
  return {};
}

Status check_peer(int fd, const fs::path& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the credentials the listening process had when the connection was made; only
  // a listener with this process's effective uid is accepted.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::os(errno);
  if (cred.uid != ::geteuid())
    return Error("quarn: refusing to use the socket " + path_text(socket) +
                 ": the process listening on it belongs to another user (uid " + std::to_string(cred.uid) + ")");
  return {};
}

}  // namespace

std::chrono::milliseconds connect_time_limit() {
  return tuned_limit("QUARN_TEST_CONNECT_TIMEOUT_MS", std::chrono::seconds(5));
}

Result<Fd> connect_socket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // sun_path must hold the path plus its terminating NUL, so a path as long as the field is
  // refused (on Linux the field is 108 bytes, allowing 107); an embedded NUL would cut the address
  // short.
  if (p.size() >= sizeof(addr.sun_path) || p.find('\0') != std::string::npos)
    return Error("socket path is too long for a Unix socket address (" + std::to_string(p.size()) +
                 " bytes, at most " + std::to_string(sizeof(addr.sun_path) - 1) + "): " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (auto dir = check_socket_dir(path); !dir) return std::move(dir).error();

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::os(errno);
  // A blocking connect to a Unix socket whose listener's queue is full
  // waits for room, up to the send time-out; so do writes, which keeps the
  // request's write bounded too.
  const auto limit = connect_time_limit();
  timeval tv{};
  // The limit is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us, and the
  // default of 5000 ms becomes 5 s and 0.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Error::os(errno);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR && std::chrono::steady_clock::now() < deadline);
  if (rc < 0) {
    int e = errno;
    // ECONNREFUSED comes from a socket file that no process listens on, so it and a missing file
    // both mean no daemon.
    if (e == ENOENT || e == ECONNREFUSED) return Error(kDaemonNotRunning);
    if (e == EAGAIN || e == EINTR)
      return Error("quarn: the daemon at " + path_text(path) + " did not accept the connection within " +
                   limit_text(limit));
    return Error::os(e);
  }
  if (auto peer = check_peer(fd.get(), path); !peer) return std::move(peer).error();
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::chrono::milliseconds reply_time_limit() {
  return tuned_limit("QUARN_TEST_REPLY_TIMEOUT_MS", std::chrono::seconds(35));
}

Status LineReader::wait_readable() {
  // Without a limit this returns at once, and the following read blocks until data arrives or the
  // stream ends.
  if (!limit_) return {};
  for (;;) {
    // Rounding up keeps 0.3 ms left from becoming a zero-length poll that would spin; each wait is
    // capped at 60 s, and the remaining time is worked out again after it or after an interrupt.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("the daemon did not answer within " + limit_text(*limit_));
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Error::os(errno);
  }
}

Result<std::optional<std::string>> LineReader::next_line() {
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    // buf_ holds the received bytes from start_, the start of the next line; scan_ marks how far a
    // newline has already been searched for, so no byte is searched twice. With "ab\ncd" the first
    // call returns "ab" and leaves start_ and scan_ at 3.
    size_t nl = buf_.find('\n', scan_);
    // After the stream ends, a last line without a newline is still returned; once that line is
    // taken, an empty optional reports the end.
    if (nl != std::string::npos || (eof_ && start_ < buf_.size())) {
      std::string line;
      if (nl != std::string::npos) {
        line = buf_.substr(start_, nl - start_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start_ = nl + 1;
      } else {
        line = buf_.substr(start_);
        start_ = buf_.size();
      }
      scan_ = start_;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = scan_ = 0;
      }
      if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
      return std::optional<std::string>(std::move(line));
    }
    scan_ = buf_.size();
    if (eof_) return std::optional<std::string>();
    if (start_ > 0) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    if (auto ready = wait_readable(); !ready) return std::move(ready).error();
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) eof_ = true;
  }
}

std::string request_line(std::string_view method, const json& params) {
  json req = json::object();
  req["id"] = "1";
  req["method"] = std::string(method);
  req["params"] = params;
  // The request is one compact line, and the newline ends it; invalid UTF-8 in any string is
  // replaced instead of making dump throw.
  return req.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<json> parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.N] " tag.
    std::string what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return Error(what);
  }
}

Result<json> reply_result(const std::string& line) {
  auto parsed = parse_json(line);
  if (!parsed) return std::move(parsed).error();
  const json& reply = *parsed;
  // A reply that is not an object, or that has neither a string error nor a result, counts as
  // success with an empty object; a string error takes precedence over any result.
  if (!reply.is_object()) return json::object();
  if (auto err = reply.find("error"); err != reply.end() && err->is_string()) return Error(err->get<std::string>());
  if (auto res = reply.find("result"); res != reply.end()) return *res;
  return json::object();
}

Result<std::string> exchange(const fs::path& socket, std::string_view method, json params) {
  auto fd = connect_socket(socket);
  if (!fd) return std::move(fd).error();
  if (auto st = write_all(fd->get(), request_line(method, params)); !st) return std::move(st).error();
  LineReader reader(fd->get(), reply_time_limit());
  auto line = reader.next_line();
  if (!line) return std::move(line).error();
  // The raw line is returned, so a caller can tell a daemon that answered with an error from one
  // that could not be reached.
  if (!line->has_value()) return Error("daemon closed connection without response");
  return std::move(**line);
}

Result<json> send_request(const fs::path& socket, std::string_view method, json params) {
  auto line = exchange(socket, method, std::move(params));
  if (!line) return std::move(line).error();
  return reply_result(*line);
}

void notify_modules_reload(const fs::path& socket) {
  // A daemon that answers with an error is running: say what failed.
  auto line = exchange(socket, "modules.reload", json::object());
  // Any failure of the exchange, including a time-out or a failed write, is reported as the daemon
  // not running.
  if (!line) {
    std::fputs("note: daemon not running; reload manually with 'quarn reload'\n", stderr);
    return;
  }
  if (auto result = reply_result(*line); !result)
    std::fputs(("note: daemon reload failed: " + printable_lines(result.error().message) + "\n").c_str(), stderr);
}

}  // namespace quarn::cli
