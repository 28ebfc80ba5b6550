// Tells the git adapter which repositories may have changed since their last
// check, so that idle ones are not asked again. Each watched repository has
// inotify watches on its git directory (HEAD, index, config, FETCH_HEAD,
// packed-refs), the common directory of a linked worktree, every directory
// under refs/, and every directory of its working tree but ".git" entries.
// Everything git status and the upstream counts read lives there: a change
// to any of it (a ref moved by a commit or a fetch, a file written, created,
// removed or renamed) marks the repository.
//
// Not seen: a file rewritten through a descriptor that stays open (only
// closes after writing are watched, to keep a build's writes from flooding
// the queue). The adapter's slow full pass covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/unique_fd.hpp"

namespace quarnd {

class RepoWatcher {
 public:
  // `budget`: watches at most, over all repositories; `per_repo`: the
  // directories one repository may take (a larger tree is left unwatched
  // rather than crowding out many small ones).
  RepoWatcher(size_t budget, size_t per_repo);

  // False when inotify cannot be used at all.
  bool usable() const { return static_cast<bool>(fd_); }

  // Watches the repository at `path` under `id`, adding whatever is not
  // watched yet (a second call after a rescan picks up new directories).
  // False when it does not fit the budget, its git directory cannot be
  // found or a watch cannot be added; the caller then forgets it.
  bool watch(uint64_t id, const std::filesystem::path& path);
  // Watches the entries of the directory `dir` (those that come, go or are
  // renamed) under `id`: a directory that a "dir/*" root lists, or one it
  // lists that may turn into a repository. `added` tells whether the watch
  // is new. False when it cannot be watched.
  bool watch_entries(uint64_t id, const std::filesystem::path& dir, bool& added);
  // Drops every watch held for `id` alone.
  void forget(uint64_t id);

  // Readable when events are queued (for a wait on it; drain() reads them).
  int fd() const { return fd_.get(); }

  struct Changes {
    std::unordered_set<uint64_t> changed;  // something under its watches moved
    std::unordered_set<uint64_t> rescan;   // a directory came or went: watch again
    bool overflow = false;                 // events were lost: every repository may have changed
  };
  // Reads every queued event without waiting.
  Changes drain();

  size_t watches() const { return wds_.size(); }

 private:
  bool add(uint64_t id, const std::filesystem::path& dir, uint32_t mask, size_t& taken);
  bool add_tree(uint64_t id, const std::filesystem::path& dir, uint32_t mask, bool skip_dotgit, size_t& taken);

  quarn::UniqueFd fd_;
  size_t budget_, per_repo_;
  std::unordered_map<int, std::vector<uint64_t>> wds_;  // watch -> repositories under it
  std::unordered_map<uint64_t, std::vector<int>> repos_;
};

// The git directory of a working tree (".git" itself, or where its "gitdir:"
// line points) and its common directory (refs, config, packed-refs; the
// git directory unless a "commondir" file names another). Empty paths when
// `path` has neither.
struct GitDirs {
  std::filesystem::path git_dir, common_dir;
};
GitDirs locate_git_dirs(const std::filesystem::path& path);

}  // namespace quarnd
