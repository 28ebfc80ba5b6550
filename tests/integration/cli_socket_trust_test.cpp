// The client and the hooks' emitter never talk to a listener that another
// user planted at the fallback socket path (/tmp/quarn/quarnd.sock, used when
// XDG_RUNTIME_DIR is unset), and a listener that never accepts costs them
// only the connect time limit. Each scenario runs in a child process with a
// private mount namespace and a fresh tmpfs on /tmp; the client runs there
// as an unprivileged user, from copies made inside that /tmp (the build may
// lie where that user cannot enter).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/daemon_fixture.hpp"
#include "tests/support/private_tmp.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uid_t kVictim = 4242;
constexpr uid_t kOther = 4343;
const std::string kDir = "/tmp/quarn";
const std::string kSocket = "/tmp/quarn/quarnd.sock";
const std::string kBin = "/tmp/quarn-bin";
const std::string kClient = kBin + "/quarn";

int listen_at(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0)
    return -1;
  ::chmod(path.c_str(), 0777);
  return fd;
}

// Bytes the listener received on the connections it can accept now.
json drain_listener(int fd) {
  json out = {{"connections", 0}, {"bytes", ""}};
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    out["connections"] = out["connections"].get<int>() + 1;
    char buf[4096];
    ssize_t n;
    std::string got;
    while ((n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    out["bytes"] = out["bytes"].get<std::string>() + got;
    ::close(c);
  }
  return out;
}

// Runs a command as the victim with XDG_RUNTIME_DIR unset.
json run_as_victim(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(kVictim),
                                "--regid=" + std::to_string(kVictim), "--clear-groups"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"HOME=/tmp/victim", "PATH=" + kBin + ":/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(argv, env, std::chrono::seconds(20));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return {{"status", r.status}, {"err", r.err}, {"out", r.out}, {"ms", ms}};
}

void fresh_dir(uid_t owner, mode_t mode) {
  fs::remove_all(kDir);
  ::mkdir(kDir.c_str(), 0700);
  ::chown(kDir.c_str(), owner, owner);
  ::chmod(kDir.c_str(), mode);
}

json scenarios(const ProgramCopies& programs) {
  programs.install(kBin);
  json report = json::object();
  ::mkdir("/tmp/victim", 0700);
  ::chown("/tmp/victim", kVictim, kVictim);

  // Another user's world-writable directory with a listener in it.
  fresh_dir(kOther, 0777);
  int planted = listen_at(kSocket, 16);
  report["planted_ping"] = run_as_victim({kClient, "ping"});
  report["planted_state"] = run_as_victim({kClient, "state"});
  report["planted_emit"] = run_as_victim({"quarn-emit", "quarn.terminal.command.started", "--source", "terminal",
                                          "--kind", "command.started", "--data",
                                          R"({"cmd":"echo token=secret","cwd":"/tmp/victim"})"});
  report["planted_listener"] = drain_listener(planted);
  ::close(planted);

  // The victim's own private directory, but the listener is someone else's.
  fresh_dir(kVictim, 0700);
  int foreign = listen_at(kSocket, 16);
  report["foreign_ping"] = run_as_victim({kClient, "ping"});
  report["foreign_listener"] = drain_listener(foreign);
  ::close(foreign);

  // A listener that never accepts, its queue full: connecting waits only
  // for the limit.
  fresh_dir(kVictim, 0700);
  int full = listen_at(kSocket, 0);
  int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kSocket.data(), kSocket.size());
  ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  report["full_ping"] = run_as_victim({kClient, "ping"}, {"QUARN_TEST_CONNECT_TIMEOUT_MS=300"});
  ::close(filler);
  ::close(full);
  return report;
}

TEST(CliSocketTrust, PlantedSocketsAreRefusedAndAFullQueueCostsOnlyTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and a second user";
  // The client and the emitter beside it, read before /tmp is replaced.
  const ProgramCopies programs({QUARN_BINARY, (fs::path(QUARN_BINARY).parent_path() / "quarn-emit").string()});
  auto report = run_in_private_tmp([&] { return scenarios(programs); });
  if (!report) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_FALSE(report->contains("exception")) << report->dump();
  const json& r = *report;

  const std::string dir_refusal = "Error: quarn: refusing to use the socket /tmp/quarn/quarnd.sock: its directory "
                                  "/tmp/quarn must be a directory owned by you and writable by no one else\n";
  for (const char* run : {"planted_ping", "planted_state", "planted_emit"}) {
    EXPECT_EQ(r[run]["status"], 1) << run << " " << r[run].dump();
    EXPECT_EQ(r[run]["err"], dir_refusal) << run;
    EXPECT_EQ(r[run]["out"], "") << run;
  }
  // Nothing reached the planted listener: not a connection, not a byte.
  EXPECT_EQ(r["planted_listener"]["connections"], 0) << r["planted_listener"].dump();
  EXPECT_EQ(r["planted_listener"]["bytes"], "");

  EXPECT_EQ(r["foreign_ping"]["status"], 1) << r["foreign_ping"].dump();
  EXPECT_EQ(r["foreign_ping"]["err"],
            "Error: quarn: refusing to use the socket /tmp/quarn/quarnd.sock: the process listening on it belongs "
            "to another user (uid 0)\n");
  // The connection was made, but no request was written on it.
  EXPECT_EQ(r["foreign_listener"]["bytes"], "");

  EXPECT_EQ(r["full_ping"]["status"], 1) << r["full_ping"].dump();
  EXPECT_EQ(r["full_ping"]["err"],
            "Error: quarn: the daemon at /tmp/quarn/quarnd.sock did not accept the connection within 300 ms\n");
  // Bounded by the limit, not by the 20 s the runner allows.
  EXPECT_LT(r["full_ping"]["ms"].get<int64_t>(), 10'000);
}

}  // namespace
}  // namespace quarn::test
