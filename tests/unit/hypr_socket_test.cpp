/*
 * Tests how the Hyprland sockets are found and connected to. The signature must be a plain
 * directory name. locate_socket builds the path from XDG_RUNTIME_DIR and
 * HYPRLAND_INSTANCE_SIGNATURE, or scans the instance directories when no signature is set.
 * unix_address refuses paths that do not fit. connect_blocking and connect_first_blocking check
 * the peer, keep to deadlines and fall back over stale sockets. Tests change the process
 * environment through set_env and do not restore it, so each test that depends on these variables
 * sets both of them first. Two tests run only as root, because they hand a socket or directory to
 * another user.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "daemon/hypr_socket.hpp"
#include "tests/support/fake_compositor.hpp"
#include "tests/unit/scratch_dir.hpp"

using namespace quarnd::hypr;
namespace fs = std::filesystem;

namespace {

// A null value unsets the variable; any other value overwrites it.
void set_env(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

}  // namespace

// Only the exact names "." and ".." are refused among dot names, since "..." and ".hidden" pass,
// along with empty names and anything with a slash. The message appends the signature as given.
TEST(HyprSocket, SignaturesThatLeaveTheInstanceDirectoryAreRefused) {
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "../x"})
    EXPECT_EQ(check_signature(bad).error().message, std::string("invalid HYPRLAND_INSTANCE_SIGNATURE: ") + bad);
  for (const char* good : {"abc_123_456", "...", ".hidden", "a b"}) EXPECT_TRUE(check_signature(good).ok()) << good;
}

// With a signature set, the path is runtime dir, "hypr", signature and socket file name, and no
// scan runs, so instances is 0.
TEST(HyprSocket, RuntimeDirectoryAndSignaturePath) {
  set_env("XDG_RUNTIME_DIR", "/run/user/1000");
  set_env("HYPRLAND_INSTANCE_SIGNATURE", "sig1");
  auto r = locate_socket(kEventSocket);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/run/user/1000/hypr/sig1/.socket2.sock");  // not checked for existence
  EXPECT_EQ(r->instances, 0u);

  // An unset or non-UTF-8 runtime dir falls back to /tmp. An empty one is kept, which leaves the
  // relative directory "hypr".
  set_env("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(locate_socket(kRequestSocket)->path, "/tmp/hypr/sig1/.socket.sock");
  set_env("XDG_RUNTIME_DIR", "\xff");  // not UTF-8: as if unset
  EXPECT_EQ(runtime_dir(), "/tmp");
  set_env("XDG_RUNTIME_DIR", "");  // empty but set: used as it is
  EXPECT_EQ(instances_dir(), "hypr");

  set_env("HYPRLAND_INSTANCE_SIGNATURE", "..");
  EXPECT_EQ(locate_socket(kEventSocket).error().message, "invalid HYPRLAND_INSTANCE_SIGNATURE: ..");
}

// With no signature the instance directories are scanned. A missing directory gives the path in
// parentheses, while an existing directory with no usable socket gives "found in".
TEST(HyprSocket, InstanceScan) {
  quarn_test::ScratchDir dir;
  auto hypr = dir / "hypr";
  set_env("XDG_RUNTIME_DIR", dir.path().c_str());
  set_env("HYPRLAND_INSTANCE_SIGNATURE", nullptr);

  // Not listable.
  EXPECT_EQ(locate_socket(kEventSocket).error().message, "no Hyprland instance found (" + hypr.string() + ")");

  // Entries without the socket, and a plain file named like an instance.
  fs::create_directories(hypr / "empty");
  // A plain file, a directory without sockets, and a directory holding only the other socket kind
  // all count as no instance.
  dir.write("hypr/file", "");
  dir.write("hypr/other/.socket.sock", "");  // the request socket only
  EXPECT_EQ(locate_socket(kEventSocket).error().message, "no Hyprland instance found in " + hypr.string());

  dir.write("hypr/one/.socket2.sock", "");
  dir.write("hypr/two/.socket2.sock", "");
  auto found = find_instance_sockets(hypr, kEventSocket);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  auto r = locate_socket(kEventSocket);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->instances, 2u);
  // locate_socket reports how many instances it found and picks the first one in the scan's order.
  EXPECT_EQ(r->path, found->front());  // the first in the scan's order
  EXPECT_EQ(find_instance_sockets(hypr, kRequestSocket)->front(), hypr / "other" / ".socket.sock");
}

TEST(HyprSocket, OverlongPathIsAnErrorNotATruncation) {
  std::string base = "/tmp/";
  // sun_path also needs its terminating zero, so this path is the longest that fits. One more byte
  // must be refused, and connect_blocking refuses it with the same message before any connect is
  // tried.
  std::string fits = base + std::string(sizeof(sockaddr_un::sun_path) - 1 - base.size(), 'x');
  auto a = unix_address(fits);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::string(a->addr.sun_path), fits);
  auto too_long = unix_address(fits + "y");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "File name too long (os error 36)");
  EXPECT_EQ(connect_blocking(fits + "y").error().message, "File name too long (os error 36)");
}

// A listener in this same process runs as the same user, so check_peer accepts the connection.
TEST(HyprSocket, ConnectsAndChecksThePeer) {
  quarn_test::ScratchDir dir;
  auto path = dir / "s.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = unix_address(path);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr->addr), addr->len), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  auto fd = connect_blocking(path);
  ASSERT_TRUE(fd.ok()) << fd.error().message;
  EXPECT_TRUE(check_peer(fd->get()).ok());
  ::close(lfd);
  EXPECT_EQ(connect_blocking(dir / "missing.sock").error().message, "No such file or directory (os error 2)");
}

// A listener run by another user (a child that dropped to uid 65534).
TEST(HyprSocket, ForeignUserSocketIsRefused) {
  // Changing to another uid needs root. Without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  quarn_test::ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto path = dir / "s.sock";
  auto addr = unix_address(path);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // The child sets gid before uid, because once the uid is dropped it could no longer change its
  // groups. Each failure exits with its own code.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr->addr), addr->len) != 0 || ::listen(l, 4) != 0) ::_exit(3);
    char c = 1;
    // One byte on the pipe tells the parent the socket is listening. The child then waits until it
    // is killed.
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // If the child exits early, its write end closes and read returns 0, so the test skips instead
  // of hanging.
  bool listening = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  std::string msg;
  if (listening) {
    auto r = connect_blocking(path);
    msg = r.ok() ? "connected" : r.error().message;
  }
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
  if (!listening) GTEST_SKIP() << "could not run a listener as uid 65534";
  EXPECT_EQ(msg, "hyprland socket belongs to another user");
}

// Instances are tried newest socket first; the first that accepts is used,
// so a crashed compositor's socket (bound, then closed) is passed over
// whether it is newer or older than the live one.
TEST(HyprSocket, NewestInstanceThatAcceptsIsUsed) {
  quarn_test::ScratchDir dir;
  auto hypr = dir / "hypr";
  set_env("XDG_RUNTIME_DIR", dir.path().c_str());
  set_env("HYPRLAND_INSTANCE_SIGNATURE", nullptr);
  // With listen false the socket is closed after listening, which leaves a socket file that
  // refuses connections, like one left by a crashed compositor.
  auto bind_at = [](const fs::path& p, bool listen) {
    fs::create_directories(p.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zeroed and at most size minus one bytes are copied, so the path stays
    // terminated.
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    if (!listen) ::close(fd);
    return fd;
  };
  // Sets both access and modification time seconds_ago seconds in the past, which sets the
  // instance order.
  auto age = [](const fs::path& p, int seconds_ago) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds_ago;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  };
  const fs::path newer = hypr / "crashed-newer" / ".socket.sock";
  const fs::path live = hypr / "live" / ".socket.sock";
  const fs::path older = hypr / "crashed-older" / ".socket.sock";
  bind_at(newer, false);
  bind_at(older, false);
  age(newer, 10);
  // newer is 10 s old and older is 30 s old, so newer is tried first.
  age(older, 30);

  // Nothing accepts: the newest one's error.
  auto stale_only = locate_socket(kRequestSocket);
  ASSERT_TRUE(stale_only.ok());
  auto none = connect_first_blocking(*stale_only);
  ASSERT_FALSE(none.ok());
  // When every candidate refuses, the error is the newest one's.
  EXPECT_EQ(none.error().message, "Connection refused (os error 111)");

  int listener = bind_at(live, true);
  age(live, 20);
  auto r = locate_socket(kRequestSocket);
  ASSERT_TRUE(r.ok());
  // With live at 20 s the order is newer, live, older. path still names the newest, and only
  // connect_first_blocking passes over the refused one.
  EXPECT_EQ(r->candidates, (std::vector<fs::path>{newer, live, older}));
  EXPECT_EQ(r->path, newer);
  auto conn = connect_first_blocking(*r);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(conn->path, live);
  ::close(listener);
}

// A socket whose queue stays full holds a connect only until the deadline.
TEST(HyprSocket, ConnectToAFullQueueEndsAtTheDeadline) {
  quarn_test::ScratchDir dir;
  quarn::test::FullSocket full((dir / "full.sock").string());
  // FullSocket gives a socket whose queue is full, so a connect to it neither succeeds nor fails
  // on its own.
  ASSERT_TRUE(full.full());
  const auto start = Clock::now();
  auto r = connect_blocking(dir / "full.sock", start + std::chrono::milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "hyprland request timed out");
  // The 150 ms lower bound shows the connect waited out the deadline and did not give up early.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  // A request through it fails within its own limit, the connect included.
  SocketLookup lookup;
  // A lookup with only candidates set is enough for request. The 100 ms limit also covers the
  // connect.
  lookup.candidates = {dir / "full.sock"};
  auto req = request(lookup, "j/monitors", {std::chrono::milliseconds(100)});
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().message, "hyprland request timed out");
}

// In the shared /tmp fallback, instance directories of another user are
// passed over; under the user's own runtime directory nothing is.
TEST(HyprSocket, ForeignInstancesAreSkippedWhereAnyoneMayCreateThem) {
  // Handing a directory to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  quarn_test::ScratchDir dir;
  auto hypr = dir / "hypr";
  for (const char* name : {"mine", "planted"}) {
    fs::create_directories(hypr / name);
    std::ofstream(hypr / name / ".socket.sock") << "";
  }
  ASSERT_EQ(::chown((hypr / "planted").c_str(), 65534, 65534), 0);
  // With true, directories owned by another user are skipped. With false, every instance is
  // listed.
  auto own = find_instance_sockets(hypr, kRequestSocket, true);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, (std::vector<fs::path>{hypr / "mine" / ".socket.sock"}));
  auto all = find_instance_sockets(hypr, kRequestSocket, false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  // Once both directories are foreign, the filtered scan finds nothing and reports the directory.
  ASSERT_EQ(::chown((hypr / "mine").c_str(), 65534, 65534), 0);
  EXPECT_EQ(find_instance_sockets(hypr, kRequestSocket, true).error().message,
            "no Hyprland instance found in " + hypr.string());
}
