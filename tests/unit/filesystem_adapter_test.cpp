#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "daemon/adapters/filesystem.hpp"
#include "daemon/log.hpp"
#include "shared/utf8.hpp"

using namespace quarnd;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/quarn-fs-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text = "x") const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    std::ofstream(*this / rel) << text;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(*this / rel); }

 private:
  std::string path_;
};

using Clock = DebounceTable::Clock;

// One table, one debounce table and one clock: each row happens `at_ms`
// after the start.
TEST(ClassifyPathEvent, KindsSpecialDirectoriesAndDebounce) {
  struct Row {
    const char* path;
    PathEventKind kind;
    int at_ms;
    const char* expected;  // raw kind, or nullptr
  };
  const auto C = PathEventKind::Create;
  const auto O = PathEventKind::Other;
  const std::vector<Row> rows = {
      {"/r/src/a.rs", O, 0, "file.changed"},
      {"/r/src/a.rs", O, 100, nullptr},  // within 300 ms of the last one sent
      {"/r/src/b.rs", O, 150, "file.changed"},
      {"/r/src/a.rs", C, 299, nullptr},
      {"/r/src/a.rs", C, 300, "file.changed"},  // any kind; 300 ms after the one sent
      {"/r/src/a.rs", O, 550, nullptr},
      {"/r/target/debug/app", C, 600, "build_artifact.created"},
      {"/r/target/debug/app", O, 601, nullptr},
      {"/r/target/debug/app", C, 602, "build_artifact.created"},  // never debounced
      {"/r/dist", C, 610, "build_artifact.created"},              // the last component decides too
      {"/r/.git/index", O, 620, nullptr},
      {"/r/.git/refs/heads/build", C, 630, nullptr},              // the first special component decides
      {"/r/node_modules/pkg/dist/x.js", C, 640, nullptr},
      {"/r/build/node_modules/x", C, 650, "build_artifact.created"},
      {"/r/bad\xFF/build/x", C, 660, "build_artifact.created"},  // invalid components are skipped
      {"/r/distro/x", C, 670, "file.changed"},                    // names, not prefixes
  };
  DebounceTable debounce;
  const auto t0 = Clock::now();
  for (const auto& r : rows) {
    auto ev = classify_path_event("/r", r.path, r.kind, debounce, t0 + std::chrono::milliseconds(r.at_ms));
    if (!r.expected) {
      EXPECT_FALSE(ev) << r.path << " at " << r.at_ms;
      continue;
    }
    ASSERT_TRUE(ev) << r.path << " at " << r.at_ms;
    EXPECT_EQ(ev->event, r.expected);
    EXPECT_EQ(ev->source, AdapterSource(AdapterSource::Filesystem));
    EXPECT_EQ(ev->data, (json{{"path", quarn::lossy_utf8(r.path)}, {"project_root", "/r"}}));
  }
}

TEST(ClassifyPathEvent, DebounceTableDropsOnlyStaleEntriesPastItsLimit) {
  const auto t0 = Clock::now();
  // "/r/f1", held, stays until its change is told.
  for (const auto& [later, expected_size] : {std::pair{100ms, 4097u}, std::pair{400ms, 2u}}) {
    DebounceTable t;
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(t.admit("/r/f" + std::to_string(i), t0));
    EXPECT_FALSE(t.admit("/r/f1", t0 + 100ms));  // still debounced
    ASSERT_TRUE(t.admit("/r/late", t0 + later));
    EXPECT_EQ(t.size(), expected_size);  // fresh entries stay, stale ones go
    EXPECT_FALSE(t.admit("/r/late", t0 + later + 100ms));
  }
}

