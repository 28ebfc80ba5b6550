#include "daemon/adapters/filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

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

// The mounts listed by the open /proc/self/mountinfo `fd`, read from its
// start (at most 16 MiB): each mount's line (its ID, device, options) and its
// point. A mount replaced by another at the same point mostly differs in
// some field; when the kernel gave the new one the old one's ID and device
// number, the ends of the old one's watches tell it.
std::set<std::pair<std::string, std::string>> read_mounts(int fd) {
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
  std::set<std::pair<std::string, std::string>> out;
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
    if (i != std::string_view::npos) out.insert({std::string(l), unescape_mount_field(l.substr(i, l.find(' ', i) - i))});
    line = end + 1;
  }
  return out;
}

// True for the mountinfo line of a file system whose server can stop
// answering and hold whoever reads it: one served by a program (FUSE) or
// over the network.
bool may_stop_answering(std::string_view line) {
  const size_t dash = line.find(" - ");
  if (dash == std::string_view::npos) return false;
  std::string_view type = line.substr(dash + 3);
  type = type.substr(0, type.find(' '));
  constexpr std::string_view kTypes[] = {"fuse", "fuseblk", "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p",
                                         "ceph", "afs", "coda", "glusterfs", "lustre", "davfs", "sshfs"};
  if (type.rfind("fuse.", 0) == 0) return true;
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// What the watch follows a root by where the root itself may change: the
// notices of the directory holding its name (the name made, moved in or
// out, removed, a link re-pointed by rename), or of its nearest existing
// ancestor while it does not exist, and the same for a link root's target.
// Reads and writes are left out.
constexpr uint32_t kAncestorMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A configured root and what the run knows of it.
struct Root {
  enum class State { Unknown, Missing, Watched, Refused, Failed };
  std::string path;
  std::string entry;  // the entry a "*" component matched, if any
  State state = State::Unknown;
  int top = -1;       // the watch of the directory the root leads to
  dev_t dev = 0;      // of the directory refused under `path`
  ino_t ino = 0;
  std::string real;   // `path` with its links resolved, to place mount points
  // The directories that lead to the root, each with the name in it that
  // does: the one holding the root's own name, and where a link root leads.
  std::vector<std::pair<int, std::string>> followed;
  bool dirty = false;   // to be looked up again at the end of the read
  bool asking = false;  // a lookup is under way
  bool stale = false;   // what that lookup watched may have been unwatched since
  bool report = false;  // what the walk of its answer finds counts as created
  uint64_t asked_at = 0;  // the unwatch count when it was asked
  bool after_earlier = false;  // ran out of watches beside a root listed earlier: asked again after it
  bool beside_earlier = false;  // a root listed earlier was being looked up or walked too
};

// Watches the directory open as `fd` in inotify instance `inotify`: its
// watch descriptor, or -errno; `st` receives its status. inotify_add_watch
// takes a path, and any path can be swapped for a link between a check and
// the call. The descriptor's entry in /proc/self/fd is resolved by the
// kernel to the very directory the descriptor holds, whatever happens to
// names meanwhile, so the watch lands on the directory opened (that link
// has to be followed: no IN_DONT_FOLLOW). The status read through the same
// entry confirms the target: without a /proc of this process nothing is
// watched rather than a path. A watch that landed elsewhere is left in
// `stray` for the caller to remove unless it holds it.
int watch_directory(int inotify, int fd, struct stat& st, int& stray) {
  stray = -1;
  if (::fstat(fd, &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(inotify, held.c_str(), kWatchMask);
  if (wd < 0) return -errno;
  struct stat target {};
  if (::stat(held.c_str(), &target) != 0 || target.st_dev != st.st_dev || target.st_ino != st.st_ino) {
    stray = wd;
    return -ENOENT;
  }
  return wd;
}

// Walks depth first below the directory open as `fd`, known as `top`:
// every directory is listed through a copy of its descriptor, and each one
// below it is opened from its parent's descriptor (links not followed), so
// that paths of any length are walked. `entry(dir, name, is_dir, dir_fd)`
// is called for each name listed (`dir_fd`: the directory, open) and says
// whether to go into it; `enter(dir, name, fd)` for each directory so
// opened gives what it is known as from then on, nothing to leave it out,
// or stops the whole walk by setting `stop`.
template <class Key, class Entry, class Enter>
void walk_below(quarn::UniqueFd fd, Key top, Entry entry, Enter enter, bool& stop) {
  struct Frame {
    quarn::UniqueFd fd;
    Key key;
    std::vector<std::string> dirs;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto list = [&](Frame& f) {
    const int copy = ::fcntl(f.fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
      if (copy >= 0) ::close(copy);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat lst {};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(lst.st_mode);
      }
      if (entry(f.key, name, is_dir, ::dirfd(d))) f.dirs.emplace_back(name);
    }
    ::closedir(d);
  };
  stack.push_back(Frame{std::move(fd), std::move(top), {}});
  list(stack.back());
  while (!stack.empty() && !stop) {
    Frame& f = stack.back();
    if (f.next == f.dirs.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.dirs[f.next++];
    // Not following a link: a directory swapped for a link (or anything
    // else) since it was listed is not a directory.
    quarn::UniqueFd child(::openat(f.fd.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!child) continue;
    std::optional<Key> key = enter(f.key, name, child.get());
    if (!key) continue;
    stack.push_back(Frame{std::move(child), std::move(*key), {}});
    list(stack.back());
  }
}

// A directory a walk of a root found: the index of its parent in the walk
// (the root's own directory comes first, with none), its name there, its
// watch and status, and, when asked for, the names it holds.
struct Scanned {
  size_t parent = 0;
  std::string name;
  int wd = -1;
  struct stat st {};
  std::vector<std::string> entries;
};

// Walks the directory open as `fd` (watched as `wd`, status `st`; see
// walk_below): every directory below it is watched in `tree`, except what
// lies inside .git or node_modules (unless a build-output directory comes
// first). `path` names the directory (for the test
// hook), `names` keeps the names each directory holds. `nospc` is set when
// the watch limit stopped the walk; watches that landed elsewhere than
// their directory are added to `strays`.
std::vector<Scanned> scan(int tree, quarn::UniqueFd fd, int wd, const struct stat& st, const std::string& path,
                          bool names, bool& nospc, std::vector<int>& strays) {
  struct At {
    size_t index;
    std::string path;
    bool in_build_output;
  };
  std::vector<Scanned> out;
  out.push_back(Scanned{0, {}, wd, st, {}});
  if (filesystem_walk_hook) filesystem_walk_hook(path);  // before its listing
  walk_below(
      std::move(fd), At{0, path, false},
      [&](const At& dir, std::string_view name, bool is_dir, int) {
        if (names) out[dir.index].entries.emplace_back(name);
        return is_dir && (special_name(name) != Special::Ignored || dir.in_build_output);
      },
      [&](const At& dir, const std::string& name, int child) -> std::optional<At> {
        Scanned found{dir.index, name};
        int stray = -1;
        found.wd = watch_directory(tree, child, found.st, stray);
        if (stray >= 0) strays.push_back(stray);
        if (found.wd == -ENOSPC) nospc = true;
        if (found.wd < 0) return std::nullopt;
        out.push_back(std::move(found));
        At at{out.size() - 1, join(dir.path, name), dir.in_build_output || special_name(name) == Special::BuildOutput};
        if (filesystem_walk_hook) filesystem_walk_hook(at.path);
        return at;
      },
      nospc);
  return out;
}

// What the lookup of a root found: the watches on the directories that lead
// to it (see Root::followed), and its directory, open and watched, unless it
// is missing or belongs to another user. Or, for a walk of it, what the walk
// found.
struct Lookup {
  enum class Found { Missing, Refused, Directory };
  size_t root = 0;
  std::vector<std::pair<int, std::string>> followed;
  Found found = Found::Missing;
  quarn::UniqueFd fd;
  struct stat st {};
  int wd = -1;     // its watch, or -errno
  int stray = -1;  // see watch_directory
  std::string real;
  bool walked = false;
  int at_parent = -1;   // for the walk of a mount point: the watch of its parent
  std::string at_name;  // and its name there
  uint64_t asked_at = 0;
  std::vector<Scanned> scanned;
  std::vector<int> strays;
  bool nospc = false;
};

// Looks root `path` up: everything that reads the file systems the path
// crosses, and so can wait on a server that stopped answering. The
// directory holding each name on the way (or the nearest existing ancestor
// while there is none) is watched in `ancestors`, and so is where each link
// leads (up to 8 links); the directory is watched in `tree`.
Lookup look_up(size_t root, const std::string& path, const std::string& entry, int tree, int ancestors) {
  Lookup out;
  out.root = root;
  std::string at = path;
  for (int links = 0; links < 8 && !at.empty(); ++links) {
    std::string dir = at, awaited;
    int wd = -1;
    while (wd < 0) {
      const size_t slash = dir.rfind('/');
      if (slash == std::string::npos || dir == "/") break;
      awaited = dir.substr(slash + 1);
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      wd = ::inotify_add_watch(ancestors, dir.c_str(), kAncestorMask);
    }
    if (wd >= 0) out.followed.emplace_back(wd, awaited);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    std::string to(target, static_cast<size_t>(n));
    if (to[0] != '/') {
      const size_t slash = at.rfind('/');
      to = (slash == 0 ? std::string() : at.substr(0, slash)) + "/" + to;
    }
    at = trim_slashes(std::move(to));
  }
  out.fd.reset(::open(path.c_str(), kDirFlags));
  if (!out.fd || ::fstat(out.fd.get(), &out.st) != 0 || !S_ISDIR(out.st.st_mode)) {
    out.fd.reset();
    return out;
  }
  if (owned_by_another_user(path) || (!entry.empty() && owned_by_another_user(entry))) {
    out.found = Lookup::Found::Refused;
    out.fd.reset();
    return out;
  }
  out.found = Lookup::Found::Directory;
  out.wd = watch_directory(tree, out.fd.get(), out.st, out.stray);
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    out.real = real;
    ::free(real);
  } else {
    out.real = path;
  }
  return out;
}

// Root lookups, off the thread that reads the notices: a root on a mount
// whose server stopped answering (a stopped FUSE server, an NFS or sshfs
// home) holds its lookup, never that thread, so the other roots are still
// told and a stop is still seen. A few threads take the lookups in turn
// (one that hangs holds one thread); the answers wait in a list and an
// eventfd that the reading thread polls says when there are some. The
// threads share only this state, which holds the run's two inotify
// instances: when the run ends, a thread that is stuck is left behind with
// them, and what it finds afterwards goes nowhere.
class RootLookups {
 public:
  static constexpr size_t kThreads = 4;

  // The watches of the tree, and those of the directories that lead to
  // the roots (see Root::followed).
  RootLookups() : shared_(std::make_shared<Shared>()) {
    shared_->tree.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (shared_->tree) shared_->ancestors.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (shared_->ancestors) shared_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  ~RootLookups() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->changed.notify_all();
  }
  RootLookups(const RootLookups&) = delete;
  RootLookups& operator=(const RootLookups&) = delete;

  bool ok() const { return shared_->tree && shared_->ancestors && shared_->wake; }
  int tree() const { return shared_->tree.get(); }
  int ancestors() const { return shared_->ancestors.get(); }
  int fd() const { return shared_->wake.get(); }

  void ask(size_t root, std::string path, std::string entry) {
    Asked a;
    a.root = root;
    a.path = std::move(path);
    a.entry = std::move(entry);
    queue(std::move(a));
  }

  // Walks root `root`'s directory, open as `fd` and watched as `wd` (see
  // scan); the answer holds what was found.
  void walk(size_t root, quarn::UniqueFd fd, int wd, const struct stat& st, std::string path, bool names) {
    Asked a;
    a.root = root;
    a.path = std::move(path);
    a.walk = true;
    a.fd = std::move(fd);
    a.wd = wd;
    a.st = st;
    a.names = names;
    queue(std::move(a));
  }

  // True while a lookup waits with every thread busy: each busy one may be
  // held for good by a server that stopped answering, so the caller calls
  // kick() when a little time has passed with nothing answered.
  bool waiting() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->asked.empty() && shared_->idle == 0;
  }

  // How many answers the threads have given so far.
  uint64_t answered() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->answered;
  }

  // Has one more thread take the lookups that wait, whatever the number of
  // threads; the ones above kThreads end once nothing waits.
  void kick() {
    std::unique_lock lock(shared_->mutex);
    if (shared_->asked.empty() || shared_->idle > 0) return;
    if (start(lock)) {
      lock.unlock();
      shared_->changed.notify_one();
    }
  }

  // Opens `name` in the directory open as `dir` (watched as `parent`) and
  // walks it, for a mount point whose file system may stop answering (see
  // scan); the answer's first directory is the one opened, with wd -errno
  // when it cannot be opened or watched.
  void walk_mount(int parent, quarn::UniqueFd dir, std::string name, std::string path, uint64_t asked_at) {
    Asked a;
    a.walk = true;
    a.fd = std::move(dir);
    a.at_parent = parent;
    a.at_name = std::move(name);
    a.path = std::move(path);
    a.asked_at = asked_at;
    queue(std::move(a));
  }

  // The answers so far.
  std::vector<Lookup> take() {
    uint64_t count = 0;
    while (::read(shared_->wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->answers, {});
  }

 private:
  struct Asked {
    size_t root = 0;
    std::string path, entry;
    bool walk = false;
    quarn::UniqueFd fd;
    int wd = -1;
    struct stat st {};
    bool names = false;
    int at_parent = -1;
    std::string at_name;
    uint64_t asked_at = 0;
  };

  static Lookup carry_out(Asked& a, int tree, int ancestors) {
    if (!a.walk) return look_up(a.root, a.path, a.entry, tree, ancestors);
    Lookup out;
    out.root = a.root;
    out.walked = true;
    out.at_parent = a.at_parent;
    out.at_name = a.at_name;
    out.asked_at = a.asked_at;
    if (a.at_parent >= 0) {
      quarn::UniqueFd fd(::openat(a.fd.get(), a.at_name.c_str(), kDirFlags | O_NOFOLLOW));
      a.fd.reset();
      int stray = -1;
      a.wd = fd ? watch_directory(tree, fd.get(), a.st, stray) : -errno;
      if (stray >= 0) out.strays.push_back(stray);
      if (a.wd < 0) {
        out.scanned.push_back(Scanned{0, {}, a.wd, a.st, {}});
        if (a.wd == -ENOSPC) out.nospc = true;
        return out;
      }
      a.fd = std::move(fd);
    }
    out.scanned = scan(tree, std::move(a.fd), a.wd, a.st, a.path, a.names, out.nospc, out.strays);
    return out;
  }

  void queue(Asked asked) {
    std::unique_lock lock(shared_->mutex);
    shared_->asked.push_back(std::move(asked));
    if (shared_->idle == 0 && shared_->threads < kThreads && !start(lock) && shared_->threads == 0) {
      // None to take it: looked up here, as before there were threads.
      Asked a = std::move(shared_->asked.back());
      shared_->asked.pop_back();
      lock.unlock();
      answer(*shared_, carry_out(a, shared_->tree.get(), shared_->ancestors.get()));
      return;
    }
    lock.unlock();
    shared_->changed.notify_one();
  }

  // Starts one more thread; `lock` holds the mutex.
  bool start(std::unique_lock<std::mutex>&) {
    try {
      std::thread([s = shared_] { work(*s); }).detach();
      ++shared_->threads;
      return true;
    } catch (const std::system_error& e) {
      log::warn(kTarget, std::string("filesystem: cannot start a root lookup thread: ") + e.what());
      return false;
    }
  }

  struct Shared {
    quarn::UniqueFd tree, ancestors, wake;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Asked> asked;
    std::vector<Lookup> answers;
    size_t threads = 0, idle = 0;
    uint64_t answered = 0;
    bool closed = false;
  };

  static void answer(Shared& s, Lookup l) {
    {
      std::lock_guard lock(s.mutex);
      if (s.closed) return;
      s.answers.push_back(std::move(l));
      ++s.answered;
    }
    const uint64_t one = 1;
    while (::write(s.wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  static void work(Shared& s) {
    ::pthread_setname_np(::pthread_self(), "quarnd-lookup");
    for (;;) {
      Asked a;
      {
        std::unique_lock lock(s.mutex);
        if (s.asked.empty() && s.threads > kThreads) {
          --s.threads;  // one started beside busy ones, see kick()
          return;
        }
        ++s.idle;
        s.changed.wait(lock, [&] { return s.closed || !s.asked.empty(); });
        --s.idle;
        if (s.closed) {
          --s.threads;
          return;
        }
        a = std::move(s.asked.front());
        s.asked.pop_front();
      }
      try {
        answer(s, carry_out(a, s.tree.get(), s.ancestors.get()));
      } catch (...) {
        // Out of memory: told missing (its parent's notices bring it back),
        // or a walk that found nothing.
        Lookup l;
        l.root = a.root;
        l.walked = a.walk;
        l.at_parent = a.at_parent;
        l.at_name = a.at_name;
        l.asked_at = a.asked_at;
        if (a.walk) l.scanned.push_back(Scanned{0, {}, a.at_parent >= 0 ? -ENOMEM : a.wd, a.st, {}});
        answer(s, std::move(l));
      }
    }
  }

  std::shared_ptr<Shared> shared_;
};

// The event loop of one run and the mirror of the watched directories.
//
// The mirror holds one node per watch: the directory's parent and its name
// there. The notices of one read of the queue are applied to it in the order
// they were made: a move re-parents one node with whatever is below it, a
// removal or a move with no partner detaches the node. A directory that
// appears is a placeholder (its parent and name) until the end of the read,
// when it is opened from its parent's directory and walked; a walk that meets
// a detached node puts it back where it was met. Detached nodes that no walk
// met are dropped with their subtrees only then. Walks see the present,
// which may be ahead of the notices still queued: a walk never moves a node
// that is in place, nor takes a name the mirror gives to another directory;
// the notices that follow do.
//
// A directory is one node however many roots reach it (a link root into
// another root, a "*" root beside a link to it); its changes are told under
// the first root, in the configured order, whose directory is an ancestor.
class WatchLoop {
 public:
  WatchLoop(RootLookups& lookups, std::vector<Root> roots, Sender<Event>& tx, const StopSignal& stop)
      : fd_(lookups.tree()), ancestors_(lookups.ancestors()), roots_(std::move(roots)), tx_(tx), stop_(stop),
        lookups_(lookups) {}

  quarn::Status run() {
    const auto queue_gone = stop_.raise_when_receiver_gone(tx_);
    // Mounts and unmounts are signalled on /proc/self/mountinfo (POLLPRI);
    // without it the watch goes on without them.
    quarn::UniqueFd mountinfo(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (mountinfo) {
      take_mounts(read_mounts(mountinfo.get()));
    } else {
      log::debug(kTarget, "filesystem: cannot follow mounts", {{"error", quarn::Error::os_text(errno)}});
    }
    // Every root is looked up; the watch starts with the answers.
    for (auto& r : roots_) r.dirty = true;
    if (!end_of_read()) return {};
    auto result = events(mountinfo.get());
    // A run that ends on an error still tells the changes its window holds.
    if (!result.ok() && flush()) send_all_held();
    return result;
  }

 private:
  struct Node {
    int parent = -1;  // -1: none (a root's own directory, or detached)
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    bool detached = false;
    std::map<std::string, int> children;
    // Other places walks met this directory at (a bind mount of it): where
    // it is still reached when it leaves its own.
    std::vector<std::pair<int, std::string>> also;
  };
  struct Placeholder {
    int parent;
    std::string name;
    bool report;  // what is found in it counts as created
    bool mount = false;  // a mount came, went or was replaced at it
    bool apart = false;  // ... of a file system that may stop answering: walked off this thread
    bool told = false;   // a notice of the parent told the name made or moved in (see place)
  };
  struct Told {
    size_t root;
    std::string path;
  };
  // A mount point that changed: the ID of the mount that came there, if
  // one did, and whether its file system may stop answering.
  struct MountAt {
    std::optional<uint64_t> id;
    bool apart = false;
  };

  quarn::Status events(int mountinfo) {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[5] = {{stop_.fd(), POLLIN, 0}, {fd_, POLLIN, 0},       {ancestors_, POLLIN, 0},
                       {lookups_.fd(), POLLIN, 0}, {mountinfo, POLLPRI, 0}};
      const int n = ::poll(fds, mountinfo >= 0 ? 5 : 4, stall_timeout_ms(timeout_ms()));
      if (n < 0 && errno != EINTR) return quarn::Error::os(errno).context("filesystem watch error");
      if (stop_.raised() || (fds[0].revents & POLLIN)) return {};
      kick_stalled_lookups();
      if (!send_due()) return {};
      if (n <= 0) continue;
      if ((fds[1].revents | fds[2].revents | fds[3].revents) & POLLNVAL)
        return quarn::Error::os(EBADF).context("filesystem watch error");
      if (mountinfo >= 0 && (fds[4].revents & (POLLPRI | POLLERR))) mounts_changed(mountinfo);
      if (fds[2].revents)
        if (auto r = read_notices(ancestors_, buf, sizeof buf, [&](const inotify_event& ev) { ancestor_notice(ev); }); !r.ok())
          return r;
      if (fds[1].revents)
        if (auto r = read_notices(fd_, buf, sizeof buf, [&](const inotify_event& ev) { handle(ev); }); !r.ok()) return r;
      if (fds[3].revents) {
        for (auto& l : lookups_.take()) found(std::move(l));
        replay();
        walk_later_points(mountinfo);
        if (starting_ && asking_ == 0 && std::none_of(roots_.begin(), roots_.end(), [](const Root& r) { return r.dirty; })) {
          starting_ = false;
          if (std::none_of(roots_.begin(), roots_.end(), [](const Root& r) {
                return r.state == Root::State::Watched || r.state == Root::State::Missing;
              })) {
            log::warn(kTarget, "filesystem adapter: no roots could be watched, exiting");
            return quarn::Error("filesystem adapter: no roots could be watched");
          }
          const auto watched =
              std::count_if(roots_.begin(), roots_.end(), [](const Root& r) { return r.state == Root::State::Watched; });
          if (watched == 0) log::debug(kTarget, "filesystem adapter: no existing roots to watch");
          log::debug(kTarget, "filesystem adapter watching", {{"roots", watched}, {"directories", nodes_.size()}});
        }
      }
      if (overflowed_) rescan();
      if (!end_of_read()) return {};
    }
  }

  // A notice of a watch the mirror does not hold while lookups are under
  // way: it may be one a lookup or a walk added, whose answer is still to
  // come; it is kept (in order) and applied once the answer is, after the
  // walk (as the notices of a walked directory always are). So are those of
  // a root's directory whose walk is under way.
  void keep_unknown(bool ancestor, const inotify_event& ev) {
    if (asking_ == 0 || (ancestor ? unwatched_ancestors_ : unwatched_).count(ev.wd)) return;
    if (unknown_.size() >= kMaxUnknown) {
      overflowed_ = true;
      return;
    }
    const auto* raw = reinterpret_cast<const char*>(&ev);
    unknown_.push_back({ancestor, std::string(raw, sizeof(inotify_event) + ev.len)});
  }

  void replay() {
    std::vector<std::pair<bool, std::string>> kept;
    for (auto& [ancestor, raw] : std::exchange(unknown_, {})) {
      inotify_event ev;
      std::memcpy(&ev, raw.data(), sizeof ev);
      const bool known = ancestor ? followed_.count(ev.wd) != 0 : nodes_.count(ev.wd) && !walking_.count(ev.wd);
      if (!known) {
        if (asking_ > 0) kept.push_back({ancestor, std::move(raw)});
        continue;
      }
      alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
      std::memcpy(buf, raw.data(), std::min(raw.size(), sizeof buf));
      const auto& whole = *reinterpret_cast<const inotify_event*>(buf);
      if (ancestor)
        ancestor_notice(whole);
      else
        handle(whole);
    }
    for (auto& k : kept) unknown_.push_back(std::move(k));
    listed_.clear();
  }

  // Reads what `fd` holds (one read) and hands each notice to `each`.
  template <class Each>
  static quarn::Status read_notices(int fd, char* buf, size_t size, Each each) {
    const ssize_t got = ::read(fd, buf, size);
    if (got < 0 && errno != EINTR && errno != EAGAIN) return quarn::Error::os(errno).context("filesystem watch error");
    for (ssize_t off = 0; off < got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      each(*ev);
    }
    return {};
  }

  // False when the raw-event queue is closed.
  bool send(Event ev) { return tx_.send_blocking(std::move(ev), stop_.predicate()); }

  // Until the first held change falls due (rounded up); none: no time-out.
  int timeout_ms() const {
    auto due = debounce_.next_due();
    if (!due) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - DebounceTable::Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, DebounceTable::kWindow.count()));
  }

  // A lookup that waits while every lookup thread is busy (each may hang on
  // a server that stopped answering) is handed to one more thread once no
  // thread has answered for kLookupStall: `timeout` shortened to that while
  // one waits.
  static constexpr std::chrono::milliseconds kLookupStall{100};

  int stall_timeout_ms(int timeout) {
    if (!lookups_.waiting()) {
      stalled_since_.reset();
      return timeout;
    }
    const auto now = std::chrono::steady_clock::now();
    if (const uint64_t answered = lookups_.answered(); !stalled_since_ || answered != answered_then_) {
      stalled_since_ = now;
      answered_then_ = answered;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stalled_since_ + kLookupStall - now).count();
    const int wait = static_cast<int>(std::clamp<int64_t>(left, 0, kLookupStall.count()));
    return timeout < 0 ? wait : std::min(timeout, wait);
  }

  void kick_stalled_lookups() {
    if (!stalled_since_ || std::chrono::steady_clock::now() - *stalled_since_ < kLookupStall ||
        lookups_.answered() != answered_then_)
      return;
    stalled_since_.reset();
    lookups_.kick();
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
      auto root = std::find_if(roots_.begin(), roots_.end(), [&](const Root& r) { return is_within(path, r.path); });
      if (root != roots_.end() && !send(path_event("file.changed", root->path, path))) return false;
    }
    return true;
  }

  // The events of one read are sent once its walks are done: whoever reads
  // them and then changes the tree finds the directories of that read
  // watched (a mount's walk included).
  void report(const Told& at, PathEventKind kind, DebounceTable::Change change) {
    auto ev = classify_path_event(roots_[at.root].path, at.path, kind, debounce_, DebounceTable::Clock::now(), change);
    if (ev) outbox_.push_back(std::move(*ev));
  }

  // False when the raw-event queue is closed.
  bool flush() {
    for (auto& ev : std::exchange(outbox_, {}))
      if (!send(std::move(ev))) return false;
    return true;
  }

  void report_limit(int err) {
    if (err != ENOSPC || limit_reported_) return;
    limit_reported_ = true;
    log::warn(kTarget, "filesystem: failed to watch new directories (" + watch_limit_text(err) + ")");
  }

  // ---- the mirror ----

  // The path a change in the directory of watch `wd` is told under, with
  // its root: the first root (in the configured order) whose directory is
  // the node or one of its ancestors. Nothing for a detached node.
  std::optional<Told> path_of(int wd) const {
    std::vector<const std::string*> names;
    size_t best = roots_.size(), best_depth = 0;
    for (size_t guard = 0; guard <= nodes_.size(); ++guard) {
      auto it = nodes_.find(wd);
      if (it == nodes_.end()) break;
      if (auto t = tops_.find(wd); t != tops_.end() && t->second < best) {
        best = t->second;
        best_depth = names.size();
      }
      const Node& n = it->second;
      if (n.detached || n.parent < 0) break;
      names.push_back(&n.name);
      wd = n.parent;
    }
    if (best == roots_.size()) return std::nullopt;
    Told out{best, roots_[best].path};
    for (size_t i = best_depth; i-- > 0;) out.path = join(out.path, *names[i]);
    return out;
  }

  // True when a directory named `name` in the directory of watch `parent`
  // lies inside .git or node_modules (unless a build-output directory comes
  // first): it is not watched.
  bool ignored(int parent, std::string_view name) const {
    if (special_name(name) != Special::Ignored) return false;
    for (size_t guard = 0; parent >= 0 && guard <= nodes_.size(); ++guard) {
      if (tops_.count(parent)) break;
      auto it = nodes_.find(parent);
      if (it == nodes_.end()) break;
      const Special s = special_name(it->second.name);
      if (s == Special::BuildOutput) return false;
      parent = it->second.parent;
    }
    return true;
  }

  // True when `node` is `ancestor` or lies below it.
  bool is_below(int node, int ancestor) const {
    for (size_t guard = 0; node >= 0 && guard <= nodes_.size(); ++guard) {
      if (node == ancestor) return true;
      auto it = nodes_.find(node);
      if (it == nodes_.end()) return false;
      node = it->second.parent;
    }
    return false;
  }

  // True when node `wd` has no parent in the table.
  bool unplaced(int wd) const {
    auto it = nodes_.find(wd);
    return it != nodes_.end() && it->second.parent < 0;
  }

  // Takes node `wd` off its parent; unless it is a root's own directory, it
  // is dropped at the end of the read if no walk meets it again.
  void detach(int wd) {
    auto it = nodes_.find(wd);
    if (it == nodes_.end()) return;
    Node& n = it->second;
    if (n.parent >= 0)
      if (auto p = nodes_.find(n.parent); p != nodes_.end()) {
        auto c = p->second.children.find(n.name);
        if (c != p->second.children.end() && c->second == wd) p->second.children.erase(c);
      }
    n.parent = -1;
    // A link root whose directory was below this one may lead elsewhere now;
    // so may one whose directory the table holds with no parent yet (looked
    // up before the walk that would place it below this one), and one whose
    // lookup is under way (it may have passed here before this).
    for (auto& r : roots_)
      if (r.real != r.path && ((r.top >= 0 && (is_below(r.top, wd) || unplaced(r.top))) || r.asking)) r.dirty = true;
    if (tops_.count(wd)) return;
    if (!n.detached) detached_.push_back(wd);
    n.detached = true;
  }

  // Puts node `wd` at `name` in `parent`; a directory the mirror held under
  // that name was replaced (renamed over).
  void attach(int wd, int parent, const std::string& name) {
    Node& p = nodes_.at(parent);
    if (auto c = p.children.find(name); c != p.children.end() && c->second != wd) detach(c->second);
    detach(wd);
    Node& n = nodes_.at(wd);
    n.parent = parent;
    n.name = name;
    n.detached = false;
    nodes_.at(parent).children[name] = wd;
  }

  // Removes node `wd` and what is below it from the mirror and the kernel;
  // a root's own directory below it stays for its root.
  void drop(int wd) {
    std::vector<int> todo{wd};
    while (!todo.empty()) {
      const int w = todo.back();
      todo.pop_back();
      auto it = nodes_.find(w);
      if (it == nodes_.end()) continue;
      if (w != wd && tops_.count(w)) {
        it->second.parent = -1;
        continue;
      }
      if (attach_elsewhere(w)) continue;
      for (const auto& [name, child] : it->second.children) todo.push_back(child);
      unwatch(w);
      forget_inode(it->second, w);
      nodes_.erase(it);
    }
  }

  // Puts node `wd`, which is leaving the mirror, at another place a walk met
  // it at that still leads to it (a bind mount of it), with its subtree.
  bool attach_elsewhere(int wd) {
    auto& also = nodes_.at(wd).also;
    while (!also.empty()) {
      const auto [parent, name] = also.back();
      also.pop_back();
      auto p = nodes_.find(parent);
      if (p == nodes_.end() || p->second.detached || p->second.children.count(name) || is_below(parent, wd) ||
          !path_of(parent) || !still_there(parent, name, wd))
        continue;
      attach(wd, parent, name);
      return true;
    }
    return false;
  }

  void forget_inode(const Node& n, int wd) {
    if (auto i = inodes_.find({n.dev, n.ino}); i != inodes_.end() && i->second == wd) inodes_.erase(i);
  }

  // The kernel ended watch `wd` (its directory is gone, or unmounted).
  // One its parent did not tell as removed was unmounted, or replaced by
  // another mount: what the name leads to now is walked.
  void forget(int wd) {
    auto it = nodes_.find(wd);
    if (it == nodes_.end()) return;
    note_unwatched(unwatched_, wd);  // a lookup under way may hold it too
    if (it->second.parent >= 0 && !it->second.detached)
      placeholders_.push_back({it->second.parent, it->second.name, false});
    detach(wd);
    for (const auto& [name, child] : it->second.children) {
      nodes_.at(child).parent = -1;
      if (!tops_.count(child)) {
        nodes_.at(child).detached = true;
        detached_.push_back(child);
      }
    }
    forget_inode(it->second, wd);
    nodes_.erase(it);
    if (auto t = tops_.find(wd); t != tops_.end()) {
      for (auto& r : roots_)
        if (r.top == wd) {
          r.top = -1;
          r.dirty = true;
        }
      tops_.erase(t);
    }
  }

  void recompute_tops() {
    tops_.clear();
    for (size_t i = 0; i < roots_.size(); ++i)
      if (roots_[i].top >= 0) tops_.emplace(roots_[i].top, i);  // the first root keeps it
  }

  // Root `i` no longer leads to its directory: the directory stays as long
  // as another root or a parent holds it.
  void release_top(size_t i) {
    const int wd = std::exchange(roots_[i].top, -1);
    if (wd < 0) return;
    recompute_tops();
    if (tops_.count(wd)) return;
    auto it = nodes_.find(wd);
    if (it != nodes_.end() && it->second.parent < 0 && !it->second.detached) {
      it->second.detached = true;
      detached_.push_back(wd);
    }
  }

  // Removes a watch of the tree. While lookups are under way it is noted:
  // one of them may have been given the same watch (its directory was
  // watched already), and its answer is then out of date.
  void unwatch(int wd) {
    ::inotify_rm_watch(fd_, wd);
    note_unwatched(unwatched_, wd);
  }

  void unwatch_ancestor(int wd) {
    ::inotify_rm_watch(ancestors_, wd);
    note_unwatched(unwatched_ancestors_, wd);
  }

  void note_unwatched(std::unordered_map<int, uint64_t>& into, int wd) {
    ++unwatches_;
    if (asking_ == 0) return;
    if (unwatched_.size() + unwatched_ancestors_.size() >= kMaxUnknown) {
      // Too many to keep: every lookup under way is asked again.
      for (auto& r : roots_)
        if (r.asking) r.stale = true;
      unwatched_.clear();
      unwatched_ancestors_.clear();
    }
    into[wd] = unwatches_;
  }

  // Watches the directory open as `fd`: its watch descriptor, or -errno.
  // `st` receives its status.
  int add_watch(int fd, struct stat& st) {
    int stray = -1;
    const int wd = watch_directory(fd_, fd, st, stray);
    if (stray >= 0 && !nodes_.count(stray)) unwatch(stray);
    if (wd >= 0) note_inode(wd, st);
    return wd;
  }

  void note_inode(int wd, const struct stat& st) {
    // A node with this device and inode under another watch: that
    // directory is gone (its watch ended, the notice still queued) and the
    // file system gave its inode number to this one.
    if (auto old = inodes_.find({st.st_dev, st.st_ino}); old != inodes_.end() && old->second != wd) {
      const int stale = old->second;
      inodes_.erase(old);
      if (nodes_.count(stale)) {
        detach(stale);
      }
    }
    inodes_[{st.st_dev, st.st_ino}] = wd;
  }

  // Places the directory of watch `wd`, met by a walk at `name` in
  // `parent`. True when the walk is to go on below it (a directory new to
  // the mirror). `told` says that the name is one a notice of `parent`
  // named as made or moved in: whatever came there since comes with a
  // notice of its own too.
  bool place(int parent, const std::string& name, int wd, const struct stat& st, bool told = false) {
    Node& p = nodes_.at(parent);
    auto taken = p.children.find(name);
    auto it = nodes_.find(wd);
    if (it == nodes_.end()) {
      // The mirror gives the name to another directory, which left after
      // the notices read so far: those still queued tell where this one came
      // from and put it there.
      if (taken != p.children.end()) {
        unwatch(wd);
        inodes_.erase({st.st_dev, st.st_ino});
        return false;
      }
      nodes_.emplace(wd, Node{parent, name, st.st_dev, st.st_ino, false, {}});
      p.children[name] = wd;
      return true;
    }
    Node& n = it->second;
    // Detached by a move or removal of this read: back where it was met,
    // with its subtree, which its watches kept following meanwhile. In a
    // rescan every node is detached and is walked again.
    if (n.detached && taken == p.children.end() && !is_below(parent, wd)) {
      attach(wd, parent, name);
      return rescanning_;
    }
    // A root's own directory with no parent in the tree (a link root
    // looked up before the walk that reaches it): it has one now, and stays
    // when the link leads elsewhere.
    if (n.parent < 0 && !n.detached && taken == p.children.end() && !is_below(parent, wd)) {
      attach(wd, parent, name);
      return false;
    }
    // Elsewhere in the mirror, at a place that no longer holds it: it was
    // moved here, and the notice of its arrival may never come (this
    // directory's watch can be younger than the move), so it is put where
    // the walk met it; the notices of the move still queued then find it
    // in place. Not at a name a notice of its parent told: the notice of
    // its arrival there is still queued, and so may be notices older than
    // the walk that name its place in the mirror and the directory that
    // held the name before it (a name handed on), which would be applied to
    // it if it were moved ahead of them.
    if (!told && taken == p.children.end() && n.parent >= 0 && !(n.parent == parent && n.name == name) &&
        !is_below(parent, wd) && !still_there(n.parent, n.name, wd)) {
      attach(wd, parent, name);
      return false;
    }
    // In place already, or also elsewhere (a bind mount): it is told under
    // the root that comes first, and the other place is kept for when it
    // leaves this one.
    if (taken == p.children.end() && !(n.parent == parent && n.name == name) && !is_below(parent, wd)) {
      std::pair<int, std::string> other{parent, name};
      const auto here = path_of(parent), there = path_of(wd);
      if (n.parent >= 0 && here && (!there || here->root < there->root)) {
        other = {n.parent, n.name};
        attach(wd, parent, name);
      }
      auto& also = nodes_.at(wd).also;
      if (std::find(also.begin(), also.end(), other) == also.end() && also.size() < kMaxAlso) also.push_back(other);
    }
    return false;
  }

  // Walks the directory of watch `wd`, open as `fd` (see walk_below),
  // watching and placing each directory below it; below one the mirror
  // held already it does not go. When `report` is set, every entry found
  // counts as created. Returns 0 or ENOSPC.
  int walk(int wd, quarn::UniqueFd fd, bool report) {
    bool nospc = false;
    int listing = -1;
    std::optional<Told> at;  // of `listing`
    walk_below(
        std::move(fd), wd,
        [&](int dir, std::string_view name, bool is_dir, int dir_fd) {
          if (report && dir != listing) at = path_of(listing = dir);
          if (at) found_.push_back({at->root, join(at->path, name)});
          return is_dir && !ignored(dir, name) && !walk_apart(dir, dir_fd, name);
        },
        [&](int parent, const std::string& name, int child) -> std::optional<int> {
          struct stat st {};
          const int cwd = add_watch(child, st);
          if (cwd == -ENOSPC) nospc = true;
          if (cwd < 0 || !place(parent, name, cwd, st)) return std::nullopt;
          if (filesystem_walk_hook)
            if (auto at = path_of(cwd)) filesystem_walk_hook(at->path);
          return cwd;
        },
        nospc);
    return nospc ? ENOSPC : 0;
  }

  // The directory of node `wd` opened from the root it is found under,
  // each directory on the way through its parent's descriptor and checked
  // to be the node's: nothing when the mirror is behind what is on disk
  // (the notices still queued bring it up to date).
  quarn::UniqueFd open_node(int wd) const {
    std::vector<int> chain;
    for (size_t guard = 0; !tops_.count(wd); ++guard) {
      auto it = nodes_.find(wd);
      if (guard > nodes_.size() || it == nodes_.end() || it->second.detached || it->second.parent < 0) return {};
      chain.push_back(wd);
      wd = it->second.parent;
    }
    auto same = [&](int fd, int node) {
      struct stat st {};
      const Node& n = nodes_.at(node);
      return ::fstat(fd, &st) == 0 && st.st_dev == n.dev && st.st_ino == n.ino;
    };
    quarn::UniqueFd fd(::open(roots_[tops_.at(wd)].path.c_str(), kDirFlags));
    if (!fd || !same(fd.get(), wd)) return {};
    for (size_t i = chain.size(); i-- > 0;) {
      fd.reset(::openat(fd.get(), nodes_.at(chain[i]).name.c_str(), kDirFlags | O_NOFOLLOW));
      if (!fd || !same(fd.get(), chain[i])) return {};
    }
    return fd;
  }

  // The device and inode of the directory `name` in the directory of watch
  // `parent` leads to now; nothing when it leads to none, or when the
  // mirror is behind what is on disk above it.
  // The name may lead to the root of a file system mounted since, whose
  // server may not answer: what the kernel holds of it is read, without
  // asking the server (the device and inode never change).
  std::optional<std::pair<dev_t, ino_t>> present_at(int parent, const std::string& name) const {
    quarn::UniqueFd dir = open_node(parent);
    struct statx sx {};
    if (!dir ||
        ::statx(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_INO, &sx) != 0 ||
        !S_ISDIR(sx.stx_mode))
      return std::nullopt;
    return std::pair{static_cast<dev_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), static_cast<ino_t>(sx.stx_ino)};
  }

  // True when `name` in the directory of watch `parent` leads now to the
  // directory of node `wd`.
  bool still_there(int parent, const std::string& name, int wd) const {
    const Node& n = nodes_.at(wd);
    return present_at(parent, name) == std::pair{n.dev, n.ino};
  }

  // ---- the notices ----

  // Applies one notice to the mirror and tells the change it names.
  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      log::debug(kTarget, "filesystem watch error: inotify event queue overflowed");
      overflowed_ = true;
      return;
    }
    if (!nodes_.count(ev.wd) || walking_.count(ev.wd)) {
      keep_unknown(false, ev);  // a lookup's or a walk's, or a watch dropped meanwhile
      return;
    }
    if (ev.mask & IN_IGNORED) {
      forget(ev.wd);
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A root's own directory moved or removed: the root is looked up again
      // (a link root into it leads elsewhere now). Any other directory's
      // move is told by its parent.
      if (tops_.count(ev.wd)) mark_link_roots(ev.wd);
      return;
    }
    if (ev.len == 0) return;
    const std::string name = ev.name;
    const bool is_dir = ev.mask & IN_ISDIR;
    Node& dir = nodes_.at(ev.wd);
    const bool known_child = is_dir && dir.children.count(name);
    // A directory a walk found first: it was told then; so was the coming
    // of an entry the walk of a root's directory listed (its notices were
    // kept for that walk).
    const bool told_already = (ev.mask & IN_CREATE) && known_child;
    if (!told_already)
      if (auto at = path_of(ev.wd)) {
        at->path = join(at->path, name);
        const bool created = ev.mask & (IN_CREATE | IN_MOVED_TO);
        DebounceTable::Change change = DebounceTable::Change::Pending;
        if (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO) || ((ev.mask & IN_CREATE) && is_dir))
          change = DebounceTable::Change::Settled;
        else if (ev.mask & IN_ATTRIB)
          change = DebounceTable::Change::Attribute;
        if (!created || !listed_.count(at->path))
          report(*at, created ? PathEventKind::Create : PathEventKind::Other, change);
      }
    if (!is_dir) return;
    // The mirror follows the notices in order, so the node under the name
    // is the directory that left, unless a walk that listed the directory
    // after the notice was made put another one there: a node still found
    // under the name is that one (if it left and came back, the notice of
    // its return follows and puts it back).
    if (ev.mask & IN_DELETE) {
      if (auto c = dir.children.find(name); c != dir.children.end() && !still_there(ev.wd, name, c->second))
        detach(c->second);
      return;
    }
    if (ev.mask & IN_MOVED_FROM) {
      if (auto c = dir.children.find(name); c != dir.children.end() && !still_there(ev.wd, name, c->second)) {
        const int moved = c->second;
        detach(moved);
        moved_[ev.cookie] = moved;
      }
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      auto from = moved_.find(ev.cookie);
      if (from != moved_.end() && nodes_.count(from->second)) {
        const int moved = from->second;
        moved_.erase(from);
        if (ignored(ev.wd, name) || is_below(ev.wd, moved)) return;  // dropped at the end of the read
        // The name leads now to another directory: the moved one is not
        // there (a file system mounted at the name since covers it, or the
        // node is not the directory that moved: a walk that listed its first
        // place after this move, and after another directory was handed
        // that name, put it there, the notices being older than that walk).
        // It is left detached (the walk of wherever it went puts it back,
        // else it goes at the end of the read), and the name is walked as
        // one a directory came to from outside.
        const Node& m = nodes_.at(moved);
        if (const auto now = present_at(ev.wd, name); !now || *now == std::pair{m.dev, m.ino}) {
          attach(moved, ev.wd, name);
          return;
        }
      }
      // From outside (or from a name whose notice found it still there, or
      // not the node that left there, see above): what the mirror holds
      // under the name was renamed over, unless the name still leads to it
      // (this very directory, back where it left from: its move out found
      // it there too), when it stays in place and what is read below it
      // meanwhile is told. The walk of the name meets what is there.
      if (auto c = dir.children.find(name); c != dir.children.end() && !still_there(ev.wd, name, c->second))
        detach(c->second);
      if (!ignored(ev.wd, name)) placeholders_.push_back({ev.wd, name, true, false, false, true});
      return;
    }
    if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !known_child && !ignored(ev.wd, name))
      placeholders_.push_back({ev.wd, name, true, false, false, true});
  }

  // A root's own directory moved or went: the roots that lead to it are
  // looked up again, and so are link roots, whose target may lie in it.
  void mark_link_roots(int wd) {
    for (auto& r : roots_)
      if (r.top == wd || r.real != r.path) r.dirty = true;
  }

  void ancestor_notice(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (auto& r : roots_) r.dirty = true;
      return;
    }
    auto it = followed_.find(ev.wd);
    if (it == followed_.end()) {
      keep_unknown(true, ev);
      return;
    }
    const bool self = ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF);
    for (size_t i : it->second) {
      for (const auto& [wd, awaited] : roots_[i].followed)
        if (wd == ev.wd && (self || (ev.len > 0 && awaited == ev.name))) roots_[i].dirty = true;
    }
    if (ev.mask & IN_IGNORED) {
      for (size_t i : it->second) std::erase_if(roots_[i].followed, [&](const auto& f) { return f.first == ev.wd; });
      followed_.erase(it);
    }
  }

  // Has root `i` looked up (see look_up), unless a lookup of it is under
  // way: its answer comes back through `found`, and the root is asked
  // again then if it changed meanwhile.
  void ask(size_t i) {
    Root& r = roots_[i];
    if (r.asking || r.state == Root::State::Failed) return;  // the watch limit: skipped for this run
    r.dirty = false;
    r.after_earlier = false;
    r.beside_earlier = earlier_asking(i);
    r.report = !starting_ && !rescanning_;
    asked(r);
    lookups_.ask(i, r.path, r.entry);
  }

  void asked(Root& r) {
    one_more_asked();
    r.asking = true;
    r.stale = false;
    r.asked_at = unwatches_;
  }

  // A lookup or walk off this thread is under way (see keep_unknown).
  void one_more_asked() {
    if (asking_++ == 0) {
      unwatched_.clear();
      unwatched_ancestors_.clear();
    }
  }

  bool earlier_asking(size_t i) const {
    return std::any_of(roots_.begin(), roots_.begin() + static_cast<std::ptrdiff_t>(i), [](const Root& e) { return e.asking; });
  }

  // Roots are looked up and walked side by side, so that the watches can
  // run out for root `i` while one listed earlier takes them (the earlier
  // one is watched first, as when the roots were walked in turn): when a
  // root listed earlier was being looked up or walked meanwhile, `i` is
  // asked again once no such root is, and true is returned.
  bool retry_after_earlier(size_t i) {
    Root& r = roots_[i];
    if (!r.beside_earlier && !earlier_asking(i)) return false;
    r.after_earlier = true;
    r.dirty = true;
    return true;
  }

  bool unwatched_since(uint64_t asked_at, int wd) const {
    auto it = unwatched_.find(wd);
    return it != unwatched_.end() && it->second > asked_at;
  }

  // True when a watch the answer holds was removed after it was asked.
  bool out_of_date(const Root& r, const Lookup& l) const {
    auto removed = [&](const std::unordered_map<int, uint64_t>& in, int wd) {
      auto it = in.find(wd);
      return it != in.end() && it->second > r.asked_at;
    };
    if (r.stale || (l.wd >= 0 && removed(unwatched_, l.wd))) return true;
    return std::any_of(l.followed.begin(), l.followed.end(), [&](const auto& f) { return removed(unwatched_ancestors_, f.first); });
  }

  // Follows root `i` by the watches its lookup made on the directories that
  // lead to it; those no root follows any more go.
  void take_followed(size_t i, std::vector<std::pair<int, std::string>> now) {
    Root& r = roots_[i];
    if (now == r.followed) return;
    auto before = std::exchange(r.followed, std::move(now));
    for (const auto& f : r.followed) followed_[f.first].insert(i);
    for (const auto& [wd, awaited] : before) {
      if (std::any_of(r.followed.begin(), r.followed.end(), [&](const auto& f) { return f.first == wd; })) continue;
      auto it = followed_.find(wd);
      if (it == followed_.end()) continue;
      it->second.erase(i);
      if (it->second.empty()) {
        unwatch_ancestor(wd);
        followed_.erase(it);
      }
    }
  }

  // The answer to a root's lookup: a root that is gone loses its directory
  // (and is warned about once, when it is found missing); one that is there
  // again, or first appears, or leads to another directory than before is
  // walked unless the mirror holds its directory already, and what is found
  // in it counts as created unless the run is starting.
  void found(Lookup l) {
    if (l.at_parent >= 0) return landed_mount(std::move(l));
    if (l.walked) return landed(std::move(l));
    Root& r = roots_[l.root];
    r.asking = false;
    --asking_;
    if (l.stray >= 0 && !nodes_.count(l.stray)) unwatch(l.stray);
    if (out_of_date(r, l)) {
      // Asked again; what this answer watched goes unless it is held.
      if (l.wd >= 0 && !nodes_.count(l.wd)) unwatch(l.wd);
      for (const auto& f : l.followed)
        if (!followed_.count(f.first)) unwatch_ancestor(f.first);
      r.dirty = true;
      return;
    }
    take_followed(l.root, std::move(l.followed));
    if (l.found == Lookup::Found::Missing) {
      release_top(l.root);
      if (r.state != Root::State::Missing)
        log::warn(kTarget, "filesystem: configured root " + quarn::lossy_utf8(r.path) + " does not exist, skipping");
      r.state = Root::State::Missing;
      return;
    }
    if (r.state == Root::State::Refused && l.st.st_dev == r.dev && l.st.st_ino == r.ino) return;
    r.dev = l.st.st_dev;
    r.ino = l.st.st_ino;
    if (l.found == Lookup::Found::Refused) {
      release_top(l.root);
      log::warn(kTarget, "filesystem: root " + quarn::lossy_utf8(r.path) + " belongs to another user, skipping");
      r.state = Root::State::Refused;
      return;
    }
    const int wd = l.wd;
    if (wd < 0) {
      release_top(l.root);
      if (wd == -ENOENT || wd == -ENOTDIR) {
        // Gone again since it was opened: its parent, watched before it was
        // opened, tells when it is back.
        if (r.state == Root::State::Unknown) r.state = Root::State::Missing;
        return;
      }
      if (wd == -ENOSPC && retry_after_earlier(l.root)) return;
      log::warn(kTarget, "filesystem: failed to watch " + quarn::lossy_utf8(r.path) + " (" + watch_limit_text(-wd) +
                             "), skipping this root");
      r.state = Root::State::Failed;
      return;
    }
    note_inode(wd, l.st);
    const size_t i = l.root;
    const struct stat st = l.st;
    quarn::UniqueFd fd = std::move(l.fd);
    r.state = Root::State::Watched;
    r.real = std::move(l.real);
    auto it = nodes_.find(wd);
    if (wd == r.top && it != nodes_.end() && !it->second.detached) return;
    release_top(i);
    bool walk_it = true;
    if (it == nodes_.end()) {
      nodes_.emplace(wd, Node{-1, {}, st.st_dev, st.st_ino, false, {}});
    } else {
      // A directory the mirror holds: under another root, or detached (a
      // root moved away and back within the read), with its subtree.
      walk_it = rescanning_;
      if (it->second.detached) {
        it->second.detached = false;
        it->second.parent = -1;
      }
    }
    r.top = wd;
    recompute_tops();
    if (!walk_it) return;
    // Walked off this thread too: a server that stops answering now holds
    // the walk.
    r.beside_earlier = r.beside_earlier || earlier_asking(i);
    asked(r);
    walking_.insert(wd);
    lookups_.walk(i, std::move(fd), wd, st, r.path, r.report);
  }

  // The answer to the walk of a root's directory: what it found is placed
  // in the mirror from the top down, as a walk on this thread would place
  // it (see place); below a directory the mirror held already nothing is
  // placed. A directory whose watch went meanwhile is walked again by
  // name. The watches of the walk that nothing holds go.
  void landed(Lookup l) {
    const size_t i = l.root;
    Root& r = roots_[i];
    r.asking = false;
    --asking_;
    auto& walked = l.scanned;
    const int top = walked.front().wd;
    walking_.erase(top);
    auto sweep = [&] { sweep_walk(l, 1); };
    auto it = nodes_.find(top);
    if (r.top != top || it == nodes_.end() || it->second.detached) {
      // The root left that directory meanwhile (and is looked up again).
      sweep();
      return;
    }
    if (l.nospc) {
      // A root only partly watched would miss changes unnoticed.
      release_top(i);
      drop(top);
      sweep();
      if (retry_after_earlier(i)) return;
      log::warn(kTarget, "filesystem: failed to watch " + quarn::lossy_utf8(r.path) + " (" +
                             watch_limit_text(ENOSPC) + "), skipping this root");
      r.state = Root::State::Failed;
      return;
    }
    const size_t before = nodes_.size();
    place_walked(walked, r.asked_at, r.report);
    sweep();
    log::debug(kTarget, "filesystem: watching root", {{"root", quarn::lossy_utf8(r.path)}, {"directories", nodes_.size() - before + 1}});
  }

  // Removes the watches a walk off this thread made, from its directory
  // `from` on, that the mirror does not hold.
  void sweep_walk(const Lookup& l, size_t from) {
    for (int wd : l.strays)
      if (!nodes_.count(wd)) unwatch(wd);
    for (size_t k = from; k < l.scanned.size(); ++k)
      if (const int wd = l.scanned[k].wd; wd >= 0 && !nodes_.count(wd)) unwatch(wd);
  }

  // What a walk off this thread found below its first directory, whose
  // node is in place: placed from the top down, as a walk on this thread
  // would place it (see place); below a directory the mirror held already
  // nothing is placed. A directory whose watch went since `asked_at` is
  // walked again by name.
  void place_walked(std::vector<Scanned>& walked, uint64_t asked_at, bool report) {
    std::vector<int> placed(walked.size(), -1);
    placed[0] = walked.front().wd;
    for (size_t k = 0; k < walked.size(); ++k) {
      Scanned& d = walked[k];
      if (k > 0) {
        const int parent = placed[d.parent];
        if (parent < 0 || !nodes_.count(parent)) continue;
        if (unwatched_since(asked_at, d.wd)) {
          placeholders_.push_back({parent, d.name, report});
          continue;
        }
        note_inode(d.wd, d.st);
        if (!place(parent, d.name, d.wd, d.st)) continue;
        placed[k] = d.wd;
      }
      if (!d.entries.empty())
        if (auto at = path_of(placed[k]))
          for (const auto& name : d.entries) {
            found_.push_back({at->root, join(at->path, name)});
            listed_.insert(found_.back().path);
          }
    }
  }

  // The answer to the walk of a mount point off this thread: what is at the
  // point now replaces what the mirror holds there, as end_of_read does for
  // one walked here, unless the parent went meanwhile (a later change of
  // the mounts or the parent's notices bring the point up to date). The
  // watches of the walk that nothing holds go.
  void landed_mount(Lookup l) {
    --asking_;
    auto& walked = l.scanned;
    const int wd = walked.front().wd;
    auto sweep = [&] { sweep_walk(l, 0); };
    auto parent = nodes_.find(l.at_parent);
    if (wd < 0 || parent == nodes_.end()) {
      report_limit(-wd);
      sweep();
      return;
    }
    if (parent->second.detached || !path_of(l.at_parent) || unwatched_since(l.asked_at, wd)) {
      // Walked again once the parent is in place.
      placeholders_.push_back({l.at_parent, l.at_name, false, true, true});
      sweep();
      return;
    }
    if (l.nospc) report_limit(ENOSPC);
    auto& children = parent->second.children;
    if (auto c = children.find(l.at_name); c != children.end() && c->second != wd) detach(c->second);
    note_inode(wd, walked.front().st);
    if (place(l.at_parent, l.at_name, wd, walked.front().st)) place_walked(walked, l.asked_at, false);
    sweep();
  }

  // The mount table as read now, and the points where a file system that
  // may stop answering is mounted.
  void take_mounts(std::set<std::pair<std::string, std::string>> now) {
    mounts_ = std::move(now);
    apart_points_.clear();
    apart_devs_.clear();
    for (const auto& [line, point] : mounts_) {
      if (!may_stop_answering(line)) continue;
      apart_points_.insert(point);
      // id, parent id, major:minor, ...
      unsigned major_number = 0, minor_number = 0;
      if (std::sscanf(line.c_str(), "%*u %*u %u:%u", &major_number, &minor_number) == 2)
        apart_devs_.insert(makedev(major_number, minor_number));
    }
  }

  // True when `name` in the directory of watch `dir`, open as `dir_fd`, is
  // the root of a file system that may stop answering: a walk here that
  // meets it leaves it to a walk off this thread (see end_of_read) instead
  // of opening it. Its device is read from what the kernel holds, without
  // asking the file system's server.
  bool walk_apart(int dir, int dir_fd, std::string_view name) {
    const std::string n(name);
    if (!leads_apart(dir, dir_fd, n)) return false;
    placeholders_.push_back({dir, n, false, true, true});
    return true;
  }

  bool leads_apart(int dir, int dir_fd, const std::string& name) const {
    if (apart_devs_.empty()) return false;
    struct statx sx {};
    if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0)
      return false;
    const dev_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    return apart_devs_.count(dev) && dev != nodes_.at(dir).dev;
  }

  // A mount or unmount: each mount point that came, went or was replaced
  // below a root is walked again from its parent, which is found by its
  // identity (the notices that name it may still be queued); one at or
  // above a root has the root looked up again.
  void mounts_changed(int mountinfo) {
    auto now = read_mounts(mountinfo);
    // A lookup under way may have crossed the point before the change.
    for (auto& r : roots_)
      if (r.asking) r.dirty = true;
    std::vector<std::pair<std::string, std::string>> changed;
    std::set_symmetric_difference(now.begin(), now.end(), mounts_.begin(), mounts_.end(), std::back_inserter(changed));
    take_mounts(std::move(now));
    // A table that changed and reads the same: a mount was replaced by one
    // the kernel gave the same ID and device number; every point below a
    // root is looked at again (one at or above a root ended the watch of
    // the root's directory, which has the root looked up again).
    const bool same = changed.empty();
    if (same) changed.assign(mounts_.begin(), mounts_.end());
    // Each point, with the ID of the mount that came there, if one did.
    std::map<std::string, MountAt> points;
    for (auto& [line, point] : changed) {
      MountAt& at = points[point];
      at.apart = apart_points_.count(point) != 0;
      if (mounts_.count({line, point})) at.id = mount_id(line);
    }

    for (auto& [point, at] : points) {
      bool below_a_root = false;
      for (auto& r : roots_) {
        if (r.state != Root::State::Watched || r.real.empty()) continue;
        if (is_within(r.real, point)) {
          if (!same) r.dirty = true;
        } else if (is_within(point, r.real)) {
          below_a_root = true;
        }
      }
      if (below_a_root && !walk_mount_point(point, at, mountinfo) && asking_ > 0) later_points_[point] = at;
    }
  }

  // The ID of a mount, the first field of its mountinfo line.
  static std::optional<uint64_t> mount_id(const std::string& line) {
    unsigned long long id = 0;
    if (std::sscanf(line.c_str(), "%llu", &id) != 1) return std::nullopt;
    return id;
  }

  // Has mount point `point` walked again from the directory holding it,
  // found in the mirror by its identity; false when the mirror holds no
  // such directory. The table names a point by its path when read, and a
  // rename since may have taken that path away: a mount that came there is
  // then looked for by its ID in the table as it is now.
  bool walk_mount_point(std::string point, const MountAt& mount, int mountinfo) {
    for (int renamed = 0; renamed < 8; ++renamed) {
      const size_t slash = point.rfind('/');
      if (slash == std::string::npos) return false;
      const std::string name = point.substr(slash + 1);
      quarn::UniqueFd parent(::open(slash == 0 ? "/" : point.substr(0, slash).c_str(), kDirFlags));
      struct stat st {};
      const bool opened = parent && ::fstat(parent.get(), &st) == 0;
      if (opened)
        if (auto at = inodes_.find({st.st_dev, st.st_ino}); at != inodes_.end() && nodes_.count(at->second)) {
          if (ignored(at->second, name)) return true;
          log::debug(kTarget, "filesystem: mount changed below a root, walking it again", {{"path", quarn::lossy_utf8(point)}});
          placeholders_.push_back({at->second, name, false, true, mount.apart});
          return true;
        }
      if (!mount.id || mountinfo < 0) return false;
      std::optional<std::string> now;
      for (const auto& [line, p] : read_mounts(mountinfo))
        if (mount_id(line) == mount.id) now = p;
      // Gone; or where it was, in a directory the mirror does not hold. A
      // path that led nowhere may lead again (renamed away and back).
      if (!now || (opened && *now == point)) return false;
      point = std::move(*now);
    }
    return false;
  }

  // Mount points that changed below a root while a walk off this thread was
  // under way, whose parent the mirror did not hold yet: that walk may have
  // listed the parent before the change. They are walked again once the
  // parent is placed, or forgotten once no walk is under way.
  void walk_later_points(int mountinfo) {
    for (auto it = later_points_.begin(); it != later_points_.end();)
      it = walk_mount_point(it->first, it->second, mountinfo) || asking_ == 0 ? later_points_.erase(it) : std::next(it);
  }

  // Events were lost: every node is detached and every root walked again;
  // what no walk meets goes.
  void rescan() {
    overflowed_ = false;
    for (auto& [wd, n] : nodes_) {
      n.parent = -1;
      n.children.clear();
      if (!n.detached) detached_.push_back(wd);
      n.detached = true;
    }
    for (auto& r : roots_) {
      r.top = -1;
      r.dirty = true;
    }
    tops_.clear();
    placeholders_.clear();
    unknown_.clear();
    rescanning_ = true;
  }

  // The end of a read: roots asked to be looked up again, new directories
  // walked, then what was moved away or removed and met by no walk dropped
  // (after an overflow, only once every root has answered). False when the
  // raw-event queue closed.
  bool end_of_read() {
    for (size_t i = 0; i < roots_.size(); ++i)
      if (roots_[i].dirty && !(roots_[i].after_earlier && earlier_asking(i))) ask(i);
    // A placeholder in a detached directory waits for the walks that may
    // put that directory back; one whose parent cannot be reached as the
    // mirror has it waits for the next read.
    std::vector<Placeholder> waiting;
    std::set<std::pair<int, std::string>> handed_apart;
    for (bool progress = true; progress && !placeholders_.empty();) {
      progress = false;
      auto list = std::exchange(placeholders_, {});
      for (auto& p : list) {
        auto parent = nodes_.find(p.parent);
        if (parent == nodes_.end()) continue;
        if (parent->second.detached || !path_of(p.parent)) {
          placeholders_.push_back(std::move(p));
          continue;
        }
        progress = true;
        if (!p.mount && parent->second.children.count(p.name)) continue;  // placed by another walk
        quarn::UniqueFd dir = open_node(p.parent);
        if (!dir) {
          waiting.push_back(std::move(p));
          continue;
        }
        // A name a notice told that leads now to a file system that may stop
        // answering (mounted there since) is walked apart too, once per read.
        if (!p.apart) p.apart = leads_apart(p.parent, dir.get(), p.name);
        if (p.apart) {
          if (!handed_apart.insert({p.parent, p.name}).second) continue;
          // Opened and walked off this thread: its server may hold the walk.
          one_more_asked();
          auto at = path_of(p.parent);
          lookups_.walk_mount(p.parent, std::move(dir), p.name, at ? join(at->path, p.name) : p.name, unwatches_);
          continue;
        }
        quarn::UniqueFd child(::openat(dir.get(), p.name.c_str(), kDirFlags | O_NOFOLLOW));
        dir.reset();
        if (!child) continue;  // gone again, or not a directory: the notices tell
        struct stat st {};
        const int wd = add_watch(child.get(), st);
        if (wd < 0) {
          report_limit(-wd);
          continue;
        }
        // What the directory holds counts as created when it came by a
        // notice (made or moved in), not when a mount changed.
        // A mount changed at the name: what is there now replaces what the
        // mirror holds (a mount's root, or the directory an unmount
        // uncovered; a bind mount's source keeps its watch when unmounted).
        if (p.mount) {
          auto& children = nodes_.at(p.parent).children;
          if (auto c = children.find(p.name); c != children.end() && c->second != wd) detach(c->second);
        }
        const bool walk_it = place(p.parent, p.name, wd, st, p.told);
        if (walk_it) report_limit(walk(wd, std::move(child), p.report));
        report_found();
      }
    }
    // Placeholders left in directories that no walk put back go with them.
    placeholders_ = std::move(waiting);
    if (rescanning_ && asking_ == 0) rescanning_ = false;
    if (!rescanning_)
      for (int wd : std::exchange(detached_, {})) {
        auto it = nodes_.find(wd);
        if (it != nodes_.end() && it->second.detached) drop(wd);
      }
    moved_.clear();
    report_found();
    return flush();
  }

  // Tells what the walks found as created.
  void report_found() {
    for (const auto& at : std::exchange(found_, {})) report(at, PathEventKind::Create, DebounceTable::Change::Settled);
  }

  int fd_;
  int ancestors_;
  std::vector<Root> roots_;
  Sender<Event>& tx_;
  const StopSignal& stop_;
  DebounceTable debounce_;
  std::unordered_map<int, Node> nodes_;
  std::unordered_map<int, size_t> tops_;                // a root's directory -> the first root leading to it
  std::map<std::pair<dev_t, ino_t>, int> inodes_;       // -> its watch
  std::unordered_map<uint32_t, int> moved_;             // cookie -> the node that moved, within one read
  std::vector<int> detached_;
  std::vector<Placeholder> placeholders_;
  std::vector<Told> found_;
  std::vector<Event> outbox_;
  std::unordered_map<int, std::set<size_t>> followed_;  // ancestor watch -> the roots it follows
  std::set<std::pair<std::string, std::string>> mounts_;
  std::set<std::string> apart_points_;  // see take_mounts
  std::set<dev_t> apart_devs_;
  std::map<std::string, MountAt> later_points_;  // see walk_later_points
  bool overflowed_ = false;
  bool rescanning_ = false;
  bool starting_ = true;  // until the first lookups are answered
  RootLookups& lookups_;
  std::optional<std::chrono::steady_clock::time_point> stalled_since_;  // see stall_timeout_ms
  uint64_t answered_then_ = 0;
  size_t asking_ = 0;     // lookups under way
  // Watches removed while lookups were under way, with the count of
  // removals then (see unwatch), and the notices kept for their answers.
  uint64_t unwatches_ = 0;
  std::unordered_map<int, uint64_t> unwatched_, unwatched_ancestors_;
  std::vector<std::pair<bool, std::string>> unknown_;
  std::set<int> walking_;
  std::set<std::string> listed_;  // what the walks of the answers just taken told as created  // roots' directories whose walk is under way: their notices wait for it
  static constexpr size_t kMaxUnknown = 65536;
  static constexpr size_t kMaxAlso = 16;  // places kept per directory (see Node::also)
  bool limit_reported_ = false;
};

}  // namespace

