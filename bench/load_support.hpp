// Shared by the socket benchmarks (bench_ipc, bench_load): Unix-socket
// helpers, a line reader, a line-echo server as the baseline for request
// round trips, and the real quarnd started in a temporary home.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace quarnd::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC in nanoseconds: comparable between this process's threads.
inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

// Buffered line reader over a blocking descriptor. A line longer than
// kMaxLine, end of stream, an error or `timeout_ms` without a byte make
// next() return false.
class Lines {
 public:
  static constexpr size_t kMaxLine = 16 << 20;
  explicit Lines(int fd) : fd_(fd) {}
  bool next(std::string& line, int timeout_ms = 30000) {
    std::string_view v;
    if (!next_view(v, timeout_ms)) return false;
    line.assign(v);
    return true;
  }
  // As next(), the line valid until the following call.
  bool next_view(std::string_view& line, int timeout_ms = 30000) {
    for (;;) {
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        line = std::string_view(buf_).substr(pos_, nl - pos_);
        pos_ = nl + 1;
        scan_ = pos_;
        return true;
      }
      scan_ = buf_.size();
      if (buf_.size() - pos_ > kMaxLine) return false;
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        scan_ -= pos_;
        pos_ = 0;
      }
      if (timeout_ms >= 0) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
      }
      char tmp[65536];
      ssize_t k = ::read(fd_, tmp, sizeof tmp);  // sockets and pipes
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(k));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;
};

// The baseline server: one thread, epoll, every complete line written back
// as it is. Per connection at most 1 MiB of an unfinished line is kept, as
// the daemon does for a request.
//
// As a relay it does the least an event's path needs instead: a line that
// asks "events.subscribe" makes its connection the subscriber (answered
// with an acknowledgement); any other line is written as it is to the
// subscriber and answered with a fixed reply, the subscriber first.
class EchoServer {
 public:
  enum class Mode { Echo, Relay };
  explicit EchoServer(std::string path, Mode mode = Mode::Echo) : path_(std::move(path)), mode_(mode) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("echo socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0)
      throw std::runtime_error("echo server: cannot listen on " + path_);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("echo server: epoll/eventfd failed");
    watch(listen_fd_, EPOLLIN, EPOLL_CTL_ADD);
    watch(stop_fd_, EPOLLIN, EPOLL_CTL_ADD);
    thread_ = std::thread([this] { run(); });
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(listen_fd_);
    ::close(epoll_fd_);
    ::close(stop_fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  struct Conn {
    std::string in, out;
  };

  void watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, op, fd, &ev);
  }

  void drop(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
    if (fd == subscriber_) subscriber_ = -1;
  }

  // Writes what is pending; false when the peer is gone.
  bool flush(int fd, Conn& c) {
    while (!c.out.empty()) {
      ssize_t k = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
        return true;
      }
      if (k <= 0) return false;
      c.out.erase(0, static_cast<size_t>(k));
    }
    watch(fd, EPOLLIN, EPOLL_CTL_MOD);
    return true;
  }

  void serve(int fd, uint32_t events) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    if (events & EPOLLOUT) {
      if (!flush(fd, c)) return drop(fd);
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buf[65536];
    for (;;) {
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (k <= 0) return drop(fd);
      c.in.append(buf, static_cast<size_t>(k));
      auto last = c.in.rfind('\n');
      if (last != std::string::npos) {
        if (mode_ == Mode::Relay) {
          relay_lines(fd, c, last + 1);
        } else {
          c.out.append(c.in, 0, last + 1);
        }
        c.in.erase(0, last + 1);
      }
      if (c.in.size() > (1u << 20)) return drop(fd);
      if (static_cast<size_t>(k) < sizeof buf) break;
    }
    if (!c.out.empty() && !flush(fd, c)) drop(fd);
  }

  // The relay's part of serve(): the first `end` bytes of `c.in` are lines.
  void relay_lines(int fd, Conn& c, size_t end) {
    size_t lines = 0;
    std::string forward;
    for (size_t at = 0; at < end;) {
      const size_t nl = c.in.find('\n', at);
      std::string_view line(c.in.data() + at, nl + 1 - at);
      at = nl + 1;
      if (line.find("\"events.subscribe\"") != std::string_view::npos) {
        subscriber_ = fd;
        c.out += "{\"id\":\"s\",\"result\":{\"subscribed\":true}}\n";
      } else {
        forward += line;
        ++lines;
      }
    }
    if (!forward.empty() && subscriber_ >= 0 && subscriber_ != fd) {
      auto it = conns_.find(subscriber_);
      if (it != conns_.end()) {
        it->second.out += forward;
        // Dropping the subscriber (never `fd`) leaves `c` in place.
        if (!flush(subscriber_, it->second)) drop(subscriber_);
      }
    }
    for (size_t i = 0; i < lines; ++i) c.out += "{\"id\":\"e\",\"result\":{\"emitted\":true}}\n";
  }

  void run() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, evs, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == stop_fd_) return;
        if (fd == listen_fd_) {
          for (;;) {
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            conns_.emplace(c, Conn{});
            watch(c, EPOLLIN, EPOLL_CTL_ADD);
          }
          continue;
        }
        serve(fd, evs[i].events);
      }
    }
  }

  std::string path_;
  Mode mode_;
  int subscriber_ = -1;
  int listen_fd_ = -1, epoll_fd_ = -1, stop_fd_ = -1;
  std::unordered_map<int, Conn> conns_;
  std::thread thread_;
};