// A change inside a path's window is held and told once when the window
// ends; that report starts the path's next window.
TEST(ClassifyPathEvent, AChangeInsideTheWindowIsToldWhenItEnds) {
  using Paths = std::vector<std::string>;
  DebounceTable t;
  const auto t0 = Clock::now();
  EXPECT_TRUE(t.admit("/r/a", t0));
  EXPECT_EQ(t.next_due(), std::nullopt);  // nothing held: the loop waits without a time-out
  EXPECT_FALSE(t.admit("/r/a", t0 + 10ms));
  EXPECT_FALSE(t.admit("/r/a", t0 + 150ms));  // held once, however often it changes
  EXPECT_TRUE(t.admit("/r/b", t0 + 100ms));
  EXPECT_FALSE(t.admit("/r/b", t0 + 120ms));
  EXPECT_EQ(t.next_due(), t0 + 300ms);
  EXPECT_EQ(t.take_due(t0 + 299ms), Paths{});
  EXPECT_EQ(t.take_due(t0 + 305ms), Paths{"/r/a"});
  EXPECT_EQ(t.next_due(), t0 + 400ms);
  EXPECT_FALSE(t.admit("/r/a", t0 + 400ms));  // inside the window the report at 305 began
  EXPECT_EQ(t.take_due(t0 + 410ms), Paths{"/r/b"});
  EXPECT_EQ(t.next_due(), t0 + 605ms);
  EXPECT_EQ(t.take_due(t0 + 700ms), Paths{"/r/a"});
  EXPECT_EQ(t.next_due(), std::nullopt);
  // Quiet for a window: the next change is told at once.
  EXPECT_TRUE(t.admit("/r/a", t0 + 1000ms));
  EXPECT_EQ(t.next_due(), std::nullopt);
}

struct HomeGuard {
  std::string old;
  bool had;
  explicit HomeGuard(const std::string& home) {
    const char* h = ::getenv("HOME");
    had = h != nullptr;
    if (h) old = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() {
    if (had)
      ::setenv("HOME", old.c_str(), 1);
    else
      ::unsetenv("HOME");
  }
};

TEST(ExpandRoots, HomeAndOneWildcardComponent) {
  TempTree home;
  HomeGuard guard(home.path());
  home.mkdir("code/b");
  home.mkdir("code/a/src");
  home.mkdir("code/.hidden");
  home.write("code/c");
  home.mkdir("code/a-b");
  const std::string h = home.path();
  struct Row {
    std::vector<std::string> roots;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {{"~/code/*"}, {h + "/code/.hidden", h + "/code/a", h + "/code/a-b", h + "/code/b"}},
      {{"~/code/*/src"}, {h + "/code/.hidden/src", h + "/code/a/src", h + "/code/a-b/src", h + "/code/b/src"}},
      {{"~/code/*/*"}, {h + "/code/.hidden/*", h + "/code/a/*", h + "/code/a-b/*", h + "/code/b/*"}},
      {{"~/code/a*"}, {h + "/code/a*"}},  // not a wildcard component
      {{"~/missing/*", "~"}, {h}},          // an unreadable prefix gives nothing
      {{"/srv/none", "~/code/b"}, {"/srv/none", h + "/code/b"}},
  };
  for (const auto& r : rows) EXPECT_EQ(expand_roots(r.roots), r.expected) << r.roots.front();
}

TEST(DetectProjects, MarkersOfTheRootItselfInFixedOrder) {
  TempTree t;
  t.write("both/go.mod");
  t.mkdir("both/.git");
  t.write("nested/sub/Cargo.toml");
  t.write("afile");
  t.write("node/package.json");
  auto events = detect_projects({t / "both", t / "nested", t / "afile", t / "missing", t / "node"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "detected");
  EXPECT_EQ(events[0].data, (json{{"root", t / "both"}, {"markers", {".git", "go.mod"}}}));
  EXPECT_EQ(events[1].data, (json{{"root", t / "node"}, {"markers", {"package.json"}}}));
}

// The real watch loop on its own thread over temp directories.
class WatchRig {
 public:
  explicit WatchRig(std::vector<std::string> roots) : raw_(make_bounded<Event>(4096)) {
    done_ = std::async(std::launch::async, [roots, tx = raw_.first, stop = stop_]() mutable {
      return filesystem_watch_loop(roots, tx, *stop);
    });
    raw_.first.reset();
  }
  ~WatchRig() {
    stop_->raise();
    if (done_.valid()) done_.wait();
  }
  // Events until one for `path` of kind `kind` arrives (inclusive), or nothing.
  std::vector<Event> until(const std::string& path, const std::string& kind = "file.changed",
                           std::chrono::milliseconds timeout = 5s) {
    std::vector<Event> seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      Event ev;
      if (raw_.second.try_recv(ev) != Poll::Ready) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      seen.push_back(ev);
      if (ev.event == kind && ev.data["path"] == path) return seen;
    }
    ADD_FAILURE() << "no " << kind << " for " << path;
    return seen;
  }
  // Waits until the loop watches its roots: a write is seen (repeated, as
  // the walk may not have reached the root yet).
  void ready(const std::string& dir) {
    const std::string marker = dir + "/ready-marker";
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      std::ofstream(marker) << "x";
      for (int i = 0; i < 50; ++i) {
        Event ev;
        if (raw_.second.try_recv(ev) != Poll::Ready) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (ev.data["path"] == marker) return;
      }
    }
    ADD_FAILURE() << "the watch loop never reported a write";
  }
  std::future<quarn::Status>& done() { return done_; }

