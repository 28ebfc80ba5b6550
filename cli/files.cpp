/*
 * Finds the client's configuration directory, turns paths into text for messages, and reads and
 * writes files through raw descriptors so that each failure comes back as the system's error.
 * replace_file writes a hidden temporary file beside its target and renames it into place;
 * read_regular_file checks the opened descriptor's type before reading anything; is_within
 * compares paths component by component.
 */
#include "cli/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "shared/paths.hpp"
#include "shared/utf8.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

fs::path quarn_config_dir() {
  // The password database is asked only when the strict reading finds no directory; getpwuid_r
  // stores the entry's strings in buf, and an entry larger than 16384 bytes makes the call fail,
  // which falls through to the relative path.
  if (auto dir = user_config_dir(ConfigDirReading::Strict)) return *dir;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir) / ".config" / "quarn";
  return fs::path(".config") / "quarn";
}

std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  // Valid text comes back unchanged; otherwise each decoded character is appended again, and a
  // sequence that does not decode becomes U+FFFD.
  if (is_valid_utf8(raw)) return raw;
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    char32_t cp = decode_utf8(raw, i);
    append_utf8(out, cp == kInvalidCodePoint ? U'\uFFFD' : cp);
  }
  return out;
}

std::string shown_path(const fs::path& path) { return printable(path_text(path)); }

size_t char_count(std::string_view text) {
  size_t n = 0;
  // A byte of the form 10xxxxxx continues a character, so only lead and ASCII bytes are counted:
  // "é" (C3 A9) counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

Status write_all_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view text, std::optional<mode_t> mode) {
  fs::path dir = path.parent_path();
  // The temporary name is in the same directory, hidden by a leading dot, so the rename stays on
  // one file system; mkostemp fills in the six X's.
  std::string tmpl = ((dir.empty() ? fs::path(".") : dir) / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::os(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Error::os(err);
  };
  // mkstemp creates 0600; a sourced script gets the usual mode for new files.
  mode_t want = 0;
  if (mode) {
    want = *mode;
  } else {
    // umask can only be read by setting it, so it is set to 0 and restored at once; with a mask of
    // 022 the file gets 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    want = 0666 & ~mask;
  }
  if (::fchmod(fd, want) != 0) return fail(errno);
  if (auto st = write_all_fd(fd, text); !st) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return st;
  }
  // A failing close counts as a failed write, and the temporary file is removed so that the old
  // file at path stays as it was.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error::os(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error::os(err);
  }
  return {};
}

Result<std::string> read_regular_file(const fs::path& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::os(errno);
  struct stat st {};
  // The type is checked on the opened descriptor, so it belongs to the same file that is then
  // read.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::os(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
  }
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::os(err);
    }
    if (n == 0) break;
    // A file of exactly limit bytes is accepted; with a limit of 10, reads of 8 and then 4 bytes
    // fail at the second.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Error("file is larger than " + std::to_string(limit) + " bytes");
    }
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace quarn::cli
