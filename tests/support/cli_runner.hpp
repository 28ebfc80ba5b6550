// Runs the real `quarn` binary in a TempHome, for tests against the fake
// daemon and against a real quarnd alike.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/daemon_fixture.hpp"

namespace quarn::test {

inline ProcessResult run_quarn(const TempHome& home, const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& extra_env = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<std::string> argv{QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, home.env(extra_env), timeout);
}

inline std::vector<std::string> quarn_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Number of inotify watches a process holds (from /proc/<pid>/fdinfo).
inline int inotify_watch_count(pid_t pid) {
  int count = 0;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++count;
  }
  ::closedir(d);
  return count;
}

}  // namespace quarn::test
