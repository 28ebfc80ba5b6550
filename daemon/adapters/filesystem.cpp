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

  const std::vector<std::string>& roots() const { return roots_; }
  void add_root(std::string root, int wd) {
    if (wd >= 0) own_roots_.insert(root);
    roots_.push_back(std::move(root));
    root_wds_.insert(wd);
  }
  bool is_root_wd(int wd) const { return root_wds_.count(wd) != 0; }

  // Walks every root again after events were lost: what is gone goes, what
  // is missing is watched. A root that had its own watch keeps ending the
  // run when it goes, under whatever watch it has now. Returns the first
  // root that is not there any more, if one is not, and the errno of the
  // walks (0 or ENOSPC).
  std::pair<const std::string*, int> rescan() {
    drop_stale();
    int limit = 0;
    for (const auto& root : roots_) {
      const int err = walk(root, root, nullptr, nullptr);
      if (err == ENOSPC) limit = ENOSPC;
      auto it = by_path_.find(root);
      if (it == by_path_.end() && err != ENOSPC) return {&root, limit};
      if (own_roots_.count(root) && it != by_path_.end()) root_wds_.insert(it->second);
    }
    return {nullptr, limit};
  }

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

  // After events were lost: drops every watch whose path no longer leads to
  // the directory it was made on (gone, replaced or moved away), so that a
  // walk from the roots brings the table to what is on disk.
  void drop_stale() {
    std::vector<std::string> stale;
    for (const auto& [path, wd] : by_path_) {
      auto d = by_wd_.find(wd);
      struct stat st {};
      // A root may itself be a link; nothing below one is followed.
      const bool is_root = std::find(roots_.begin(), roots_.end(), path) != roots_.end();
      const int r = is_root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
      if (d == by_wd_.end() || r != 0 || !S_ISDIR(st.st_mode) || st.st_dev != d->second.dev ||
          st.st_ino != d->second.ino)
        stale.push_back(path);
    }
    for (const auto& path : stale) {
      auto it = by_path_.find(path);
      if (it == by_path_.end()) continue;
      ::inotify_rm_watch(fd_, it->second);
      if (by_wd_.count(it->second)) {
        forget(it->second);
      } else {
        by_path_.erase(it);
      }
    }
  }

  // A directory moved inside the tree: its subtree's paths follow it. A
  // directory it replaced (an empty one under the same name) is gone.
  void rename_subtree(const std::string& from, const std::string& to) {
    if (from == to) return;
    drop_subtree(to);
    std::vector<std::pair<std::string, int>> moved;
    for (auto it : subtree(from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      by_path_.erase(it);
    }
    for (auto& [path, wd] : moved) {
      by_wd_[wd].path = path;
      by_path_.emplace(std::move(path), wd);
    }
  }

  size_t size() const { return by_wd_.size(); }

 private:
  struct Dir {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  static constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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
  quarn::UniqueFd open_start(const std::string& root, const std::string& dir) const {
    if (dir == root) return quarn::UniqueFd(::open(dir.c_str(), kDirFlags));
    const size_t slash = dir.rfind('/');
    auto parent = slash == std::string::npos ? by_path_.end() : by_path_.find(slash == 0 ? "/" : dir.substr(0, slash));
    if (parent == by_path_.end()) {
      errno = ENOENT;
      return {};
    }
    const Dir& watched = by_wd_.at(parent->second);
    quarn::UniqueFd parent_fd = open_checked(parent->first, watched.dev, watched.ino);
    if (!parent_fd) return {};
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
    // tree), and a new one for any other directory.
    if (by_wd_.count(wd)) return -1;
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
  std::set<int> root_wds_;
  std::set<std::string> own_roots_;  // the roots watched under a watch of their own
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

// The event loop of one run, after the roots are watched.
class WatchLoop {
 public:
  WatchLoop(int fd, TreeWatch& tree, Sender<Event>& tx, const StopSignal& stop)
      : fd_(fd), tree_(tree), tx_(tx), stop_(stop) {}

  quarn::Status run() {
    alignas(inotify_event) char buf[64 * 1024];
    const auto queue_gone = stop_.raise_when_receiver_gone(tx_);
    for (;;) {
      // A time-out only while a change is held, so that an idle watch never
      // wakes: the loop ends on its stop signal, raised when the run goes or
      // the queue closes.
      auto woke = wait_readable(fd_, stop_, until_due());
      if (!woke) return std::move(woke).error();
      if (*woke == Wake::Stopped) return {};
      if (!send_due()) return {};
      if (*woke == Wake::TimedOut) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return quarn::Error::os(errno).context("filesystem watch error");
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        auto handled = handle(*ev);
        if (!handled) return std::move(handled).error();
        if (!*handled) return {};  // the raw-event queue closed
      }
      // A directory moved away from under the roots leaves no MOVED_TO.
      for (auto& [cookie, from] : moved_from_) tree_.drop_subtree(from);
      moved_from_.clear();
      if (overflowed_) {
        // Events were lost, the ends of watches among them: the table is
        // brought to what is on disk.
        overflowed_ = false;
        auto [gone, err] = tree_.rescan();
        report_limit(err);
        if (gone) return quarn::Error("filesystem: watched root " + quarn::lossy_utf8(*gone) + " is gone");
      }
    }
  }

 private:
  // False when the raw-event queue is closed.
  bool send(Event ev) { return tx_.send_blocking(std::move(ev), stop_.predicate()); }

  // Milliseconds until the first held change falls due (rounded up), or -1.
  int until_due() const {
    auto due = debounce_.next_due();
    if (!due) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - DebounceTable::Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, DebounceTable::kWindow.count()));
  }

  // The held changes whose window has ended: the last change of each path
  // is told. False when the raw-event queue is closed.
  bool send_due() {
    for (const auto& path : debounce_.take_due(DebounceTable::Clock::now())) {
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

  void report_limit(int err) {
    if (err != ENOSPC || limit_reported_) return;
    limit_reported_ = true;
    log::warn(kTarget, "filesystem: failed to watch new directories (" + watch_limit_text(err) + ")");
  }

  // A directory created or moved in: it is watched with everything already
  // inside it, and those entries count as created.
  bool new_directory(const std::string& path) {
    const std::string* root = tree_.root_of(path);
    if (!root || tree_.ignored(*root, path)) return true;
    std::vector<std::pair<std::string, bool>> found;
    report_limit(tree_.walk(*root, path, nullptr, &found));
    for (const auto& [entry, is_dir] : found)
      if (!report(entry, PathEventKind::Create)) return false;
    return true;
  }

  // False when the queue closed; an error when a root's own watch ended.
  quarn::Result<bool> handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      log::debug(kTarget, "filesystem watch error: inotify event queue overflowed");
      overflowed_ = true;
      return true;
    }
    const std::string* dir = tree_.path_of(ev.wd);
    if (!dir) return true;  // a watch dropped meanwhile
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (tree_.is_root_wd(ev.wd)) return quarn::Error("filesystem: watched root " + quarn::lossy_utf8(*dir) + " is gone");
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
    if (ev.mask & IN_MOVED_FROM) {
      if (tree_.watched(path)) moved_from_[ev.cookie] = path;
      return true;
    }
    if (ev.mask & IN_MOVED_TO) {
      auto from = moved_from_.find(ev.cookie);
      if (from != moved_from_.end()) {
        const std::string old = std::move(from->second);
        moved_from_.erase(from);
        const std::string* root = tree_.root_of(path);
        if (!root || tree_.ignored(*root, path)) {
          tree_.drop_subtree(old);
        } else {
          tree_.rename_subtree(old, path);
        }
        return true;
      }
    }
    if (created) return new_directory(path);
    return true;
  }

  int fd_;
  TreeWatch& tree_;
  Sender<Event>& tx_;
  const StopSignal& stop_;
  DebounceTable debounce_;
  std::unordered_map<uint32_t, std::string> moved_from_;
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

// True when `path`, or the link it is, belongs to someone else than this
// process's user: another user's directory or link could lead the watch
// anywhere (a link to / would watch the whole disk and use up the watches).
bool owned_by_another_user(const std::string& path) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != me) return true;
  return ::stat(path.c_str(), &st) == 0 && st.st_uid != me;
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
  std::vector<std::string> roots;
  for (auto& [expanded, entry] : expand_root_entries(configured_roots)) {
    std::string root = trim_slashes(std::move(expanded));
    if (!is_directory(root)) {
      log::warn(kTarget, "filesystem: configured root " + quarn::lossy_utf8(root) + " does not exist, skipping");
    } else if (owned_by_another_user(root) || (!entry.empty() && owned_by_another_user(entry))) {
      log::warn(kTarget, "filesystem: root " + quarn::lossy_utf8(root) + " belongs to another user, skipping");
    } else {
      roots.push_back(std::move(root));
    }
  }
  // Ending with an error, not success, puts the retry on the growing
  // back-off instead of a fixed half second.
  if (roots.empty()) {
    log::debug(kTarget, "filesystem adapter: no existing roots to watch");
    return quarn::Error("filesystem adapter: no existing roots to watch");
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return quarn::Error::os(errno).context("cannot create the file watcher");
  FdCloser closer{fd};
  TreeWatch tree(fd);
  for (const auto& root : roots) {
    std::vector<int> added;
    if (int err = tree.walk(root, root, &added, nullptr); err != 0) {
      tree.drop_wds(added);  // a root only partly watched would miss changes unnoticed
      log::warn(kTarget, "filesystem: failed to watch " + quarn::lossy_utf8(root) + " (" + watch_limit_text(err) +
                             "), skipping this root");
      continue;
    }
    if (added.empty()) {
      // Already watched as part of an earlier root: its own watch is shared.
      tree.add_root(root, -1);
      continue;
    }
    tree.add_root(root, added.front());
  }
  if (tree.roots().empty()) {
    log::warn(kTarget, "filesystem adapter: no roots could be watched, exiting");
    return quarn::Error("filesystem adapter: no roots could be watched");
  }
  log::debug(kTarget, "filesystem adapter watching", {{"roots", tree.roots().size()}, {"directories", tree.size()}});
  return WatchLoop(fd, tree, raw_tx, stop).run();
}

}  // namespace quarnd
