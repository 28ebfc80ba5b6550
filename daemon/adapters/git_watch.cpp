/*
 * Finds a working tree's git directories and keeps inotify watches for repository ids, mapping
 * each watch descriptor to the ids sharing it and each id to its descriptors. watch() calls
 * locate_git_dirs, then adds watches through add and add_tree, which charge every directory to the
 * repository's own allowance and to the global budget. drain() turns queued events into the
 * changed and rescan sets and prunes watches the kernel dropped. forget() releases an id and
 * removes the kernel watches no other id still holds.
 */
#include "daemon/adapters/git_watch.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace quarnd {

namespace fs = std::filesystem;

namespace {

// Every change git status or the upstream counts could see: files closed
// after writing, entries created, removed or renamed, modes changed, and the
// directory itself going away.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A ".git" or "commondir" file above this size reads as absent, so the repository is treated as
// having no git directory.
constexpr size_t kGitFileCap = 64 * 1024;

// A small regular file's bytes, read without blocking on a FIFO.
std::optional<std::string> read_small_file(const fs::path& p) {
  // O_NOFOLLOW rejects a symlink, and O_NONBLOCK keeps opening a FIFO from hanging; the fstat
  // check then refuses anything not regular.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  quarn::UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The read fails as a whole past the cap, so a caller never parses a truncated file.
    if (text.size() > kGitFileCap) return std::nullopt;
  }
  return text;
}

// A string of only white space comes back empty, which callers treat as "no path given".
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Nothing is normalised: base "/src/w" and "../m/.git/worktrees/w" give
// "/src/w/../m/.git/worktrees/w"; an absolute `where` is returned unchanged.
fs::path relative_to(const fs::path& base, std::string_view where) {
  fs::path p{std::string(where)};
  return p.is_absolute() ? p : base / p;
}

}  // namespace

GitDirs locate_git_dirs(const fs::path& path) {
  GitDirs out;
  const fs::path dotgit = path / ".git";
  struct stat st;
  // lstat, so a symlinked ".git" is neither directory nor regular file and yields empty paths.
  if (::lstat(dotgit.c_str(), &st) != 0) return out;
  if (S_ISDIR(st.st_mode)) {
    out.git_dir = dotgit;
  } else if (S_ISREG(st.st_mode)) {
    auto text = read_small_file(dotgit);
    if (!text) return out;
    std::string_view rest(*text);
    // Only the first "gitdir:" line counts: "gitdir: wt/a\n" under "/r" gives git_dir "/r/wt/a",
    // since substr(7) drops the prefix and the rest is trimmed.
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = trim_ascii(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.starts_with("gitdir:")) {
        out.git_dir = relative_to(path, trim_ascii(line.substr(7)));
        break;
      }
    }
    if (out.git_dir.empty()) return out;
  } else {
    return out;
  }
  // A missing, unreadable or blank "commondir" leaves the common directory equal to the git
  // directory; otherwise it resolves against the git directory.
  out.common_dir = out.git_dir;
  if (auto common = read_small_file(out.git_dir / "commondir")) {
    auto where = trim_ascii(*common);
    if (!where.empty()) out.common_dir = relative_to(out.git_dir, where);
  }
  return out;
}

RepoWatcher::RepoWatcher(size_t budget, size_t per_repo)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), budget_(budget), per_repo_(per_repo) {}

// `taken` grows before the kernel call, so failed attempts also use up the per-repository
// allowance. Re-adding a watched directory returns its existing descriptor, so the budget only
// limits new descriptors, and a new one over budget is removed again.
bool RepoWatcher::add(uint64_t id, const fs::path& dir, uint32_t mask, size_t& taken) {
  if (++taken > per_repo_) return false;
  const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), mask);
  if (wd < 0) return false;
  auto it = wds_.find(wd);
  if (it == wds_.end()) {
    if (wds_.size() >= budget_) {
      ::inotify_rm_watch(fd_.get(), wd);
      return false;
    }
    it = wds_.emplace(wd, std::vector<uint64_t>{}).first;
  }
  if (std::find(it->second.begin(), it->second.end(), id) == it->second.end()) {
    it->second.push_back(id);
    repos_[id].push_back(wd);
  }
  return true;
}

// Depth-first with an explicit stack; the first failed add stops the walk, leaving earlier watches
// for the caller to forget. Symlinks are never descended.
bool RepoWatcher::add_tree(uint64_t id, const fs::path& top, uint32_t mask, bool skip_dotgit, size_t& taken) {
  std::vector<fs::path> stack{top};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (!add(id, dir, mask, taken)) return false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;  // gone since, or unreadable: its parent's watch still sees it come back
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == ".." || (skip_dotgit && name == ".git")) continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) stack.push_back(dir / name);
    }
    ::closedir(d);
  }
  return true;
}

// All four steps share one `taken`, so per_repo_ caps the git directory, the refs tree and the
// working tree together.
bool RepoWatcher::watch(uint64_t id, const fs::path& path) {
  if (!fd_) return false;
  const GitDirs dirs = locate_git_dirs(path);
  if (dirs.git_dir.empty()) return false;
  size_t taken = 0;
  if (!add(id, dirs.git_dir, kMask, taken)) return false;
  if (dirs.common_dir != dirs.git_dir && !add(id, dirs.common_dir, kMask, taken)) return false;
  if (!add_tree(id, dirs.common_dir / "refs", kMask, false, taken)) return false;
  return add_tree(id, path, kMask, true, taken);
}

bool RepoWatcher::watch_entries(uint64_t id, const fs::path& dir, bool& added) {
  added = false;
  if (!fd_) return false;
  const size_t before = repos_[id].size();
  size_t taken = 0;
  if (!add(id, dir, kMask, taken)) return false;
  // A repeated call for the same directory gets the same descriptor with the id already listed, so
  // `added` stays false.
  added = repos_[id].size() > before;
  return true;
}

void RepoWatcher::forget(uint64_t id) {
  auto it = repos_.find(id);
  if (it == repos_.end()) return;
  for (int wd : it->second) {
    auto w = wds_.find(wd);
    if (w == wds_.end()) continue;
    std::erase(w->second, id);
    if (w->second.empty()) {
      ::inotify_rm_watch(fd_.get(), wd);
      wds_.erase(w);
    }
  }
  repos_.erase(it);
}

RepoWatcher::Changes RepoWatcher::drain() {
  Changes out;
  if (!fd_) return out;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    // The descriptor is non-blocking: the loop ends when the queue is empty (read fails with
    // EAGAIN).
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Each record is a header followed by `len` name bytes, so the offset advances by both.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        out.overflow = true;
        continue;
      }
      auto w = wds_.find(ev->wd);
      if (w == wds_.end()) continue;
      const bool new_dir = (ev->mask & (IN_CREATE | IN_MOVED_TO)) && (ev->mask & IN_ISDIR);
      const bool gone = ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
      for (uint64_t id : w->second) {
        out.changed.insert(id);
        if (new_dir || gone) out.rescan.insert(id);
      }
      // Both maps drop the descriptor here, so forget() never removes it a second time.
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (its directory is gone).
        for (uint64_t id : w->second) {
          auto r = repos_.find(id);
          if (r != repos_.end()) std::erase(r->second, ev->wd);
        }
        wds_.erase(w);
      }
    }
  }
  return out;
}

}  // namespace quarnd
