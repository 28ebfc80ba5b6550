// IPC load: request round trips (a new connection per request, as the client
// does, and one kept connection) against a minimal line-echo server on a
// Unix socket, and pipelined emits delivered to 1 and to 8 stream
// subscribers. Starts the real quarnd (QUARND_BINARY, else the build's
// daemon/quarnd next to this binary) in a temporary home.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

// Buffered line reader over a blocking fd.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char tmp[65536];
      ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
      if (k <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(k));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// The baseline: reads lines and writes each one back, one thread per client.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0)
      throw std::runtime_error("echo server bind failed");
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          Lines lines(c);
          std::string line;
          while (lines.next(line)) {
            line += '\n';
            if (!send_all(c, line)) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

std::string daemon_binary() {
  if (const char* b = std::getenv("QUARND_BINARY")) return b;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "quarnd";
  self[n] = 0;
  return (fs::path(self).parent_path().parent_path() / "daemon" / "quarnd").string();
}

// quarnd in a temporary home with every adapter off.
class DaemonUnderTest {
 public:
  DaemonUnderTest() {
    char tmpl[] = "/tmp/qb.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ + "/cfg/quarn");
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/run");
    ::chmod((root_ + "/run").c_str(), 0700);
    std::ofstream cfg(root_ + "/cfg/quarn/quarnd.toml");
    cfg << "[daemon]\nlog_level = \"warn\"\n[lua]\nentry_point = \"" << root_ << "/cfg/quarn/init.lua\"\n"
        << "[modules]\nbuiltin = false\n";
    for (const char* a : {"hyprland", "udev", "power", "network", "bluetooth", "filesystem", "systemd", "podman", "git"})
      cfg << "[adapters." << a << "]\nenabled = false\n";
    cfg.close();

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
      env.push_back(s);
    }
    env.push_back("HOME=" + root_ + "/home");
    env.push_back("XDG_CONFIG_HOME=" + root_ + "/cfg");
    env.push_back("XDG_RUNTIME_DIR=" + root_ + "/run");
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = daemon_binary();
    std::string log = root_ + "/quarnd.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {bin.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + bin);
    posix_spawn_file_actions_destroy(&fa);
    socket_ = root_ + "/run/quarn/quarnd.sock";
    for (int i = 0; i < 500; ++i) {
      int fd = connect_unix(socket_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("quarnd did not start; see " + log);
  }
  ~DaemonUnderTest() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& socket() const { return socket_; }
  std::string root() const { return root_; }

 private:
  std::string root_, socket_;
  pid_t pid_ = -1;
};

DaemonUnderTest& daemon() {
  static DaemonUnderTest d;
  return d;
}

EchoServer& echo() {
  static EchoServer e(daemon().root() + "/echo.sock");
  return e;
}

const std::string kPing = "{\"id\":\"1\",\"method\":\"ping\"}\n";

void report_latencies(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]) / 1000.0; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void round_trip(benchmark::State& state, const std::string& path, bool new_connection) {
  std::vector<int64_t> samples;
  int fd = new_connection ? -1 : connect_unix(path);
  std::unique_ptr<Lines> lines;
  if (fd >= 0) lines = std::make_unique<Lines>(fd);
  std::string reply;
  for (auto _ : state) {
    int64_t t0 = now_ns();
    if (new_connection) {
      fd = connect_unix(path);
      lines = std::make_unique<Lines>(fd);
    }
    if (fd < 0 || !send_all(fd, kPing) || !lines->next(reply)) {
      state.SkipWithError("request failed");
      break;
    }
    if (new_connection) {
      ::close(fd);
      fd = -1;
    }
    samples.push_back(now_ns() - t0);
  }
  if (fd >= 0) ::close(fd);
  report_latencies(state, samples);
}

void BM_RoundTrip_Echo_NewConnection(benchmark::State& s) { round_trip(s, echo().path(), true); }
void BM_RoundTrip_Quarnd_NewConnection(benchmark::State& s) { round_trip(s, daemon().socket(), true); }
void BM_RoundTrip_Echo_KeptConnection(benchmark::State& s) { round_trip(s, echo().path(), false); }
void BM_RoundTrip_Quarnd_KeptConnection(benchmark::State& s) { round_trip(s, daemon().socket(), false); }

// Pipelined emits of `kEvents` events on one connection; every subscriber
// reads them all. One iteration is one such burst.
void stream_burst(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  constexpr int kEvents = 20000;
  std::vector<int64_t> latencies;
  int64_t delivered = 0;
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string name = "quarn.bench.r" + std::to_string(round);
    std::vector<int> subs;
    for (int i = 0; i < subscribers; ++i) {
      int fd = connect_unix(daemon().socket());
      std::string req = "{\"id\":\"s\",\"method\":\"events.subscribe\",\"params\":{\"filter\":\"" + name + "\"}}\n";
      Lines l(fd);
      std::string ack;
      if (fd < 0 || !send_all(fd, req) || !l.next(ack)) {
        state.SkipWithError("subscribe failed");
        return;
      }
      subs.push_back(fd);
    }
    std::atomic<int> failed{0};
    std::vector<std::vector<int64_t>> lat(static_cast<size_t>(subscribers));
    std::vector<int64_t> last_receive(static_cast<size_t>(subscribers));
    std::vector<std::atomic<int>> received(static_cast<size_t>(subscribers));
    std::vector<std::thread> readers;
    for (int i = 0; i < subscribers; ++i) {
      readers.emplace_back([&, i] {
        Lines l(subs[static_cast<size_t>(i)]);
        std::string line;
        auto& mine = lat[static_cast<size_t>(i)];
        mine.reserve(kEvents);
        for (int n = 0; n < kEvents; ++n) {
          if (!l.next(line)) {
            ++failed;
            return;
          }
          int64_t t = now_ns();
          auto at = line.find("\"t\":");
          if (at != std::string::npos) mine.push_back(t - std::strtoll(line.c_str() + at + 4, nullptr, 10));
          received[static_cast<size_t>(i)].store(n + 1, std::memory_order_relaxed);
        }
        last_receive[static_cast<size_t>(i)] = now_ns();
      });
    }
    int emitter = connect_unix(daemon().socket());
    std::thread replies([&] {
      Lines l(emitter);
      std::string line;
      for (int n = 0; n < kEvents; ++n)
        if (!l.next(line)) return;
    });
    int64_t start = now_ns();
    std::string batch;
    // The emitter stays at most kWindow events ahead of the slowest
    // subscriber: a stream client more than 2048 behind would be dropped.
    constexpr int kWindow = 1024;
    auto slowest = [&] {
      int m = kEvents;
      for (auto& r : received) m = std::min(m, r.load(std::memory_order_relaxed));
      return m;
    };
    for (int n = 0; n < kEvents; ++n) {
      while (n - slowest() > kWindow && !failed) std::this_thread::yield();
      batch += "{\"id\":\"e\",\"method\":\"emit\",\"params\":{\"event\":\"" + name + "\",\"data\":{\"t\":" +
               std::to_string(now_ns()) + "}}}\n";
      if (batch.size() > 4096 || n == kEvents - 1 || n - slowest() >= kWindow) {
        send_all(emitter, batch);
        batch.clear();
      }
    }
    replies.join();
    for (auto& r : readers) r.join();
    ::close(emitter);
    for (int fd : subs) ::close(fd);
    if (failed) {
      state.SkipWithError("a subscriber was disconnected (fell behind)");
      return;
    }
    int64_t end = *std::max_element(last_receive.begin(), last_receive.end());
    seconds += static_cast<double>(end - start) / 1e9;
    delivered += static_cast<int64_t>(kEvents);
    for (auto& v : lat) latencies.insert(latencies.end(), v.begin(), v.end());
  }
  if (seconds > 0) {
    state.counters["events_per_s"] = static_cast<double>(delivered) / seconds;
    state.counters["deliveries_per_s"] = static_cast<double>(delivered * subscribers) / seconds;
  }
  report_latencies(state, latencies);
}

}  // namespace

BENCHMARK(BM_RoundTrip_Echo_NewConnection)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_RoundTrip_Quarnd_NewConnection)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_RoundTrip_Echo_KeptConnection)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RoundTrip_Quarnd_KeptConnection)->Iterations(20000)->UseRealTime();
BENCHMARK(stream_burst)->Name("BM_Stream_Subscribers")->Arg(1)->Arg(8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
