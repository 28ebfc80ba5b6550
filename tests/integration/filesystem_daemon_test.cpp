// The filesystem adapter in the real daemon, watched from outside: the paths
// it publishes, and the inotify watches it holds (read from
// /proc/<pid>/fdinfo of its inotify descriptors).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;
namespace fs = std::filesystem;

namespace {

// True for an fdinfo line of a watch on a directory of the tree: those
// follow writes (IN_MODIFY, 0x2), unlike the watches that follow where the
// roots themselves are.
bool tree_watch_line(const std::string& line) {
  const size_t mask = line.find(" mask:");
  return line.rfind("inotify wd:", 0) == 0 && mask != std::string::npos &&
         (std::stoul(line.substr(mask + 6), nullptr, 16) & 0x2) != 0;
}

// The number of inotify watches process `pid` holds on directories of the
// tree, over all its inotify descriptors.
size_t inotify_watches(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (tree_watch_line(line)) ++n;
  }
  return n;
}

// `root` and every directory below it, links not followed.
size_t directories(const std::string& root) {
  size_t n = 1;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) ++n;
  return n;
}

// The device and inode of each tree directory process `pid` watches, over all
// its inotify descriptors (the "ino:" and "sdev:" of each "inotify wd:" line
// of their fdinfo; sdev is the kernel's own device number).
std::multiset<std::pair<unsigned long, unsigned long>> watched_inodes(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::multiset<std::pair<unsigned long, unsigned long>> out;
  for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      const size_t ino = line.find(" ino:"), dev = line.find(" sdev:");
      if (!tree_watch_line(line) || ino == std::string::npos || dev == std::string::npos) continue;
      out.insert({std::stoul(line.substr(dev + 6), nullptr, 16), std::stoul(line.substr(ino + 5), nullptr, 16)});
    }
  }
  return out;
}

// The same for the directories under `roots` (links followed for the roots
// themselves only), each directory once however many paths lead to it.
std::multiset<std::pair<unsigned long, unsigned long>> directory_inodes(const std::vector<std::string>& roots) {
  std::set<std::pair<unsigned long, unsigned long>> out;
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    // The kernel's device number: major in the top 12 bits of the low 32.
    out.insert({(static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev), st.st_ino});
  };
  for (const auto& root : roots) {
    if (!fs::is_directory(root)) continue;
    add(root);
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory() && !e.is_symlink()) add(e.path());
  }
  return {out.begin(), out.end()};
}

// The wall-clock time of day, to the microsecond, as the daemon's log
// lines give it.
std::string clock_text() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm t{};
  ::gmtime_r(&tv.tv_sec, &t);
  char out[32];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d.%06ld", t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec));
  return out;
}

// The difference between the directories process `pid` watches and those
// under `roots`, each directory named by a path below `top` that leads to
// it (links not followed) where there is one: what is watched and should
// not be, and what should be and is not.
std::string watch_difference(pid_t pid, const std::vector<std::string>& roots, const std::string& top) {
  const auto held = watched_inodes(pid), wanted = directory_inodes(roots);
  std::map<std::pair<unsigned long, unsigned long>, std::string> names;
  auto name = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      names.emplace(std::pair{(static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev), st.st_ino}, path);
  };
  name(top);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory() && !it->is_symlink()) name(it->path());
  std::string out;
  auto list = [&](const char* what, const auto& from, const auto& without) {
    std::vector<std::pair<unsigned long, unsigned long>> only;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(only));
    for (const auto& key : only) {
      char id[64];
      std::snprintf(id, sizeof id, "%lx:%lu", key.first, key.second);
      auto n = names.find(key);
      out += std::string(what) + " " + id + " " + (n == names.end() ? "(no path)" : n->second) + "\n";
    }
  };
  list("watched, not under the roots:", held, wanted);
  list("under the roots, not watched:", wanted, held);
  return out;
}

// Stops process `pid` and waits until every thread of it is stopped: a
// FUSE server stopped so never reads a call made after it (a call it read
// and did not answer would leave its caller unkillable, even at exit).
void stop_process(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& t : fs::directory_iterator(task)) {
      std::ifstream stat(t.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const size_t close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size() || (text[close + 2] != 'T' && text[close + 2] != 't'))
        all = false;
    }
    if (all) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Stops process `pid` (see stop_process), so that everything done
// meanwhile reaches it in one read; it goes on when the guard goes.
struct Held {
  pid_t pid;
  explicit Held(pid_t p) : pid(p) { stop_process(pid); }
  ~Held() { ::kill(pid, SIGCONT); }
  Held(const Held&) = delete;
};

void write(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

// A thread of the daemon that waits on a FUSE server that does not answer
// cannot be stopped by anyone, LeakSanitizer's check at exit included, which
// would wait for it for ever: the daemon of such a test runs without that
// check (the plain build's stop in time is what these tests look at).
void without_leak_check(Daemon& daemon) {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  daemon.set_env("ASAN_OPTIONS", (options && *options ? std::string(options) + ":" : "") + "detect_leaks=0");
#else
  (void)daemon;
#endif
}


// A daemon with the filesystem adapter alone, watching home/proj.
class FilesystemDaemon : public ::testing::Test {
 protected:
  TempHome home;
  const std::string proj = home.home() + "/proj";
  const std::string outside = home.home() + "/outside";
  const std::string other = home.home() + "/other";  // a second root, for the tests that need one
  Daemon daemon{home};
  std::unique_ptr<IpcClient> stream;
  std::vector<json> seen;  // every event read from the stream

  FilesystemDaemon() {
    fs::create_directories(proj);
    fs::create_directories(outside);
  }
  ~FilesystemDaemon() override {
    if (stream) daemon.stop();
  }

  // Starts the daemon on `roots` (the root alone by default) and waits
  // until its watch reports a write in the root and, unless `every_root` is
  // false (a root whose lookup hangs), has looked up and walked every root
  // (which it does beside its reading of the changes).
  void start(std::vector<std::string> roots = {}, bool every_root = true) {
    if (roots.empty()) roots = {proj};
    std::string list;
    for (const auto& r : roots) list += (list.empty() ? "\"" : ", \"") + r + "\"";
    home.write_config_with_adapters({{"filesystem", "roots = [" + list + "]\n"}});
    ASSERT_TRUE(daemon.start()) << daemon.process().out();
    subscribe();
    for (int i = 0; i < 50; ++i) {
      write(proj + "/probe", std::to_string(i));
      if (next_below(proj + "/probe", 200ms)) {
        if (every_root) {
          ASSERT_TRUE(daemon.process().wait_for_output("filesystem adapter watching")) << daemon.process().out();
        }
        return;
      }
    }
    FAIL() << "the watch never reported a write: " << daemon.process().out();
  }

  void subscribe() {
    stream = std::make_unique<IpcClient>(home.socket_path());
    auto ack = stream->request("events.subscribe", json{{"filter", "quarn.project.**"}}, "s");
    ASSERT_TRUE(ack && ack->contains("result"));
  }

  // The next published event whose path begins with `prefix`, within `timeout`.
  std::optional<json> next_below(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = stream->read_line(50ms);
      if (!line) continue;
      json e = json::parse(*line);
      seen.push_back(e);
      const json& path = e["data"]["path"];
      if (path.is_string() && path.get<std::string>().rfind(prefix, 0) == 0) return e;
    }
    return std::nullopt;
  }

  // Writes a marker in the root and reads the stream up to its event: every
  // change made before it has been handled by then. A loaded machine may
  // still be telling a backlog of thousands of changes: the wait goes on
  // while events keep coming. When none has come for 10 s the stream may
  // have been closed, as the daemon closes one that falls too far behind a
  // burst: a new stream then waits for the marker written again.
  void settle(const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0) subscribe();
      write(proj + "/" + name, std::to_string(attempt));
      for (size_t before = seen.size() + 1; seen.size() != before;) {
        before = seen.size();
        if (next_below(proj + "/" + name)) return;
      }
    }
    const std::string out = daemon.process().out();
    FAIL() << name << ": no event for 10 s, on two streams; the daemon's last output:\n"
           << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  }

  // Writes a file named `name` in each of `dirs` and reads the stream until
  // each of them is told; returns the paths that were not.
  std::vector<std::string> untold_writes(const std::vector<std::string>& dirs, const std::string& name) {
    std::set<std::string> waiting;
    for (const auto& d : dirs) {
      write(d + "/" + name);
      waiting.insert(d + "/" + name);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
      auto e = next_below(home.home() + "/", 100ms);
      if (e) waiting.erase((*e)["data"]["path"].get<std::string>());
    }
    return {waiting.begin(), waiting.end()};
  }

  // The directories under `roots`, and their watches, after a marker: each
  // directory watched once, nothing else watched, a write in each told.
  void expect_watched_exactly(const std::vector<std::string>& roots, const std::string& name) {
    settle("settled-" + name);
    std::vector<std::string> dirs;
    for (const auto& r : roots)
      if (fs::is_directory(r))
        for (auto& d : all_directories(r)) dirs.push_back(std::move(d));
    EXPECT_EQ(untold_writes(dirs, name + ".txt"), std::vector<std::string>{});
    EXPECT_EQ(watched_inodes(daemon.process().pid()), directory_inodes(roots));
  }

  // `top` and every directory below it.
  std::vector<std::string> all_directories(const std::string& top) const {
    std::vector<std::string> out{top};
    for (const auto& e : fs::recursive_directory_iterator(top))
      if (e.is_directory() && !e.is_symlink()) out.push_back(e.path());
    return out;
  }

  // Has the stopped FUSE server `server` (mounted below proj) go on, and
  // expects every directory of proj and other, its mount's included,
  // watched once, then stops it again.
  void expect_watched_once_answering(Process& server) {
    server.signal(SIGCONT);
    settle("answering");
    for (int i = 0; i < 100 && watched_inodes(daemon.process().pid()) != directory_inodes({proj, other}); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(watched_inodes(daemon.process().pid()), directory_inodes({proj, other}));
    stop_process(server.pid());
  }

  // Stops the daemon with SIGTERM, expecting it gone within 5 s, then ends
  // the FUSE server `server` and what it mounted at `at`.
  void stop_promptly_then_end(Process& server, const std::string& at) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.stop(10s), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    stream.reset();
    server.signal(SIGKILL);
    server.wait();
    ::umount2(at.c_str(), MNT_DETACH);
  }

  // The paths of the events read so far that lie outside the root.
  std::vector<std::string> paths_outside_root() const {
    std::vector<std::string> out;
    for (const auto& e : seen) {
      const std::string path = e["data"].value("path", "");
      if (path.rfind(proj + "/", 0) != 0) out.push_back(path);
    }
    return out;
  }
};

}  // namespace

