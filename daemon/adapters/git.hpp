// Polls the user's git repositories: reports when one turns dirty or clean
// and when its branch's ahead/behind counts against the upstream change.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/adapters/mod.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/process.hpp"
#include "shared/result.hpp"

namespace quarnd {

// "3\t0\n" -> (3, 0): two white-space separated decimal u32 counts, each
// optionally with one leading "+"; later pieces are ignored.
std::optional<std::pair<uint32_t, uint32_t>> parse_ahead_behind(std::string_view text);

struct AheadBehind {
  uint32_t ahead = 0;
  uint32_t behind = 0;
  std::string branch;
};

struct RepoState {
  std::filesystem::path path;
  std::optional<std::pair<uint32_t, uint32_t>> ahead_behind;  // last reported
  std::optional<bool> dirty;                                  // last reported
  proc::ChildRef lingering;  // a timed-out git of this repository, until reaped
};

// The repositories under the configured roots, in root order. A root whose
// last component is "*" stands for the directories listed in its parent.
std::vector<RepoState> discover_repositories(const std::vector<std::string>& roots);

struct RepoCheck {
  size_t index = 0;
  quarn::Result<bool> status = quarn::Error("not checked");  // dirty?
  quarn::Result<std::optional<AheadBehind>> ahead_behind = quarn::Error("not checked");
  proc::ChildRef lingering;  // set when a command timed out
};

struct GitLimits {
  std::chrono::milliseconds command_limit{30000};  // per git command
  size_t capture_cap = 64 * 1024;                  // bytes kept per stream
};

// The checks of one repository: status, then ahead/behind and branch.
asio::awaitable<RepoCheck> git_status_poll(std::filesystem::path path, size_t index, proc::ChildRef lingering,
                                           GitLimits limits);

struct GitAdapter : AdapterHooks {
  std::vector<std::string> roots;
  std::chrono::milliseconds interval{2000};
  GitLimits limits;
  // Waits for the next tick. Empty: a timer whose first tick is due at once
  // and later ones at whole intervals after it, missed ticks taken back to back.
  std::function<asio::awaitable<void>()> tick;

  std::string_view name() const { return "git"; }
  // Ends only with "channel closed".
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
