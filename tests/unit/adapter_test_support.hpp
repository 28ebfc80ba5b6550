// Helpers for the adapter tests: a temporary fixture tree, and a supervisor
// run of one adapter whose log lines are captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/supervisor.hpp"
#include "tests/unit/scratch_dir.hpp"

namespace quarnd::test {

// A scratch directory used as a root prefix for sysfs and procfs fixtures.
class FixtureTree : public quarn_test::ScratchDir {
 public:
  std::string root() const { return ScratchDir::path().string(); }
  std::string path(const std::string& rel) const { return root() + "/" + rel; }

  // Writes a whole value at once, as sysfs and procfs show one: the text goes
  // to a file beside it that is then renamed over the attribute, so a poller
  // reading meanwhile sees the old value or the new one, never an empty file.
  void write(const std::string& rel, const std::string& text) const {
    const auto tmp = ScratchDir::write(rel + ".new", text);
    std::filesystem::rename(tmp, path(rel));
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
  void remove(const std::string& rel) const { std::filesystem::remove_all(path(rel)); }
  void fifo(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    ASSERT_EQ(::mkfifo(path(rel).c_str(), 0600), 0);
  }
};

// Runs `adapter` under the real supervisor until its first back-off, then
// shuts it down; returns the supervisor's log lines ("<message> <fields>").
// `before` and `after` run just around the loop (to take resources away).
template <Adapter A>
std::vector<std::string> supervisor_lines_until_first_backoff(A adapter, Sender<Event> raw_tx,
                                                              const std::function<void()>& before = {},
                                                              const std::function<void()>& after = {}) {
  ::setenv("NO_COLOR", "1", 1);
  log::install("info");
  asio::io_context io;
  WatchSender<bool> flag{false};
  Sleeper stop_at_first = [&flag](uint64_t, WatchReceiver<bool>&) -> asio::awaitable<SleepOutcome> {
    flag.set(true);
    co_return SleepOutcome::FlagChanged;
  };
  const std::string name(adapter.name());
  testing::internal::CaptureStdout();
  asio::co_spawn(io,
                 supervise_adapter(name, std::move(adapter), std::move(raw_tx), flag.subscribe(),
                                   std::make_shared<AdapterStatusMap>(), stop_at_first),
                 asio::detached);
  if (before) before();
  io.run_for(std::chrono::seconds(30));
  if (after) after();
  std::istringstream out(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  const std::string marker = std::string(kSupervisorTarget) + ": ";
  for (std::string line; std::getline(out, line);) {
    if (auto p = line.find(marker); p != std::string::npos) lines.push_back(line.substr(p + marker.size()));
  }
  return lines;
}

}  // namespace quarnd::test
