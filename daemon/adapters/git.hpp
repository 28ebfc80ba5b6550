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

#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/process.hpp"
#include "shared/result.hpp"

namespace quarnd {

// "3\t0\n" -> (3, 0): two white-space separated decimal u32 counts, each
// optionally with one leading "+"; later pieces are ignored.
std::optional<std::pair<uint32_t, uint32_t>> parse_ahead_behind(std::string_view text);

// What one `git status --porcelain=v2 --branch` says: dirty when it lists
// any entry (changed, staged, unmerged or untracked); the counts from its
// "# branch.ab +A -B" header, which git prints only for a branch whose
// upstream exists. A header that is there but not two such counts is kept
// in `bad_counts`. Never fails, whatever the bytes.
struct PorcelainStatus {
  bool dirty = false;
  std::optional<std::pair<uint32_t, uint32_t>> ahead_behind;
  std::optional<std::string> bad_counts;
};
PorcelainStatus parse_porcelain_status(std::string_view out);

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

  // How the run schedules it (see GitAdapter::run).
  enum class Watch : uint8_t { Untried, Watched, Unwatchable };
  uint64_t id = 0;       // the run's name for it, stable while it stays listed
  bool pending = true;   // may have changed since its last check
  Watch watch = Watch::Untried;
  bool in_flight = false;                             // a check of it is queued or running
  std::chrono::steady_clock::time_point not_before{};  // its next check, at the earliest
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

// The check of one repository: one git status answers dirty and the
// upstream counts; the branch name is asked for only when the counts differ
// from `reported` (the pair last reported), since nothing else uses it.
asio::awaitable<RepoCheck> git_status_poll(std::filesystem::path path, size_t index, proc::ChildRef lingering,
                                           GitLimits limits,
                                           std::optional<std::pair<uint32_t, uint32_t>> reported = std::nullopt);

// Repositories are checked every cycle while there are at most
// `watch_above` of them. With more, a repository is checked only when its
// watches saw a change, when it cannot be watched, when its last check
// failed, and otherwise in turn, so that each is checked at least once per
// `full_pass`.
//
// A check that took d holds its repository's next one back until
// d * `slow_check_spacing` after it ended (when that is later than the next
// tick), so no repository takes more than a tenth of a core, however large.
struct GitSchedule {
  size_t watch_above = 10;
  std::chrono::milliseconds full_pass{300000};
  size_t watch_budget = 8192;  // inotify watches, over all repositories
  size_t watches_per_repo = 1024;
  unsigned slow_check_spacing = 9;
};

struct GitAdapter : AdapterHooks {
  std::vector<std::string> roots;
  std::chrono::milliseconds interval{2000};
  GitLimits limits;
  GitSchedule schedule;
  // Waits for the next tick. Empty: a timer whose first tick is due at once
  // and later ones at whole intervals after it; ticks missed are skipped.
  // Each tick queues the repositories that are due and goes on; their
  // results are applied as they come. With a hook, the cycle it lets run
  // ends once all of its results are applied.
  std::function<asio::awaitable<void>()> tick;

  std::string_view name() const { return "git"; }
  // Ends only with "channel closed".
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