// An EchoServer in a process of its own, as the daemon is in one: switching
// between threads of two processes costs more than within one (in a virtual
// machine, much more), and a baseline must pay what the daemon pays. Fork it
// before the bench starts any thread of its own.
class EchoProcess {
 public:
  EchoProcess(std::string path, EchoServer::Mode mode = EchoServer::Mode::Echo) : path_(std::move(path)) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("echo server: pipe failed");
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      throw std::runtime_error("echo server: pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      int status = 0;
      try {
        EchoServer server(path_, mode);
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        // Serves until the parent closes its end (or is gone).
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    ssize_t n;
    do n = ::read(ready[0], &c, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (pid_ < 0 || n != 1) {
      stop();
      throw std::runtime_error("echo server: its process did not start on " + path_);
    }
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  ~EchoProcess() { stop(); }
  const std::string& path() const { return path_; }

 private:
  // Closing our end of the pipe ends the child; then it is reaped.
  void stop() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  std::string path_;
  pid_t pid_ = -1;
  int hold_ = -1;
};

// QUARND_BINARY, else the build's daemon/quarnd next to this binary's bench/.
inline std::string daemon_binary() {
  if (const char* b = std::getenv("QUARND_BINARY")) return b;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "quarnd";
  self[n] = 0;
  return (fs::path(self).parent_path().parent_path() / "daemon" / "quarnd").string();
}

// The environment of a child in `root`'s temporary home: HOME and XDG_*
// replaced, no bus addresses and no compositor.
inline std::vector<std::string> temp_home_env(const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0 || s.rfind("DBUS_", 0) == 0 ||
        s.rfind("HYPRLAND_INSTANCE_SIGNATURE=", 0) == 0)
      continue;
    env.push_back(s);
  }
  env.push_back("HOME=" + root + "/home");
  env.push_back("XDG_CONFIG_HOME=" + root + "/cfg");
  env.push_back("XDG_RUNTIME_DIR=" + root + "/run");
  env.push_back("NO_COLOR=1");
  return env;
}

// Starts argv[0] (searched on PATH) with stdout and stderr into `log_path`
// (or stdout into `stdout_fd` when >= 0), default signal dispositions and an
// empty mask. Returns the pid, or the errno of the failure as a negative.
inline pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& log_path, int stdout_fd = -1) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  else
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -rc;
}

inline std::string file_tail(const std::string& path, size_t max_bytes = 2000) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

// quarnd in a temporary home with every adapter and the builtin modules off;
// `init_lua`, when given, becomes its init script. `adapters` gives the
// settings of adapters to run instead ("git" -> "roots = [...]"), and
// `binary` another daemon than daemon_binary().
class DaemonUnderTest {
 public:
  explicit DaemonUnderTest(const std::optional<std::string>& init_lua = std::nullopt,
                           const std::map<std::string, std::string>& adapters = {},
                           const std::string& binary = "") {
    char tmpl[] = "/tmp/qb.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    const std::string quarn_dir = root_ + "/cfg/quarn";
    fs::create_directories(quarn_dir);
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/run");
    ::chmod((root_ + "/run").c_str(), 0700);
    std::ofstream cfg(quarn_dir + "/quarnd.toml");
    cfg << "[daemon]\nlog_level = \"warn\"\n[lua]\nentry_point = \"" << quarn_dir << "/init.lua\"\n"
        << "module_path = \"" << quarn_dir << "/modules\"\n[modules]\nbuiltin = false\n";
    for (const char* a : {"hyprland", "udev", "power", "network", "bluetooth", "filesystem", "systemd", "podman", "git"}) {
      auto it = adapters.find(a);
      cfg << "[adapters." << a << "]\n" << (it == adapters.end() ? "enabled = false\n" : it->second + "\n");
    }
    cfg.close();
    if (init_lua) std::ofstream(quarn_dir + "/init.lua") << *init_lua;

    log_ = root_ + "/quarnd.log";
    const std::string bin = binary.empty() ? daemon_binary() : binary;
    pid_ = spawn_logged({bin}, temp_home_env(root_), log_);
    if (pid_ < 0) {
      std::string why = std::strerror(-pid_);
      cleanup();
      throw std::runtime_error("cannot start " + bin + ": " + why);
    }
    socket_ = root_ + "/run/quarn/quarnd.sock";
    for (int i = 0; i < 1000; ++i) {
      int fd = connect_unix(socket_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string tail = file_tail(log_);
    stop();
    cleanup();
    throw std::runtime_error("quarnd (" + bin + ") did not start; its log ends with:\n" + tail);
  }
  DaemonUnderTest(const DaemonUnderTest&) = delete;
  DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;
  ~DaemonUnderTest() {
    stop();
    cleanup();
  }
  const std::string& socket() const { return socket_; }
  const std::string& root() const { return root_; }
  const std::string& log_path() const { return log_; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void cleanup() {
    if (std::getenv("QUARN_BENCH_KEEP")) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string root_, socket_, log_;
  pid_t pid_ = -1;
};

// Subscribes a new connection to `filter`; -1 when connecting, sending or
// the acknowledgement failed.
inline int subscribe_stream(const std::string& socket, const std::string& filter) {
  int fd = connect_unix(socket);
  if (fd < 0) return -1;
  std::string req = "{\"id\":\"s\",\"method\":\"events.subscribe\",\"params\":{\"filter\":\"" + filter + "\"}}\n";
  // The acknowledgement is read byte by byte: the events after it belong to
  // the caller's own reader.
  if (!send_all(fd, req)) {
    ::close(fd);
    return -1;
  }
  std::string ack;
  char ch = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, &ch, 1, 0) != 1 || ack.size() > 4096) {
      ::close(fd);
      return -1;
    }
    if (ch == '\n') break;
    ack += ch;
  }
  if (ack.find("\"subscribed\":true") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quarnd::bench
