/*
 * Builds an isolated home for each test, starts child programs with captured output, and talks to
 * the daemon over its Unix socket. TempHome creates a /tmp tree with config, home and runtime
 * directories, writes quarnd.toml, and supplies the environment every spawned program gets through
 * env(). run_process runs a program to completion under a deadline. Process keeps one running
 * while two reader threads fill out_ and err_ under m_ and wake cv_, which wait_for_output waits
 * on. Daemon wraps a Process for the daemon binary, and IpcClient exchanges newline-delimited JSON
 * with it, keeping unread bytes in buf_ between calls.
 */
#include "tests/support/daemon_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace quarn::test {

namespace fs = std::filesystem;

namespace {

// posix_spawn takes non-const char pointers, hence the const_cast; the pointers stay valid only
// while v lives unchanged, and the trailing nullptr ends the argv or envp array.
std::vector<char*> cstrs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The three descriptors are dup2'd onto 0, 1 and 2, so they survive exec even though the pipes are
// O_CLOEXEC. SIGPIPE, SIGINT and SIGTERM are reset to default and the mask is emptied, so the
// child does not inherit the SIG_IGN that run_process sets for SIGPIPE. posix_spawnp returns an
// error code, not errno.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd,
            int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  auto a = cstrs(argv);
  auto e = cstrs(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  return pid;
}

// Uses the shell convention: a child killed by SIGKILL (9) yields 128 + 9 = 137; any other state
// yields -1.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// In a build with AddressSanitizer the programs the tests start carry it
// too: a report on a program's stderr (among them the leak check the daemon
// runs when it stops) fails the test that ran it, whatever else it checks.
void expect_no_sanitizer_report(const std::string& who, const std::string& err) {
#if defined(__SANITIZE_ADDRESS__)
  // These markers are checked only when the build defines __SANITIZE_ADDRESS__; one failure is
  // reported per program.
  for (const char* mark : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "LeakSanitizer has encountered"}) {
    if (err.find(mark) != std::string::npos) {
      ADD_FAILURE() << who << " ended with a sanitizer report:\n" << err;
      return;
    }
  }
#endif
}

}  // namespace

// Each program is read whole into memory and keyed by its file name. A file that cannot be opened
// sets failbit without eof, so it throws.
ProgramCopies::ProgramCopies(const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    std::ifstream in(program, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + program);
    files_.emplace_back(fs::path(program).filename().string(), std::move(bytes));
  }
}

// Existing files of the same name are truncated. The stream is closed before the check so that a
// failed final flush is caught.
std::string ProgramCopies::install(const std::string& dir) const {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  for (const auto& [name, bytes] : files_) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    ::chmod(path.c_str(), 0755);
  }
  return dir;
}

// mkdtemp replaces the XXXXXX with unique characters and creates the directory with mode 0700.
TempHome::TempHome() {
  char tmpl[] = "/tmp/qt.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(cfg() + "/quarn");
  fs::create_directories(home());
  fs::create_directories(run());
  ::chmod(run().c_str(), 0700);
}

