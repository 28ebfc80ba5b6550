// Scripted stand-ins for the compositor's two sockets: FakeHyprland serves
// the request socket, FakeCompositor plays the event socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test {

// The request socket: a test thread serving
// <runtime dir>/hypr/<signature>/.socket.sock. Each connection is read once,
// recorded, answered by the reply function and closed.
class FakeHyprland {
 public:
  // What to do with one request: the reply bytes to write before closing,
  // or nullopt to keep the connection open without a word until the server
  // stops.
  using Reply = std::function<std::optional<std::string>(const std::string& request)>;

  FakeHyprland(const std::string& runtime_dir, const std::string& signature, Reply reply);
  ~FakeHyprland();
  FakeHyprland(const FakeHyprland&) = delete;

  // Every request text received so far, in order.
  std::vector<std::string> requests() const;
  // Waits until at least `n` requests arrived; returns them.
  std::vector<std::string> wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void set_reply(Reply reply);

  const std::string& socket_path() const { return path_; }

 private:
  void serve();

  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Reply reply_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // silent connections, closed at the end
  std::thread thread_;
};

// The event socket (<runtime dir>/hypr/<signature>/.socket2.sock): a
// listening Unix socket; the test accepts the adapter's connection and writes
// lines to it as the compositor would.
class FakeCompositor {
 public:
  explicit FakeCompositor(const std::string& path);
  ~FakeCompositor();
  FakeCompositor(const FakeCompositor&) = delete;

  bool ok() const { return ok_; }
  // Waits for the adapter to connect (closing an earlier connection).
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void send(const std::string& text);
  void close_conn();

 private:
  int fd_ = -1, conn_ = -1;
  bool ok_ = false;
};

// The reply "ok" to everything.
inline std::optional<std::string> reply_ok(const std::string&) { return std::string("ok"); }

}  // namespace quarn::test
