#include "daemon/hypr_socket.hpp"

#include <dirent.h>
#include <sys/stat.h>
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
  if (signature.empty() || signature == "." || signature == ".." ||
      signature.find('/') != std::string_view::npos)
    return Error("invalid HYPRLAND_INSTANCE_SIGNATURE: " + std::string(signature));
  return {};
}

Result<std::vector<std::filesystem::path>> find_instance_sockets(const std::filesystem::path& hypr_dir,
                                                                std::string_view socket_name) {
  DIR* d = ::opendir(hypr_dir.c_str());
  if (!d) return Error("no Hyprland instance found (" + path_text(hypr_dir) + ")");
  struct Found {
    std::filesystem::path path;
    timespec mtime;
  };
  std::vector<Found> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    auto candidate = hypr_dir / name / socket_name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) found.push_back({std::move(candidate), st.st_mtim});
  }
  ::closedir(d);
  if (found.empty()) return Error("no Hyprland instance found in " + path_text(hypr_dir));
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
    if (auto ok = check_signature(sig); !ok) return std::move(ok).error();
    out.path = out.hypr_dir / sig / socket_name;
    out.candidates = {out.path};
    return out;
  }
  auto found = find_instance_sockets(out.hypr_dir, socket_name);
  if (!found) return std::move(found).error();
  out.instances = found->size();
  out.path = found->front();
  out.candidates = std::move(*found);
  return out;
}

Result<Connected> connect_first_blocking(const SocketLookup& lookup) {
  std::optional<Error> first_error;
  for (const auto& path : lookup.candidates) {
    auto fd = connect_blocking(path);
    if (fd) return Connected{std::move(*fd), path};
    if (!first_error) first_error = std::move(fd).error();
  }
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
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
  return a;
}

Status check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::os(errno);
  if (cred.uid != ::getuid() && cred.uid != 0) return Error("hyprland socket belongs to another user");
  return {};
}

Result<UniqueFd> connect_blocking(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return std::move(addr).error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::os(errno);
  // Unix-domain connects complete or fail at once (no EINPROGRESS on a
  // blocking socket); EINTR is not retried by connect itself.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0)
    return Error::os(errno);
  if (auto ok = check_peer(fd.get()); !ok) return std::move(ok).error();
  return fd;
}

}  // namespace quarnd::hypr