// A directory renamed beside a sibling whose name sorts between it and its
// own entries ("-", "." and " " sort before "/"): changes below it are told
// under its new path, a directory moved out of the root takes all its watches
// with it, and the daemon holds one watch per directory of the root.
TEST_F(FilesystemDaemon, RenamesBesideSiblingsWhoseNamesSortBetween) {
  struct Rename {
    std::string from, to, sibling;
  } renames[] = {{"src", "src2", "src-old"}, {"docs", "manual", "docs.site"}, {"app", "app1", "app bak"}};
  for (const auto& r : renames) {
    fs::create_directories(proj + "/" + r.from + "/deep/deeper");
    fs::create_directories(proj + "/" + r.sibling + "/deep");
  }
  fs::create_directories(proj + "/tools/deep");
  fs::create_directories(proj + "/tools-x");
  start();
  ASSERT_EQ(inotify_watches(daemon.process().pid()), directories(proj));

  for (const auto& r : renames) {
    fs::rename(proj + "/" + r.from, proj + "/" + r.to);
    const std::string file = "after-" + r.to + ".txt";
    write(proj + "/" + r.to + "/deep/deeper/" + file);
    std::optional<json> told;
    for (;;) {
      told = next_below(proj + "/");
      if (!told || (*told)["data"]["path"].get<std::string>().ends_with(file)) break;
    }
    ASSERT_TRUE(told) << r.from << " -> " << r.to;
    EXPECT_EQ((*told)["data"]["path"], proj + "/" + r.to + "/deep/deeper/" + file);
  }

  fs::rename(proj + "/tools", outside + "/tools_out");
  settle("moved-out");
  write(outside + "/tools_out/deep/outside.txt");
  settle("after-outside");
  EXPECT_EQ(paths_outside_root(), std::vector<std::string>{});
  for (const auto& e : seen)
    EXPECT_EQ(e["data"]["path"].get<std::string>().find("outside.txt"), std::string::npos) << e;
  EXPECT_EQ(inotify_watches(daemon.process().pid()), directories(proj));
}

// Someone who can write below the root moves in a tree of directories and
// swaps each for a link to / while the daemon walks it (in the order the
// walk lists them, which races it as closely as it can be raced from
// outside): the daemon never goes through a link, so it tells nothing from
// below one and ends with one watch per directory left in the root.
TEST_F(FilesystemDaemon, DirectoriesSwappedForLinksToTheRootDirectoryDuringTheWalk) {
  const std::string staging = outside + "/tree";
  for (int i = 0; i < 2000; ++i) fs::create_directories(staging + "/d" + std::to_string(i) + "/x");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(staging)) names.push_back(e.path().filename());
  start();

  const std::string tree = proj + "/tree";
  fs::rename(staging, tree);
  // The swaps run beside the reading of the stream, which must keep up with
  // the events they cause.
  std::atomic<bool> swapping = true;
  std::thread swapper([&] {
    std::error_code ec;
    for (const auto& name : names) {
      fs::rename(tree + "/" + name, outside + "/gone-" + name, ec);
      fs::create_directory_symlink("/", tree + "/" + name, ec);
    }
    swapping = false;
  });
  while (swapping) next_below(proj + "/never", 50ms);
  swapper.join();
  settle("swapped");

  // What the walk found before a swap is told (tree/dN and tree/dN/x);
  // nothing deeper, nothing from /.
  for (const auto& e : seen) {
    const std::string path = e["data"]["path"];
    ASSERT_EQ(path.rfind(proj + "/", 0), 0u) << path;
    if (path.rfind(tree + "/", 0) != 0) continue;
    const std::string rel = path.substr(tree.size() + 1);
    const size_t slash = rel.find('/');
    EXPECT_TRUE(slash == std::string::npos || rel.substr(slash) == "/x") << path;
  }
  EXPECT_EQ(inotify_watches(daemon.process().pid()), directories(proj));
}

