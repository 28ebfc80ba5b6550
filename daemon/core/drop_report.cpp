/*
 * Counts drops under one mutex and tells them either at once on the dropping thread, when no
 * report was made yet or a period has passed since the last one, or later on a helper thread
 * started at the first drop that has to wait. The helper sleeps until drops are pending, then
 * until the period after the last report ends, and tells what is pending then. The destructor sets
 * ending_ and joins it.
 */
#include "daemon/core/drop_report.hpp"

#include <pthread.h>

#include <system_error>

namespace quarnd {

DropReport::DropReport(std::chrono::milliseconds period, std::function<void(uint64_t)> tell)
    : period_(period), tell_(std::move(tell)) {}

DropReport::~DropReport() {
  {
    std::lock_guard lock(m_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DropReport::dropped(uint64_t n) {
  std::unique_lock lock(m_);
  pending_ += n;
  const auto now = std::chrono::steady_clock::now();
  // Example with a 1000 ms period: a drop at 0 ms is told at once, drops at 200 and 400 ms wait,
  // and the thread tells 2 at 1000 ms.
  if (!reported_ || now - last_report_ >= period_) {
    tell_pending(lock, now);
    return;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "quarnd-drops");
        run();
      });
    } catch (const std::system_error&) {
      // Without the thread nothing would tell them later: told now.
      tell_pending(lock, now);
      return;
    }
  }
  cv_.notify_one();
}

// Told under the lock: reports come out in the order of their counts.
void DropReport::tell_pending(std::unique_lock<std::mutex>&, std::chrono::steady_clock::time_point now) {
  const uint64_t n = pending_;
  pending_ = 0;
  reported_ = true;
  last_report_ = now;
  if (tell_) tell_(n);
}

void DropReport::run() {
  std::unique_lock lock(m_);
  while (!ending_) {
    if (pending_ == 0) {
      cv_.wait(lock, [&] { return ending_ || pending_ > 0; });
      continue;
    }
    const auto due = last_report_ + period_;
    if (cv_.wait_until(lock, due, [&] { return ending_; })) break;
    if (pending_ > 0 && std::chrono::steady_clock::now() >= due) tell_pending(lock, std::chrono::steady_clock::now());
  }
}

}  // namespace quarnd