 private:
  std::pair<Sender<Event>, Receiver<Event>> raw_;
  std::shared_ptr<StopSignal> stop_ = StopSignal::create().value();
  std::future<quarn::Status> done_;
};

bool any_path_below(const std::vector<Event>& events, const std::string& dir) {
  for (const auto& e : events)
    if (e.data["path"].get<std::string>().rfind(dir, 0) == 0) return true;
  return false;
}

TEST(FilesystemWatch, ReportsChangesArtifactsAndIgnoresGitAndNodeModules) {
  TempTree t;
  t.mkdir("src");
  t.mkdir(".git/objects");
  t.mkdir("node_modules/pkg");
  WatchRig rig({t.path()});
  rig.ready(t.path());
  t.write("src/main.rs");
  auto seen = rig.until(t / "src/main.rs");
  EXPECT_EQ(seen.back().data["project_root"], t.path());
  t.write(".git/objects/ab");
  t.write("node_modules/pkg/index.js");
  t.mkdir("target/debug");
  t.write("target/debug/app");
  seen = rig.until(t / "target/debug/app", "build_artifact.created");
  EXPECT_FALSE(any_path_below(seen, t / ".git/"));
  EXPECT_FALSE(any_path_below(seen, t / "node_modules/"));
}

// mkdir -p gives one creation event for the top directory: the loop still
// watches the whole new chain and reports what it found inside.
TEST(FilesystemWatch, NewDirectoryChainsAreWatchedAndTheirEntriesCountAsCreated) {
  TempTree t;
  WatchRig rig({t.path()});
  rig.ready(t.path());
  t.mkdir("a/b/c");
  t.write("a/b/c/early.txt");
  t.mkdir("out/dist");
  auto seen = rig.until(t / "out/dist", "build_artifact.created");
  std::this_thread::sleep_for(50ms);
  t.write("a/b/c/deep.txt");
  seen = rig.until(t / "a/b/c/deep.txt");
}

// Renames inside the tree keep the watches under their new paths; a
// directory moved out stops reporting; an ignored directory renamed to an
// ordinary name gets its watches.
TEST(FilesystemWatch, MovesRewriteDropOrAddWatches) {
  TempTree t, outside;
  t.mkdir("old/inner");
  t.mkdir("leaving");
  t.mkdir("node_modules/pkg");
  WatchRig rig({t.path()});
  rig.ready(t.path());

  fs::rename(t / "old", t / "new");
  t.write("new/inner/f.txt");
  auto seen = rig.until(t / "new/inner/f.txt");

  fs::rename(t / "leaving", outside / "leaving");
  // What happens in the moved directory before the loop has seen the move
  // still arrives under the old path; a marker orders the write after it.
  t.write("moved-marker");
  rig.until(t / "moved-marker");
  outside.write("leaving/lost.txt");
  fs::rename(t / "node_modules", t / "vendor");
  t.write("vendor/pkg/kept.txt");
  seen = rig.until(t / "vendor/pkg/kept.txt");
  EXPECT_FALSE(any_path_below(seen, t / "leaving/"));
  EXPECT_FALSE(any_path_below(seen, outside.path()));
}

