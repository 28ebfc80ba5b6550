#include "daemon/adapters/filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "daemon/log.hpp"
#include "shared/glob.hpp"
#include "shared/paths.hpp"
#include "shared/unique_fd.hpp"
#include "shared/utf8.hpp"

namespace quarnd {

std::function<void(const std::string& dir)> filesystem_walk_hook;

namespace {

constexpr const char* kTarget = "quarnd::adapters::filesystem";

// Changes only: reads and opens are never reported (the git poller reads
// every repository every two seconds).
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr std::string_view kMarkers[] = {".git", "Cargo.toml", "package.json", "go.mod"};

enum class Special { None, Ignored, BuildOutput };

Special special_name(std::string_view c) {
  if (c == ".git" || c == "node_modules") return Special::Ignored;
  if (c == "dist" || c == "build" || c == "target") return Special::BuildOutput;
  return Special::None;
}

// Calls `each` with every non-empty component of `path` until it returns true.
template <class Each>
void for_each_component(std::string_view path, Each each) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && each(path.substr(i, j - i))) return;
    i = j + 1;
  }
}

// True when `path` is `base` or lies below it, whole components compared.
bool is_within(std::string_view path, std::string_view base) {
  if (base == "/") return !path.empty() && path[0] == '/';
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

std::string_view relative_to(std::string_view path, std::string_view root) {
  if (!is_within(path, root)) return path;
  return path.substr(std::min(path.size(), root == "/" ? size_t{1} : root.size() + 1));
}

// The first special component of `rel` decides.
Special first_special(std::string_view rel) {
  Special found = Special::None;
  for_each_component(rel, [&](std::string_view c) {
    if (!quarn::is_valid_utf8(c)) return false;
    found = special_name(c);
    return found != Special::None;
  });
  return found;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// "/a/b/" -> "/a/b"; "/" stays.
std::string trim_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Event path_event(const char* kind, const std::string& root, const std::string& path) {
  return new_event(kind, AdapterSource::Filesystem,
                   json{{"path", quarn::lossy_utf8(path)}, {"project_root", quarn::lossy_utf8(root)}});
}

std::string watch_limit_text(int err) {
  if (err == ENOSPC) return "inotify watch limit reached (fs.inotify.max_user_watches)";
  return quarn::Error::os_text(err);
}

// The watched directories of one run: every directory below the roots except
// those inside .git and node_modules (unless a build-output directory comes
// first), each watched once whatever the path it is reached by.
class TreeWatch {
 public:
  explicit TreeWatch(int fd) : fd_(fd) {}

  // Every configured root, watched or not: a changed path is told under the
  // first one it lies in.
  void set_roots(std::vector<std::string> roots) { roots_ = std::move(roots); }
  bool is_root(const std::string& path) const { return std::find(roots_.begin(), roots_.end(), path) != roots_.end(); }

  // The watches that walks met since the last call: a directory moved away
  // whose move found no partner keeps the watches met again (moved back,
  // or elsewhere under the roots).
  void begin_batch() { met_.clear(); }

  // The first root `path` lies in, or nullptr.
  const std::string* root_of(std::string_view path) const {
    for (const auto& r : roots_)
      if (is_within(path, r)) return &r;
    return nullptr;
  }

  const std::string* path_of(int wd) const {
    auto it = by_wd_.find(wd);
    return it == by_wd_.end() ? nullptr : &it->second.path;
  }
  bool watched(const std::string& path) const { return by_path_.count(path) != 0; }
  int wd_at(const std::string& path) const {
    auto it = by_path_.find(path);
    return it == by_path_.end() ? -1 : it->second;
  }

  bool ignored(const std::string& root, const std::string& dir) const {
    return first_special(relative_to(dir, root)) == Special::Ignored;
  }

  // Watches `dir` and the directories below it that are not watched yet.
  // `found`, when given, receives every entry below `dir`. `added` collects
  // the new watch descriptors. Returns 0, or the errno that stopped the walk:
  // that of `dir` itself, or ENOSPC (the watch limit) from anywhere below.
  //
  // Links below a root are never followed, even when someone swaps a
  // directory for a link while the walk runs: each directory is opened
  // through its parent's descriptor without following a link in its place,
  // watched through that descriptor, and listed through it. A directory
  // waiting to be listed is opened again by its path and listed only if it
  // is still the directory that was watched (device and inode).
  int walk(const std::string& root, const std::string& dir, std::vector<int>* added,
           std::vector<std::pair<std::string, bool>>* found) {
    struct Pending {
      std::string path;
      dev_t dev;
      ino_t ino;
    };
    std::vector<Pending> pending;
    // Directories already seen by this walk: a bind mount looping back is
    // listed once. Watched ones are still descended into, so that a rescan
    // finds what is missing below them.
    std::set<std::pair<dev_t, ino_t>> visited;
    struct stat st {};
    quarn::UniqueFd current_fd = open_start(root, dir);
    if (!current_fd) return errno;
    if (int err = watch_fd(dir, current_fd.get(), added, st); err > 0) return err;
    visited.insert({st.st_dev, st.st_ino});
    std::string current = dir;
    for (;;) {
      DIR* d = ::fdopendir(current_fd.get());
      if (!d) {
        if (current == dir) return errno;
        log::debug(kTarget, "filesystem: cannot read directory, skipping it",
                   {{"path", quarn::lossy_utf8(current)}, {"error", quarn::Error::os_text(errno)}});
      } else {
        current_fd.release();  // the stream owns it now
        auto descend = [&](std::string child, const struct stat& cst) {
          if (visited.insert({cst.st_dev, cst.st_ino}).second)
            pending.push_back({std::move(child), cst.st_dev, cst.st_ino});
        };
        if (int err = list(root, current, d, added, found, descend); err != 0) return err;
      }
      // The next directory to list that is still the one watched under its
      // path; one that is gone or was swapped since is left out.
      current_fd.reset();
      while (!current_fd && !pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        if (filesystem_walk_hook) filesystem_walk_hook(next.path);
        current_fd = open_checked(next.path, next.dev, next.ino);
        if (!current_fd)
          log::debug(kTarget, "filesystem: directory gone or replaced before it was read, skipping it",
                     {{"path", quarn::lossy_utf8(next.path)}, {"error", quarn::Error::os_text(errno)}});
        current = std::move(next.path);
      }
      if (!current_fd) return 0;
    }
  }

  // Drops the watches of `path` and everything below it: the directory that
  // had that name was deleted, moved away or replaced. The kernel ends the
  // watch of a deleted directory only once nothing holds it any more (a
  // process working in it keeps it), so the watch is removed here: its
  // late end would otherwise come when the name already belongs to another
  // directory.
  void drop_subtree(const std::string& path) {
    for (auto it : subtree(path)) {
      const int wd = it->second;
      ::inotify_rm_watch(fd_, wd);
      forget_wd(wd);
      by_path_.erase(it);
    }
  }

  void drop_wds(const std::vector<int>& wds) {
    for (int wd : wds) {
      if (!by_wd_.count(wd)) continue;
      ::inotify_rm_watch(fd_, wd);
      forget(wd);
    }
  }

  // The kernel ended watch `wd` (its directory is gone, or its file system
  // was unmounted): only what still belongs to that watch goes. Its path
  // may name another directory by now, and what is below that path is
  // watched on its own.
  void forget(int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    if (auto p = by_path_.find(it->second.path); p != by_path_.end() && p->second == wd) by_path_.erase(p);
    forget_wd(wd);
  }

  // After events were lost, or a mount changed: drops every watch at or
  // below `below` (everywhere when empty) whose path no longer leads to the
  // directory it was made on (gone, replaced, moved away, covered or
  // uncovered by a mount), so that a walk brings the table to what is on
  // disk.
  void drop_stale(const std::string& below = {}) {
    std::vector<std::pair<std::string, int>> stale;
    auto check = [&](const std::string& path, int wd) {
      auto d = by_wd_.find(wd);
      if (d == by_wd_.end() || !leads_to(path, d->second.dev, d->second.ino)) stale.emplace_back(path, wd);
    };
    if (below.empty()) {
      for (const auto& [path, wd] : by_path_) check(path, wd);
    } else {
      for (auto it : subtree(below)) check(it->first, it->second);
    }
    for (const auto& [path, wd] : stale) {
      ::inotify_rm_watch(fd_, wd);
      forget(wd);
      if (auto it = by_path_.find(path); it != by_path_.end() && it->second == wd) by_path_.erase(it);
    }
  }

  // A directory moved inside the tree: its subtree's paths follow it. A
  // directory it replaced (an empty one under the same name) is gone. The
  // moved entries leave their old paths first, so that a directory moved to
  // where its own parent was keeps its watches.
  void rename_subtree(const std::string& from, const std::string& to) {
    if (from == to) return;
    std::vector<std::pair<std::string, int>> moved;
    for (auto it : subtree(from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      by_path_.erase(it);
    }
    drop_subtree(to);
    for (auto& [path, wd] : moved) {
      by_wd_[wd].path = path;
      by_path_.emplace(std::move(path), wd);
    }
  }

  // The end of a batch for a directory moved away with no partner in it:
  // the watches of `path` and below go, except those a walk of the same
  // batch met again (the directory came back, or a new one took the name).
  void drop_unmet(const std::string& path) {
    std::vector<int> gone;
    for (auto it : subtree(path))
      if (!met_.count(it->second)) gone.push_back(it->second);
    drop_wds(gone);
  }

  // The directories whose walk could not start because their parent had
  // been moved since the notice that named them (a directory made, then its
  // parent renamed, in one read of the queue), under the parent's path now.
  // A parent whose path does not lead to it yet is kept for a later call.
  std::vector<std::string> take_missed() {
    std::vector<std::string> out;
    for (auto it = missed_.begin(); it != missed_.end();) {
      auto d = by_wd_.find(it->first);
      if (d != by_wd_.end() && !leads_to(d->second.path, d->second.dev, d->second.ino)) {
        ++it;
        continue;
      }
      if (d != by_wd_.end()) out.push_back(join(d->second.path, it->second));
      it = missed_.erase(it);
    }
    return out;
  }

  // After a mount or unmount at `path`: the watches at and below it that no
  // longer lead to their directory go (what the mount covered, or the
  // mounted tree), then `path` is walked again. Returns the walk's errno.
  int refresh(const std::string& root, const std::string& path) {
    drop_stale(path);
    if (ignored(root, path)) return 0;
    const int err = walk(root, path, nullptr, nullptr);
    return err == ENOSPC ? err : 0;
  }

  size_t size() const { return by_wd_.size(); }

 private:
  struct Dir {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  static constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

  // True when `path` leads to the directory with this device and inode. A
  // root may itself be a link; nothing below one is followed.
  bool leads_to(const std::string& path, dev_t dev, ino_t ino) const {
    struct stat st {};
    const int r = is_root(path) ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return r == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
  }

  // Lists the open directory `d`, known as `current`, and closes it: every
  // entry goes to `found`; every directory that is not ignored is watched
  // and, with its status, given to `descend`. Returns 0 or ENOSPC.
  template <class Descend>
  int list(const std::string& root, const std::string& current, DIR* d, std::vector<int>* added,
           std::vector<std::pair<std::string, bool>>* found, Descend descend) {
    struct stat st {};
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(current, name);
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat lst {};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(lst.st_mode);
      }
      const bool watch = is_dir && !ignored(root, child);
      quarn::UniqueFd child_fd;
      int err = 0;
      if (watch) {
        // Through the parent, not following a link: a directory swapped for
        // a link (or anything else) since it was listed is not a directory.
        child_fd.reset(::openat(::dirfd(d), e->d_name, kDirFlags | O_NOFOLLOW));
        if (!child_fd) err = errno;
        if (err == ELOOP || err == ENOTDIR) is_dir = false;
      }
      if (found) found->emplace_back(child, is_dir);
      if (!watch || !is_dir) continue;
      if (child_fd) err = watch_fd(child, child_fd.get(), added, st);
      if (err == ENOSPC) {
        ::closedir(d);
        return ENOSPC;
      }
      if (err > 0) {
        log::debug(kTarget, "filesystem: cannot watch directory, skipping it",
                   {{"path", quarn::lossy_utf8(child)}, {"error", quarn::Error::os_text(err)}});
        continue;
      }
      descend(std::move(child), st);
    }
    ::closedir(d);
    return 0;
  }

  // The directory a walk starts from. A root is opened as configured (it may
  // itself be a link). Any other directory, one created or moved in, is
  // opened through its parent, which must still be the directory watched
  // under that path, without following a link in its own place.
  quarn::UniqueFd open_start(const std::string& root, const std::string& dir) {
    if (dir == root) return quarn::UniqueFd(::open(dir.c_str(), kDirFlags));
    const size_t slash = dir.rfind('/');
    auto parent = slash == std::string::npos ? by_path_.end() : by_path_.find(slash == 0 ? "/" : dir.substr(0, slash));
    if (parent == by_path_.end()) {
      errno = ENOENT;
      return {};
    }
    const Dir& watched = by_wd_.at(parent->second);
    quarn::UniqueFd parent_fd = open_checked(parent->first, watched.dev, watched.ino);
    if (!parent_fd) {
      // The parent was moved since the notice: tried again where it is.
      missed_.insert({parent->second, dir.substr(slash + 1)});
      return {};
    }
    quarn::UniqueFd fd(::openat(parent_fd.get(), dir.c_str() + slash + 1, kDirFlags | O_NOFOLLOW));
    const int err = errno;
    parent_fd.reset();
    errno = err;
    return fd;
  }

  // `path` opened as a directory, if it is the one with this device and
  // inode (ENOENT otherwise).
  static quarn::UniqueFd open_checked(const std::string& path, dev_t dev, ino_t ino) {
    quarn::UniqueFd fd(::open(path.c_str(), kDirFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return {};
    if (st.st_dev != dev || st.st_ino != ino) {
      errno = ENOENT;
      return {};
    }
    return fd;
  }

  // Watches the directory open as `fd`, known as `path`. 0: newly watched;
  // -1: already watched (here, or by another path such as a bind mount);
  // else the errno. `st` receives the directory's status.
  int watch_fd(const std::string& path, int fd, std::vector<int>* added, struct stat& st) {
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // inotify_add_watch takes a path, and any path can be swapped for a link
    // between a check and the call. The descriptor's entry in /proc/self/fd
    // is resolved by the kernel to the very directory the descriptor holds,
    // whatever happens to names meanwhile, so the watch lands on the
    // directory opened (that link has to be followed: no IN_DONT_FOLLOW).
    // The status read through the same entry confirms the target: without a
    // /proc of this process nothing is watched rather than a path.
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(fd_, held.c_str(), kWatchMask);
    if (wd < 0) return errno;
    struct stat target {};
    if (::stat(held.c_str(), &target) != 0 || target.st_dev != st.st_dev || target.st_ino != st.st_ino) {
      if (!by_wd_.count(wd)) ::inotify_rm_watch(fd_, wd);
      return ENOENT;
    }
    // The kernel gives the same descriptor for a directory it watches
    // already, whatever the path (a bind mount, or a walk over a watched
    // tree), and a new one for any other directory. A directory known under
    // a path that no longer leads to it was moved here, with no notice that
    // pairs the two places (it went out of the tree and came back, or its
    // new parent was made and watched after the move): its entries follow it.
    // One still there under its old path is the same directory seen twice.
    met_.insert(wd);
    if (auto known = by_wd_.find(wd); known != by_wd_.end()) {
      if (known->second.path != path && !leads_to(known->second.path, st.st_dev, st.st_ino))
        rename_subtree(std::string(known->second.path), path);
      return -1;
    }
    // A new descriptor for a device and inode that a watch is known by: the
    // directory of that watch is gone and the file system gave its inode
    // number to this one, its end having been lost.
    if (auto old = inodes_.find({st.st_dev, st.st_ino}); old != inodes_.end()) {
      const int stale = old->second;
      ::inotify_rm_watch(fd_, stale);
      forget(stale);
    }
    // Another directory known under this path is not there any more: it and
    // what was reached through it are gone from this path.
    if (auto known = by_path_.find(path); known != by_path_.end() && known->second != wd) drop_subtree(path);
    by_wd_.emplace(wd, Dir{path, st.st_dev, st.st_ino});
    by_path_.emplace(path, wd);
    inodes_[{st.st_dev, st.st_ino}] = wd;
    if (added) added->push_back(wd);
    return 0;
  }

  // The entries of `path` and of everything below it. They are not one run
  // of the sorted table from `path` on: "-", "." and " " sort before "/", so
  // src-old/ comes between src and src/deep. The entries below `path` are
  // those that begin with `path` and a slash, and those are one run.
  std::vector<std::map<std::string, int>::iterator> subtree(const std::string& path) {
    std::vector<std::map<std::string, int>::iterator> out;
    const bool is_slash_root = !path.empty() && path.back() == '/';  // "/": the run below holds it
    if (auto self = by_path_.find(path); !is_slash_root && self != by_path_.end()) out.push_back(self);
    const std::string prefix = is_slash_root ? path : path + '/';
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it)
      out.push_back(it);
    return out;
  }

  void forget_wd(int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    if (auto i = inodes_.find({it->second.dev, it->second.ino}); i != inodes_.end() && i->second == wd) inodes_.erase(i);
    by_wd_.erase(it);
  }

  int fd_;
  std::vector<std::string> roots_;
  std::set<int> met_;
  std::set<std::pair<int, std::string>> missed_;  // parent's watch, name
  std::unordered_map<int, Dir> by_wd_;
  std::map<std::string, int> by_path_;
  std::map<std::pair<dev_t, ino_t>, int> inodes_;  // -> its watch descriptor
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// True when `path`, or the link it is, belongs to someone else than this
// process's user: another user's directory or link could lead the watch
// anywhere (a link to / would watch the whole disk and use up the watches).
bool owned_by_another_user(const std::string& path) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != me) return true;
  return ::stat(path.c_str(), &st) == 0 && st.st_uid != me;
}

// "\040" and the like in a field of /proc/self/mountinfo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount points listed by the open /proc/self/mountinfo `fd`, read from
// its start (at most 16 MiB), one per mount: a point mounted twice is there
// twice.
std::multiset<std::string> read_mount_points(int fd) {
  constexpr size_t kMax = 16u << 20;
  std::string text;
  char buf[16384];
  for (off_t at = 0; text.size() < kMax;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  std::multiset<std::string> out;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) break;  // a line cut by the size limit
    // id, parent id, major:minor, root, mount point, ...
    std::string_view l(text.data() + line, end - line);
    size_t field = 0, i = 0;
    for (; field < 4 && i != std::string_view::npos; ++field) {
      i = l.find(' ', i);
      if (i != std::string_view::npos) ++i;
    }
    if (i != std::string_view::npos) out.insert(unescape_mount_field(l.substr(i, l.find(' ', i) - i)));
    line = end + 1;
  }
  return out;
}

// A configured root and what the run knows of it.
struct Root {
  enum class State { Unknown, Missing, Watched, Refused, Failed };
  std::string path;
  std::string entry;  // the entry a "*" component matched, if any
  State state = State::Unknown;
  dev_t dev = 0;      // of the directory watched (or refused) under `path`
  ino_t ino = 0;
  std::string real;   // `path` with its links resolved, to place mount points
};

// How often the roots themselves are looked at. A root that goes while a
// process works in it, or that a link leads to, changes without a notice on
// any watched directory.
constexpr int kRootLookMs = 500;

// The event loop of one run.
class WatchLoop {
 public:
  WatchLoop(int fd, std::vector<Root> roots, Sender<Event>& tx, const StopSignal& stop)
      : fd_(fd), tree_(fd), roots_(std::move(roots)), tx_(tx), stop_(stop) {
    std::vector<std::string> paths;
    for (const auto& r : roots_) paths.push_back(r.path);
    tree_.set_roots(std::move(paths));
  }

  quarn::Status run() {
    const auto queue_gone = stop_.raise_when_receiver_gone(tx_);
    // Mounts and unmounts are signalled on /proc/self/mountinfo (POLLPRI);
    // without it the watch goes on without them.
    quarn::UniqueFd mountinfo(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (mountinfo) {
      mounts_ = read_mount_points(mountinfo.get());
    } else {
      log::debug(kTarget, "filesystem: cannot follow mounts", {{"error", quarn::Error::os_text(errno)}});
    }
    if (!look_at_roots(false)) return {};
    if (std::none_of(roots_.begin(), roots_.end(), [](const Root& r) {
          return r.state == Root::State::Watched || r.state == Root::State::Missing;
        })) {
      log::warn(kTarget, "filesystem adapter: no roots could be watched, exiting");
      return quarn::Error("filesystem adapter: no roots could be watched");
    }
    const auto watched = std::count_if(roots_.begin(), roots_.end(), [](const Root& r) { return r.state == Root::State::Watched; });
    if (watched == 0) log::debug(kTarget, "filesystem adapter: no existing roots to watch");
    log::debug(kTarget, "filesystem adapter watching", {{"roots", watched}, {"directories", tree_.size()}});
    auto result = events(mountinfo.get());
    // A run that ends on an error still tells the changes its window holds.
    if (!result.ok()) send_all_held();
    return result;
  }

 private:
  quarn::Status events(int mountinfo) {
    alignas(inotify_event) char buf[64 * 1024];
    auto next_look = DebounceTable::Clock::now() + std::chrono::milliseconds(kRootLookMs);
    for (;;) {
      tree_.begin_batch();
      pollfd fds[3] = {{stop_.fd(), POLLIN, 0}, {fd_, POLLIN, 0}, {mountinfo, POLLPRI, 0}};
      const int n = ::poll(fds, mountinfo >= 0 ? 3 : 2, timeout_ms(next_look));
      if (n < 0 && errno != EINTR) return quarn::Error::os(errno).context("filesystem watch error");
      if (stop_.raised() || (fds[0].revents & POLLIN)) return {};
      if (!send_due()) return {};
      if (n > 0 && (fds[2].revents & (POLLPRI | POLLERR))) {
        if (!mounts_changed(mountinfo)) return {};
      }
      if (n > 0 && (fds[1].revents & POLLNVAL)) return quarn::Error::os(EBADF).context("filesystem watch error");
      if (n > 0 && fds[1].revents) {
        const ssize_t got = ::read(fd_, buf, sizeof buf);
        if (got < 0 && errno != EINTR && errno != EAGAIN)
          return quarn::Error::os(errno).context("filesystem watch error");
        for (ssize_t off = 0; off < got;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (!handle(*ev)) return {};  // the raw-event queue closed
        }
        // A directory moved away from under the roots leaves no MOVED_TO;
        // what a walk of this batch met again stays.
        for (auto& [cookie, wd] : moved_from_)
          if (const std::string* from = tree_.path_of(wd)) tree_.drop_unmet(std::string(*from));
        moved_from_.clear();
        for (const auto& path : tree_.take_missed())
          if (!new_directory(path)) return {};
        if (overflowed_) {
          // Events were lost, the ends of watches among them: the table is
          // brought to what is on disk.
          overflowed_ = false;
          if (!look_at_roots(true)) return {};
          tree_.drop_stale();
          for (const auto& r : roots_)
            if (r.state == Root::State::Watched) report_limit(tree_.walk(r.path, r.path, nullptr, nullptr));
        }
      }
      // A root that went, came back or leads elsewhere now; after every
      // batch (its own watch may have ended) and every half second.
      const auto now = DebounceTable::Clock::now();
      if ((n > 0 && fds[1].revents) || now >= next_look) {
        if (!look_at_roots(true)) return {};
        if (now >= next_look) next_look = now + std::chrono::milliseconds(kRootLookMs);
      }
    }
  }

  // False when the raw-event queue is closed.
  bool send(Event ev) { return tx_.send_blocking(std::move(ev), stop_.predicate()); }

  // Milliseconds until the first held change falls due or the next look at
  // the roots, whichever comes first (rounded up).
  int timeout_ms(DebounceTable::Clock::time_point next_look) const {
    auto until = next_look;
    if (auto due = debounce_.next_due(); due && *due < until) until = *due;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - DebounceTable::Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kRootLookMs));
  }

  // The held changes whose window has ended: the last change of each path
  // is told. False when the raw-event queue is closed.
  bool send_due() { return send_held(debounce_.take_due(DebounceTable::Clock::now())); }

  void send_all_held() {
    std::vector<std::string> held;
    while (auto due = debounce_.next_due())
      for (auto& path : debounce_.take_due(*due)) held.push_back(std::move(path));
    send_held(held);
  }

  bool send_held(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      const std::string* root = tree_.root_of(path);
      if (root && !send(path_event("file.changed", *root, path))) return false;
    }
    return true;
  }

  bool report(const std::string& path, PathEventKind kind) {
    const std::string* root = tree_.root_of(path);
    if (!root) return true;
    auto ev = classify_path_event(*root, path, kind, debounce_);
    return !ev || send(std::move(*ev));
  }

  bool report_created(const std::vector<std::pair<std::string, bool>>& found) {
    for (const auto& [entry, is_dir] : found)
      if (!report(entry, PathEventKind::Create)) return false;
    return true;
  }

  void report_limit(int err) {
    if (err != ENOSPC || limit_reported_) return;
    limit_reported_ = true;
    log::warn(kTarget, "filesystem: failed to watch new directories (" + watch_limit_text(err) + ")");
  }

  // Brings each root's watch to what its path leads to now: a root that is
  // gone loses its watches (and is warned about once, when it is found
  // missing); one that is there again, or first appears, or leads to
  // another directory than before (a link pointed elsewhere, a tree made
  // again while a process held the old one) is walked from the start, and
  // when `report_found` is set what is in it counts as created. False when
  // the raw-event queue is closed.
  bool look_at_roots(bool report_found) {
    for (auto& r : roots_) {
      if (r.state == Root::State::Failed) continue;  // the watch limit: skipped for this run
      struct stat st {};
      if (::stat(r.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (r.state == Root::State::Watched) tree_.drop_stale(r.path);
        if (r.state != Root::State::Missing)
          log::warn(kTarget, "filesystem: configured root " + quarn::lossy_utf8(r.path) + " does not exist, skipping");
        r.state = Root::State::Missing;
        continue;
      }
      // The same inode number may be a new directory whose old one's watch
      // has ended: a watched root must still have its watch.
      const bool same = st.st_dev == r.dev && st.st_ino == r.ino;
      if (r.state == Root::State::Watched && same && tree_.watched(r.path)) continue;
      if (r.state == Root::State::Refused && same) continue;
      // What the path led to before goes; what is still where it was (a
      // directory moved into the new root, one another root watches) stays.
      if (r.state == Root::State::Watched) tree_.drop_stale(r.path);
      r.dev = st.st_dev;
      r.ino = st.st_ino;
      if (owned_by_another_user(r.path) || (!r.entry.empty() && owned_by_another_user(r.entry))) {
        log::warn(kTarget, "filesystem: root " + quarn::lossy_utf8(r.path) + " belongs to another user, skipping");
        r.state = Root::State::Refused;
        continue;
      }
      std::vector<int> added;
      std::vector<std::pair<std::string, bool>> found;
      const bool was_watched = tree_.watched(r.path);  // as a directory of another root
      if (int err = tree_.walk(r.path, r.path, &added, report_found ? &found : nullptr); err != 0) {
        tree_.drop_wds(added);  // a root only partly watched would miss changes unnoticed
        if (err == ENOENT || err == ENOTDIR) {
          // Gone again since it was looked at: the next look finds it missing.
          r.dev = r.ino = 0;
          if (r.state == Root::State::Unknown) r.state = Root::State::Missing;
        } else {
          log::warn(kTarget, "filesystem: failed to watch " + quarn::lossy_utf8(r.path) + " (" +
                                 watch_limit_text(err) + "), skipping this root");
          r.state = Root::State::Failed;
        }
        continue;
      }
      r.state = Root::State::Watched;
      if (char* real = ::realpath(r.path.c_str(), nullptr)) {
        r.real = real;
        ::free(real);
      } else {
        r.real = r.path;
      }
      log::debug(kTarget, "filesystem: watching root", {{"root", quarn::lossy_utf8(r.path)}, {"directories", added.size()}});
      // The entries of a directory already watched under another root were
      // told when it came.
      if (!was_watched && !report_created(found)) return false;
    }
    return true;
  }

  // A mount or unmount: every mount point that came or went below a root is
  // walked again from there; one at or above a root is seen by the look at
  // the roots. False when the raw-event queue is closed.
  bool mounts_changed(int mountinfo) {
    std::multiset<std::string> now = read_mount_points(mountinfo);
    std::vector<std::string> changed;
    std::set_symmetric_difference(now.begin(), now.end(), mounts_.begin(), mounts_.end(),
                                  std::back_inserter(changed));
    mounts_ = std::move(now);
    for (const auto& point : changed) {
      for (const auto& r : roots_) {
        if (r.state != Root::State::Watched || r.real.empty() || !is_within(point, r.real) || point == r.real)
          continue;
        const std::string path = join(r.path, relative_to(point, r.real));
        log::debug(kTarget, "filesystem: mount changed below a root, walking it again",
                   {{"path", quarn::lossy_utf8(path)}});
        report_limit(tree_.refresh(r.path, path));
      }
    }
    return look_at_roots(true);
  }

  // A directory created or moved in: it is watched with everything already
  // inside it, and those entries count as created.
  bool new_directory(const std::string& path) {
    const std::string* root = tree_.root_of(path);
    if (!root || tree_.ignored(*root, path)) return true;
    std::vector<std::pair<std::string, bool>> found;
    report_limit(tree_.walk(*root, path, nullptr, &found));
    return report_created(found);
  }

  // False when the queue closed.
  bool handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      log::debug(kTarget, "filesystem watch error: inotify event queue overflowed");
      overflowed_ = true;
      return true;
    }
    const std::string* dir = tree_.path_of(ev.wd);
    if (!dir) return true;  // a watch dropped meanwhile
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A root's own end is seen by the look at the roots after the batch.
      if (ev.mask & IN_IGNORED) tree_.forget(ev.wd);
      return true;
    }
    if (ev.len == 0) return true;
    const std::string path = join(*dir, ev.name);
    const bool created = ev.mask & (IN_CREATE | IN_MOVED_TO);
    if (!report(path, created ? PathEventKind::Create : PathEventKind::Other)) return false;
    if (!(ev.mask & IN_ISDIR)) return true;
    // The parent tells of a directory's deletion at once, its own watch only
    // once nothing holds it any more.
    if (ev.mask & IN_DELETE) {
      tree_.drop_subtree(path);
      return true;
    }
    // A move is followed by the watch of the directory that moved. The
    // watch known under the name it left is that directory, unless an
    // earlier move of this read took that one away already (it went, another
    // directory came under the name and left in turn, not watched).
    if (ev.mask & IN_MOVED_FROM) {
      const int wd = tree_.wd_at(path);
      const bool away = std::any_of(moved_from_.begin(), moved_from_.end(), [&](const auto& m) { return m.second == wd; });
      if (wd >= 0 && !away) moved_from_[ev.cookie] = wd;
      return true;
    }
    if (ev.mask & IN_MOVED_TO) {
      auto from = moved_from_.find(ev.cookie);
      const std::string* old = from == moved_from_.end() ? nullptr : tree_.path_of(from->second);
      if (old) {
        const std::string old_path = *old;
        moved_from_.erase(from);
        const std::string* root = tree_.root_of(path);
        if (!root || tree_.ignored(*root, path)) {
          tree_.drop_subtree(old_path);
        } else {
          tree_.rename_subtree(old_path, path);
        }
        return true;
      }
    }
    if (created) return new_directory(path);
    return true;
  }

  int fd_;
  TreeWatch tree_;
  std::vector<Root> roots_;
  Sender<Event>& tx_;
  const StopSignal& stop_;
  DebounceTable debounce_;
  std::unordered_map<uint32_t, int> moved_from_;  // cookie -> the watch of the directory moved
  std::multiset<std::string> mounts_;
  bool overflowed_ = false;
  bool limit_reported_ = false;
};

}  // namespace

