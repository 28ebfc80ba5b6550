// The file reader and writer behind quarn.fs and the machine file, on real
// files in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "daemon/lua/files.hpp"

using namespace quarnd::lua;
namespace fs = std::filesystem;

namespace {

class ScriptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string put(const std::string& name, const std::string& content) {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  std::string dir;
};

}  // namespace

TEST_F(ScriptFiles, ReadTakesOnlyRegularTextFilesWithinTheLimit) {
  using O = TextFileRead::Outcome;
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir + "/sparse";
  {
    std::ofstream(sparse).close();
    fs::resize_file(sparse, 1 << 20);
  }
  struct Case {
    std::string path;
    size_t limit;
    O outcome;
    std::string text;
  } cases[] = {
      {put("plain", "héllo\n"), 64, O::Ok, "héllo\n"},
      {put("empty", ""), 64, O::Ok, ""},
      {put("exact", std::string(16, 'a')), 16, O::Ok, std::string(16, 'a')},
      {put("over", std::string(17, 'a')), 16, O::TooLarge, ""},
      {sparse, 1000, O::TooLarge, ""},
      {put("latin1", "caf\xe9"), 64, O::Failed, ""},
      {dir, 64, O::Failed, ""},
      {fifo, 64, O::Failed, ""},  // returns at once: the open does not wait for a writer
      {dir + "/missing", 64, O::Failed, ""},
      // /proc files report size 0; the reads find the content.
      {"/proc/self/stat", 1 << 16, O::Ok, ""},
      {"/proc/self/stat", 4, O::TooLarge, ""},
  };
  for (const auto& c : cases) {
    TextFileRead r = read_text_file(c.path, c.limit);
    EXPECT_EQ(r.outcome, c.outcome) << c.path << " limit " << c.limit;
    if (c.outcome == O::Ok && c.path.rfind("/proc", 0) != 0) {
      EXPECT_EQ(r.text, c.text) << c.path;
    }
    if (c.path == "/proc/self/stat" && c.outcome == O::Ok) {
      EXPECT_FALSE(r.text.empty());
    }
  }
}

TEST_F(ScriptFiles, WriteReplacesKeepsModeCreatesParentsAndFollowsLinks) {
  // An existing file keeps its mode.
  const std::string kept = put("kept", "old");
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_replacing(kept, "new content"));
  EXPECT_EQ(slurp(kept), "new content");
  struct stat st {};
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new file gets 0666 less the umask; missing parents are created.
  const mode_t mask = umask(027);
  const std::string fresh = dir + "/a/b/fresh";
  auto written = write_file_replacing(fresh, "x");
  umask(mask);
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(fresh), "x");

  // A symbolic link stays a link; its target gets the content.
  const std::string target = put("target", "before");
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(write_file_replacing(link, "through"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "through");

  // Errors carry the OS text; nothing is left behind.
  auto into_dir = write_file_replacing(dir + "/a", "x");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().message, "Is a directory (os error 21)");
  auto below_file = write_file_replacing(kept + "/child", "x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().message, "Not a directory (os error 20)");
  EXPECT_EQ(listing(), (std::set<std::string>{"a", "kept", "link", "target"}));
}

// A write that fails half way (here: past the file-size limit, as a full disk
// would) leaves the old content and no stray file.
TEST_F(ScriptFiles, FailedWriteKeepsTheOldContent) {
  const std::string path = put("data", "precious");
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing
    struct rlimit lim {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto st = write_file_replacing(path, std::string(64 * 1024, 'x'));
    std::string msg = st ? "ok" : st.error().message;
    (void)!write(pipefd[1], msg.data(), msg.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string msg;
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(msg, "File too large (os error 27)");
  EXPECT_EQ(slurp(path), "precious");
  EXPECT_EQ(listing(), (std::set<std::string>{"data"}));
}
