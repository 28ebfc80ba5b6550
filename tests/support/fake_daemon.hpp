// A scripted stand-in for quarnd's socket, for client tests: it accepts one
// connection at a time, records the first request line and answers with
// scripted bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test {

class FakeDaemon {
 public:
  // What one connection gets.
  struct Reply {
    std::string bytes;           // written after the request line was read
    bool close_at_once = false;  // close before reading anything or replying
  };

  // Binds and listens at `socket_path` (parent directories created).
  explicit FakeDaemon(std::string socket_path);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;

  // Replies for the next connections, in order; after them `fallback`.
  void script(std::vector<Reply> replies);
  // Builds the reply from the request line when the script is used up.
  // Default: {"id":"1","result":{"ok":true}}.
  void set_fallback(std::function<Reply(const std::string& request)> fallback);

  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;
  // Waits until `n` requests were recorded.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();

  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> connections_{0};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  std::function<Reply(const std::string&)> fallback_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quarn::test