// A shell works in a directory of a tree that a script removes and makes
// again (a build directory wiped and remade): the removed directories stay
// alive as long as the shell is in one, and their watches end only when it
// leaves. Every directory of the new tree is watched, those made later too,
// before and after the shell exits, and the watches are the directories.
TEST_F(FilesystemDaemon, ATreeMadeAgainWhileAProcessWorksInItStaysWatched) {
  const std::string x = proj + "/x";
  fs::create_directories(x + "/s1/t");
  fs::create_directories(x + "/s2");
  start();
  Process shell({"sh", "-c", "cd \"$0\" && echo ready && exec sleep 600", x + "/s1"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(shell.wait_for_output("ready"));

  fs::remove_all(x);
  fs::create_directories(x + "/s1/t");
  fs::create_directories(x + "/s2");
  settle("remade");
  EXPECT_EQ(untold_writes(all_directories(proj), "a.txt"), std::vector<std::string>{});
  fs::create_directories(x + "/s3/u");
  fs::create_directories(x + "/s1/t/v");
  settle("later");
  EXPECT_EQ(untold_writes(all_directories(proj), "b.txt"), std::vector<std::string>{});
  EXPECT_EQ(inotify_watches(daemon.process().pid()), directories(proj));

  // The shell leaves: the removed directory it was in is freed at last.
  shell.signal(SIGKILL);
  ASSERT_TRUE(shell.wait());
  settle("shell-gone");
  EXPECT_EQ(untold_writes(all_directories(proj), "c.txt"), std::vector<std::string>{});
  fs::create_directories(x + "/s4");
  settle("after");
  EXPECT_EQ(untold_writes(all_directories(proj), "d.txt"), std::vector<std::string>{});
  EXPECT_EQ(inotify_watches(daemon.process().pid()), directories(proj));
}

// A tree renamed over an empty directory (mv -T, os.replace), directly in
// the root and deeper: the replaced directory's watch ends after the move,
// and every directory of the moved tree stays watched.
TEST_F(FilesystemDaemon, ATreeRenamedOverAnEmptyDirectoryStaysWatched) {
  for (const std::string target : {"gen", "out/cur"}) {
    fs::create_directories(proj + "/" + target);
    fs::create_directories(proj + "/" + target + ".new/a/b");
    fs::create_directories(proj + "/" + target + ".new/c");
  }
  start();
  for (const std::string target : {"gen", "out/cur"}) {
    SCOPED_TRACE(target);
    const std::string to = proj + "/" + target;
    ASSERT_EQ(::rename((to + ".new").c_str(), to.c_str()), 0) << std::strerror(errno);
    settle("moved-" + std::to_string(target.size()));
    EXPECT_EQ(untold_writes(all_directories(to), "w1.txt"), std::vector<std::string>{});
    fs::create_directories(to + "/a/b/later");
    settle("later-" + std::to_string(target.size()));
    EXPECT_EQ(untold_writes(all_directories(to), "w2.txt"), std::vector<std::string>{});
    EXPECT_EQ(inotify_watches(daemon.process().pid()), directories(proj));
  }
}

// The kernel's event queue overflows while the daemon is stopped, and the
// directories removed and made again meanwhile (their watches' ends lost;
// on ext4 the new ones mostly get the freed inode numbers): after the rescan
// a write in each is told, directories made later are watched, and the
// watches are the directories.
TEST_F(FilesystemDaemon, AfterAnOverflowTheWatchesAreWhatIsOnDisk) {
  for (const char* d : {"a/b", "c", "flood"}) fs::create_directories(proj + "/" + d);
  start();
  size_t limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  const pid_t pid = daemon.process().pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  {
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};
    // Alternating writes to two files: consecutive events differ, so none
    // are merged.
    std::ofstream one(proj + "/flood/1"), two(proj + "/flood/2");
    for (size_t i = 0; i < limit + 1000; ++i) {
      (i % 2 ? one : two) << 'x' << std::flush;
    }
    fs::remove_all(proj + "/a");
    fs::remove_all(proj + "/c");
    fs::create_directories(proj + "/a/b");
    fs::create_directories(proj + "/c");
  }
  // The rescan runs after the read that holds the overflow: a marker told
  // after one that was told comes after it.
  bool told = false;
  for (int i = 0; i < 100 && !told; ++i) {
    write(proj + "/marker", std::to_string(i));
    told = next_below(proj + "/marker", 100ms).has_value();
  }
  ASSERT_TRUE(told);
  settle("rescanned");
  EXPECT_EQ(untold_writes(all_directories(proj), "a.txt"), std::vector<std::string>{});
  fs::create_directories(proj + "/a/new/deeper");
  fs::create_directories(proj + "/c/d");
  settle("later");
  EXPECT_EQ(untold_writes(all_directories(proj), "b.txt"), std::vector<std::string>{});
  EXPECT_EQ(inotify_watches(pid), directories(proj));
}

// Several directory operations reach the daemon in one read of its inotify
// queue (it is held while they are made, as a busy moment or one program
// doing them back to back would give): a directory moved out and straight
// back, or out and into another root, one set aside with a new one made
// under its name, and one moved into a directory made just before. The
// directories there afterwards are each watched once, nothing else is, and
// a write in each is told.
TEST_F(FilesystemDaemon, MovesWithinOneReadOfTheQueueKeepEveryDirectoryWatched) {
  fs::create_directories(other);
  struct Recipe {
    const char* name;
    std::function<void()> make;  // the tree before the daemon is held
    std::function<void()> apply;  // while it is held
  } recipes[] = {
      {"out-and-back", [&] { fs::create_directories(proj + "/m/a/deep"); fs::create_directories(proj + "/m/b"); },
       [&] {
         fs::rename(proj + "/m", outside + "/m");
         fs::rename(outside + "/m", proj + "/m");
       }},
      {"out-and-into-another-root", [&] { fs::create_directories(proj + "/n/a/deep"); },
       [&] {
         fs::rename(proj + "/n", outside + "/n");
         fs::rename(outside + "/n", other + "/n");
       }},
      {"set-aside-and-made-again", [&] { fs::create_directories(proj + "/x/old/deep"); },
       [&] {
         fs::rename(proj + "/x", outside + "/x");
         fs::create_directories(proj + "/x/sub");
       }},
      {"into-a-new-directory", [&] { fs::create_directories(proj + "/sub/a/deep"); fs::create_directories(proj + "/sub/b"); },
       [&] {
         fs::create_directory(proj + "/new");
         fs::rename(proj + "/sub", proj + "/new/sub");
       }},
      {"out-and-back-beside-a-sibling", [&] { fs::create_directories(proj + "/src/deep"); fs::create_directories(proj + "/src-old/deep"); },
       [&] {
         fs::rename(proj + "/src", outside + "/src");
         fs::rename(outside + "/src", proj + "/src");
         fs::rename(proj + "/src-old", outside + "/src-old");
       }},
      // A name made, handed on, and taken by another directory.
      {"name-handed-on", [&] { fs::create_directories(proj + "/h/d0/deep"); },
       [&] {
         fs::create_directory(proj + "/h/d11");
         fs::rename(proj + "/h/d11", proj + "/h/d11.swap");
         fs::rename(proj + "/h/d0", proj + "/h/d11");
       }},
      {"swap-through-a-spare-name", [&] { fs::create_directories(proj + "/s/a/deep"); },
       [&] {
         fs::create_directory(proj + "/s/c");
         fs::rename(proj + "/s/a", proj + "/s/spare");
         fs::rename(proj + "/s/c", proj + "/s/a");
         fs::rename(proj + "/s/spare", proj + "/s/c");
       }},
      {"names-handed-on-across-roots",
       [&] { fs::create_directories(proj + "/k/d2/deep"); fs::create_directories(other + "/d0/d4/deep"); },
       [&] {
         fs::rename(proj + "/k/d2", other + "/d5");
         fs::rename(other + "/d5", proj + "/k/d2");
         fs::rename(other + "/d0/d4", other + "/d0/d4.swap");
         fs::rename(proj + "/k/d2", other + "/d0/d4");
         fs::rename(other + "/d0/d4.swap", proj + "/k/d2");
       }},
  };
  for (const auto& r : recipes) r.make();
  start({proj, other});
  for (const auto& r : recipes) {
    SCOPED_TRACE(r.name);
    {
      Held held(daemon.process().pid());
      r.apply();
    }
    expect_watched_exactly({proj, other}, r.name);
    // Directories made later below the moved ones are watched too.
    for (const auto& d : all_directories(proj)) fs::create_directories(d + "/later-" + std::string(r.name));
    expect_watched_exactly({proj, other}, std::string(r.name) + "-later");
    fs::remove_all(proj + "/new");
    for (const auto& d : all_directories(proj))
      if (d.find("/later-") != std::string::npos) fs::remove_all(d);
  }
}

// A root that goes and comes back (removed and made again as a fresh clone
// would be, renamed away and back, removed while a shell works in it) is
// watched again, beside another root or alone: what was made in it before
// the daemon looked counts as created, later writes are told, and the
// warning that it is missing comes once however long it stays away.
TEST_F(FilesystemDaemon, ARootThatGoesAndComesBackIsWatchedAgain) {
  struct Case {
    const char* name;
    bool alone;  // the only root; else beside `proj`
    std::function<void(const std::string& root)> away, back;
  } cases[] = {
      {"removed-and-made-again", false, [](const std::string& r) { fs::remove_all(r); },
       [](const std::string& r) { fs::create_directories(r + "/src/deep"); }},
      {"renamed-away-and-back", false, [&](const std::string& r) { fs::rename(r, outside + "/away"); },
       [&](const std::string& r) { fs::rename(outside + "/away", r); }},
      {"alone-removed-and-made-again", true, [](const std::string& r) { fs::remove_all(r); },
       [](const std::string& r) { fs::create_directories(r + "/src/deep"); }},
  };
  fs::create_directories(other + "/old/deep");
  start({proj, other});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.alone ? proj : other;
    if (c.alone) {
      // The other root goes for good: `proj` is then the only one.
      fs::remove_all(other);
    }
    const std::string warning = "filesystem: configured root " + root + " does not exist, skipping";
    const size_t warned = count_of(daemon.process().out(), warning);
    c.away(root);
    for (int i = 0; i < 200 && count_of(daemon.process().out(), warning) == warned; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(count_of(daemon.process().out(), warning), warned + 1) << daemon.process().out();
    // Long enough for the daemon to look several times.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(count_of(daemon.process().out(), warning), warned + 1);
    c.back(root);
    write(root + "/early.txt");  // before the daemon has seen the root again
    ASSERT_TRUE(next_below(root + "/early.txt")) << daemon.process().out();
    expect_watched_exactly(c.alone ? std::vector<std::string>{proj} : std::vector<std::string>{proj, other}, c.name);
  }
}

// A root removed while a process works in it stays alive for the kernel,
// and its watch says nothing when another directory takes its name: the
// daemon looks at the root itself, and watches the new one.
TEST_F(FilesystemDaemon, ARootMadeAgainWhileAProcessWorksInTheOldOneIsWatched) {
  fs::create_directories(proj + "/a/b");
  start();
  Process shell({"sh", "-c", "cd \"$0\" && echo ready && exec sleep 600", proj}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(shell.wait_for_output("ready"));
  fs::remove_all(proj);
  fs::create_directories(proj + "/a/c");
  write(proj + "/a/c/early.txt");
  ASSERT_TRUE(next_below(proj + "/a/c/early.txt")) << daemon.process().out();
  expect_watched_exactly({proj}, "remade");
  shell.signal(SIGKILL);
  ASSERT_TRUE(shell.wait());
  expect_watched_exactly({proj}, "shell-gone");
}

// A change that the 300 ms window holds when its root goes is still told.
TEST_F(FilesystemDaemon, TheLastChangeBeforeTheRootGoesIsTold) {
  start();
  const std::string file = proj + "/last.txt";
  {
    Held held(daemon.process().pid());
    write(file, "one");  // told at once, its later notices held
    fs::remove_all(proj);
  }
  size_t told = 0;
  while (told < 2 && next_below(file, 5s)) ++told;
  EXPECT_EQ(told, 2u) << daemon.process().out();
  EXPECT_FALSE(next_below(file, 700ms));
}

namespace {

// Puts this test process, and the daemon it starts afterwards, in a mount
// namespace of its own whose mounts stay private; false where that is not
// allowed.
bool enter_private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mount_tmpfs(const std::string& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0; }
bool bind_mount(const std::string& from, const std::string& at) {
  return ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
}
bool unmount(const std::string& at) { return ::umount2(at.c_str(), 0) == 0; }

}  // namespace

// File systems mounted inside a root before the start and later, and bind
// mounts of a directory outside every root: after each mount and unmount
// the watches are what the paths now lead to (the directory a mount covered
// is watched again once it is uncovered), and nothing of the bind's source
// is told once it is gone from the root.
TEST_F(FilesystemDaemon, MountsAndUnmountsInsideARootAreWalkedAgain) {
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  fs::create_directories(proj + "/m/a/deep");
  fs::create_directories(proj + "/m/b");
  fs::create_directories(proj + "/b/under");
  fs::create_directories(outside + "/src/s1/s2");
  ASSERT_TRUE(mount_tmpfs(proj + "/m")) << std::strerror(errno);
  fs::create_directories(proj + "/m/t1/t2");
  ASSERT_TRUE(bind_mount(outside + "/src", proj + "/b")) << std::strerror(errno);
  start();
  expect_watched_exactly({proj}, "at-start");

  ASSERT_TRUE(unmount(proj + "/m")) << std::strerror(errno);
  expect_watched_exactly({proj}, "tmpfs-gone");
  ASSERT_TRUE(unmount(proj + "/b")) << std::strerror(errno);
  expect_watched_exactly({proj}, "bind-gone");
  write(outside + "/src/s1/s2/outside.txt");
  settle("after-outside");
  EXPECT_EQ(paths_outside_root(), std::vector<std::string>{});
  for (const auto& e : seen) EXPECT_EQ(e["data"]["path"].get<std::string>().find("outside.txt"), std::string::npos) << e;

  ASSERT_TRUE(mount_tmpfs(proj + "/m/a")) << std::strerror(errno);
  fs::create_directories(proj + "/m/a/in-tmpfs/deeper");
  expect_watched_exactly({proj}, "tmpfs-later");
  ASSERT_TRUE(bind_mount(outside + "/src", proj + "/b/under")) << std::strerror(errno);
  expect_watched_exactly({proj}, "bind-later");
  ASSERT_TRUE(unmount(proj + "/b/under")) << std::strerror(errno);
  ASSERT_TRUE(unmount(proj + "/m/a")) << std::strerror(errno);
  expect_watched_exactly({proj}, "all-gone");

  // A mount replaced by another at the same point between two reads of the
  // mount table: the point is the same, the mount is not.
  ASSERT_TRUE(mount_tmpfs(proj + "/m/b")) << std::strerror(errno);
  fs::create_directories(proj + "/m/b/first/deep");
  expect_watched_exactly({proj}, "tmpfs-at-b");
  {
    Held held(daemon.process().pid());
    ASSERT_TRUE(unmount(proj + "/m/b")) << std::strerror(errno);
    ASSERT_TRUE(mount_tmpfs(proj + "/m/b")) << std::strerror(errno);
    fs::create_directories(proj + "/m/b/second/deep");
  }
  expect_watched_exactly({proj}, "tmpfs-replaced");
}

// A directory moved to a name where a file system is mounted straight
// after, the notice of the move read after the mount table (a burst of
// changes before it fills the reads of the queue in between): the mount's
// root is watched at that name and told from, and the covered directory is
// not watched.
TEST_F(FilesystemDaemon, ADirectoryMovedWhereAFileSystemIsThenMountedIsLeftCovered) {
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  fs::create_directories(proj + "/a/inner");
  fs::create_directories(proj + "/burst");
  start();
  {
    Held held(daemon.process().pid());
    for (int i = 0; i < 3000; ++i) write(proj + "/burst/f" + std::to_string(i));
    fs::rename(proj + "/a", proj + "/b");
    ASSERT_TRUE(mount_tmpfs(proj + "/b")) << std::strerror(errno);
    fs::create_directories(proj + "/b/in-tmpfs");
  }
  settle("covered");
  write(proj + "/b/in-tmpfs/file.txt");
  EXPECT_TRUE(next_below(proj + "/b/in-tmpfs/file.txt", 5s));
  expect_watched_exactly({proj}, "covered");
  unmount(proj + "/b");
}

// A directory of one root bind-mounted into another root (the same
// directories reached by two paths): changes are told once, under the first
// root; once the directory leaves the first root (moved out itself, or with
// its parent), it is still watched and told where the bind mount leads,
// and nothing of it once the bind mount goes too.
TEST_F(FilesystemDaemon, ADirectoryBoundIntoAnotherRootStaysWatchedThereWhenItLeavesTheFirst) {
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  fs::create_directories(proj + "/x/deep");
  fs::create_directories(proj + "/p/y/deep");
  // The first root, walked longer than the second, lands after it.
  for (int i = 0; i < 500; ++i) fs::create_directories(proj + "/bulk/d" + std::to_string(i));
  fs::create_directories(other + "/b");
  fs::create_directories(other + "/c");
  ASSERT_TRUE(bind_mount(proj + "/x", other + "/b")) << std::strerror(errno);
  ASSERT_TRUE(bind_mount(proj + "/p/y", other + "/c")) << std::strerror(errno);
  start({proj, other});
  settle("bound");
  EXPECT_EQ(watched_inodes(daemon.process().pid()), directory_inodes({proj, other}));
  EXPECT_EQ(untold_writes({proj + "/x/deep", proj + "/p/y/deep"}, "first.txt"), std::vector<std::string>{});

  struct Row {
    std::string moved, bound;  // what leaves proj, and where the bind mount leads
  } rows[] = {{"x", other + "/b"}, {"p", other + "/c"}};
  for (const auto& r : rows) {
    fs::rename(proj + "/" + r.moved, outside + "/" + r.moved);
    settle("moved-" + r.moved);
    write(r.bound + "/deep/after.txt");
    EXPECT_TRUE(next_below(r.bound + "/deep/after.txt", 5s)) << r.moved << daemon.process().out();
    EXPECT_EQ(watched_inodes(daemon.process().pid()), directory_inodes({proj, other})) << r.moved;
  }
  expect_watched_exactly({proj, other}, "both-moved");

  ASSERT_TRUE(unmount(other + "/b")) << std::strerror(errno);
  ASSERT_TRUE(unmount(other + "/c")) << std::strerror(errno);
  expect_watched_exactly({proj, other}, "unbound");
  write(outside + "/x/deep/gone.txt");
  write(outside + "/p/y/deep/gone.txt");
  settle("after-gone");
  for (const auto& e : seen) EXPECT_EQ(e["data"]["path"].get<std::string>().find("gone.txt"), std::string::npos) << e;
}

// A directory renamed away and straight back, then written in, all read at
// once (the daemon held): the notices of its moves leave it where it is, so
// the write below it, read with them, is told; so is one after a swap
// through a spare name read with it.
TEST_F(FilesystemDaemon, ADirectoryRenamedAwayAndStraightBackIsToldInTheSameRead) {
  fs::create_directories(proj + "/a/side/deep");
  fs::create_directories(proj + "/c/inner");
  start();
  {
    Held held(daemon.process().pid());
    fs::rename(proj + "/a", proj + "/spare");
    fs::rename(proj + "/spare", proj + "/a");
    write(proj + "/a/side/deep/back.txt");
  }
  EXPECT_TRUE(next_below(proj + "/a/side/deep/back.txt", 5s)) << daemon.process().out();
  expect_watched_exactly({proj}, "back");
  {
    Held held(daemon.process().pid());
    fs::rename(proj + "/a", proj + "/spare");
    fs::rename(proj + "/c", proj + "/a");
    fs::rename(proj + "/spare", proj + "/c");
    write(proj + "/a/inner/swapped.txt");
    write(proj + "/c/side/deep/swapped.txt");
  }
  std::set<std::string> waiting{proj + "/a/inner/swapped.txt", proj + "/c/side/deep/swapped.txt"};
  for (auto until = std::chrono::steady_clock::now() + 5s; !waiting.empty() && std::chrono::steady_clock::now() < until;)
    if (auto e = next_below(proj + "/", 100ms)) waiting.erase((*e)["data"]["path"].get<std::string>());
  EXPECT_EQ(waiting, std::set<std::string>{});
  expect_watched_exactly({proj}, "swapped");
}

// A root on a FUSE file system whose server stops answering (stopped, as
// a network file system's server that hangs): changes below the other root,
// a directory made there and a file system mounted there, are still told,
// also after a change of the stopped root's own name (a link root leading
// there pointed at it again, so that it is looked up while the server is
// stopped), and the daemon stops on SIGTERM in time.
TEST_F(FilesystemDaemon, ARootOnAMountThatStopsAnsweringCostsOnlyThatRoot) {
  without_leak_check(daemon);
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  const std::string remote = home.home() + "/remote", link = home.home() + "/remote-link";
  fs::create_directories(remote);
  fs::create_directory_symlink(remote, link);
  Process server({"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/tiny_fuse.py", remote}, {});
  if (!server.wait_for_output("mounted", 5s)) GTEST_SKIP() << "cannot mount a FUSE file system here: " << server.out();
  // Every root looked up and walked before the server stops (start waits
  // for it): a call it has read and not answered could not be interrupted,
  // not even at exit.
  start({proj, remote, link});
  server.signal(SIGSTOP);
  std::this_thread::sleep_for(700ms);  // long enough for anything that looks at roots on a clock
  fs::create_directory_symlink(remote, link + ".new");
  fs::rename(link + ".new", link);

  write(proj + "/after-stop.txt");
  EXPECT_TRUE(next_below(proj + "/after-stop.txt", 5s));
  fs::create_directories(proj + "/made/deep");
  write(proj + "/made/deep/new.txt");
  EXPECT_TRUE(next_below(proj + "/made/deep/new.txt", 5s));
  ASSERT_TRUE(mount_tmpfs(proj + "/made")) << std::strerror(errno);
  fs::create_directories(proj + "/made/in-tmpfs");
  settle("mounted");
  write(proj + "/made/in-tmpfs/file.txt");
  EXPECT_TRUE(next_below(proj + "/made/in-tmpfs/file.txt", 5s));

  stop_promptly_then_end(server, remote);
  unmount(proj + "/made");
}

// A FUSE file system mounted inside a root whose server does not answer
// (an sshfs mount in a project while the network is down): the other root
// and the rest of its own root are still told, the mount is watched once its
// server answers again, and the daemon stops on SIGTERM in time.
TEST_F(FilesystemDaemon, AFileSystemMountedInARootWhoseServerDoesNotAnswerCostsOnlyItself) {
  without_leak_check(daemon);
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  fs::create_directories(other + "/o");
  fs::create_directories(proj + "/m");
  ASSERT_NO_FATAL_FAILURE(start({proj, other}));
  Process server({"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/tiny_fuse.py", proj + "/m"}, {});
  if (!server.wait_for_output("mounted", 5s)) GTEST_SKIP() << "cannot mount a FUSE file system here: " << server.out();
  stop_process(server.pid());
  write(other + "/o/after.txt");
  EXPECT_TRUE(next_below(other + "/o/after.txt", 5s)) << daemon.process().out();
  fs::create_directories(proj + "/made/deep");
  write(proj + "/made/deep/new.txt");
  EXPECT_TRUE(next_below(proj + "/made/deep/new.txt", 5s));

  expect_watched_once_answering(server);
  stop_promptly_then_end(server, proj + "/m");
}

// A directory renamed away and a FUSE file system whose server does not
// answer mounted at its old name, before the daemon reads the rename (it is
// held): the notices of the rename and of the name made again leave the
// reading of every other change free, the mount is watched once its server
// answers, and the daemon stops on SIGTERM in time.
TEST_F(FilesystemDaemon, ANameTakenByAMountThatDoesNotAnswerHoldsUpNoNotice) {
  without_leak_check(daemon);
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  fs::create_directories(other + "/o");
  fs::create_directories(proj + "/a/f/deep");
  ASSERT_NO_FATAL_FAILURE(start({proj, other}));
  std::unique_ptr<Process> server;
  {
    Held held(daemon.process().pid());
    fs::rename(proj + "/a/f", proj + "/a/g");
    fs::create_directories(proj + "/a/f");
    server = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/tiny_fuse.py", proj + "/a/f"},
        std::vector<std::string>{});
    if (!server->wait_for_output("mounted", 5s)) GTEST_SKIP() << "cannot mount a FUSE file system here: " << server->out();
    stop_process(server->pid());
    std::this_thread::sleep_for(1500ms);  // what the kernel holds of the mount's root is out of date
  }
  write(other + "/o/after.txt");
  EXPECT_TRUE(next_below(other + "/o/after.txt", 5s)) << daemon.process().out();
  write(proj + "/a/g/deep/moved.txt");
  EXPECT_TRUE(next_below(proj + "/a/g/deep/moved.txt", 5s));
  expect_watched_once_answering(*server);
  stop_promptly_then_end(*server, proj + "/a/f");
}

// A directory moved into a root with a FUSE file system mounted inside it
// whose server does not answer: the walk of the directory leaves the mount
// to be walked apart, so the other root and the rest of the directory are
// still told, and the mount is watched once its server answers again.
TEST_F(FilesystemDaemon, ATreeMovedInHoldingAMountWhoseServerDoesNotAnswerIsWalkedAroundIt) {
  without_leak_check(daemon);
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  fs::create_directories(other + "/o");
  fs::create_directories(outside + "/t/remote");
  fs::create_directories(outside + "/t/beside/deep");
  Process server({"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/tiny_fuse.py", outside + "/t/remote"}, {});
  if (!server.wait_for_output("mounted", 5s)) GTEST_SKIP() << "cannot mount a FUSE file system here: " << server.out();
  ASSERT_NO_FATAL_FAILURE(start({proj, other}));
  stop_process(server.pid());
  fs::rename(outside + "/t", proj + "/t");
  write(proj + "/t/beside/deep/moved.txt");
  EXPECT_TRUE(next_below(proj + "/t/beside/deep/moved.txt", 5s)) << daemon.process().out();
  write(other + "/o/after.txt");
  EXPECT_TRUE(next_below(other + "/o/after.txt", 5s));

  expect_watched_once_answering(server);
  stop_promptly_then_end(server, proj + "/t/remote");
}

// Several roots that lead onto a FUSE file system whose server stopped
// answering, each looked up again (link roots pointed at it anew), so that
// every lookup of them hangs: a root elsewhere that is removed and made
// again meanwhile is still looked up, watched and told.
TEST_F(FilesystemDaemon, ManyRootsHeldByAMountThatStopsAnsweringLeaveTheOthersLookedUp) {
  without_leak_check(daemon);
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  const std::string remote = home.home() + "/remote";
  fs::create_directories(remote);
  fs::create_directories(other + "/sub");
  std::vector<std::string> links;
  for (int i = 0; i < 6; ++i) {
    links.push_back(home.home() + "/link" + std::to_string(i));
    fs::create_directory_symlink(remote, links.back());
  }
  Process server({"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/tiny_fuse.py", remote}, {});
  if (!server.wait_for_output("mounted", 5s)) GTEST_SKIP() << "cannot mount a FUSE file system here: " << server.out();
  std::vector<std::string> roots{proj, other};
  for (const auto& l : links) roots.push_back(l);
  ASSERT_NO_FATAL_FAILURE(start(roots));
  ASSERT_TRUE(daemon.process().wait_for_output("filesystem adapter watching")) << daemon.process().out();
  stop_process(server.pid());
  for (const auto& l : links) {
    fs::create_directory_symlink(remote, l + ".new");
    fs::rename(l + ".new", l);
  }
  settle("pointed-again");
  std::this_thread::sleep_for(300ms);  // their lookups under way, held by the server

  fs::remove_all(other);
  fs::create_directories(other + "/again/deep");
  write(other + "/again/deep/made.txt");
  EXPECT_TRUE(next_below(other + "/again/deep/made.txt", 5s)) << daemon.process().out();
  write(other + "/again/deep/later.txt");
  EXPECT_TRUE(next_below(other + "/again/deep/later.txt", 5s));

  stop_promptly_then_end(server, remote);
}

// Roots on a FUSE file system whose server stopped answering before the
// daemon started (a home on a network file system that hangs): the root
// itself, a "*" pattern over it, and a "*" pattern one of whose entries is
// that mount. The daemon still starts, watches and tells the other roots,
// the projects among them included, and stops on SIGTERM in time.
TEST_F(FilesystemDaemon, RootsOnAMountThatAnswersNothingAtStartHoldUpNothingElse) {
  without_leak_check(daemon);
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  const std::string code = home.home() + "/code", remote = code + "/remote";
  fs::create_directories(remote);
  fs::create_directories(code + "/alpha/src");
  fs::create_directories(code + "/alpha/.git");
  Process server({"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/tiny_fuse.py", remote}, {});
  if (!server.wait_for_output("mounted", 5s)) GTEST_SKIP() << "cannot mount a FUSE file system here: " << server.out();
  stop_process(server.pid());
  ASSERT_NO_FATAL_FAILURE(start({proj, remote, remote + "/*", code + "/*"}, false));
  ASSERT_TRUE(daemon.process().wait_for_output("watching root root=" + code + "/alpha")) << daemon.process().out();
  write(code + "/alpha/src/told.txt");
  EXPECT_TRUE(next_below(code + "/alpha/src/told.txt", 5s)) << daemon.process().out();
  fs::create_directories(proj + "/made/deep");
  write(proj + "/made/deep/new.txt");
  EXPECT_TRUE(next_below(proj + "/made/deep/new.txt", 5s));
  IpcClient history(home.socket_path());
  auto past = history.request("events.replay", json{{"since_ms", 600000}}, "h");
  ASSERT_TRUE(past && past->contains("result")) << (past ? past->dump() : "no answer");
  EXPECT_NE(past->dump().find("\"root\":\"" + code + "/alpha\""), std::string::npos) << past->dump();

  stop_promptly_then_end(server, remote);
}

// A root that is a symbolic link pointed at another directory (ln -sfn):
// changes are told from where the link leads now, never from the old one.
TEST_F(FilesystemDaemon, ARootThatIsALinkPointedElsewhereIsWatchedWhereItLeads) {
  const std::string link = home.home() + "/current";
  fs::create_directories(home.home() + "/v1/a/deep");
  fs::create_directories(home.home() + "/v2/b");
  fs::create_directory_symlink(home.home() + "/v1", link);
  start({proj, link});
  expect_watched_exactly({proj, link}, "v1");
  fs::create_directory_symlink(home.home() + "/v2", link + ".new");
  fs::rename(link + ".new", link);
  write(link + "/b/early.txt");
  ASSERT_TRUE(next_below(link + "/b/early.txt")) << daemon.process().out();
  expect_watched_exactly({proj, link}, "v2");
  write(home.home() + "/v1/a/deep/old.txt");
  settle("after-old");
  for (const auto& e : seen) EXPECT_EQ(e["data"]["path"].get<std::string>().find("old.txt"), std::string::npos) << e;
}

namespace {

// The voluntary context switches of the daemon's file watch thread: how
// often it went to sleep and was woken. -1 when it is not found.
long watch_thread_wakeups(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : fs::directory_iterator(task)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "quarnd-files") continue;
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

}  // namespace

// One directory reached from two roots (a link root into another root, a
// "*" root whose directory holds a link to one of its entries, a link root
// listed before its target): with nothing changing nothing is told and the
// watch sleeps; a change is told once, under the root that comes first.
TEST_F(FilesystemDaemon, ADirectoryReachedFromTwoRootsIsToldOnceUnderTheFirst) {
  const std::string h = home.home();
  fs::create_directories(proj + "/x/deep");
  fs::create_directory_symlink(proj + "/x", h + "/L");
  fs::create_directories(h + "/code/alpha/src");
  fs::create_directory_symlink(h + "/code/alpha", h + "/code/current");
  fs::create_directories(h + "/t/lib");
  fs::create_directory_symlink(h + "/t", h + "/tl");
  struct Row {
    std::string first, second;  // the same directory under the first root and the second
  } rows[] = {{proj + "/x/deep", h + "/L/deep"},
              {h + "/code/alpha/src", h + "/code/current/src"},
              {h + "/tl/lib", h + "/t/lib"}};
  for (const auto& r : rows)
    for (int i = 0; i < 50; ++i) write(r.first + "/f" + std::to_string(i));
  // The watch wakes for every change of the mount table it lives with: a
  // namespace of its own keeps out the mounts other programs make meanwhile.
  const bool own_mounts = enter_private_mount_namespace();
  start({proj, h + "/L", h + "/code/*", h + "/tl", h + "/t"});
  const std::vector<std::string> roots{proj, h + "/L", h + "/code/alpha", h + "/code/current", h + "/tl", h + "/t"};
  settle("started");
  std::vector<std::string> dirs;
  for (const auto& first : {proj, h + "/code/alpha", h + "/tl"})
    for (auto& d : all_directories(first)) dirs.push_back(std::move(d));
  EXPECT_EQ(untold_writes(dirs, "at-start.txt"), std::vector<std::string>{});
  EXPECT_EQ(watched_inodes(daemon.process().pid()), directory_inodes(roots));
  // The windows of the writes above end: on a loaded machine the watch may
  // wake for the last of them late, so the count starts once it has slept
  // through 400 ms. A watch that looks on a clock never does, and is caught
  // below all the same.
  const pid_t pid = daemon.process().pid();
  long woken = watch_thread_wakeups(pid);
  ASSERT_GE(woken, 0);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(400ms);
    const long now = watch_thread_wakeups(pid);
    if (now == woken) break;
    woken = now;
  }
  // Nothing is told and the watch sleeps. One wake in a window is looked at
  // again in a second one: a full suite on a loaded machine has given one
  // now and then (once in dozens of runs, not under CPU load alone), while a
  // watch that looks on a clock wakes in both.
  const size_t before = seen.size();
  long idle_wakes = 0;
  for (int window = 0; window < 2; ++window) {
    next_below(h + "/never", 1500ms);
    const long now = watch_thread_wakeups(pid);
    idle_wakes = now - woken;
    woken = now;
    if (idle_wakes == 0) break;
  }
  EXPECT_EQ(seen.size(), before) << (seen.size() > before ? seen[before].dump() : "");
  if (own_mounts) {
    EXPECT_EQ(idle_wakes, 0) << "the watch woke with nothing changed";
  }

  for (const auto& r : rows) write(r.first + "/changed.txt");
  std::this_thread::sleep_for(400ms);
  settle("after-change");
  for (const auto& r : rows) {
    EXPECT_EQ(std::count_if(seen.begin() + before, seen.end(), [&](const json& e) { return e["data"]["path"] == r.first + "/changed.txt"; }), 1) << r.first;
    EXPECT_EQ(std::count_if(seen.begin() + before, seen.end(), [&](const json& e) {
                return e["data"]["path"].get<std::string>().rfind(r.second + "/", 0) == 0;
              }), 0) << r.second;
  }
}