namespace {

// An expanded root and, for one found through a "*" component, the entry
// that component matched.
struct ExpandedRoot {
  std::string path;
  std::string entry;
};

std::vector<ExpandedRoot> expand_root_entries(const std::vector<std::string>& roots) {
  std::vector<ExpandedRoot> out;
  for (const auto& configured : roots) {
    const std::string expanded = quarn::expand_home(configured);
    // Offset of the first component that is exactly "*".
    size_t star = std::string::npos;
    std::string_view text = expanded;
    size_t i = 0;
    while (i <= text.size()) {
      size_t j = text.find('/', i);
      if (j == std::string_view::npos) j = text.size();
      std::string_view c = text.substr(i, j - i);
      if (c == "*" && star == std::string::npos) star = i;
      i = j + 1;
    }
    if (star == std::string::npos) {
      out.push_back({expanded, {}});
      continue;
    }
    std::string prefix = expanded.substr(0, star);
    if (prefix.empty()) prefix = ".";
    prefix = trim_slashes(prefix);
    std::string rest = star + 1 < expanded.size() ? expanded.substr(star + 2) : std::string();
    DIR* d = ::opendir(prefix.c_str());
    if (!d) {
      log::debug(kTarget, "filesystem: cannot read " + quarn::lossy_utf8(prefix) + " to expand glob pattern");
      continue;
    }
    std::vector<ExpandedRoot> matches;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string candidate = join(prefix, name);
      if (!is_directory(candidate)) continue;
      std::string path = rest.empty() ? candidate : join(candidate, rest);
      matches.push_back({std::move(path), std::move(candidate)});
    }
    ::closedir(d);
    // Component-wise byte order: '/' sorts before every other byte.
    std::sort(matches.begin(), matches.end(), [](const ExpandedRoot& a, const ExpandedRoot& b) {
      return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                          [](char x, char y) {
                                            auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
                                            return key(x) < key(y);
                                          });
    });
    for (auto& m : matches) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::vector<std::string> expand_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (auto& root : expand_root_entries(roots)) out.push_back(std::move(root.path));
  return out;
}

