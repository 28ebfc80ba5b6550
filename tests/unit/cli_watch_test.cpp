#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cli/watch.hpp"

namespace quarn::cli {
namespace {

TEST(CliWatchLoop, BurstGivesOneReload) {
  ChangeQueue q;
  q.push({});
  int reloads = 0;
  // The burst continues while the loop settles: those changes are absorbed.
  auto settle = [&] {
    q.push({});
    q.push({true, "boom"});
    q.push({});
  };
  auto reload = [&]() -> Status {
    ++reloads;
    q.close();
    return {};
  };
  EXPECT_TRUE(run_watch_loop(q, settle, reload));
  EXPECT_EQ(reloads, 1);
}

TEST(CliWatchLoop, ChangesDuringReloadStartAnotherCycle) {
  ChangeQueue q;
  q.push({});
  int reloads = 0, settles = 0;
  auto reload = [&]() -> Status {
    if (++reloads == 1)
      q.push({});  // arrives after the drain: a second reload follows
    else
      q.close();
    return {};
  };
  EXPECT_TRUE(run_watch_loop(q, [&] { ++settles; }, reload));
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(settles, 2);
}

TEST(CliWatchLoop, ErrorsAloneNeverReloadAndAFailedReloadEnds) {
  ChangeQueue q;
  q.push({true, "a"});
  q.push({true, "b"});
  q.close();
  int reloads = 0;
  EXPECT_TRUE(run_watch_loop(q, [] {}, [&]() -> Status {
    ++reloads;
    return {};
  }));
  EXPECT_EQ(reloads, 0);

  ChangeQueue q2;
  q2.push({});
  q2.push({});
  auto st = run_watch_loop(q2, [] {}, []() -> Status { return Error("gone"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "gone");
}

// The real watcher against a temporary directory.
class CliWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qw.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "modules");
    std::ofstream(dir_ / "init.lua") << "-- init\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Waits for the next change item, skipping errors.
  bool next_change(ChangeQueue& q) {
    for (;;) {
      auto item = q.wait_next();
      if (!item) return false;
      if (!item->is_error) return true;
    }
  }

  std::filesystem::path dir_;
};

TEST_F(CliWatcher, ReportsWritesAndNewSubdirectoriesButNotReads) {
  auto q = std::make_shared<ChangeQueue>();
  auto w = ConfigWatcher::create(q);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch_recursive(dir_));

  // Reads make no item; the write after them is the first item seen.
  { std::ifstream in(dir_ / "init.lua"); std::string s; in >> s; }
  { std::ifstream in(dir_ / "modules"); }
  std::ofstream(dir_ / "modules" / "a.lua") << "x";
  ASSERT_TRUE(next_change(*q));
  (void)q->drain();

  // A directory created after the start is watched too: wait until the
  // write inside it is reported (the mkdir itself is reported first).
  std::filesystem::create_directories(dir_ / "modules" / "new" / "deep");
  ASSERT_TRUE(next_change(*q));
  bool seen = false;
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    (void)q->drain();
    std::ofstream(dir_ / "modules" / "new" / "deep" / "b.lua") << attempt;
    seen = next_change(*q);
  }
  EXPECT_TRUE(seen);
}

TEST_F(CliWatcher, ReportsAttributeChanges) {
  auto q = std::make_shared<ChangeQueue>();
  auto w = ConfigWatcher::create(q);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch_recursive(dir_));

  // A chmod alone, on a file and on a subdirectory, each make an item.
  for (const auto& path : {dir_ / "init.lua", dir_ / "modules"}) {
    std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::remove);
    size_t items = 0;
    for (int i = 0; i < 1000 && items == 0; ++i) {
      items = q->drain();
      if (items == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(items, 0u) << path;
  }
}

TEST_F(CliWatcher, MissingDirectoryFails) {
  auto q = std::make_shared<ChangeQueue>();
  auto w = ConfigWatcher::create(q);
  ASSERT_TRUE(w);
  auto st = (*w)->watch_recursive(dir_ / "absent");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to watch " + (dir_ / "absent").string());
  ASSERT_EQ(st.error().causes.size(), 1u);
  EXPECT_EQ(st.error().causes[0], "No such file or directory (os error 2)");
}

TEST_F(CliWatcher, DestroyingTheWatcherClosesTheQueue) {
  auto q = std::make_shared<ChangeQueue>();
  {
    auto w = ConfigWatcher::create(q);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->watch_recursive(dir_));
  }
  EXPECT_FALSE(q->wait_next().has_value());
}

}  // namespace
}  // namespace quarn::cli
