// The filesystem adapter in the real daemon, watched from outside: the paths
// it publishes, and the inotify watches it holds (read from
// /proc/<pid>/fdinfo of its inotify descriptors).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;
namespace fs = std::filesystem;

namespace {

// The number of inotify watches process `pid` holds, over all its inotify
// descriptors: one "inotify wd:" line per watch in each one's fdinfo.
size_t inotify_watches(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++n;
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

void write(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

// A daemon with the filesystem adapter alone, watching home/proj.
class FilesystemDaemon : public ::testing::Test {
 protected:
  TempHome home;
  const std::string proj = home.home() + "/proj";
  const std::string outside = home.home() + "/outside";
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

  // Starts the daemon and waits until its watch reports a write in the root.
  void start() {
    home.write_config_with_adapters({{"filesystem", "roots = [\"" + proj + "\"]\n"}});
    ASSERT_TRUE(daemon.start()) << daemon.process().out();
    subscribe();
    for (int i = 0; i < 50; ++i) {
      write(proj + "/probe", std::to_string(i));
      if (next_below(proj + "/probe", 200ms)) return;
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
      auto e = next_below(proj + "/", 100ms);
      if (e) waiting.erase((*e)["data"]["path"].get<std::string>());
    }
    return {waiting.begin(), waiting.end()};
  }

  // `top` and every directory below it.
  std::vector<std::string> all_directories(const std::string& top) const {
    std::vector<std::string> out{top};
    for (const auto& e : fs::recursive_directory_iterator(top))
      if (e.is_directory() && !e.is_symlink()) out.push_back(e.path());
    return out;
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