std::vector<Event> detect_projects(const std::vector<std::string>& roots) {
  std::vector<Event> out;
  for (const auto& root : expand_roots(roots)) {
    if (!is_directory(root)) {
      log::debug(kTarget, "filesystem: root " + quarn::lossy_utf8(root) + " does not exist, skipping enumeration");
      continue;
    }
    json markers = json::array();
    for (auto marker : kMarkers)
      if (exists(join(root, marker))) markers.push_back(std::string(marker));
    if (markers.empty()) continue;
    out.push_back(new_event("detected", AdapterSource::Filesystem,
                            json{{"root", quarn::lossy_utf8(root)}, {"markers", std::move(markers)}}));
  }
  return out;
}

bool DebounceTable::admit(const std::string& path, Clock::time_point now) {
  auto it = last_.find(path);
  if (it != last_.end()) {
    Entry& entry = it->second;
    if (now - entry.reported < kWindow) {
      if (!entry.held) {
        entry.held = true;
        due_.emplace(entry.reported + kWindow, path);
      }
      return false;
    }
    entry.reported = now;
    return true;
  }
  if (last_.size() >= prune_at_) {
    // A held path stays until its report is taken.
    std::erase_if(last_, [&](const auto& e) { return !e.second.held && now - e.second.reported >= kWindow; });
    // Pruning again only after the table has doubled keeps a burst of fresh
    // paths from paying a full scan per path.
    prune_at_ = std::max(kPruneAbove, last_.size() * 2);
  }
  last_.emplace(path, Entry{now});
  return true;
}

