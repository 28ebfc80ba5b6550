// Tells how many items a bounded queue dropped: the first drop of a burst at
// once, later ones at most once per period, and the drops not yet told when
// the period after the last report ends. Every drop is counted in exactly
// one report, and a burst's last drops are told within a period of its end,
// not left for a later drop that may never come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace quarnd {

class DropReport {
 public:
  // `tell` gets the number of drops of one report; it runs on the thread
  // that dropped, or on the report's own thread, one report at a time.
  DropReport(std::chrono::milliseconds period, std::function<void(uint64_t dropped)> tell);
  ~DropReport();
  DropReport(const DropReport&) = delete;
  DropReport& operator=(const DropReport&) = delete;

  // Counts `n` drops (any thread).
  void dropped(uint64_t n = 1);

 private:
  void tell_pending(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point now);
  void run();

  const std::chrono::milliseconds period_;
  const std::function<void(uint64_t)> tell_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t pending_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_{};
  bool ending_ = false;
  // Started at the first drop that has to wait: it tells what is left when
  // the period ends.
  std::thread thread_;
};

}  // namespace quarnd
