// reload --watch: an inotify watcher over the configuration directory feeds
// a change queue; the main routine settles each burst and asks for a reload.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/ipc_client.hpp"
#include "shared/result.hpp"

namespace quarn::cli {

// How long a burst of changes is left to settle before the reload.
inline constexpr std::chrono::milliseconds kSettleDelay{150};

// $XDG_CONFIG_HOME/quarn, else $HOME/.config/quarn, else .config/quarn.
std::filesystem::path watch_config_dir();

// One watcher result: a change (of any kind, one or more paths) or an error.
struct WatchItem {
  bool is_error = false;
  std::string error;
};

// Unbounded FIFO between the watcher thread and the main routine.
class ChangeQueue {
 public:
  // Never waits; dropped silently once the queue is closed.
  void push(WatchItem item);
  void close();
  // Next item; nullopt once closed and empty.
  std::optional<WatchItem> wait_next();
  // Takes and drops whatever is queued now, without waiting.
  size_t drain();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<WatchItem> items_;
  bool closed_ = false;
};

// Recursive inotify watcher: writes, attribute changes, creations, deletions
// and moves only (opens and reads are left out, or the daemon's own reads
// during a reload would start the next one). New subdirectories are watched as they appear.
// Destroying it stops the thread and closes the queue.
class ConfigWatcher {
 public:
  static Result<std::unique_ptr<ConfigWatcher>> create(std::shared_ptr<ChangeQueue> queue);
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Watches `dir` and every directory below it, then starts delivering.
  Status watch_recursive(const std::filesystem::path& dir);

 private:
  ConfigWatcher(int inotify_fd, int stop_fd, std::shared_ptr<ChangeQueue> queue);
  int add_watch(const std::filesystem::path& dir, bool follow);
  void add_tree(const std::filesystem::path& dir);
  void add_below(const std::filesystem::path& dir);
  void loop();

  int inotify_fd_;
  int stop_fd_;
  std::shared_ptr<ChangeQueue> queue_;
  std::map<int, std::filesystem::path> dirs_;  // watch descriptor -> directory
  std::thread thread_;
};

// The main loop: wait for a change, let the burst settle, drop what queued
// meanwhile, reload; watcher errors are skipped. Ends with the first failed
// reload, or with success when the queue closes.
Status run_watch_loop(ChangeQueue& queue, const std::function<void()>& settle, const std::function<Status()>& reload);

Status run_reload_watch(const std::filesystem::path& socket);

}  // namespace quarn::cli
