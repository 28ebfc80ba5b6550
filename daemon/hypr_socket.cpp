/*
 * Finds and talks to the compositor's Unix sockets. locate_socket takes the instance from the
 * signature variable, checked so it stays inside the hypr directory, or else scans for sockets
 * newest first; either way it yields an ordered candidate list. request_socket_beside derives the
 * request socket from a known event socket. connect_first_blocking tries the candidates through
 * connect_blocking, which builds a length-checked address, connects under a deadline and checks
 * the peer's uid. request spends one deadline on the connect, on writing the request and on
 * reading the reply until the compositor closes.
 */
#include "daemon/hypr_socket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "shared/utf8.hpp"

namespace quarnd::hypr {

using quarn::Error;
using quarn::Result;
using quarn::Status;
using quarn::UniqueFd;

namespace {

// An environment variable that is set and valid UTF-8.
const char* utf8_env(const char* name) {
  // A value that is not valid UTF-8 counts as unset, so runtime_dir falls back to "/tmp" and
  // locate_socket scans instead of using the signature.
  const char* v = std::getenv(name);
  return v && quarn::is_valid_utf8(v) ? v : nullptr;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return quarn::lossy_utf8(path.native()); }

std::filesystem::path runtime_dir() {
  const char* v = utf8_env("XDG_RUNTIME_DIR");
  return v ? std::filesystem::path(v) : std::filesystem::path("/tmp");
}

std::filesystem::path instances_dir() { return runtime_dir() / "hypr"; }

Status check_signature(std::string_view signature) {
  // These refusals keep hypr_dir / signature a direct child of hypr_dir: "../x" holds '/' and is
  // refused, while "abc_123" is accepted.
  if (signature.empty() || signature == "." || signature == ".." ||
      signature.find('/') != std::string_view::npos)
    return Error("invalid HYPRLAND_INSTANCE_SIGNATURE: " + std::string(signature));
  return {};
}

Result<std::vector<std::filesystem::path>> find_instance_sockets(const std::filesystem::path& hypr_dir,
                                                                std::string_view socket_name, bool own_only) {
  DIR* d = ::opendir(hypr_dir.c_str());
  // A directory that cannot be listed gives the "(dir)" form of the error, which differs from the
  // "in dir" form for a listing where no entry qualifies.
  if (!d) return Error("no Hyprland instance found (" + path_text(hypr_dir) + ")");
  struct Found {
    std::filesystem::path path;
    timespec mtime;
  };
  std::vector<Found> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    // Anyone may make directories in a shared /tmp/hypr, and plant a socket
    // there that never accepts.
    if (own_only && (::stat((hypr_dir / name).c_str(), &st) != 0 || st.st_uid != ::getuid())) continue;
    // stat follows links, and `st` is reused here. An entry without the socket, such as a plain
    // file or an empty instance directory, is skipped.
    auto candidate = hypr_dir / name / socket_name;
    if (::stat(candidate.c_str(), &st) == 0) found.push_back({std::move(candidate), st.st_mtim});
  }
  ::closedir(d);
  if (found.empty()) return Error("no Hyprland instance found in " + path_text(hypr_dir));
  // Sorts by descending seconds, then nanoseconds: mtimes 10.5 s and 10.2 s put the 10.5 socket
  // first. stable_sort keeps readdir order among equal times.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::vector<std::filesystem::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

Result<SocketLookup> locate_socket(std::string_view socket_name) {
  SocketLookup out;
  out.hypr_dir = instances_dir();
  if (const char* sig = utf8_env("HYPRLAND_INSTANCE_SIGNATURE")) {
    // A refused signature is an error. The lookup does not fall back to the scan.
    if (auto ok = check_signature(sig); !ok) return std::move(ok).error();
    out.path = out.hypr_dir / sig / socket_name;
    // The lookup has exactly one candidate and instances stays 0. Whether the socket exists is not
    // checked here; a missing socket shows up as the connect's error.
    out.candidates = {out.path};
    return out;
  }
  // The instance directory lies under the shared "/tmp" only when XDG_RUNTIME_DIR is unusable, so
  // only then are other users' entries passed over.
  const bool shared_tmp = utf8_env("XDG_RUNTIME_DIR") == nullptr;
  auto found = find_instance_sockets(out.hypr_dir, socket_name, shared_tmp);
  if (!found) return std::move(found).error();
  out.instances = found->size();
  // find_instance_sockets errors on an empty result, so front() always has an element here.
  out.path = found->front();
  out.candidates = std::move(*found);
  return out;
}

SocketLookup request_socket_beside(const std::filesystem::path& event_socket) {
  SocketLookup out;
  out.path = event_socket.parent_path() / kRequestSocket;
  out.candidates = {out.path};
  // The layout is <hypr_dir>/<instance>/<socket>, so the grandparent is hypr_dir; it is kept for
  // the error message of connect_first_blocking.
  out.hypr_dir = event_socket.parent_path().parent_path();
  return out;
}

Result<Connected> connect_first_blocking(const SocketLookup& lookup, Clock::time_point deadline) {
  std::optional<Error> first_error;
  // All candidates share one deadline. A first candidate that hangs until the deadline leaves the
  // later ones only time_left's 1 ms minimum.
  for (const auto& path : lookup.candidates) {
    auto fd = connect_blocking(path, deadline);
    if (fd) return Connected{std::move(*fd), path};
    if (!first_error) first_error = std::move(fd).error();
  }
  // Reached only when the candidate list is empty.
  if (!first_error) return Error("no Hyprland instance found in " + path_text(lookup.hypr_dir));
  return std::move(*first_error);
}

Result<UnixAddress> unix_address(const std::filesystem::path& path) {
  UnixAddress a;
  const std::string& s = path.native();
  // The address needs room for the terminating NUL; a NUL inside the path
  // would silently name another socket.
  if (s.size() >= sizeof(a.addr.sun_path)) return Error::os(ENAMETOOLONG);
  if (s.find('\0') != std::string::npos) return Error::os(EINVAL);
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, s.data(), s.size());
  // The length counts the path plus its NUL: a 6-byte path gives offsetof(sun_path) + 7. The
  // zero-initialised addr already supplies that NUL.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
  return a;
}

Status check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::os(errno);
  // Root is accepted as well as our own uid.
  if (cred.uid != ::getuid() && cred.uid != 0) return Error("hyprland socket belongs to another user");
  return {};
}

