// hyprland_request against a scripted socket in this process: the limits,
// finding the socket, and a peer that runs as another user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "daemon/lua/hyprland.hpp"
#include "tests/support/fake_hyprland.hpp"

using namespace quarnd::lua;
using quarn::test::FakeHyprland;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets its own runtime directory and a default signature of "sig", so hyprland_request
// looks for sockets only under this temporary tree. setenv changes the environment of the whole
// process, so every test in this file shares that state while it runs.
class HyprlandRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qh.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    run = tmpl;
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("HYPRLAND_INSTANCE_SIGNATURE", "sig", 1);
  }
  void TearDown() override { fs::remove_all(run); }

  // Both outcomes are folded into one string so each case is a single EXPECT_EQ: a reply becomes
  // "<ok: reply>" and a failure becomes its error message. The limits default to a
  // value-initialised HyprlandLimits.
  std::string error_of(std::string_view request, HyprlandLimits limits = {}) {
    auto r = hyprland_request(request, limits);
    return r ? "<ok: " + r.value() + ">" : r.error().message;
  }

  std::string run;
};

}  // namespace

TEST_F(HyprlandRequest, LimitsOnTimeAndSize) {
  // The scripted peer never answers "silent", sends exactly 1024 bytes for "at" and 1025 for
  // "over", and answers "ok" to anything else.
  FakeHyprland hypr(run, "sig", [](const std::string& request) -> std::optional<std::string> {
    if (request == "silent") return std::nullopt;
    if (request == "at") return std::string(1024, 'a');
    if (request == "over") return std::string(1025, 'a');
    return "ok";
  });
  // The size limit with time to spare, however slowly the peer's thread
  // gets to answer; the time limit short, against a peer that never does.
  const HyprlandLimits small{10s, 1024};
  // With a 1024-byte limit, a 1024-byte reply still passes and 1025 bytes is refused, so a reply
  // as long as the limit is allowed.
  auto at = hyprland_request("at", small);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(at.value().size(), 1024u);
  EXPECT_EQ(error_of("over", small), "hyprland reply too large");
  EXPECT_EQ(error_of("silent", {100ms, 1024}), "hyprland request timed out");
  EXPECT_EQ(error_of("x", small), "<ok: ok>");
}

TEST_F(HyprlandRequest, SignaturesThatLeaveTheDirectoryAreRefused) {
  struct Case {
    std::string signature;
    std::string error;
  } cases[] = {
      {"", "invalid HYPRLAND_INSTANCE_SIGNATURE: "},
      {".", "invalid HYPRLAND_INSTANCE_SIGNATURE: ."},
      {"..", "invalid HYPRLAND_INSTANCE_SIGNATURE: .."},
      {"../other", "invalid HYPRLAND_INSTANCE_SIGNATURE: ../other"},
      {"a/b", "invalid HYPRLAND_INSTANCE_SIGNATURE: a/b"},
      {std::string(200, 's'), "File name too long (os error 36)"},
      {"absent", "No such file or directory (os error 2)"},
  };
  // All of these get past setting the variable; the first five are refused by name alone. The
  // 200-character name is not refused by name, so it reaches the filesystem and fails there for
  // length. "absent" is valid but has no socket behind it.
  for (const auto& c : cases) {
    setenv("HYPRLAND_INSTANCE_SIGNATURE", c.signature.c_str(), 1);
    EXPECT_EQ(error_of("dispatch exit "), c.error) << "signature '" << c.signature << "'";
  }
}

// Without a signature, the lookup scans XDG_RUNTIME_DIR/hypr. A missing directory is reported with
// its path in parentheses, a directory holding only socketless entries gets the "found in"
// wording, and a single served instance is used. The fake records exactly one request, sent
// unchanged.
TEST_F(HyprlandRequest, DiscoveryWithoutSignature) {
  unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
  const std::string hypr = run + "/hypr";
  EXPECT_EQ(error_of("x"), "no Hyprland instance found (" + hypr + ")");
  fs::create_directories(hypr + "/nosocket");
  EXPECT_EQ(error_of("x"), "no Hyprland instance found in " + hypr);
  FakeHyprland only(run, "only", [](const std::string&) { return std::optional<std::string>("from only"); });
  EXPECT_EQ(error_of("x"), "<ok: from only>");
  EXPECT_EQ(only.requests(), std::vector<std::string>{"x"});
}

// The fallback directory "/tmp/hypr" may belong to anyone: a socket served by
// another user gets nothing written to it.
TEST_F(HyprlandRequest, PeerUnderAnotherUserGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  const std::string dir = run + "/hypr/sig";
  fs::create_directories(dir);
  const std::string path = dir + "/.socket.sock";
  // report carries the child's received byte count back to the parent, and ready keeps the parent
  // from connecting before the socket listens.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Bound as root, then listening (the credentials the peer sees) as nobody.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // Exit codes 2, 3 and 4 tell apart which setup step failed. Only exit 0 means the socket was
    // served as uid and gid 65534.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    if (listen(fd, 1) != 0) _exit(4);
    (void)!write(ready[1], "r", 1);
    int c = accept(fd, nullptr, nullptr);
    char buf[64];
    ssize_t total = 0;
    pollfd p{c, POLLIN, 0};
    // A 2-second silence ends the read loop, so total counts every byte the client wrote before
    // giving up.
    while (poll(&p, 1, 2000) > 0) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      total += n;
    }
    (void)!write(report[1], &total, sizeof total);
    _exit(0);
  }
  // The parent closes its write ends so that a child dying early gives EOF on the reads instead of
  // a hang.
  close(report[1]);
  close(ready[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  // The peer-credential check refuses the socket, and the child must then report that zero bytes
  // arrived.
  EXPECT_EQ(error_of("dispatch exit "), "hyprland socket belongs to another user");
  ssize_t received = -1;
  ASSERT_EQ(read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(report[0]);
  close(ready[0]);
}