namespace {

// Calls `each` with every item of `items` on threads of their own and waits
// for the answers, in the items' order. A call that does not return (a path
// on a file system whose server stopped answering) holds only the thread it
// runs on: when no answer has come for a while and items are left, another
// thread takes them; once every item is taken and no answer has come for
// kGiveUp, the calls still under way are given up (nothing) and left to end
// by themselves, with what they found going nowhere.
template <class T, class Item>
std::vector<std::optional<T>> answered_in_time(std::vector<Item> items, T (*each)(const Item&)) {
  constexpr auto kStall = std::chrono::milliseconds(200);
  constexpr auto kGiveUp = std::chrono::seconds(2);
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Item> items;
    std::vector<std::optional<T>> answers;
    size_t next = 0, answered = 0;
  };
  auto s = std::make_shared<State>();
  s->items = std::move(items);
  s->answers.resize(s->items.size());
  const size_t n = s->items.size();
  auto work = [s, each] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(s->mutex);
        if (s->next == s->items.size()) return;
        i = s->next++;
      }
      std::optional<T> got;
      try {
        got = each(s->items[i]);
      } catch (...) {
        // Out of memory: this item gives nothing.
      }
      std::lock_guard lock(s->mutex);
      s->answers[i] = std::move(got);
      ++s->answered;
      s->changed.notify_all();
    }
  };
  auto start = [&] {
    try {
      std::thread([work] {
        ::pthread_setname_np(::pthread_self(), "quarnd-lookup");
        work();
      }).detach();
      return true;
    } catch (const std::system_error& e) {
      log::warn(kTarget, std::string("filesystem: cannot start a thread to look at the roots: ") + e.what());
      return false;
    }
  };
  if (n == 0) return {};
  if (!start()) {
    work();  // none to take them: looked at here
    return std::move(s->answers);
  }
  std::unique_lock lock(s->mutex);
  size_t seen = 0;
  auto last = std::chrono::steady_clock::now();
  while (s->answered < n) {
    s->changed.wait_for(lock, kStall);
    const auto now = std::chrono::steady_clock::now();
    if (s->answered != seen) {
      seen = s->answered;
      last = now;
    } else if (s->next < n && now - last >= kStall) {
      lock.unlock();
      start();
      lock.lock();
      last = now;
    } else if (s->next == n && now - last >= kGiveUp) {
      break;
    }
  }
  return s->answers;
}

