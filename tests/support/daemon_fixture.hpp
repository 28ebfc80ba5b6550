// Test helpers that run the real programs: a temporary home with its XDG
// directories, a quarnd process with captured output, and a socket client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// T/cfg (XDG_CONFIG_HOME), T/home (HOME), T/run (XDG_RUNTIME_DIR, 0700).
// Removed with its contents on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  std::string cfg() const { return root_ + "/cfg"; }
  std::string home() const { return root_ + "/home"; }
  std::string run() const { return root_ + "/run"; }
  std::string quarn_dir() const { return cfg() + "/quarn"; }
  std::string socket_path() const { return run() + "/quarn/quarnd.sock"; }

  // Writes cfg/quarn/quarnd.toml: every adapter disabled, builtin modules
  // off, Lua paths inside the temp dir, then `extra` appended.
  void write_config(const std::string& extra = "", const std::string& log_level = "debug");
  // The same with chosen adapters enabled: each key names an adapter table
  // ("udev", "filesystem", ...) and its value holds that table's other lines
  // (e.g. "roots = [\"/tmp/x\"]\n"). TOML refuses a repeated table, so an
  // enabled adapter's table is written once, here, and never in `extra`.
  void write_config_with_adapters(const std::map<std::string, std::string>& adapters, const std::string& extra = "",
                                  const std::string& log_level = "debug");
  // The body of the [modules] table written by write_config*: builtin
  // modules stay off unless a test changes it.
  std::string modules_section = "builtin = false\n";

  // Writes a file relative to the root (parents created).
  void write_file(const std::string& rel, const std::string& content);

  // Environment for child processes: the current one with HOME, XDG_* and
  // NO_COLOR/TZ replaced, plus `extra` (a value of nullopt unsets).
  std::vector<std::string> env(const std::map<std::string, std::optional<std::string>>& extra = {}) const;

 private:
  std::string root_;
};

// Programs that a test runs as another uid, copied to where that uid can
// run them: the build may lie in a directory only its owner can enter (a
// home of mode 0700), or under a /tmp that a private mount hides. The
// programs are read when the object is made, so a copy can still be written
// after the originals went out of sight.
class ProgramCopies {
 public:
  explicit ProgramCopies(const std::vector<std::string>& programs);
  // Writes every program into `dir` (made when missing; it and the copies
  // get mode 0755) under its own file name; returns `dir`.
  std::string install(const std::string& dir) const;

 private:
  std::vector<std::pair<std::string, std::string>> files_;  // file name, contents
};

// Result of a finished child process.
struct ProcessResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// How often `needle` occurs in `text` (a program's output, a log), counting
// overlapping occurrences.
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs a program to completion with the given environment; stdin is /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::milliseconds timeout = 30s, const std::string& stdin_data = "");

// A running child whose stdout and stderr are collected by background threads.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until stdout (or stderr) contains `needle`; false on time-out or exit.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = 10s, bool stderr_stream = false);
  std::string out() const;
  std::string err() const;
  void signal(int sig);
  // Waits for exit; returns the status (128+signal when killed) or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  bool running();

 private:
  void reader(int fd, bool is_err);
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_done_ = false, err_done_ = false;
  std::thread out_thread_, err_thread_;
};

// quarnd in a TempHome; start() waits for "ipc server listening".
class Daemon {
 public:
  explicit Daemon(TempHome& home, std::map<std::string, std::optional<std::string>> extra_env = {});
  ~Daemon();
  // False when the daemon did not reach the listening state in time.
  bool start(std::chrono::milliseconds timeout = 15s);
  Process& process() { return *proc_; }
  // Sets (or, with nullopt, unsets) a variable of the next start's environment.
  void set_env(const std::string& name, std::optional<std::string> value) { extra_env_[name] = std::move(value); }
  // A program that the next start runs the daemon through (its argument
  // vector, the daemon's path appended): say, one that gives the daemon a
  // pseudo-terminal (see on_terminal_launcher).
  void set_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // SIGTERM and wait; returns the exit status.
  std::optional<int> stop(std::chrono::milliseconds timeout = 10s);

 private:
  TempHome& home_;
  std::map<std::string, std::optional<std::string>> extra_env_;
  std::vector<std::string> launcher_;
  std::unique_ptr<Process> proc_;
};

// A launcher for Daemon::set_launcher that runs the daemon as the foreground
// job of a pseudo-terminal of its own (its session leader, as a terminal's
// shell starts a job), copying the terminal's output to its own standard
// output and passing SIGTERM and SIGINT on; it exits with the daemon's status.
// The script is written into `home`.
std::vector<std::string> on_terminal_launcher(TempHome& home);

// Blocking line client over a Unix socket.
class IpcClient {
 public:
  explicit IpcClient(const std::string& socket_path);
  ~IpcClient();
  bool connected() const { return fd_ >= 0; }
  bool send_raw(const std::string& bytes);
  // Closes the sending half (the peer sees end of input).
  bool shutdown_write();
  // Sends one request line and returns the parsed reply line.
  std::optional<json> request(const std::string& method, const json& params = nullptr, const std::string& id = "1");
  // Next line without its "\n"; nullopt on time-out or EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s);
  // True when the peer closed the connection (EOF) within the time-out.
  bool wait_closed(std::chrono::milliseconds timeout = 5s);

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace quarn::test
