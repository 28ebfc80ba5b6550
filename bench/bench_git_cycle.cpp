// One git adapter cycle over 50 clean repositories with upstreams, beside
// the same 150 git commands run four at a time by a bare spawner (spawn,
// read both pipes, waitpid). Reports wall time per cycle and the CPU time
// of this process alone (children excluded).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "daemon/adapters/git.hpp"
#include "daemon/process.hpp"

using namespace quarnd;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr int kRepos = 50;

double own_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(proc::Command{argv, proc::Stdio::Null}, {});
  if (!r.ok() || !r->status.success()) std::fprintf(stderr, "git %s failed\n", args[0].c_str());
}

// 50 clones of one bare remote, made once per process.
const std::vector<fs::path>& repositories() {
  static std::vector<fs::path> repos = [] {
    char tmpl[] = "/tmp/qgb.XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // The bare spawner runs git as the adapter does: without optional locks.
    ::setenv("GIT_OPTIONAL_LOCKS", "0", 1);
    for (auto* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
    for (auto* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "b@example.invalid", 1);
    git({"init", "-q", "--bare", "-b", "main", (dir / "remote").string()});
    git({"init", "-q", "-b", "main", (dir / "seed").string()});
    for (int i = 0; i < 20; ++i) {
      std::FILE* f = std::fopen((dir / "seed" / ("f" + std::to_string(i))).c_str(), "w");
      std::fputs("content\n", f);
      std::fclose(f);
    }
    git({"-C", (dir / "seed").string(), "add", "."});
    git({"-C", (dir / "seed").string(), "commit", "-q", "-m", "seed"});
    git({"-C", (dir / "seed").string(), "push", "-q", (dir / "remote").string(), "main"});
    std::vector<fs::path> out;
    for (int i = 0; i < kRepos; ++i) {
      auto p = dir / "repos" / ("r" + std::to_string(i));
      git({"clone", "-q", (dir / "remote").string(), p.string()});
      out.push_back(p);
    }
    return out;
  }();
  return repos;
}

void BM_GitAdapterCycle(benchmark::State& st) {
  const auto& repos = repositories();
  GitAdapter adapter;
  for (auto& r : repos) adapter.roots.push_back(r.string());
  // Cycles run back to back here, not an interval apart: nothing may be
  // held back for the time its last check took.
  adapter.schedule.slow_check_spacing = 0;

  // Made first, so it goes last: the run's frames, and the tick it may still
  // be waiting on (whose waker posts to the run's strand when it goes), are
  // released while the context is there.
  asio::io_context io;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, released = 0;
  auto waker = std::make_shared<Waker>();
  adapter.tick = [&]() -> asio::awaitable<void> {
    {
      std::lock_guard lk(m);
      ++arrived;
    }
    cv.notify_all();
    for (;;) {
      {
        std::lock_guard lk(m);
        if (released >= arrived) co_return;
      }
      co_await waker->wait();
    }
  };
  auto [tx, rx] = make_bounded<Event>(2048);
  // On a strand, as the daemon's supervisor runs every adapter.
  asio::co_spawn(asio::make_strand(io), adapter.run(tx), [](std::exception_ptr, quarn::Status) {});
  // The daemon's worker count.
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    workers.emplace_back([&] { io.run(); });

  auto one_cycle = [&] {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return arrived == released + 1; });
    ++released;
    lk.unlock();
    waker->notify();
    lk.lock();
    cv.wait(lk, [&] { return arrived == released + 1; });
  };
  one_cycle();  // the first cycle reports every repository once
  Event e;
  while (rx.try_recv(e) == Poll::Ready) {
  }
  double cpu = 0;
  for (auto _ : st) {
    double c0 = own_cpu_seconds();
    one_cycle();
    cpu += own_cpu_seconds() - c0;
  }
  st.counters["own_cpu_ms"] = benchmark::Counter(cpu * 1000 / static_cast<double>(st.iterations()));
  io.stop();
  for (auto& w : workers) w.join();
}
BENCHMARK(BM_GitAdapterCycle)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

// The bare spawner: posix_spawnp, both pipes read with poll, waitpid.
void bare_run(const std::vector<std::string>& args) {
  int out[2], err[2];
  ::pipe2(out, O_CLOEXEC);
  ::pipe2(err, O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buf[65536];
  int open = 2;
  while (open > 0) {
    ::poll(p, 2, -1);
    for (auto& q : p)
      if (q.fd >= 0 && q.revents) {
        if (::read(q.fd, buf, sizeof buf) <= 0) {
          ::close(q.fd);
          q.fd = -1;
          --open;
        }
      }
  }
  int status;
  ::waitpid(pid, &status, 0);
}

void BM_BareSpawner150(benchmark::State& st) {
  const auto& repos = repositories();
  double cpu = 0;
  for (auto _ : st) {
    double c0 = own_cpu_seconds();
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < repos.size();) {
          const std::string p = repos[i].string();
          bare_run({"git", "-C", p, "status", "--porcelain"});
          bare_run({"git", "-C", p, "rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
          bare_run({"git", "-C", p, "rev-parse", "--abbrev-ref", "HEAD"});
        }
      });
    for (auto& t : threads) t.join();
    cpu += own_cpu_seconds() - c0;
  }
  st.counters["own_cpu_ms"] = benchmark::Counter(cpu * 1000 / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_BareSpawner150)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