// An expanded root and, for one found through a "*" component, the entry
// that component matched.
struct ExpandedRoot {
  std::string path;
  std::string entry;
};

// A configured root with a leading "~" expanded: the root itself, or, for
// one with a component that is exactly "*", the entries of the directory
// before it (directories or not: `expand_root_entries` keeps those that
// are), with what follows the "*" appended.
std::vector<ExpandedRoot> list_root_candidates(const std::string& configured) {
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
  if (star == std::string::npos) return {{expanded, {}}};
  std::string prefix = expanded.substr(0, star);
  if (prefix.empty()) prefix = ".";
  prefix = trim_slashes(prefix);
  std::string rest = star + 1 < expanded.size() ? expanded.substr(star + 2) : std::string();
  DIR* d = ::opendir(prefix.c_str());
  if (!d) {
    log::debug(kTarget, "filesystem: cannot read " + quarn::lossy_utf8(prefix) + " to expand glob pattern");
    return {};
  }
  std::vector<ExpandedRoot> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string candidate = join(prefix, name);
    std::string path = rest.empty() ? candidate : join(candidate, rest);
    out.push_back({std::move(path), std::move(candidate)});
  }
  ::closedir(d);
  return out;
}

// A root to look at apart from the caller: whether the entry a "*" matched
// (the root itself for a plain one) is a directory, and, when asked for,
// the project markers the root holds.
struct Candidate {
  ExpandedRoot root;
  bool markers = false;
};
struct Checked {
  bool directory = false;
  json markers;  // an array, or null when not asked for or not a directory
};

