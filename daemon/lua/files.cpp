// quarn.fs: expand, read, write and exists, over the bounded reader and the
// replacing writer declared in files.hpp.
#include "daemon/lua/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "daemon/log.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "shared/glob.hpp"
#include "shared/paths.hpp"
#include "shared/utf8.hpp"

namespace quarnd::lua {

namespace {

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

quarn::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return quarn::Error::os(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Truncate and write in place: for a symbolic link (the write goes to its
// target) and for what is neither a regular file nor missing. The open does
// not block, so a FIFO without a reader is an error rather than a hang.
quarn::Status write_in_place(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (fd.fd < 0) return quarn::Error::os(errno);
  if (auto st = write_all(fd.fd, content); !st) return st;
  if (::close(fd.release()) != 0) return quarn::Error::os(errno);
  return {};
}

// A name beside `path` that no other writer picks: the pid, a counter and the clock.
std::string temp_name_beside(const std::string& dir, const std::string& base) {
  static std::atomic<uint64_t> counter{0};
  auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
  return dir + "/." + base + ".quarn-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
         "-" + std::to_string(tick & 0xffffff);
}

int l_fs_expand(lua_State* L) {
  std::string path = quarn::expand_home(arg_c_text(L, 1));
  lua_pushlstring(L, path.data(), path.size());
  return 1;
}

int l_fs_read(lua_State* L) {
  std::string path = quarn::expand_home(arg_c_text(L, 1));
  TextFileRead read = read_text_file(path);
  switch (read.outcome) {
    case TextFileRead::Outcome::Ok:
      lua_pushlstring(L, read.text.data(), read.text.size());
      return 1;
    case TextFileRead::Outcome::TooLarge:
      log::warn(kTarget, "quarn.fs.read: file larger than 64 MiB", {{"path", path}});
      break;
    case TextFileRead::Outcome::Failed:
      break;
  }
  lua_pushnil(L);
  return 1;
}

int l_fs_write(lua_State* L) {
  std::string path = quarn::expand_home(arg_c_text(L, 1));
  std::string content = arg_text(L, 2);
  std::string failure;
  if (auto st = write_file_replacing(path, content); !st) failure = st.error().message;
  if (!failure.empty()) luaL_error(L, "%s", failure.c_str());
  return 0;
}

int l_fs_exists(lua_State* L) {
  std::string path = quarn::expand_home(arg_c_text(L, 1));
  struct stat st {};
  lua_pushboolean(L, ::stat(path.c_str(), &st) == 0);
  return 1;
}

}  // namespace

TextFileRead read_text_file(const std::string& path, size_t limit) {
  TextFileRead out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0) return out;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) {
    out.outcome = TextFileRead::Outcome::TooLarge;
    return out;
  }
  // The size is a hint: the file may grow while it is read (or, like many
  // files under /proc, report 0), so the reads themselves stop past the limit.
  std::string text;
  text.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::min(text.size() * 2, limit + 1));
    ssize_t n = ::read(fd.fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return out;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) {
      out.outcome = TextFileRead::Outcome::TooLarge;
      return out;
    }
  }
  text.resize(used);
  if (!quarn::is_valid_utf8(text)) return out;
  out.outcome = TextFileRead::Outcome::Ok;
  out.text = std::move(text);
  return out;
}

quarn::Status write_file_replacing(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return quarn::Error::os(ec.value());
  }

  struct stat old {};
  bool exists = false;
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode)) return write_in_place(path, content);
    exists = true;
  } else if (errno != ENOENT) {
    return quarn::Error::os(errno);
  }
  if (target.filename().empty()) return quarn::Error::os(EISDIR);

  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_name_beside(dir, target.filename().string());
    // Created with 0666 so that the kernel applies the umask to a new file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    // A file the user may write in a directory they may not: it can still be
    // rewritten in place, as before, only without the guarantee.
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) return write_in_place(path, content);
    return quarn::Error::os(err);
  }

  Fd file(fd);
  auto fail = [&](int err) {
    file.reset();
    ::unlink(temp.c_str());
    return quarn::Error::os(err);
  };
  if (exists && ::fchmod(file.fd, old.st_mode & 07777) != 0) return fail(errno);
  if (auto st = write_all(file.fd, content); !st) {
    file.reset();
    ::unlink(temp.c_str());
    return st;
  }
  // Some file systems report a full disk only when the data is flushed.
  if (::fsync(file.fd) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

void register_fs_functions(lua_State* L, int quarn_index, LuaRuntime& rt) {
  lua_newtable(L);
  set_native(L, -1, "expand", guarded<l_fs_expand>, rt);
  set_native(L, -1, "read", guarded<l_fs_read>, rt);
  set_native(L, -1, "write", guarded<l_fs_write>, rt);
  set_native(L, -1, "exists", guarded<l_fs_exists>, rt);
  lua_setfield(L, quarn_index, "fs");
}

}  // namespace quarnd::lua