// Symbolic links below a root are never followed: a loop back to the root
// neither hangs the walk nor doubles events, a link to the outside reports
// nothing from there.
TEST(FilesystemWatch, SymbolicLinksAreNotFollowed) {
  TempTree t, outside;
  t.mkdir("sub");
  fs::create_directory_symlink(t.path(), t / "sub/loop");
  fs::create_directory_symlink(outside.path(), t / "out");
  WatchRig rig({t.path()});
  rig.ready(t.path());
  outside.write("secret.txt");
  t.write("sub/after.txt");
  auto seen = rig.until(t / "sub/after.txt");
  EXPECT_FALSE(any_path_below(seen, t / "out/"));
  EXPECT_FALSE(any_path_below(seen, t / "sub/loop/"));
}

// The inodes of the directories this process watches, over all its inotify
// descriptors (the "ino:" of each "inotify wd:" line of their fdinfo).
std::set<ino_t> own_watched_inodes() {
  std::set<ino_t> out;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      const size_t at = line.find(" ino:");
      if (line.rfind("inotify wd:", 0) == 0 && at != std::string::npos)
        out.insert(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
  }
  return out;
}

// A directory swapped for a link to another tree after the walk has watched
// it and before it lists it (moved within the root, so that its watch and
// the paths below it live on): the walk does not go through the link, so
// nothing in the other tree is watched or told.
TEST(FilesystemWatch, ADirectorySwappedForALinkDuringTheWalkIsNotFollowed) {
  TempTree t, elsewhere;
  t.mkdir("tree/a/sub");
  t.mkdir("tree/b");
  elsewhere.mkdir("etc/deep");
  const std::string victim = t / "tree/a";
  bool swapped = false;
  filesystem_walk_hook = [&](const std::string& dir) {
    if (dir != victim || swapped) return;
    swapped = true;
    fs::rename(victim, t / "a-moved");
    fs::create_directory_symlink(elsewhere.path(), victim);
  };
  {
    WatchRig rig({t.path()});
    rig.ready(t.path());
    elsewhere.write("etc/deep/secret.txt");
    elsewhere.write("etc/passwd");
    t.write("tree/b/after.txt");
    auto seen = rig.until(t / "tree/b/after.txt");
    EXPECT_TRUE(swapped);
    for (const auto& e : seen) {
      const std::string path = e.data["path"];
      EXPECT_TRUE(path.find("secret.txt") == std::string::npos && path.find("passwd") == std::string::npos) << path;
    }
    const auto watched = own_watched_inodes();
    for (const std::string& dir : {elsewhere.path(), elsewhere / "etc", elsewhere / "etc/deep"}) {
      struct stat st {};
      EXPECT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(watched.count(st.st_ino), 0u) << dir << " is watched";
    }
  }
  filesystem_walk_hook = nullptr;
}

// A directory made inside a directory that just came, after the new one's
// watch is in place and before the walk lists it: the listing and the new watch
// both see it, and it is told as created once.
TEST(FilesystemWatch, ADirectoryMadeInADirectoryJustMadeIsToldOnce) {
  TempTree t, outside;
  outside.mkdir("a/b");
  bool made = false;
  filesystem_walk_hook = [&](const std::string& dir) {
    if (dir != t / "a/b" || made) return;
    made = true;
    fs::create_directory(t / "a/b/c");
  };
  {
    WatchRig rig({t.path()});
    rig.ready(t.path());
    fs::rename(outside / "a", t / "a");
    auto seen = rig.until(t / "a/b/c");
    std::this_thread::sleep_for(700ms);
    t.write("marker");
    for (auto& e : rig.until(t / "marker")) seen.push_back(std::move(e));
    EXPECT_TRUE(made);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const Event& e) { return e.data["path"] == t / "a/b/c"; }), 1);
  }
  filesystem_walk_hook = nullptr;
}