Checked check_candidate(const Candidate& c) {
  Checked out;
  out.directory = is_directory(c.root.entry.empty() ? c.root.path : c.root.entry);
  if (!c.markers || !out.directory) return out;
  if (!c.root.entry.empty() && !is_directory(c.root.path)) return out;
  out.markers = json::array();
  for (auto marker : kMarkers)
    if (exists(join(c.root.path, marker))) out.markers.push_back(std::string(marker));
  return out;
}

// Every configured root expanded (see expand_roots), with its project
// markers when `markers` is set (null for a root that is not a directory).
// Everything that reads the disk runs apart from the caller (see
// answered_in_time): a root whose directory, or a pattern one of whose
// entries, is on a file system that stopped answering is left out of what
// it does not answer (with a warning), never holding the others; a plain
// root is kept for the watch, which waits for it.
std::vector<std::pair<ExpandedRoot, json>> expand_checked(const std::vector<std::string>& roots, bool markers) {
  auto listed = answered_in_time(roots, &list_root_candidates);
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!listed[i]) {
      log::warn(kTarget, "filesystem: root " + quarn::lossy_utf8(roots[i]) + " cannot be read in time, skipping");
      continue;
    }
    for (auto& c : *listed[i])
      if (!c.entry.empty() || markers) candidates.push_back({c, markers});
  }
  auto checked = answered_in_time(candidates, &check_candidate);
  std::vector<std::pair<ExpandedRoot, json>> out;
  size_t k = 0;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!listed[i]) continue;
    std::vector<std::pair<ExpandedRoot, json>> matches;
    for (auto& r : *listed[i]) {
      if (r.entry.empty() && !markers) {
        out.push_back({std::move(r), nullptr});
        continue;
      }
      const std::optional<Checked>& c = checked[k++];
      if (!c)
        log::warn(kTarget, "filesystem: " + quarn::lossy_utf8(r.entry.empty() ? r.path : r.entry) +
                               " cannot be read in time, skipping");
      if (r.entry.empty())
        out.push_back({std::move(r), c ? c->markers : json()});
      else if (c && c->directory)
        matches.push_back({std::move(r), c->markers});
    }
    // Component-wise byte order: '/' sorts before every other byte.
    std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.path.begin(), a.first.path.end(), b.first.path.begin(),
                                          b.first.path.end(), [](char x, char y) {
                                            auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
                                            return key(x) < key(y);
                                          });
    });
    for (auto& m : matches) out.push_back(std::move(m));
  }
  return out;
}

