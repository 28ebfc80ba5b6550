/*
 * Bounded readers for sysfs and procfs files below a root prefix. Paths are joined under the root,
 * and directories are listed without their dot entries. Regular files are opened without blocking
 * and read up to kMaxAttributeBytes, either whole or line by line. Text is checked or repaired as
 * UTF-8 and trimmed of Unicode white space; Fd closes each descriptor however a reader returns.
 */
#include "daemon/adapters/sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/utf8.hpp"

namespace quarnd::sysfs {

namespace {

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// O_NONBLOCK keeps the open of a FIFO from waiting. fstat then refuses anything that is not a
// regular file and closes it before returning -1.
int open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Retries only when a signal interrupts the read; any other failure returns -1 with errno set.
ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

std::string under_root(std::string_view root, std::string_view path) {
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

std::optional<std::string> read_attribute(const std::string& path) {
  Fd f{open_regular(path)};
  if (f.fd < 0) return std::nullopt;
  // Reads until the buffer is full or end of file, so a longer file is cut at kMaxAttributeBytes
  // without notice.
  std::string out(kMaxAttributeBytes, '\0');
  size_t have = 0;
  while (have < out.size()) {
    const ssize_t r = read_some(f.fd, out.data() + have, out.size() - have);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  out.resize(have);
  return out;
}

std::string lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    // decode_utf8 advances i past what it consumed; a valid code point is copied as its original
    // bytes.
    if (quarn::decode_utf8(s, i) == quarn::kInvalidCodePoint)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(at, i - at));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  // Returns the byte length of one leading white-space code point, or 0, which ends the loop
  // below.
  auto leading_space = [](std::string_view t) {
    size_t i = 0;
    const char32_t cp = quarn::decode_utf8(t, i);
    return cp != quarn::kInvalidCodePoint && quarn::is_white_space(cp) ? i : size_t{0};
  };
  while (const size_t n = leading_space(s)) s.remove_prefix(n);
  // From the end: step back over continuation bytes to the start of the last
  // code point.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    const char32_t cp = quarn::decode_utf8(s, i);
    // Stops at a non-space, at an invalid sequence, or when decoding from start does not end
    // exactly at the end (stray continuation bytes).
    if (cp == quarn::kInvalidCodePoint || i != s.size() || !quarn::is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string read_text_attribute(const std::string& path) {
  auto text = read_attribute(path);
  // Text that is not valid UTF-8 reads as empty, just like an unreadable file.
  if (!text || !quarn::is_valid_utf8(*text)) return {};
  return std::string(trim(*text));
}

bool scan_lines(const std::string& path, const std::function<bool(std::string_view)>& line) {
  Fd f{open_regular(path)};
  if (f.fd < 0) return false;
  char chunk[4096];
  std::string current;
  bool cut = false;  // the current line is over the limit; the rest of it is skipped
  auto finish = [&]() {
    std::string_view l = current;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const bool more = line(l);
    current.clear();
    cut = false;
    return more;
  };
  for (;;) {
    const ssize_t r = read_some(f.fd, chunk, sizeof chunk);
    if (r < 0) return false;
    if (r == 0) break;
    std::string_view data(chunk, static_cast<size_t>(r));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (!cut) {
        // Example: with 4090 bytes held and a 10-byte piece, room is 6, so 6 bytes are kept, cut
        // is set, and the rest up to the newline is dropped.
        const size_t room = kMaxAttributeBytes - current.size();
        current.append(piece.substr(0, room));
        cut = piece.size() > room;
      }
      if (nl == std::string_view::npos) break;
      // The callback asked to stop; this counts as success.
      if (!finish()) return true;
      data.remove_prefix(nl + 1);
    }
  }
  // Delivers a last line that has no trailing newline.
  if (!current.empty()) finish();
  return true;
}

}  // namespace quarnd::sysfs