// A watched directory moved into a new tree after the walk watched the
// tree's upper directory and before it watched the lower one: no notice
// tells of its arrival (the lower directory had no watch yet), only the
// move away from its old place. The walk that meets it there keeps it, with
// its subtree, under its new path.
TEST(FilesystemWatch, ADirectoryMovedIntoATreeBeingWalkedStaysWatched) {
  TempTree t, outside;
  t.mkdir("a/x/inner");
  outside.mkdir("tree/b/c");
  bool moved = false;
  filesystem_walk_hook = [&](const std::string& dir) {
    if (dir != t / "tree/b" || moved) return;
    moved = true;
    fs::rename(t / "a/x", t / "tree/b/c/x");
  };
  {
    WatchRig rig({t.path()});
    rig.ready(t.path());
    fs::rename(outside / "tree", t / "tree");
    rig.until(t / "tree/b/c");
    // A later read (the one holding the notice of the move away) has passed.
    t.write("marker");
    rig.until(t / "marker");
    EXPECT_TRUE(moved);
    for (const std::string dir : {t / "tree/b/c/x", t / "tree/b/c/x/inner"}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(own_watched_inodes().count(st.st_ino), 1u) << dir << " is not watched";
      t.write(dir.substr(t.path().size() + 1) + "/f.txt");
      rig.until(dir + "/f.txt");
    }
  }
  filesystem_walk_hook = nullptr;
}