namespace {

// What is left until `deadline`, at least 1 ms.
std::chrono::milliseconds time_left(Clock::time_point deadline) {
  // ceil turns 0.4 ms into 1 ms instead of 0. The max keeps a passed deadline from giving 0, which
  // SO_SNDTIMEO would read as no time-out and poll as return at once.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

Result<UniqueFd> connect_blocking(const std::filesystem::path& path, Clock::time_point deadline) {
  auto addr = unix_address(path);
  if (!addr) return std::move(addr).error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::os(errno);
  // A Unix-domain connect completes or fails at once, but for a listener
  // whose queue is full (a hung compositor, or a socket planted to accept
  // nothing): then it waits for room for as long as the send time-out
  // allows, and fails with EAGAIN when that has passed.
  for (;;) {
    const auto left = time_left(deadline);
    // The time-out is recomputed on every attempt, so EINTR retries wait less each time: 1500 ms
    // left gives {1 s, 500000 µs}.
    timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Error::os(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) == 0) break;
    // EINTR before the deadline retries the connect. At or after the deadline, EINTR is reported
    // as a time-out, the same as EAGAIN.
    if (errno == EINTR && Clock::now() < deadline) continue;
    if (errno == EAGAIN || errno == EINTR) return Error("hyprland request timed out");
    return Error::os(errno);
  }
  // On a rejected peer the UniqueFd is destroyed, closing the socket.
  if (auto ok = check_peer(fd.get()); !ok) return std::move(ok).error();
  return fd;
}

namespace {

// Waits until `fd` is ready for `events` or the deadline passes.
Status wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The deadline is checked before each poll. A poll that returns 0 or EINTR loops back here,
    // and the 60 s cap keeps the millisecond count within int.
    if (Clock::now() >= deadline) return Error("hyprland request timed out");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(time_left(deadline).count(), 60'000)));
    if (n < 0 && errno != EINTR) return Error::os(errno);
    if (n > 0) return {};
  }
}

Result<std::string> exchange(int fd, std::string_view request, Clock::time_point deadline, size_t max_reply) {
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode means send and recv never wait by themselves; every wait goes through
  // wait_ready and so respects the deadline.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Error::os(errno);

  while (!request.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A partial send advances the view, and the loop ends once every byte is written.
      request.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0) {
      return Error("failed to write whole buffer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait_ready(fd, POLLOUT, deadline); !st) return std::move(st).error();
    } else if (errno != EINTR) {
      return Error::os(errno);
    }
  }

  std::string reply;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      // The check comes before the append, so the reply never grows past max_reply. A chunk that
      // would cross the limit fails the whole request.
      if (reply.size() + static_cast<size_t>(n) > max_reply) return Error("hyprland reply too large");
      reply.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait_ready(fd, POLLIN, deadline); !st) return std::move(st).error();
    } else if (errno != EINTR) {
      return Error::os(errno);
    }
  }
  // Window titles are whatever bytes a program set, as on the event socket.
  return quarn::lossy_utf8(reply);
}

}  // namespace

Result<std::string> request(const SocketLookup& lookup, std::string_view text, const RequestLimits& limits) {
  // The deadline is taken once here and passed to both the connect and the exchange.
  const auto deadline = Clock::now() + limits.time;
  auto conn = connect_first_blocking(lookup, deadline);
  if (!conn) return std::move(conn).error();
  return exchange(conn->fd.get(), text, deadline, limits.max_reply);
}

}  // namespace quarnd::hypr