// One save, however the writer makes it, is one event: at once when the
// writer closes the file or renames it into place, at the end of the window
// for writes with no close; a save 300 ms or more after the last one told
// is told again.
TEST_F(FilesystemDaemon, OneSaveIsOneEvent) {
  start();
  const std::string f = proj + "/notes.txt";
  write(f, "a");
  std::this_thread::sleep_for(400ms);
  settle("written");
  auto told = [&](size_t from) {
    return std::count_if(seen.begin() + from, seen.end(), [&](const json& e) { return e["data"]["path"] == f; });
  };
  struct Save {
    const char* name;
    std::function<void()> run;
    long events;
  } saves[] = {
      {"append", [&] { std::ofstream(f, std::ios::app) << "b"; }, 1},
      {"rename-into-place", [&] { write(f + ".tmp", "c"); fs::rename(f + ".tmp", f); }, 1},
      {"set-aside-and-written-again", [&] { fs::rename(f, f + "~"); write(f, "d"); fs::remove(f + "~"); }, 1},
      {"two-saves-apart",
       [&] {
         std::ofstream(f, std::ios::app) << "e";
         std::this_thread::sleep_for(350ms);
         std::ofstream(f, std::ios::app) << "f";
       },
       2},
  };
  for (const auto& s : saves) {
    SCOPED_TRACE(s.name);
    const size_t from = seen.size();
    s.run();
    std::this_thread::sleep_for(700ms);
    settle(std::string("after-") + s.name);
    EXPECT_EQ(told(from), s.events);
  }

  // Appended to with no close: told once per window, after the last write
  // of the window, and again when it is closed.
  const size_t from = seen.size();
  const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "g", 1), 1);
  std::this_thread::sleep_for(100ms);
  const auto second = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(::write(fd, "h", 1), 1);
  auto e = next_below(f, 2s);
  ASSERT_TRUE(e);
  EXPECT_GE((*e)["timestamp"].get<int64_t>(), second);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(told(from), 1);
  ::close(fd);
  std::this_thread::sleep_for(400ms);
  settle("closed");
  EXPECT_EQ(told(from), 2);
}