// A link root whose target comes inside another root, which the link root
// is looked up and walked for before the walk of the other root places it:
// a directory above it moved away before that walk (here during the link
// root's walk) leaves the link root leading nowhere, and the directory is
// let go.
TEST(FilesystemWatch, ALinkRootWhoseTargetIsMovedAwayBeforeItIsPlacedLetsItGo) {
  TempTree t, outside;
  t.mkdir("other/d0/d1");
  fs::create_directory_symlink(t / "other/d0/d1/x", t / "L");
  std::atomic<bool> moved = false;
  filesystem_walk_hook = [&](const std::string& dir) {
    // Under the link root when it is walked first (the case at stake),
    // else under the other root.
    if ((dir != t / "L/sub" && dir != t / "other/d0/d1/x/sub") || moved) return;
    fs::rename(t / "other/d0", outside / "d0");
    moved = true;
  };
  {
    WatchRig rig({t / "L", t / "other"});
    rig.ready(t / "other");
    outside.mkdir("x/sub");
    fs::rename(outside / "x", t / "other/d0/d1/x");
    for (int i = 0; i < 500 && !moved; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(moved);
    // Told once the read holding the notice of the move is done.
    t.write("other/marker");
    rig.until(t / "other/marker");
    outside.write("d0/d1/x/f.txt");
    outside.write("d0/d1/x/sub/g.txt");
    t.write("other/marker2");
    for (const auto& e : rig.until(t / "other/marker2")) {
      const std::string path = e.data["path"];
      EXPECT_TRUE(path.find("f.txt") == std::string::npos && path.find("g.txt") == std::string::npos) << path;
    }
    for (const std::string dir : {outside / "d0/d1/x", outside / "d0/d1/x/sub"}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(own_watched_inodes().count(st.st_ino), 0u) << dir << " is watched";
    }
  }
  filesystem_walk_hook = nullptr;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Expects a write in `dir` told under that path, and directory `gone`
// (moved out of the root) neither watched nor told.
void expect_watched_not_gone(WatchRig& rig, const TempTree& t, const std::string& dir, const std::string& gone) {
  const auto watched = own_watched_inodes();
  EXPECT_EQ(watched.count(inode_of(dir)), 1u) << dir << " is not watched";
  EXPECT_EQ(watched.count(inode_of(gone)), 0u) << gone << " is watched";
  std::ofstream(gone + "/gone.txt") << "x";
  std::ofstream(dir + "/here.txt") << "x";
  for (const auto& e : rig.until(dir + "/here.txt")) {
    const std::string path = e.data["path"];
    EXPECT_EQ(path.find("gone.txt"), std::string::npos) << path;
  }
}

// A name handed on between directories while the walk of a directory made
// under it waits behind another walk of the same read: the walk meets at
// the name a directory the mirror holds elsewhere, whose arrival there and
// the notices older than the walk are still queued (the one made moved to
// the first one's name, the first one to the name and then out of the
// root). The directory made is watched at its last name, and the one that
// left is neither watched nor told.
TEST(FilesystemWatch, ANameHandedOnWhileItsWalkWaitsEndsWithTheDirectoryThere) {
  TempTree t, outside;
  t.mkdir("D/d35");
  outside.mkdir("z/sub");
  outside.mkdir("a/sub");
  outside.mkdir("b/sub");
  std::atomic<int> stage = 0;
  filesystem_walk_hook = [&](const std::string& dir) {
    if (stage == 0 && dir == t / "z/sub") {
      // Three notices for the next read: two walks, with the name's
      // between them.
      fs::rename(outside / "a", t / "a");
      fs::create_directory(t / "D/d61");
      fs::rename(outside / "b", t / "b");
      stage = 1;
    } else if (stage == 1 && dir == t / "a/sub") {
      // Before the walk of d61: the first d35 is at d61 now.
      fs::rename(t / "D/d35", t / "D/d62");
      fs::rename(t / "D/d61", t / "D/d35");
      fs::rename(t / "D/d62", t / "D/d61");
      stage = 2;
    } else if (stage == 2 && dir == t / "b/sub") {
      fs::rename(t / "D/d61", outside / "park");  // after it
      stage = 3;
    }
  };
  {
    WatchRig rig({t.path()});
    rig.ready(t.path());
    fs::rename(outside / "z", t / "z");
    rig.until(t / "b");
    t.write("marker");
    rig.until(t / "marker");
    EXPECT_EQ(stage, 3);
    expect_watched_not_gone(rig, t, t / "D/d35", outside / "park");
  }
  filesystem_walk_hook = nullptr;
}

// Names handed on in a root after its directory was watched and before
// the walk of it listed it, and the directory then at one of them moved
// out of the root during that walk: the notices older than the listing,
// applied once the walk is in, take the directory that left for the one
// that was handed its name. The one there is watched and told; the one
// that left is not.
TEST(FilesystemWatch, NamesHandedOnBeforeARootIsListedEndWithTheDirectoriesThere) {
  TempTree t, outside;
  t.mkdir("d12/sub");
  std::atomic<int> stage = 0;
  filesystem_walk_hook = [&](const std::string& dir) {
    if (stage == 0 && dir == t.path()) {
      fs::create_directory(t / "d13");
      fs::rename(t / "d13", t / "d13.swap");
      fs::rename(t / "d12", t / "d13");
      stage = 1;
    } else if (stage == 1 && dir == t / "d13") {
      fs::rename(t / "d13", outside / "gone");
      stage = 2;
    }
  };
  {
    WatchRig rig({t.path()});
    rig.ready(t.path());
    EXPECT_EQ(stage, 2);
    expect_watched_not_gone(rig, t, t / "d13.swap", outside / "gone");
  }
  filesystem_walk_hook = nullptr;
}

// True when `enter` (a namespace of some kind) succeeds in a child process,
// which then ends: whether this machine allows it.
bool works_in_a_child(bool (*enter)()) {
  const pid_t probe = ::fork();
  if (probe < 0) return false;
  if (probe == 0) ::_exit(enter() ? 0 : 1);
  int status = 0;
  return ::waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends the child of a death test with its test's result; its failures
// reach the parent through its stderr.
[[noreturn]] void exit_with_the_result() {
  const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < r->total_part_count(); ++i)
    if (r->GetTestPartResult(i).failed()) std::fprintf(stderr, "%s\n", r->GetTestPartResult(i).message());
  std::fflush(stderr);
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

void mount_during_walk_case() {
  TempTree t;
  t.mkdir("a/m/inner");
  t.mkdir("b");
  const ino_t covered = inode_of(t / "a/m");
  std::atomic<bool> mounted = false;
  filesystem_walk_hook = [&](const std::string& dir) {
    if (dir != t / "a/m" || mounted) return;
    // The walk has listed a and goes on in the covered directory; the
    // change is read before the walk is in.
    mounted = ::mount("tmpfs", (t / "a/m").c_str(), "tmpfs", 0, "size=1m") == 0;
    std::this_thread::sleep_for(300ms);
  };
  {
    WatchRig rig({t.path()});
    rig.ready(t.path());
    ASSERT_TRUE(mounted) << std::strerror(errno);
    t.mkdir("a/m/in-tmpfs");
    rig.until(t / "a/m/in-tmpfs");
    t.write("a/m/in-tmpfs/f.txt");
    rig.until(t / "a/m/in-tmpfs/f.txt");
    EXPECT_EQ(own_watched_inodes().count(covered), 0u) << "the covered directory is watched";
  }
  filesystem_walk_hook = nullptr;
  ::umount2((t / "a/m").c_str(), MNT_DETACH);
}

bool enter_private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A file system mounted below a root while the walk of the root, off the
// watch loop's thread, is under way and has listed the directory holding
// the point: once the walk is in, the mount is walked, and the directory it
// covers is not watched. The case runs in a process of its own, in a mount
// namespace of its own.
TEST(FilesystemWatch, AMountMadeWhileItsRootIsWalkedIsWatchedOnceTheWalkIsIn) {
  if (!works_in_a_child(&enter_private_mount_namespace))
    GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!enter_private_mount_namespace()) std::_Exit(2);
        mount_during_walk_case();
        exit_with_the_result();
      },
      testing::ExitedWithCode(0), "");
}

