// The filesystem adapter: watches the project roots recursively with inotify
// and reports changed files and new build artifacts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/adapters/blocking_loop.hpp"
#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// Expands a leading "~" and the first component that is exactly "*" of each
// root (directories only, in byte order); never fails, problems are logged.
std::vector<std::string> expand_roots(const std::vector<std::string>& roots);

// The "detected" events of the roots that hold a project marker (.git,
// Cargo.toml, package.json, go.mod), in root order.
std::vector<Event> detect_projects(const std::vector<std::string>& roots);

// The last "file.changed" instant per path: one per 300 ms and path.
//
// A change that completes a save (the writer closed the file, or renamed it
// into place, or a directory was made) is told at once, unless the path was
// told less than 300 ms before: then it is held until that window ends. Any
// other change (a write with no close yet, a removal, a move away) is held
// until 300 ms after it, or after the last report if that ends later, and
// told then unless a completing change told it first: one save is one
// report, and a file appended to without a close is told once per window.
// A change of attributes only inside the window of a report is part of that
// save. Past 4096 entries, entries old enough to suppress nothing are
// dropped.
class DebounceTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{300};
  static constexpr size_t kPruneAbove = 4096;

  enum class Change { Settled, Pending, Attribute };

  // True when a change of `path` at `now` is to be reported (and recorded);
  // false when it is held until its window ends, or absorbed.
  bool admit(const std::string& path, Clock::time_point now, Change change = Change::Settled);
  // When the first held change falls due, if any is held.
  std::optional<Clock::time_point> next_due() const;
  // The paths whose held change is due at `now`, earliest first; each is
  // recorded as reported at `now`, which starts its next window.
  std::vector<std::string> take_due(Clock::time_point now);
  size_t size() const { return last_.size(); }

 private:
  struct Entry {
    std::optional<Clock::time_point> reported;
    bool held = false;
    Clock::time_point due{};
  };
  std::unordered_map<std::string, Entry> last_;
  std::multimap<Clock::time_point, std::string> due_;
  size_t prune_at_ = kPruneAbove;
};

enum class PathEventKind { Create, Other };

// The raw event for a change of `path` below `root`, if any: inside a build
// output directory (dist, build, target) only creations count, as
// "build_artifact.created"; nothing inside .git or node_modules; elsewhere
// "file.changed", debounced per path.
std::optional<Event> classify_path_event(const std::string& root, const std::string& path, PathEventKind kind,
                                         DebounceTable& debounce,
                                         DebounceTable::Clock::time_point now = DebounceTable::Clock::now(),
                                         DebounceTable::Change change = DebounceTable::Change::Settled);

struct FilesystemAdapter : AdapterHooks {
  std::vector<std::string> roots;  // as configured, expanded at every run

  std::string name() const { return "filesystem"; }
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

// For tests: when set, called on the thread that walks (the watch loop's, or
// for the walk of a root's own directory one of the threads that look roots
// up) with each directory below the start of a walk just before it is
// opened to be listed (its watch is in place by then), and with a root's own
// directory just before the walk of it off the loop's thread lists it, so
// that a test can change the tree at exactly that point. Never set by the
// daemon.
extern std::function<void(const std::string& dir)> filesystem_walk_hook;

// The whole run on the loop's thread: roots, watches, then events until the
// raw-event queue closes or `stop` is raised (success) or the watch cannot be
// read (error). A root that is missing, or goes, is looked for again while
// the run lasts; only roots that expand to nothing, or none of which can be
// watched, end it at once (error).
quarn::Status filesystem_watch_loop(const std::vector<std::string>& configured_roots, Sender<Event>& raw_tx,
                                    const StopSignal& stop);

}  // namespace quarnd
