// Runs test scenarios in a forked child with a private mount namespace and a
// fresh tmpfs on /tmp, for what must happen at fixed /tmp paths (the socket
// fallback /tmp/quarn) without touching the machine's own /tmp. A build that
// lies under /tmp (a checkout there) stays in sight: its top directory below
// /tmp is bound back over the fresh tmpfs, at the same path.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quarn::test {

// The scenarios' report comes back as JSON through a pipe; an exception in
// them comes back as {"exception": text}. Nullopt when the namespace cannot
// be made here. The child ends with the scenarios, and its mounts with it.
inline std::optional<nlohmann::json> run_in_private_tmp(const std::function<nlohmann::json()>& scenarios) {
  // The top directory below /tmp of the build, opened before /tmp is replaced.
  const std::string build = QUARND_BINARY;
  std::string top;
  if (build.rfind("/tmp/", 0) == 0) top = build.substr(0, build.find('/', 5));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(p[0]);
    std::string text = "null";
    // The build's directory is opened inside the new namespace, before the
    // tmpfs covers it: a bind mount takes its source from this namespace only.
    int kept = -1;
    auto keep_build = [&] {
      if (top.empty()) return true;
      kept = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      return kept >= 0;
    };
    auto bind_build = [&] {
      if (kept < 0) return true;
      const std::string source = "/proc/self/fd/" + std::to_string(kept);
      return ::mkdir(top.c_str(), 0755) == 0 &&
             ::mount(source.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        keep_build() && ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0 && bind_build()) {
      try {
        text = scenarios().dump();
      } catch (const std::exception& e) {
        text = nlohmann::json{{"exception", e.what()}}.dump();
      }
    }
    ssize_t ignored = ::write(p[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  if (report.is_discarded() || report.is_null()) return std::nullopt;
  return report;
}

}  // namespace quarn::test