// A tree whose paths are longer than PATH_MAX, moved into a root: every
// directory of it is watched, and changes at its bottom are told under
// their whole path.
TEST(FilesystemWatch, DirectoriesDeeperThanPathMaxAreWatched) {
  TempTree t, outside;
  const std::string name(200, 'n');
  std::string rel = "deep";
  int fd = ::open(outside.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
  for (int level = 0; level <= 25; ++level) {
    const char* step = level == 0 ? "deep" : name.c_str();
    if (level > 0) {
      ASSERT_EQ(::mkdirat(fd, step, 0755), 0);
      rel += "/" + name;
    }
    const int next = ::openat(fd, step, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  ASSERT_GT(t.path().size() + 1 + rel.size(), static_cast<size_t>(PATH_MAX));
  WatchRig rig({t.path()});
  rig.ready(t.path());
  fs::rename(outside / "deep", t / "deep");
  // The walk of the moved tree reaches its bottom: a write there is told.
  const std::string bottom = t / rel;
  bool told = false;
  for (int i = 0; i < 20 && !told; ++i) {
    const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "x", 1), 1);
    ::close(file);
    for (const auto& e : rig.until(bottom + "/bottom.txt", "file.changed", 300ms))
      told = told || e.data["path"] == bottom + "/bottom.txt";
  }
  EXPECT_TRUE(told);
  ASSERT_EQ(::mkdirat(fd, "later", 0755), 0);
  rig.until(bottom + "/later");
  ::close(fd);
}

// A root that goes does not end the run: the loop goes on watching the
// others, warns once that the root is missing, and watches it again when it
// comes back, telling what was made in it meanwhile.
TEST(FilesystemWatch, ARootThatGoesIsWatchedAgainWhenItComesBack) {
  TempTree parent, other;
  parent.mkdir("root/x");
  log::install("warn");
  testing::internal::CaptureStdout();
  {
    WatchRig rig({parent / "root", other.path()});
    rig.ready(parent / "root");
    fs::remove_all(parent / "root");
    std::this_thread::sleep_for(1200ms);  // the loop looks at its roots twice a second
    EXPECT_NE(rig.done().wait_for(0s), std::future_status::ready);
    parent.write("root/y/made-meanwhile.txt");
    rig.until(parent / "root/y/made-meanwhile.txt");
    parent.write("root/y/later.txt");
    rig.until(parent / "root/y/later.txt");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  log::install("off");
  const std::string warning = "filesystem: configured root " + parent / "root" + " does not exist, skipping";
  size_t n = 0;
  for (size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << out;
}

// Roots that are missing, or not directories, are looked for until they
// appear; only a list that expands to nothing ends the run, with an error.
TEST(FilesystemWatch, MissingRootsAreWaitedForAndNoRootAtAllIsAnError) {
  TempTree t;
  t.write("file");
  log::install("warn");
  {
    testing::internal::CaptureStdout();
    WatchRig rig({t / "missing", t / "file"});
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(rig.done().wait_for(0s), std::future_status::ready);
    t.mkdir("missing/sub");
    t.write("missing/sub/f.txt");
    rig.until(t / "missing/sub/f.txt");
    const std::string out = testing::internal::GetCapturedStdout();
    for (const auto& root : {t / "missing", t / "file"})
      EXPECT_NE(out.find("filesystem: configured root " + root + " does not exist, skipping"), std::string::npos) << out;
  }
  auto [tx, rx] = make_bounded<Event>(4);
  auto stop = StopSignal::create().value();
  auto result = filesystem_watch_loop({}, tx, *stop);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "filesystem adapter: no existing roots to watch");
  log::install("off");
}

// Enters a private user namespace whose watch limit is `limit`; false when
// this machine does not allow it. A process cannot leave the namespace again.
bool enter_namespace_with_watch_limit(int limit) {
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 0 1";
  std::ofstream("/proc/self/gid_map") << "0 0 1";
  std::ofstream file("/proc/sys/user/max_inotify_watches");
  file << limit;
  return static_cast<bool>(file.flush());
}

void watch_limit_case() {
  ASSERT_TRUE(enter_namespace_with_watch_limit(40));
  TempTree small, big;
  small.mkdir("a");
  for (int i = 0; i < 60; ++i) big.mkdir("d" + std::to_string(i));
  log::install("warn");
  testing::internal::CaptureStdout();
  {
    WatchRig rig({big.path(), small.path()});
    rig.ready(small.path());
    for (int i = 0; i < 60; ++i) small.mkdir("n" + std::to_string(i));
    small.write("a/still.txt");
    rig.until(small / "a/still.txt");
    EXPECT_NE(rig.done().wait_for(0s), std::future_status::ready);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  log::install("off");
  EXPECT_NE(out.find("filesystem: failed to watch " + big.path() +
                     " (inotify watch limit reached (fs.inotify.max_user_watches)), skipping this root"),
            std::string::npos)
      << out;
  const std::string later = "failed to watch new directories (inotify watch limit reached";
  const auto first = out.find(later);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(later, first + 1), std::string::npos) << "warned more than once";
}

// With a low per-user watch limit (a private user namespace): at start a
// root that does not fit is skipped whole and the others are watched; later
// the limit is warned about once and the loop goes on. The case runs in a
// process of its own, so that the tests after it in the same run keep the
// user they started as.
TEST(FilesystemWatch, WatchLimitSkipsARootAtStartAndWarnsOnceLater) {
  if (!works_in_a_child([] { return enter_namespace_with_watch_limit(40); }))
    GTEST_SKIP() << "cannot lower user.max_inotify_watches in a user namespace here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        watch_limit_case();
        exit_with_the_result();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