namespace {

// The seeds of the churn test: QUARN_FS_CHURN_SEEDS holds a list such as
// "7", "1,5,9" or "1-500" (bench/fs_churn.sh runs many); a few fixed ones
// by default.
std::vector<unsigned> churn_seeds() {
  const char* env = std::getenv("QUARN_FS_CHURN_SEEDS");
  std::string text = env && *env ? env : "1,2,3,4";
  std::vector<unsigned> out;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    const size_t dash = item.find('-');
    const unsigned first = std::stoul(item.substr(0, dash));
    const unsigned last = dash == std::string::npos ? first : std::stoul(item.substr(dash + 1));
    for (unsigned s = first; s <= last; ++s) out.push_back(s);
  }
  return out;
}

// Random directory operations over two roots and a directory outside them,
// replayable from the seed: make (also a chain), remove, rename within the
// tree, move out, move back in, move into the other root, move out and
// straight back, set aside and make again under the same name, remove a
// root and make it again, move a root away and back, a name made and handed
// on to another directory, two directories swapped through a spare name, a
// tree moved in and parts of it moved out at once (racing the walk of it),
// link roots pointed at another directory, and file systems mounted,
// replaced by another at the same point, and mounted where a directory was
// just moved.
class Churn {
 public:
  Churn(unsigned seed, std::vector<std::string> roots, std::string outside, std::vector<std::string> links, bool mounts)
      : rng_(seed), roots_(std::move(roots)), outside_(std::move(outside)), links_(std::move(links)), mounts_(mounts) {}

