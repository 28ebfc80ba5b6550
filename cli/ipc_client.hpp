// The client's side of the daemon's socket: where it is, connecting, line
// reading, and the one-request-one-reply exchange every command uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/result.hpp"

namespace quarn::cli {

using json = nlohmann::json;

inline constexpr const char* kDaemonNotRunning =
    "quarn: daemon is not running. Start it with: systemctl --user start quarnd";

// $XDG_RUNTIME_DIR/quarn/quarnd.sock, else /tmp/quarn/quarnd.sock.
std::filesystem::path cli_socket_path();

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// How long connecting may take: a listener whose queue is full makes a
// connect wait until it accepts.
std::chrono::milliseconds connect_time_limit();

// Connects a Unix stream socket to the daemon. A path that a socket address
// cannot hold is refused rather than cut short. Before connecting, the
// socket's directory must be a directory of this user that no one else may
// write to (as the daemon requires of it), and after connecting the peer must
// be a process of this user: anything else could be another user's listener
// collecting what the client sends. A missing socket or a refused connection
// is the daemon-not-running error.
Result<Fd> connect_socket(const std::filesystem::path& path);

// Writes every byte (MSG_NOSIGNAL, partial writes repeated).
Status write_all(int fd, std::string_view bytes);

// Buffered line reader: a line ends at "\n" (a "\r" before it is dropped);
// unterminated bytes before the end still make a line; no length limit.
// Each byte is searched for the line end once, so a long line costs time in
// proportion to its length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // With a limit, next_line fails once that long has passed since
  // construction without a whole line.
  LineReader(int fd, std::chrono::milliseconds limit)
      : fd_(fd), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {}
  // Lifts the limit: later lines are waited for without end.
  void unbounded() { limit_.reset(); }
  // nullopt at the end of the stream with nothing pending. Lines must be
  // valid UTF-8.
  Result<std::optional<std::string>> next_line();

 private:
  Status wait_readable();
  int fd_;
  std::optional<std::chrono::milliseconds> limit_;
  std::chrono::steady_clock::time_point deadline_{};
  std::string buf_;
  size_t start_ = 0;  // first byte of the pending line
  size_t scan_ = 0;   // bytes from start_ up to here hold no line end
  bool eof_ = false;
};

// How long a request waits for its reply. The daemon bounds its own waits
// (a reload) at 30 s; the client gives it a few seconds more so that the
// daemon's answer, which says what it waited for, arrives first.
std::chrono::milliseconds reply_time_limit();

// The request line: {"id":"1","method":...,"params":...} and a line feed.
std::string request_line(std::string_view method, const json& params);

// Parses a JSON text; the error carries the parser's description.
Result<json> parse_json(const std::string& text);

// What a reply line yields: its "error" string as the error, else its
// "result" (an empty object when there is none).
Result<json> reply_result(const std::string& line);

// One connection: connect, one request line, one reply line, close. The
// reply line as it came.
Result<std::string> exchange(const std::filesystem::path& socket, std::string_view method, json params);

// exchange, then the reply's result or error.
Result<json> send_request(const std::filesystem::path& socket, std::string_view method, json params);

// Asks for "modules.reload" after a module change; on failure prints only a
// note (daemon not running, or the daemon's error). Never fails.
void notify_modules_reload(const std::filesystem::path& socket);

}  // namespace quarn::cli
