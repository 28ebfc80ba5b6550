#include "cli/ipc_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/glob.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

fs::path cli_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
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

Result<Fd> connect_socket(const fs::path& path, bool daemon_hint) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path) || p.find('\0') != std::string::npos)
    return Error("socket path is too long for a Unix socket address (" + std::to_string(p.size()) +
                 " bytes, at most " + std::to_string(sizeof(addr.sun_path) - 1) + "): " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::os(errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    if (daemon_hint && (e == ENOENT || e == ECONNREFUSED)) return Error(kDaemonNotRunning);
    return Error::os(e);
  }
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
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

Result<std::optional<std::string>> LineReader::next_line() {
  for (;;) {
    size_t nl = buf_.find('\n', start_);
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
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) return std::optional<std::string>();
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0)
      eof_ = true;
    else
      buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::string request_line(std::string_view method, const json& params) {
  json req = json::object();
  req["id"] = "1";
  req["method"] = std::string(method);
  req["params"] = params;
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
  if (!reply.is_object()) return json::object();
  if (auto err = reply.find("error"); err != reply.end() && err->is_string()) return Error(err->get<std::string>());
  if (auto res = reply.find("result"); res != reply.end()) return *res;
  return json::object();
}

Result<std::string> exchange(const fs::path& socket, std::string_view method, json params) {
  auto fd = connect_socket(socket, true);
  if (!fd) return std::move(fd).error();
  if (auto st = write_all(fd->get(), request_line(method, params)); !st) return std::move(st).error();
  LineReader reader(fd->get());
  auto line = reader.next_line();
  if (!line) return std::move(line).error();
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
  if (!line) {
    std::fputs("note: daemon not running; reload manually with 'quarn reload'\n", stderr);
    return;
  }
  if (auto result = reply_result(*line); !result)
    std::fputs(("note: daemon reload failed: " + result.error().message + "\n").c_str(), stderr);
}

}  // namespace quarn::cli
