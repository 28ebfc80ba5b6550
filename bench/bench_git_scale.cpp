// The git adapter over a developer's ~/src/* of many idle repositories: the
// CPU time of the daemon and its git children together over a minute, and
// how long a change in one repository (an edited file, a commit, a fetch
// bringing new upstream commits) takes to come out as its event. Run for
// this build's daemon and, beside it, a baseline daemon binary.
//
// Usage: bench_git_scale [--repos N] [--seconds S] [--baseline PATH]
//   --baseline (or QUARN_BENCH_BASELINE_QUARND): a quarnd to compare with,
//   for example one built from the commit before a change; without it only
//   this build is measured. QUARN_BENCH_QUICK=1: 20 repositories, 10 s.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bench/load_support.hpp"
#include "daemon/process.hpp"

using namespace quarnd;
using namespace quarnd::bench;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

void git(const std::vector<std::string>& args, const std::string& dir = "") {
  std::vector<std::string> argv{"git"};
  if (!dir.empty()) argv.insert(argv.end(), {"-C", dir});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(proc::Command{argv, proc::Stdio::Null}, {});
  if (!r.ok() || !r->status.success())
    throw std::runtime_error("git " + args[0] + " failed: " + (r.ok() ? r->err : r.error().message));
}

// A bare remote of 20 files and `n` clones of it under dir/src.
void make_repositories(const fs::path& dir, int n) {
  git({"init", "-q", "--bare", "-b", "main", (dir / "remote").string()});
  git({"init", "-q", "-b", "main", (dir / "seed").string()});
  for (int i = 0; i < 20; ++i) std::ofstream(dir / "seed" / ("f" + std::to_string(i))) << "content\n";
  git({"add", "."}, (dir / "seed").string());
  git({"commit", "-q", "-m", "seed"}, (dir / "seed").string());
  git({"push", "-q", (dir / "remote").string(), "main"}, (dir / "seed").string());
  for (int i = 0; i < n; ++i) git({"clone", "-q", (dir / "remote").string(), (dir / "src" / ("r" + std::to_string(i))).string()});
  git({"clone", "-q", (dir / "remote").string(), (dir / "pusher").string()});
}

struct Cpu {
  double self = 0;      // user + system time of the process, seconds
  double children = 0;  // of its reaped children
};

Cpu cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; in >> w;) fields.push_back(w);
  if (fields.size() < 15) return {};
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto at = [&](size_t i) { return std::stod(fields[i]) / hz; };
  return {at(11) + at(12), at(13) + at(14)};  // utime stime, cutime cstime
}

// Reads event lines from a subscribed stream.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The next event, or nothing once `deadline` has passed.
  std::optional<json> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// Seconds from `change` until the event `name` for `repo`; -1 after 60 s.
double latency(Stream& s, const std::string& name, const std::string& repo, const std::function<void()>& change) {
  const auto t0 = std::chrono::steady_clock::now();
  change();
  const auto deadline = t0 + std::chrono::seconds(60);
  while (auto e = s.next(deadline)) {
    if (!e->is_object()) continue;
    if ((*e)["event"] == name && (*e)["data"]["repo"] == repo)
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return -1;
}

struct Figures {
  double cpu_percent = 0;   // of one core, daemon and children
  double daemon_percent = 0;  // the daemon's own share
  std::vector<double> lat;  // seconds, one per change
};

Figures measure(const std::string& binary, const fs::path& dir, int repos, int seconds, int round) {
  Figures out;
  DaemonUnderTest d(std::nullopt, {{"git", "roots = [\"" + (dir / "src").string() + "/*\"]"}}, binary);
  int fd = subscribe_stream(d.socket(), "quarn.git.**");
  if (fd < 0) throw std::runtime_error("cannot subscribe");
  Stream s(fd);
  // Until the first cycle has reported every repository (once each).
  int seen = 0;
  const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (seen < repos) {
    auto e = s.next(warm);
    if (!e) break;
    if (e->is_object() && (*e)["event"] == "quarn.git.state.clean") ++seen;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const Cpu c0 = cpu_seconds(d.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Cpu c1 = cpu_seconds(d.pid());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu_percent = 100.0 * (c1.self + c1.children - c0.self - c0.children) / wall;
  out.daemon_percent = 100.0 * (c1.self - c0.self) / wall;

  // Changes in repositories spread over the list; each round uses its own.
  auto repo = [&](int k) { return (dir / "src" / ("r" + std::to_string((k * 37 + round * 11) % repos))).string(); };
  for (int k = 0; k < 3; ++k) {
    const std::string r = repo(3 * k);
    out.lat.push_back(latency(s, "quarn.git.state.dirty", r, [&] { std::ofstream(r + "/f1", std::ios::app) << "x"; }));
    out.lat.push_back(latency(s, "quarn.git.ahead_behind.changed", r, [&] { git({"commit", "-q", "-am", "x"}, r); }));
    const std::string f = repo(3 * k + 1);
    out.lat.push_back(latency(s, "quarn.git.ahead_behind.changed", f, [&] {
      const std::string p = (dir / "pusher").string();
      std::ofstream(p + "/f2", std::ios::app) << round << k;
      git({"commit", "-q", "-am", "p"}, p);
      git({"push", "-q", "origin", "main"}, p);
      git({"fetch", "-q"}, f);
    }));
  }
  return out;
}

void print(const char* label, const Figures& f) {
  std::printf("%-9s cpu %6.1f%% of one core (daemon %.1f%% + git children %.1f%%)   change-to-event s:", label,
              f.cpu_percent, f.daemon_percent, f.cpu_percent - f.daemon_percent);
  for (double l : f.lat) std::printf(" %.1f", l);
  std::printf("   max %.1f\n", f.lat.empty() ? 0.0 : *std::max_element(f.lat.begin(), f.lat.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int repos = 200, seconds = 60;
  std::string baseline;
  if (const char* b = std::getenv("QUARN_BENCH_BASELINE_QUARND")) baseline = b;
  if (const char* q = std::getenv("QUARN_BENCH_QUICK"); q && *q == '1') repos = 20, seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--repos") repos = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--baseline") baseline = argv[i + 1];
  }
  char tmpl[] = "/tmp/qgs.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (auto* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
  for (auto* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "b@example.invalid", 1);
  int rc = 0;
  try {
    make_repositories(dir, repos);
    std::printf("%d idle repositories under one \"dir/*\" root, CPU over %d s, then 9 changes\n", repos, seconds);
    std::fflush(stdout);
    if (!baseline.empty()) print("baseline", measure(baseline, dir, repos, seconds, 0));
    std::fflush(stdout);
    print("this", measure("", dir, repos, seconds, 1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_git_scale: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