std::vector<ExpandedRoot> expand_root_entries(const std::vector<std::string>& roots) {
  std::vector<ExpandedRoot> out;
  for (auto& [root, markers] : expand_checked(roots, false)) out.push_back(std::move(root));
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
  for (auto& [root, markers] : expand_checked(roots, true)) {
    if (markers.is_null()) {
      log::debug(kTarget, "filesystem: root " + quarn::lossy_utf8(root.path) + " does not exist, skipping enumeration");
      continue;
    }
    if (markers.empty()) continue;
    out.push_back(new_event("detected", AdapterSource::Filesystem,
                            json{{"root", quarn::lossy_utf8(root.path)}, {"markers", std::move(markers)}}));
  }
  return out;
}

bool DebounceTable::admit(const std::string& path, Clock::time_point now, Change change) {
  auto it = last_.find(path);
  if (it == last_.end()) {
    if (last_.size() >= prune_at_) {
      // A held path stays until its report is taken.
      std::erase_if(last_, [&](const auto& e) {
        return !e.second.held && (!e.second.reported || now - *e.second.reported >= kWindow);
      });
      // Pruning again only after the table has doubled keeps a burst of
      // fresh paths from paying a full scan per path.
      prune_at_ = std::max(kPruneAbove, last_.size() * 2);
    }
    it = last_.emplace(path, Entry{}).first;
  }
  Entry& entry = it->second;
  const bool in_window = entry.reported && now - *entry.reported < kWindow;
  if (change == Change::Attribute) {
    if (in_window) return false;
    change = Change::Pending;
  }
  if (change == Change::Settled && !in_window) {
    // A held change told now: its wake-up goes too.
    if (entry.held) {
      auto [first, last] = due_.equal_range(entry.due);
      for (auto d = first; d != last; ++d)
        if (d->second == path) {
          due_.erase(d);
          break;
        }
    }
    entry = Entry{now};
    return true;
  }
  if (!entry.held) {
    entry.held = true;
    entry.due = in_window ? *entry.reported + kWindow : now + kWindow;
    due_.emplace(entry.due, path);
  }
  return false;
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
    // A completing change may have told it since it was held.
    if (it == last_.end() || !it->second.held || it->second.due != node.key()) continue;
    it->second = Entry{now};
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

std::optional<Event> classify_path_event(const std::string& root, const std::string& path, PathEventKind kind,
                                         DebounceTable& debounce, DebounceTable::Clock::time_point now,
                                         DebounceTable::Change change) {
  switch (first_special(relative_to(path, root))) {
    case Special::BuildOutput:
      if (kind != PathEventKind::Create) return std::nullopt;
      return path_event("build_artifact.created", root, path);
    case Special::Ignored:
      return std::nullopt;
    case Special::None:
      break;
  }
  if (!debounce.admit(path, now, change)) return std::nullopt;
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
  RootLookups lookups;
  if (!lookups.ok()) return quarn::Error::os(errno).context("cannot create the file watcher");
  return WatchLoop(lookups, std::move(roots), raw_tx, stop).run();
}

}  // namespace quarnd