std::optional<DebounceTable::Clock::time_point> DebounceTable::next_due() const {
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first;
}

std::vector<std::string> DebounceTable::take_due(Clock::time_point now) {
  std::vector<std::string> out;
  while (!due_.empty() && due_.begin()->first <= now) {
    auto node = due_.extract(due_.begin());
    auto it = last_.find(node.mapped());
    if (it != last_.end()) it->second = Entry{now};
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

std::optional<Event> classify_path_event(const std::string& root, const std::string& path, PathEventKind kind,
                                         DebounceTable& debounce, DebounceTable::Clock::time_point now) {
  switch (first_special(relative_to(path, root))) {
    case Special::BuildOutput:
      if (kind != PathEventKind::Create) return std::nullopt;
      return path_event("build_artifact.created", root, path);
    case Special::Ignored:
      return std::nullopt;
    case Special::None:
      break;
  }
  if (!debounce.admit(path, now)) return std::nullopt;
  return path_event("file.changed", root, path);
}

asio::awaitable<quarn::Status> FilesystemAdapter::run(Sender<Event> raw_tx) {
  BlockingLoop loop = [roots = roots, tx = std::move(raw_tx)](const StopSignal& stop) mutable {
    return filesystem_watch_loop(roots, tx, stop);
  };
  quarn::Status result = co_await run_blocking_loop("quarnd-files", std::move(loop));
  co_return result;
}

quarn::Status filesystem_watch_loop(const std::vector<std::string>& configured_roots, Sender<Event>& raw_tx,
                                    const StopSignal& stop) {
  std::vector<Root> roots;
  for (auto& [expanded, entry] : expand_root_entries(configured_roots))
    roots.push_back(Root{trim_slashes(std::move(expanded)), std::move(entry)});
  // Nothing to look for (a "*" that matched nothing): ending with an error
  // puts the next expansion on the growing back-off.
  if (roots.empty()) {
    log::debug(kTarget, "filesystem adapter: no existing roots to watch");
    return quarn::Error("filesystem adapter: no existing roots to watch");
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return quarn::Error::os(errno).context("cannot create the file watcher");
  FdCloser closer{fd};
  return WatchLoop(fd, std::move(roots), raw_tx, stop).run();
}

}  // namespace quarnd
