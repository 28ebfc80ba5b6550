/*
 * Implements `reload --watch`. A ConfigWatcher thread polls an inotify descriptor together with an
 * eventfd used as a stop signal, and pushes one empty WatchItem per batch of events, or an error
 * item, into a shared ChangeQueue. It keeps a map from watch descriptors to directory paths, so a
 * subdirectory that is created or moved in can be watched by its full path. run_watch_loop
 * consumes the queue on the calling thread. The watcher thread starts only in watch_recursive, and
 * destroying the watcher stops the thread before it closes the queue.
 */
#include "cli/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/output.hpp"
#include "shared/glob.hpp"
#include "shared/paths.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {
// Attribute changes count too (chmod, touch); reads only ever raise
// IN_ACCESS, IN_OPEN and IN_CLOSE_NOWRITE, never IN_ATTRIB.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
}

// When user_config_dir gives nothing, the fallback is a relative path, so it resolves against the
// current working directory.
fs::path watch_config_dir() { return user_config_dir().value_or(".config/quarn"); }

void ChangeQueue::push(WatchItem item) {
  {
    std::lock_guard lock(m_);
    // Once closed, pushes are dropped. The notify happens after the lock is released so the woken
    // waiter does not block on the mutex.
    if (closed_) return;
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
}

void ChangeQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<WatchItem> ChangeQueue::wait_next() {
  std::unique_lock lock(m_);
  // The predicate guards against spurious wakeups. After close, items still queued are handed out
  // before nullopt is returned.
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  WatchItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

size_t ChangeQueue::drain() {
  std::lock_guard lock(m_);
  size_t n = items_.size();
  items_.clear();
  return n;
}

ConfigWatcher::ConfigWatcher(int inotify_fd, int stop_fd, std::shared_ptr<ChangeQueue> queue)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), queue_(std::move(queue)) {}

Result<std::unique_ptr<ConfigWatcher>> ConfigWatcher::create(std::shared_ptr<ChangeQueue> queue) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return Error::os(errno).context("failed to create the file watcher");
  int sfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sfd < 0) {
    int e = errno;
    ::close(ifd);
    return Error::os(e).context("failed to create the file watcher");
  }
  return std::unique_ptr<ConfigWatcher>(new ConfigWatcher(ifd, sfd, std::move(queue)));
}

ConfigWatcher::~ConfigWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(inotify_fd_);
  ::close(stop_fd_);
  // Closing the queue makes a waiting wait_next return nullopt, which ends run_watch_loop
  // successfully.
  queue_->close();
}

int ConfigWatcher::add_watch(const fs::path& dir, bool follow) {
  // Only the root is watched with links followed, so a symlinked config directory still works.
  // Subdirectories use IN_ONLYDIR, so a path that is no longer a directory fails to be added.
  uint32_t mask = kWatchMask | (follow ? 0u : static_cast<uint32_t>(IN_DONT_FOLLOW | IN_ONLYDIR));
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask);
  // inotify returns the existing descriptor when an inode is added again, so this assignment
  // replaces that directory's old path.
  if (wd >= 0) dirs_[wd] = dir;
  return wd;
}

// Watches `dir` and the directories below it (symbolic links not followed).
// Re-adding a watched directory updates its path, which keeps the map right
// after a directory was moved within the tree.
void ConfigWatcher::add_tree(const fs::path& dir) {
  if (add_watch(dir, false) < 0) {
    queue_->push(WatchItem{true, Error::os_text(errno)});
    return;
  }
  add_below(dir);
}

void ConfigWatcher::add_below(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    if (add_watch(it->path(), false) < 0) queue_->push(WatchItem{true, Error::os_text(errno)});
  }
  if (ec) queue_->push(WatchItem{true, ec.message()});
}

Status ConfigWatcher::watch_recursive(const fs::path& dir) {
  if (add_watch(dir, true) < 0) return Error::os(errno).context("failed to watch " + dir.string());
  add_below(dir);
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  return {};
}

void ConfigWatcher::loop() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      queue_->push(WatchItem{true, Error::os_text(errno)});
      return;
    }
    // Stop is checked before reading, so events still pending at shutdown are discarded.
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      queue_->push(WatchItem{true, Error::os_text(errno)});
      return;
    }
    bool changed = false;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Each record is a header followed by `len` bytes of NUL-padded name.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // IN_IGNORED marks a removed watch, for example a deleted directory, so its map entry is
      // dropped.
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        continue;
      }
      // An overflow means changes were lost: count it as one.
      changed = true;
      // A directory that is created or moved in gets watched along with everything below it,
      // because a plain inotify watch does not extend to new subdirectories.
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
        auto parent = dirs_.find(ev->wd);
        if (parent != dirs_.end()) add_tree(parent->second / ev->name);
      }
    }
    // One item is pushed per read, not per event, so ten events in a single read produce one item.
    if (changed) queue_->push(WatchItem{});
  }
}

Status run_watch_loop(ChangeQueue& queue, const std::function<void()>& settle, const std::function<Status()>& reload) {
  for (;;) {
    auto item = queue.wait_next();
    if (!item) return {};
    if (item->is_error) continue;
    settle();
    // Items queued during the settle delay are discarded. For example, a save that raises three
    // batches within 150 ms leads to one reload.
    queue.drain();
    if (auto st = reload(); !st) return st;
  }
}

Status run_reload_watch(const fs::path& socket) {
  fs::path dir = watch_config_dir();
  // The line is printed once the directory is watched: a directory that is
  // not there (or a watcher that cannot be made) fails without claiming it.
  auto queue = std::make_shared<ChangeQueue>();
  auto watcher = ConfigWatcher::create(queue);
  if (!watcher) return std::move(watcher).error();
  // This fails when the directory does not exist, before anything is printed.
  if (auto st = (*watcher)->watch_recursive(dir); !st) return st;
  write_out("watching " + dir.string() + " for changes...\n");
  std::fflush(stdout);

  return run_watch_loop(
      *queue, [] { std::this_thread::sleep_for(kSettleDelay); },
      [&]() -> Status {
        // A failed request ends the watch: run_watch_loop returns that error, and the watcher is
        // then destroyed with the rest of the locals.
        auto result = send_request(socket, "modules.reload", json::object());
        if (!result) return std::move(result).error();
        print_reload_result(*result);
        std::fflush(stdout);
        return {};
      });
}

}  // namespace quarn::cli
