// The daemon without XDG_RUNTIME_DIR keeps its socket in /tmp/quarn, a
// name any user can take first. Whatever another user put there (a link to
// a directory of ours, a directory of theirs with a listener in it, a file)
// the daemon refuses before it makes or binds anything there, and says why;
// a missing directory it makes 0700. Each scenario runs in a child process
// with a private mount namespace and a fresh tmpfs on /tmp; the planting is
// done by an unprivileged user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

constexpr uid_t kOther = 4343;
const std::string kDir = "/tmp/quarn";
const std::string kSocket = "/tmp/quarn/quarnd.sock";

// A listener at `path`; -1 when it cannot be made.
int listen_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

// Connections the listener can accept now.
int pending_connections(int fd) {
  int n = 0;
  for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
  return n;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Runs a shell command as the other user.
int as_other(const std::string& command) {
  return run_process({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                      "--clear-groups", "/bin/sh", "-c", command},
                     {"PATH=/usr/bin:/bin"})
      .status;
}

json scenarios() {
  json report = json::object();
  TempHome home;
  home.write_config();
  const std::vector<std::string> env = home.env({{"XDG_RUNTIME_DIR", std::nullopt}});
  auto run_daemon = [&] {
    auto r = run_process({QUARND_BINARY}, env, std::chrono::seconds(20));
    return json{{"status", r.status}, {"err", r.err}};
  };

  // A link to a directory of the daemon's user.
  const std::string mine = "/tmp/mine";
  ::mkdir(mine.c_str(), 0700);
  report["link_planted"] = as_other("ln -s " + mine + " " + kDir);
  report["link"] = run_daemon();
  report["link_made_in_target"] = entries(mine);
  fs::remove(kDir);

  // The other user's open directory with a listener in it.
  report["dir_planted"] = as_other("mkdir -m 0777 " + kDir);
  int planted = listen_at(kSocket);
  report["dir"] = run_daemon();
  report["dir_connections"] = planted < 0 ? -1 : pending_connections(planted);
  report["dir_entries"] = entries(kDir);
  if (planted >= 0) ::close(planted);
  fs::remove_all(kDir);

  // A file of the other user's.
  report["file_planted"] = as_other("touch " + kDir);
  report["file"] = run_daemon();
  fs::remove_all(kDir);

  // The daemon's user's own directory, open to everyone.
  ::mkdir(kDir.c_str(), 0700);
  ::chmod(kDir.c_str(), 0777);
  report["open"] = run_daemon();
  fs::remove_all(kDir);

  // Missing: made 0700, even under a umask that would take the owner's
  // write bit, and the daemon serves there.
  const mode_t old_umask = ::umask(0277);
  {
    Daemon d(home, {{"XDG_RUNTIME_DIR", std::nullopt}});
    report["missing_started"] = d.start();
    struct stat st {};
    report["missing_mode"] = ::lstat(kDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? int(st.st_mode & 07777) : -1;
    report["missing_uid"] = int(st.st_uid);
    report["missing_stop"] = d.stop().value_or(-1);
  }
  ::umask(old_umask);
  return report;
}

TEST(DaemonSocketTrust, APlantedSocketDirectoryIsRefusedBeforeAnythingIsMadeInIt) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv for a private mount namespace and a second user";
  auto report = run_in_private_tmp(scenarios);
  if (!report) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_FALSE(report->contains("exception")) << report->dump();
  const json& r = *report;
  for (const char* planted : {"link_planted", "dir_planted", "file_planted"})
    ASSERT_EQ(r[planted], 0) << planted << ": setpriv failed";

  const std::string rule = "; it must be a directory owned by the daemon's user and writable by no one else\n";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"link", "it is a symbolic link"},
      {"dir", "it belongs to another user (uid " + std::to_string(kOther) + ")"},
      {"file", "it is not a directory"},
      {"open", "it is writable by others (mode 0777)"},
  };
  for (const auto& [run, cause] : refusals) {
    EXPECT_EQ(r[run]["status"], 1) << run << " " << r[run].dump();
    const std::string err = r[run]["err"];
    EXPECT_NE(err.find("Error: refusing to use socket directory /tmp/quarn: " + cause + rule), std::string::npos)
        << run << ": " << err;
  }
  // Nothing made through the link; the listener never asked; no lock file
  // in the other user's directory.
  EXPECT_EQ(r["link_made_in_target"], json::array()) << r.dump();
  EXPECT_EQ(r["dir_connections"], 0);
  EXPECT_EQ(r["dir_entries"], json::array({"quarnd.sock"}));

  EXPECT_EQ(r["missing_started"], true) << r.dump();
  EXPECT_EQ(r["missing_mode"], 0700);
  EXPECT_EQ(r["missing_uid"], 0);
  EXPECT_EQ(r["missing_stop"], 0);
}

}  // namespace
}  // namespace quarn::test