  // `count` operations; every root exists at the end.
  void run(int count) {
    for (int i = 0; i < count; ++i) step();
    for (const auto& r : roots_) fs::create_directories(r);
  }

  // What was done, one line per operation, for the report of a failed seed.
  const std::string& log() const { return log_; }

  // The first tree of a seed: a few directories in each root, and each link
  // root pointed at one of them.
  void seed_tree() {
    for (int i = 0; i < 8; ++i) mkdir(pick(dirs(true)) + "/" + name());
    for (const auto& l : links_) repoint(l);
  }

  // The mount points below `top` in this process's mount namespace, deepest
  // first.
  static std::vector<std::string> mounts_below(const std::string& top) {
    std::vector<std::string> out;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (point.rfind(top + "/", 0) == 0) out.push_back(point);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
  }

  // Unmounts everything below `top`: a mount covered by a later one at an
  // ancestor can be reached only once that one is gone.
  static void unmount_below(const std::string& top) {
    for (int pass = 0; pass < 16; ++pass) {
      const auto points = mounts_below(top);
      if (points.empty()) return;
      for (const auto& m : points) ::umount2(m.c_str(), MNT_DETACH);
    }
  }

 private:
  std::string name() { return "d" + std::to_string(next_++); }
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  const std::string& pick(const std::vector<std::string>& from) { return from[below(from.size())]; }
  // Each operation with the wall-clock time it was made at, as the daemon's
  // log lines have it, so that the two can be read side by side.
  void note(const std::string& op, const std::string& a, const std::string& b = {}) {
    log_ += clock_text() + " " + op + " " + a + (b.empty() ? "" : " " + b) + "\n";
  }
  void mkdir(const std::string& d) {
    std::error_code ec;
    fs::create_directories(d, ec);
    note("mkdir", d);
  }
  void rename(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    note("rename", from, to);
  }
  void remove(const std::string& d) {
    std::error_code ec;
    fs::remove_all(d, ec);
    note("rm", d);
  }
  // `link` pointed at a directory of the tree below a root (never a root,
  // whose own changes would be told under the link), replaced in one rename.
  void repoint(const std::string& link) {
    const auto inner = dirs(false);
    if (inner.empty()) return;
    const std::string to = pick(inner);
    std::error_code ec;
    fs::remove(link + ".new", ec);
    fs::create_directory_symlink(to, link + ".new", ec);
    fs::rename(link + ".new", link, ec);
    note("ln -sfn", to, link);
  }