// The error_code overload keeps the destructor from throwing if removal fails.
TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// rel is relative to root_; missing parent directories are created, and write errors go
// unreported.
void TempHome::write_file(const std::string& rel, const std::string& content) {
  fs::path p = fs::path(root_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

void TempHome::write_config(const std::string& extra, const std::string& log_level) {
  write_config_with_adapters({}, extra, log_level);
}

void TempHome::write_config_with_adapters(const std::map<std::string, std::string>& adapters,
                                          const std::string& extra, const std::string& log_level) {
  std::string t;
  t += "[daemon]\nlog_level = \"" + log_level + "\"\n\n";
  t += "[lua]\nentry_point = \"" + quarn_dir() + "/init.lua\"\nmodule_path = \"" + quarn_dir() + "/modules\"\n\n";
  t += "[modules]\n" + modules_section + "\n";
  // Every adapter gets a table: absent ones are explicitly disabled, listed ones are enabled with
  // the caller's text as the body. For example, {"git": "x = 1"} yields "[adapters.git]\nenabled =
  // true\nx = 1\n". extra comes last, so it can add further tables.
  for (const char* a : {"hyprland", "udev", "power", "network", "bluetooth", "filesystem", "systemd", "podman", "git"}) {
    auto it = adapters.find(a);
    if (it == adapters.end())
      t += std::string("[adapters.") + a + "]\nenabled = false\n\n";
    else
      t += std::string("[adapters.") + a + "]\nenabled = true\n" + it->second + "\n";
  }
  t += extra;
  write_file("cfg/quarn/quarnd.toml", t);
}

// Starts from the runner's own environment, points HOME and the XDG directories into the temp
// tree, and drops variables that would reach a real Hyprland or D-Bus session. extra is applied
// last, and an entry holding std::nullopt removes that variable, because only engaged values are
// emitted.
std::vector<std::string> TempHome::env(const std::map<std::string, std::optional<std::string>>& extra) const {
  std::map<std::string, std::optional<std::string>> vars;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    vars[s.substr(0, eq)] = s.substr(eq + 1);
  }
  vars["HOME"] = home();
  vars["XDG_CONFIG_HOME"] = cfg();
  vars["XDG_RUNTIME_DIR"] = run();
  vars["NO_COLOR"] = "1";
  vars["TZ"] = "UTC";
  vars.erase("HYPRLAND_INSTANCE_SIGNATURE");
  vars.erase("DBUS_SESSION_BUS_ADDRESS");
  vars.erase("DBUS_SYSTEM_BUS_ADDRESS");
  for (auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : vars)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::milliseconds timeout, const std::string& stdin_data) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  // The parent must close the child's pipe ends, or reads would never see EOF once the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!stdin_data.empty()) {
    // Ignoring SIGPIPE keeps the test runner alive if the child exits without reading; the change
    // is process-wide and stays in place. stdin is closed after the write so the child sees end of
    // input.
    signal(SIGPIPE, SIG_IGN);
    (void)!::write(in[1], stdin_data.data(), stdin_data.size());
  }
  close(in[1]);
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  // The loop runs until both streams reach EOF. At the deadline the child is sent SIGKILL, and the
  // waitpid below reaps it, so status becomes 137.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    // A poll timeout or interruption loops back to recheck the deadline.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are accepted so the final read returns 0 and the descriptor is
      // retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = decode_status(st);
  expect_no_sanitizer_report(argv.at(0), r.err);
  return r;
}

// stdin is /dev/null, so the child never blocks waiting for input. The reader threads capture
// this, so the object must stay in place until the destructor joins them.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, env, devnull, out[1], err[1]);
  close(devnull);
  close(out[1]);
  close(err[1]);
  out_thread_ = std::thread([this, fd = out[0]] { reader(fd, false); });
  err_thread_ = std::thread([this, fd = err[0]] { reader(fd, true); });
}

// A child still running is killed first; the reader threads end when their pipes reach EOF and are
// then joined.
Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  expect_no_sanitizer_report("process " + std::to_string(pid_), err_);
}

// Each chunk is appended under m_ and wakes waiters. On EOF or a read error, the done flag is set
// so waiters stop waiting on a stream that will not grow.
void Process::reader(int fd, bool is_err) {
  char buf[65536];
  for (;;) {
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) break;
    std::lock_guard lk(m_);
    (is_err ? err_ : out_).append(buf, static_cast<size_t>(k));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lk(m_);
  (is_err ? err_done_ : out_done_) = true;
  cv_.notify_all();
}

// The predicate also ends the wait at stream EOF, so the final find separates a real match from an
// ended stream. The result is false on timeout or on EOF without the needle.
bool Process::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout, bool stderr_stream) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] {
    const std::string& s = stderr_stream ? err_ : out_;
    return s.find(needle) != std::string::npos || (stderr_stream ? err_done_ : out_done_);
  }) && (stderr_stream ? err_ : out_).find(needle) != std::string::npos;
}

std::string Process::out() const {
  std::lock_guard lk(m_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lk(m_);
  return err_;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

// status_ caches the exit status so waitpid is never called again on a reaped pid. A waitpid error
// (r == -1) reports not running and leaves status_ empty.
bool Process::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return r == 0;
}

// Polls every 10 ms. On timeout it returns nullopt and leaves the child running; after exit it
// joins the reader threads so the output is complete.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return status_;
}