  // The directories under the roots (with the roots when `with_roots`).
  std::vector<std::string> dirs(bool with_roots) const {
    std::vector<std::string> out;
    for (const auto& r : roots_) {
      if (!fs::is_directory(r)) continue;
      if (with_roots) out.push_back(r);
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(r, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory() && !it->is_symlink()) out.push_back(it->path());
    }
    return out;
  }
  std::vector<std::string> parked() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(outside_))
      if (e.is_directory() && e.path().filename().string().rfind("park", 0) == 0) out.push_back(e.path());
    return out;
  }
  // A directory to put something in that is not `moving` nor below it.
  std::optional<std::string> target_for(const std::string& moving) {
    std::vector<std::string> ok;
    for (auto& d : dirs(true))
      if (d != moving && d.rfind(moving + "/", 0) != 0) ok.push_back(std::move(d));
    if (ok.empty()) return std::nullopt;
    return pick(ok);
  }
  static std::string parent_of(const std::string& d) { return fs::path(d).parent_path(); }

  void step() {
    const auto all = dirs(true), inner = dirs(false);
    switch (below(17)) {
      case 0:
      case 1:
        if (!all.empty()) mkdir(pick(all) + "/" + name());
        return;
      case 2:
        if (!all.empty()) mkdir(pick(all) + "/" + name() + "/" + name() + "/" + name());
        return;
      case 3:
        if (!inner.empty()) remove(pick(inner));
        return;
      case 4:
      case 5: {  // within the tree, in the same root or into the other one
        if (inner.empty()) return;
        const std::string from = pick(inner);
        if (auto to = target_for(from)) rename(from, *to + "/" + name());
        return;
      }
      case 6:
        if (!inner.empty()) rename(pick(inner), outside_ + "/park" + name());
        return;
      case 7: {
        const auto out = parked();
        if (!out.empty() && !all.empty()) rename(pick(out), pick(all) + "/" + name());
        return;
      }
      case 8: {  // out and straight back
        if (inner.empty()) return;
        const std::string d = pick(inner), away = outside_ + "/tmp" + name();
        rename(d, away);
        rename(away, d);
        return;
      }
      case 9: {  // set aside, and a new one under the same name
        if (inner.empty()) return;
        const std::string d = pick(inner);
        rename(d, outside_ + "/park" + name());
        mkdir(d + "/" + name());
        return;
      }
      case 10: {  // a name made, moved on, and another directory renamed onto it
        if (inner.empty()) return;
        const std::string from = pick(inner);
        const auto in = target_for(from);
        if (!in) return;
        const std::string made = *in + "/" + name();
        mkdir(made);
        rename(made, made + ".swap");
        rename(from, made);
        return;
      }
      case 11: {  // two directories swapped through a spare name
        if (inner.empty()) return;
        const std::string a = pick(inner), c = parent_of(a) + "/" + name(), spare = parent_of(a) + "/" + name();
        mkdir(c);
        rename(a, spare);
        rename(c, a);
        rename(spare, c);
        return;
      }
      case 12: {  // a tree moved in, and parts of it moved out at once
        if (all.empty()) return;
        const std::string staged = outside_ + "/tmp" + name(), a = name(), b = name();
        std::error_code ec;
        fs::create_directories(staged + "/" + a + "/x/y", ec);
        fs::create_directories(staged + "/" + b + "/z", ec);
        note("staged", staged + "/" + a + "/x/y " + staged + "/" + b + "/z");
        const std::string in = pick(all) + "/" + name();
        rename(staged, in);
        rename(in + "/" + a + "/x", outside_ + "/park" + name());
        rename(in + "/" + b, outside_ + "/park" + name());
        return;
      }
      case 13:
        if (!links_.empty()) repoint(pick(links_));
        return;
      case 14: {  // a file system mounted, or one replaced by another at its point, or one mounted where a directory just came
        if (!mounts_ || inner.empty()) return;
        std::vector<std::string> points;
        for (const auto& r : roots_)
          for (auto& m : mounts_below(r)) points.push_back(std::move(m));
        const size_t how = below(3);
        if (how == 2) {
          const std::string from = pick(inner);
          const auto in = target_for(from);
          if (!in) return;
          const std::string at = *in + "/" + name();
          rename(from, at);
          note("mount tmpfs", at);
          if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0) mkdir(at + "/" + name());
        } else if (points.empty() || how == 0) {
          const std::string at = pick(inner);
          note("mount tmpfs", at);
          if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0) mkdir(at + "/" + name());
        } else {
          const std::string at = pick(points);
          note("umount; mount tmpfs", at);
          if (::umount2(at.c_str(), MNT_DETACH) == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0)
            mkdir(at + "/" + name() + "/" + name());
        }
        return;
      }
      default: {  // a root goes and comes back
        const std::string& r = pick(roots_);
        if (below(2) == 0) {
          unmount_below(r);
          remove(r);
          mkdir(r + "/" + name());
        } else {
          const std::string away = outside_ + "/root" + name();
          rename(r, away);
          rename(away, r);
        }
        return;
      }
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> roots_;
  std::string outside_;
  std::vector<std::string> links_;
  bool mounts_;
  unsigned next_ = 0;
  std::string log_;
};

}  // namespace