// home is held by reference, so the TempHome must outlive the Daemon.
Daemon::Daemon(TempHome& home, std::map<std::string, std::optional<std::string>> extra_env)
    : home_(home), extra_env_(std::move(extra_env)) {}

Daemon::~Daemon() {
  if (proc_ && proc_->running()) stop(5s);
}

// The command line is launcher_ followed by the binary. Each call replaces proc_, which kills any
// previous process through its destructor. The result tells whether the readiness line appeared
// within timeout.
bool Daemon::start(std::chrono::milliseconds timeout) {
  // QUARN_TEST_QUARND names another daemon binary: a long benchmark runs a
  // copy of the daemon while the build goes on.
  const char* binary = std::getenv("QUARN_TEST_QUARND");
  std::vector<std::string> argv = launcher_;
  argv.push_back(binary && *binary ? binary : QUARND_BINARY);
  proc_ = std::make_unique<Process>(argv, home_.env(extra_env_));
  return proc_->wait_for_output("ipc server listening", timeout);
}

// Writes a Python script into the temp root that runs the given program under a pseudo-terminal,
// copies the terminal's output to its own stdout, and forwards SIGTERM and SIGINT. It exits with
// the child's status in the same 128 + signal form as decode_status. The program path is appended
// after the returned prefix and becomes sys.argv[1].
std::vector<std::string> on_terminal_launcher(TempHome& home) {
  static const char* kScript = R"PY(
import os, pty, select, signal, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
def forward(sig, _):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
signal.signal(signal.SIGTERM, forward)
signal.signal(signal.SIGINT, forward)
out = sys.stdout.buffer
status = None
def drain(wait):
    r, _, _ = select.select([fd], [], [], wait)
    if not r:
        return False
    try:
        data = os.read(fd, 65536)
    except OSError:
        return False
    out.write(data)
    out.flush()
    return bool(data)
while status is None:
    drain(0.05)
    done, st = os.waitpid(pid, os.WNOHANG)
    if done:
        status = st
# What the daemon wrote last; a command it left holding the terminal cannot
# keep this open.
while drain(0.2):
    pass
sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
)PY";
  home.write_file("on_terminal.py", kScript);
  return {"/usr/bin/python3", home.root() + "/on_terminal.py"};
}

// Returns nullopt if the daemon was never started or if it outlives timeout.
std::optional<int> Daemon::stop(std::chrono::milliseconds timeout) {
  if (!proc_) return std::nullopt;
  proc_->signal(SIGTERM);
  return proc_->wait(timeout);
}

// On any failure fd_ is -1, and later sends and reads fail. sun_path must also hold the
// terminating NUL, which the memcpy of size + 1 copies.
IpcClient::IpcClient(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    close(fd_);
    fd_ = -1;
    return;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

IpcClient::~IpcClient() {
  if (fd_ >= 0) close(fd_);
}

// Partial sends are continued from off. MSG_NOSIGNAL turns a closed peer into an error return
// instead of SIGPIPE.
bool IpcClient::send_raw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t k = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

// A half-close tells the daemon that no more requests follow while replies can still be read.
bool IpcClient::shutdown_write() { return ::shutdown(fd_, SHUT_WR) == 0; }

// Sends one line and takes the next line received as the reply, without comparing its id. A send
// failure, read failure or unparseable reply gives nullopt.
std::optional<json> IpcClient::request(const std::string& method, const json& params, const std::string& id) {
  json req = {{"id", id}, {"method", method}, {"params", params}};
  if (!send_raw(req.dump() + "\n")) return std::nullopt;
  auto line = read_line();
  if (!line) return std::nullopt;
  try {
    return json::parse(*line);
  } catch (...) {
    return std::nullopt;
  }
}

// Complete lines already in buf_ are returned first, so one recv carrying several replies serves
// later calls. The returned line excludes the '\n'. On EOF or error a partial line stays in buf_.
std::optional<std::string> IpcClient::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
    if (k <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<size_t>(k));
  }
}

// Incoming data is kept in buf_ for read_line. A recv of 0 means the peer closed; a hard error
// such as a reset also counts as closed, while EAGAIN and EINTR keep waiting.
bool IpcClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
    if (k == 0) return true;
    if (k < 0) return errno != EAGAIN && errno != EINTR;
    buf_.append(tmp, static_cast<size_t>(k));
  }
}

}  // namespace quarn::test