// Random directory operations over two roots, made while the daemon is held
// (so that they reach it in one read) or while it runs (racing its walks):
// afterwards the watches are exactly the directories under the roots, and a
// file moved into each directory is told once, under the first root that
// reaches it. Beside the two roots are a link root listed first, which the
// operations point elsewhere, and a "*" root whose directory holds a link
// to one of the two. Each seed starts from a tree of its own, so a failing
// seed replays alone (QUARN_FS_CHURN_SEEDS=<seed>). QUARN_FS_CHURN_MODE says
// how: held (the default, the same every time), running (racing the walks,
// as bench/fs_churn.py runs many seeds) or both.
TEST_F(FilesystemDaemon, SeededChurnWhileHeldLeavesEveryDirectoryWatched) {
  const char* mounts_env = std::getenv("QUARN_FS_CHURN_MOUNTS");
  const bool mounts = !(mounts_env && std::string(mounts_env) == "0") && enter_private_mount_namespace();
  if (!mounts) std::printf("churn: no private mount namespace here, mounts left out\n");
  fs::create_directories(other);
  const std::string link = home.home() + "/L", star = home.home() + "/star";
  fs::create_directories(star);
  fs::create_directory_symlink(proj, star + "/cur");
  fs::create_directory_symlink(other, link);
  const std::vector<std::string> roots{proj, other};
  // In the configured order, as the daemon expands them.
  const std::vector<std::string> watched{link, proj, other, star + "/cur"};
  start({link, proj, other, star + "/*"});
  const char* mode_env = std::getenv("QUARN_FS_CHURN_MODE");
  const std::string mode = mode_env && *mode_env ? mode_env : "held";
  std::vector<bool> holds;
  if (mode != "running") holds.push_back(true);
  if (mode != "held") holds.push_back(false);
  std::vector<unsigned> failed;
  const auto seeds = churn_seeds();
  for (unsigned seed : seeds) {
   for (const bool hold : holds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (hold ? " held" : " running"));
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    for (const auto& r : roots) {
      Churn::unmount_below(r);
      for (const auto& e : fs::directory_iterator(r)) fs::remove_all(e.path());
    }
    Churn::unmount_below(outside);
    fs::remove_all(outside);
    fs::create_directories(outside);
    Churn churn(seed, roots, outside, {link}, mounts);
    churn.seed_tree();
    const std::string tag = std::to_string(seed) + (hold ? "h" : "r");
    const size_t log_from = daemon.process().out().size();
    settle("seeded-" + tag);
    if (hold) {
      Held held(daemon.process().pid());
      churn.run(40);
    } else {
      churn.run(40);
    }
    settle("churned-" + tag);
    // Each root is looked up on a thread of its own: a write in each is told
    // under it once its lookup is done (in the link root, written again
    // until then, as it is told under the root it leads into before).
    for (const std::string& r : {link, other}) {
      if (!fs::is_directory(r)) continue;  // a link left leading nowhere
      bool told_there = false;
      for (int attempt = 0; attempt < 50 && !told_there; ++attempt) {
        const std::string marker = r + "/looked-up-" + tag + "-" + std::to_string(attempt);
        write(marker);
        for (auto e = next_below(home.home() + "/", 200ms); e && !told_there; e = next_below(home.home() + "/", 200ms))
          told_there = (*e)["data"]["path"] == marker;
      }
      EXPECT_TRUE(told_there) << r << " is not told under its own path";
    }

    // One file moved in from outside per directory, under the first root
    // that reaches it: one notice each, under that path.
    std::vector<std::string> dirs;
    std::set<std::pair<unsigned long, unsigned long>> placed;
    for (const auto& r : watched) {
      if (!fs::is_directory(r)) continue;
      std::vector<std::string> found{r};
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(r, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory() && !it->is_symlink()) found.push_back(it->path());
      for (auto& d : found) {
        struct stat st {};
        if (::stat(d.c_str(), &st) == 0 && placed.insert({st.st_dev, st.st_ino}).second) dirs.push_back(std::move(d));
      }
    }
    const std::string name = "moved-in-" + tag;
    const size_t from = seen.size();
    std::set<std::string> waiting;
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string file = outside + "/" + name + "-" + std::to_string(i);
      write(file);
      std::error_code ec;
      fs::rename(file, dirs[i] + "/" + name, ec);
      if (ec) fs::copy_file(file, dirs[i] + "/" + name, ec);  // into a mounted file system
      waiting.insert(dirs[i] + "/" + name);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline)
      if (auto e = next_below(home.home() + "/", 100ms)) waiting.erase((*e)["data"]["path"].get<std::string>());
    EXPECT_EQ(std::vector<std::string>(waiting.begin(), waiting.end()), std::vector<std::string>{});
    std::this_thread::sleep_for(350ms);  // a copy's held notices
    settle("told-" + tag);
    std::map<std::string, int> told;
    for (size_t i = from; i < seen.size(); ++i) {
      const std::string path = seen[i]["data"]["path"];
      if (path.ends_with("/" + name)) ++told[path];
    }
    for (const auto& d : dirs) EXPECT_EQ(told[d + "/" + name], 1) << d;
    EXPECT_EQ(told.size(), dirs.size()) << "told under another path";
    EXPECT_EQ(watched_inodes(daemon.process().pid()), directory_inodes(watched));
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures_before) {
      failed.push_back(seed);
      const std::string out = daemon.process().out();
      ADD_FAILURE() << "the operations of seed " << seed << (hold ? " (held)" : " (running)") << ":\n"
                    << churn.log() << "the watches:\n"
                    << watch_difference(daemon.process().pid(), watched, home.home()) << "the daemon's log meanwhile:\n"
                    << out.substr(std::min(log_from, out.size()));
    }
   }
  }
  // The watch kept up by itself: a restart of the adapter walks every root
  // afresh and would hide what it lost.
  EXPECT_EQ(daemon.process().out().find("adapter task failed adapter=filesystem"), std::string::npos);
  std::string list;
  for (unsigned s : failed) list += " " + std::to_string(s);
  std::printf("churn: %zu seeds, %zu failed:%s\n", seeds.size(), failed.size(), list.c_str());
}
