#include "daemon/adapters/git.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cmath>
#include <charconv>
#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "daemon/adapters/git_watch.hpp"
#include "daemon/adapters/poller.hpp"
#include "daemon/hypr_socket.hpp"
#include "daemon/log.hpp"
#include "shared/glob.hpp"
#include "shared/paths.hpp"
#include "shared/unique_fd.hpp"
#include "shared/utf8.hpp"

namespace quarnd {

namespace fs = std::filesystem;
using quarn::Error;
using quarn::Result;

namespace {

constexpr const char* kTarget = "quarnd::adapters::git";
constexpr size_t kGitFileCap = 64 * 1024;


// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!quarn::is_white_space(quarn::decode_utf8(s, i))) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!quarn::is_white_space(quarn::decode_utf8(s, i))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The ".git" file of a linked worktree or submodule: a regular file (not a
// link, never a FIFO that would block the open) of at most 64 KiB, UTF-8,
// with a line starting "gitdir:".
bool gitdir_file(const fs::path& dotgit) {
  quarn::UniqueFd fd(::open(dotgit.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kGitFileCap) return false;
  }
  if (!quarn::is_valid_utf8(text)) return false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (trim(line).starts_with("gitdir:")) return true;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return false;
}

bool is_repository(const fs::path& candidate) {
  auto dotgit = candidate / ".git";
  struct stat st;
  if (::lstat(dotgit.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (S_ISREG(st.st_mode)) return gitdir_file(dotgit);
  return false;
}

// Splits "dir/*" (trailing separators ignored) into dir; nothing when the
// last component is not exactly "*".
std::optional<fs::path> glob_dir(const std::string& expanded) {
  std::string_view s(expanded);
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s == "*") return fs::path();
  if (s.size() < 2 || !s.ends_with("/*")) return std::nullopt;
  s.remove_suffix(2);
  // "/*" lists the root directory; "a//*" lists "a".
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return fs::path(s.empty() ? "/" : std::string(s));
}

// The poll only reads, and a repository may come from anywhere (a
// downloaded tarball under a watched root): no configuration may make git
// run a command for it. Command-line configuration (GIT_CONFIG_COUNT, which
// takes any key as it stands) outranks every file: the file-system monitor
// is off and no hook is found. The filter drivers a repository configures
// itself are switched off per check (git_status_poll).
//
// Nor may a check reach a remote. A partial clone missing an object makes
// git status fetch it from the promisor remote, through whatever transport
// the repository names: its core.sshCommand, remote.*.uploadpack or an
// "ext::" URL run as commands. GIT_NO_LAZY_FETCH stops the fetch itself
// (git 2.39.4 and later); GIT_ALLOW_PROTOCOL set to an empty list allows no
// transport at all and, unlike protocol.allow, cannot be undone by a
// repository's protocol.<name>.allow. No prompt, askpass program or
// credential helper may start either. A status that needs a missing object
// then fails as any other.
//
// Nor may it look beyond the directory where the repository was found: the
// work tree is that directory, whatever core.worktree the repository's
// configuration names (a repository that says "/" would have every check
// walk the whole disk). GIT_WORK_TREE outranks core.worktree.
std::vector<proc::EnvChange> git_environment(const fs::path& work_tree,
                                             const std::vector<std::pair<std::string, std::string>>& config = {}) {
  // A background poller must not take index.lock (the user's own git add
  // and commit need it), and variables that pin git to another repository
  // would point every check at it.
  std::error_code ec;
  fs::path absolute = fs::absolute(work_tree, ec);
  std::vector<proc::EnvChange> env = {
      {"GIT_OPTIONAL_LOCKS", "0"},    {"GIT_DIR", std::nullopt},         {"GIT_WORK_TREE", (ec ? work_tree : absolute).native()},
      {"GIT_INDEX_FILE", std::nullopt}, {"GIT_COMMON_DIR", std::nullopt}, {"GIT_NO_LAZY_FETCH", "1"},
      {"GIT_ALLOW_PROTOCOL", ""},     {"GIT_PROTOCOL_FROM_USER", "0"},   {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", ""},            {"SSH_ASKPASS", ""},
  };
  // An empty credential.helper clears every helper listed before it.
  std::vector<std::pair<std::string, std::string>> all = {{"core.fsmonitor", "false"},
                                                          {"core.hooksPath", "/dev/null"},
                                                          {"protocol.allow", "never"},
                                                          {"credential.helper", ""}};
  all.insert(all.end(), config.begin(), config.end());
  env.push_back({"GIT_CONFIG_COUNT", std::to_string(all.size())});
  for (size_t i = 0; i < all.size(); ++i) {
    env.push_back({"GIT_CONFIG_KEY_" + std::to_string(i), all[i].first});
    env.push_back({"GIT_CONFIG_VALUE_" + std::to_string(i), all[i].second});
  }
  return env;
}

std::string limit_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

struct GitRun {
  std::optional<proc::Output> out;  // when the command ran to its end
  std::optional<Error> error;       // could not start, or timed out
  proc::ChildRef lingering;
};

// git -C <path> <what> <args...>, captured, with the time limit.
asio::awaitable<GitRun> run_git(const fs::path& repo, std::string what, std::vector<std::string> args,
                                const GitLimits& limits,
                                std::vector<std::pair<std::string, std::string>> config = {}) {
  proc::Command cmd;
  cmd.argv = {"git", "-C", repo.native(), what};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  cmd.env = git_environment(repo, config);
  cmd.adapter_child = true;
  proc::CaptureLimits cap;
  cap.max_stdout = cap.max_stderr = limits.capture_cap;
  cap.time_limit = limits.command_limit;
  auto r = co_await proc::run_async(std::move(cmd), cap);
  GitRun out;
  if (!r) {
    out.error = Error("failed to spawn git " + what + ": " + r.error().message);
  } else if (r->timed_out) {
    out.error = Error("git " + what + " timed out after " + limit_text(limits.command_limit));
    out.lingering = std::move(r->lingering);
  } else {
    out.out = std::move(*r);
  }
  co_return out;
}

// What the repository's configuration changes for the check. The filter
// drivers it defines in its own configuration (local and worktree files,
// with what they include) are switched off: git status would run their
// clean command on any file whose recorded stat data no longer matches. The
// user's own drivers (global, system) keep working. And the untracked files
// are listed with "normal" (an untracked directory as one entry), never
// "all", which recurses into every untracked directory for the same clean
// or dirty answer; status.showUntrackedFiles "no" is kept.
struct RepositoryConfig {
  std::vector<std::pair<std::string, std::string>> config;
  std::string untracked = "normal";
  std::optional<Error> error;
  proc::ChildRef lingering;
};

// git's reading of a boolean false (newer gits take one for "no" here).
bool git_false(std::string_view v) {
  auto is = [&](std::string_view word) {
    return v.size() == word.size() &&
           std::equal(v.begin(), v.end(), word.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  return v.empty() || is("false") || is("no") || is("off") || v == "0";
}

asio::awaitable<RepositoryConfig> repository_config(const fs::path& repo, const GitLimits& limits) {
  std::vector<std::string> args{"-z", "--show-scope", "--get-regexp", "^(filter\\.|status\\.showuntrackedfiles$)"};
  auto run = co_await run_git(repo, "config", std::move(args), limits);
  RepositoryConfig out;
  if (run.error) {
    out.error = std::move(*run.error);
    out.lingering = std::move(run.lingering);
    co_return out;
  }
  // Exit status 1: no such key. Anything else unsuccessful leaves the
  // drivers unknown, and the status is not asked for.
  if (!run.out->status.success() && run.out->status.code != 1) {
    out.error = Error("git config exited with " + run.out->status.text() + ": " +
                      std::string(trim(quarn::lossy_utf8(run.out->err))));
    co_return out;
  }
  if (run.out->out_total > run.out->out.size()) {
    out.error = Error("git config listed more filter settings than are read");
    co_return out;
  }
  // Records of "scope NUL key [LF value] NUL", lowest precedence first.
  std::unordered_set<std::string> drivers;
  std::string_view text = run.out->out;
  auto field = [&]() {
    const size_t nul = text.find('\0');
    std::string_view f = text.substr(0, nul);
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    return f;
  };
  while (!text.empty()) {
    std::string_view scope = field(), entry = field();
    const size_t nl = entry.find('\n');
    std::string_view key = entry.substr(0, nl);
    std::optional<std::string_view> value;
    if (nl != std::string_view::npos) value = entry.substr(nl + 1);
    if (key == "status.showuntrackedfiles") {
      // A bare key is an error to git status, which then fails as before.
      if (value) out.untracked = git_false(*value) ? "no" : "normal";
      continue;
    }
    if (scope != "local" && scope != "worktree") continue;
    // filter.<driver>.<name>: the driver may hold dots of its own.
    const size_t last = key.rfind('.');
    if (!key.starts_with("filter.") || last <= 7) continue;
    std::string driver(key.substr(7, last - 7));
    if (!drivers.insert(driver).second) continue;
    out.config.emplace_back("filter." + driver + ".clean", "");
    out.config.emplace_back("filter." + driver + ".process", "");
    out.config.emplace_back("filter." + driver + ".required", "false");
  }
  co_return out;
}

struct ChannelClosed {};

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> parse_ahead_behind(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  uint32_t values[2];
  size_t pos = 0;
  for (auto& v : values) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view piece = text.substr(pos, end - pos);
    pos = end;
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
  }
  return std::pair{values[0], values[1]};
}

namespace {

// A "# branch.ab +A -B" header's two counts.
std::optional<std::pair<uint32_t, uint32_t>> header_counts(std::string_view rest) {
  auto count = [&](char sign, uint32_t& v) {
    if (rest.empty() || rest.front() != sign) return false;
    rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == 0) return false;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, v);
    if (ec != std::errc() || p != rest.data() + end) return false;
    rest.remove_prefix(end);
    return true;
  };
  uint32_t ahead = 0, behind = 0;
  if (!count('+', ahead) || rest.empty() || rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  if (!count('-', behind) || !rest.empty()) return std::nullopt;
  return std::pair{ahead, behind};
}

}  // namespace

PorcelainStatus parse_porcelain_status(std::string_view out) {
  PorcelainStatus st;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#')) {
      constexpr std::string_view kCounts = "# branch.ab ";
      if (line.starts_with(kCounts)) {
        st.ahead_behind = header_counts(line.substr(kCounts.size()));
        if (!st.ahead_behind) st.bad_counts = std::string(line);
      }
      continue;
    }
    // Entries ("1 ", "2 ", "u ", "? ") start with their kind; a line of
    // white space alone lists nothing.
    if (!st.dirty && !trim(quarn::lossy_utf8(line)).empty()) st.dirty = true;
  }
  return st;
}

namespace {

// The roots, expanded once. A plain root is tested once; a "dir/*" root is
// listed again at every call, so repositories made after start-up are found
// and ones removed drop out. Each "not a repository" and "cannot glob" line
// is logged once, not at every cycle.
class RepoFinder {
 public:
  explicit RepoFinder(const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
      std::string expanded = quarn::expand_home(root);
      roots_.push_back(Root{glob_dir(expanded), fs::path(expanded)});
    }
  }

  std::vector<fs::path> find() {
    // (path, the plain root it stands for, if any)
    std::vector<std::pair<fs::path, Root*>> candidates;
    for (auto& root : roots_) {
      if (root.glob) list(root, candidates);
      else candidates.emplace_back(root.plain, &root);
    }
    std::vector<fs::path> repos;
    not_repos_.clear();
    for (auto& [c, plain] : candidates) {
      // A plain root keeps the answer of its first test: once listed it
      // stays listed (and fails its checks if it goes away).
      bool repo = plain && plain->is_repo ? *plain->is_repo : is_repository(c);
      if (plain) plain->is_repo = repo;
      if (repo) {
        repos.push_back(std::move(c));
        continue;
      }
      if (skipped_.insert(c.native()).second)
        log::debug(kTarget, "git adapter: " + hypr::path_text(c) + " is not a git repository, skipping");
      if (!plain) not_repos_.push_back(std::move(c));
    }
    return repos;
  }

  // The directories whose entries decide what the next find() gives: the
  // directory each "dir/*" root lists, and the directories listed there that
  // are not repositories (a "git init" makes one). False when a "dir/*" root
  // cannot be listed: only listing it again finds it when it comes.
  bool listings(std::vector<fs::path>& out) const {
    bool all = true;
    for (const auto& root : roots_) {
      if (!root.glob) continue;
      if (root.glob_failing) all = false;
      else out.push_back(*root.glob);
    }
    out.insert(out.end(), not_repos_.begin(), not_repos_.end());
    return all;
  }

 private:
  struct Root {
    std::optional<fs::path> glob;  // the directory a "*" root lists
    fs::path plain;
    std::optional<bool> is_repo;  // a plain root, once tested
    bool glob_failing = false;
  };

  void list(Root& root, std::vector<std::pair<fs::path, Root*>>& out) {
    const fs::path& dir = *root.glob;
    DIR* d = ::opendir(dir.empty() ? "" : dir.c_str());
    if (!d) {
      if (!root.glob_failing)
        log::debug(kTarget, "git adapter: cannot glob " + hypr::path_text(dir) + ": " + Error::os_text(errno));
      root.glob_failing = true;
      return;
    }
    root.glob_failing = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      auto p = dir / name;
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(std::move(p), nullptr);
    }
    ::closedir(d);
  }

  std::vector<Root> roots_;
  std::unordered_set<std::string> skipped_;
  std::vector<fs::path> not_repos_;  // listed by a "dir/*" root at the last find()
};

}  // namespace

std::vector<RepoState> discover_repositories(const std::vector<std::string>& roots) {
  std::vector<RepoState> repos;
  for (auto& p : RepoFinder(roots).find()) {
    RepoState r;
    r.path = std::move(p);
    repos.push_back(std::move(r));
  }
  return repos;
}

asio::awaitable<RepoCheck> git_status_poll(fs::path path, size_t index, proc::ChildRef lingering, GitLimits limits,
                                           std::optional<std::pair<uint32_t, uint32_t>> reported) {
  RepoCheck check;
  check.index = index;
  if (lingering && !lingering->reaped()) {
    check.status = Error("previous git still running");
    check.ahead_behind = Error("previous git still running");
    check.lingering = std::move(lingering);
    co_return check;
  }

  auto config = co_await repository_config(path, limits);
  if (config.error) {
    check.status = *config.error;
    check.ahead_behind = config.lingering ? Error("previous git still running") : std::move(*config.error);
    check.lingering = std::move(config.lingering);
    co_return check;
  }
  // Argument lists are built before each co_await: g++ 12 cannot keep an
  // initializer list's array in a coroutine frame. --ahead-behind overrides
  // a status.aheadBehind=false of the user's, which would print "+? -?". A
  // submodule's own state would be asked of a git run in it, under the
  // submodule's configuration: only its recorded commit counts here.
  std::vector<std::string> args{"--porcelain=v2", "--branch", "--ahead-behind", "--ignore-submodules=dirty",
                                "--untracked-files=" + config.untracked};
  auto status = co_await run_git(path, "status", std::move(args), limits, std::move(config.config));
  if (status.error) {
    // Could not start, or timed out: neither answer is known.
    check.status = *status.error;
    check.ahead_behind = status.lingering ? Error("previous git still running") : std::move(*status.error);
    check.lingering = std::move(status.lingering);
    co_return check;
  }
  if (!status.out->status.success()) {
    check.status = Error("git status exited with " + status.out->status.text() + ": " +
                         std::string(trim(quarn::lossy_utf8(status.out->err))));
    check.ahead_behind = std::optional<AheadBehind>();  // no answer about an upstream either
    co_return check;
  }
  const auto& o = *status.out;
  PorcelainStatus parsed = parse_porcelain_status(o.out);
  // Judged on the whole stream: output beyond the kept part lists entries.
  check.status = parsed.dirty || o.out_total > o.out.size();
  if (parsed.bad_counts) {
    check.ahead_behind = Error("unexpected git status output: " + quarn::lossy_utf8(*parsed.bad_counts));
    co_return check;
  }
  if (!parsed.ahead_behind) {
    check.ahead_behind = std::optional<AheadBehind>();  // no upstream, detached, no commit yet
    co_return check;
  }
  AheadBehind ab{parsed.ahead_behind->first, parsed.ahead_behind->second, "HEAD"};
  if (reported != parsed.ahead_behind) {
    args = {"--abbrev-ref", "HEAD"};
    auto branch = co_await run_git(path, "rev-parse", std::move(args), limits);
    if (branch.error) {
      check.ahead_behind = std::move(*branch.error);
      check.lingering = std::move(branch.lingering);
      co_return check;
    }
    if (branch.out->status.success()) ab.branch = std::string(trim(quarn::lossy_utf8(branch.out->out)));
  }
  check.ahead_behind = std::optional<AheadBehind>(std::move(ab));
  co_return check;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWorkers = 4;

// One check for a worker: what it needs of its repository, copied, as the
// list may change while the check runs.
struct Job {
  uint64_t id = 0;
  fs::path path;
  proc::ChildRef lingering;
  std::optional<std::pair<uint32_t, uint32_t>> reported;
};

struct Done {
  uint64_t id = 0;
  Result<RepoCheck> result = Error("not checked");
  Clock::time_point started, ended;
};

// What the parts of one run share, all on the run's strand: the scheduler
// queues the repositories that are due, four workers check them, and the
// handler applies each result as it comes, so a repository whose checks
// stall holds up no other one.
struct RunState {
  std::vector<RepoState> repos;
  std::deque<Job> jobs;
  std::array<Waker, kWorkers> worker_wake;
  std::array<bool, kWorkers> worker_idle{};  // waiting for a job, and not yet woken
  std::deque<Done> done;
  Waker done_wake;
  size_t unhandled = 0;  // queued or running checks whose result is not applied yet
  Waker handled_wake;
  Waker due_wake;  // a result left its repository to be asked again
};

// Wakes as many idle workers as there are jobs queued, and no more: a tick
// that finds nothing due wakes none (each wake-up is a thread of the pool
// woken), and a busy worker takes the next job once it is done.
void wake_workers(RunState& r) {
  size_t jobs = r.jobs.size();
  for (size_t i = 0; i < kWorkers && jobs > 0; ++i) {
    if (!r.worker_idle[i]) continue;
    r.worker_idle[i] = false;
    r.worker_wake[i].notify();
    --jobs;
  }
}

asio::awaitable<void> check_worker(RunState* r, size_t me, GitLimits limits) {
  for (;;) {
    while (r->jobs.empty()) {
      r->worker_idle[me] = true;
      co_await r->worker_wake[me].wait();
    }
    r->worker_idle[me] = false;
    Job job = std::move(r->jobs.front());
    r->jobs.pop_front();
    Done d;
    d.id = job.id;
    d.started = Clock::now();
    try {
      d.result = co_await git_status_poll(std::move(job.path), 0, std::move(job.lingering), limits, job.reported);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      d.result = Error(e.what());
    } catch (const std::exception& e) {
      d.result = Error(e.what());
    }
    d.ended = Clock::now();
    r->done.push_back(std::move(d));
    r->done_wake.notify();
  }
}

Event repo_event(const char* kind, const std::string& repo_text) {
  return new_event(kind, AdapterSource::Git, json{{"repo", repo_text}});
}

Event ahead_behind_event(const std::string& repo_text, const AheadBehind& ab) {
  return new_event("ahead_behind.changed", AdapterSource::Git,
                   json{{"repo", repo_text}, {"ahead", ab.ahead}, {"behind", ab.behind}, {"branch", ab.branch}});
}

asio::awaitable<void> send_or_throw(Sender<Event>& tx, Event ev) {
  const bool sent = co_await tx.send_async(std::move(ev));
  if (!sent) throw ChannelClosed{};
}

std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Applies one check to its repository (gone from the list: nothing) and
// returns the events to send.
std::vector<Event> apply_check(RunState& r, Done& d, const GitSchedule& schedule, std::chrono::milliseconds interval) {
  auto it = std::find_if(r.repos.begin(), r.repos.end(), [&](const RepoState& s) { return s.id == d.id; });
  if (it == r.repos.end()) return {};
  RepoState& repo = *it;
  repo.in_flight = false;
  const std::string repo_text = hypr::path_text(repo.path);
  // A check that took long holds this repository's next one back in
  // proportion, so that however large it is it cannot keep a core busy.
  const Clock::duration hold = (d.ended - d.started) * schedule.slow_check_spacing;
  repo.not_before = d.ended + hold;
  if (hold > interval)
    log::debug(kTarget, "git adapter: checking " + repo_text + " took " + millis(d.ended - d.started) +
                            "; its next check waits " + millis(hold));
  std::vector<Event> events;
  // Asked again when next due, whatever its watches see.
  auto again = [&] {
    repo.pending = true;
    r.due_wake.notify();
  };
  if (!d.result.ok()) {
    log::warn(kTarget, "git adapter: check task failed to join: " + d.result.error().message);
    again();
    return events;
  }
  RepoCheck& check = d.result.value();
  if (check.lingering) repo.lingering = check.lingering;
  if (check.status.ok()) {
    bool dirty = check.status.value();
    if (!repo.dirty || *repo.dirty != dirty) {
      repo.dirty = dirty;
      events.push_back(repo_event(dirty ? "state.dirty" : "state.clean", repo_text));
    }
  } else {
    again();
    log::warn(kTarget, "git adapter: status check failed for " + repo_text + ": " + check.status.error().message);
  }
  if (!check.ahead_behind.ok()) {
    again();
    log::debug(kTarget,
               "git adapter: ahead/behind check failed for " + repo_text + ": " + check.ahead_behind.error().message);
  } else if (auto& ab = check.ahead_behind.value()) {
    std::pair<uint32_t, uint32_t> counts{ab->ahead, ab->behind};
    if (repo.ahead_behind != counts) {
      repo.ahead_behind = counts;
      events.push_back(ahead_behind_event(repo_text, *ab));
    }
  }
  return events;
}

// Applies the results in the order they come; one repository's status event
// precedes its ahead/behind event.
asio::awaitable<void> result_handler(RunState* r, Sender<Event>* tx, GitSchedule schedule,
                                     std::chrono::milliseconds interval) {
  for (;;) {
    while (r->done.empty()) co_await r->done_wake.wait();
    Done d = std::move(r->done.front());
    r->done.pop_front();
    for (auto& ev : apply_check(*r, d, schedule, interval)) co_await send_or_throw(*tx, std::move(ev));
    --r->unhandled;
    r->handled_wake.notify();
  }
}

// Takes the repositories found now into the run's list: one already listed
// keeps its remembered values (the n-th listing of a path takes over the
// n-th state of that path); a new one starts with none; one gone is dropped.
void relist(std::vector<RepoState>& repos, std::vector<fs::path> found, uint64_t& next_id, RepoWatcher* watcher) {
  if (found.size() == repos.size() &&
      std::equal(found.begin(), found.end(), repos.begin(), [](auto& p, auto& r) { return p == r.path; }))
    return;
  std::unordered_map<std::string, std::deque<size_t>> old;
  for (size_t i = 0; i < repos.size(); ++i) old[repos[i].path.native()].push_back(i);
  std::vector<bool> kept(repos.size(), false);
  std::vector<RepoState> next;
  next.reserve(found.size());
  for (auto& p : found) {
    auto it = old.find(p.native());
    if (it != old.end() && !it->second.empty()) {
      size_t i = it->second.front();
      it->second.pop_front();
      kept[i] = true;
      next.push_back(std::move(repos[i]));
    } else {
      RepoState r;
      r.path = std::move(p);
      r.id = next_id++;
      next.push_back(std::move(r));
    }
  }
  for (size_t i = 0; i < repos.size(); ++i)
    if (!kept[i] && watcher) watcher->forget(repos[i].id);
  repos = std::move(next);
}

// The part of the list the slow full pass asks in one tick.
double full_pass_share(size_t n, const GitSchedule& schedule, std::chrono::milliseconds interval) {
  return static_cast<double>(n) * static_cast<double>(interval.count()) /
         static_cast<double>(std::max<int64_t>(1, schedule.full_pass.count()));
}

// The repositories this cycle checks, ascending. See GitSchedule. One
// whose check still runs, or whose last check holds it back until later, is
// left for a later cycle (and stays pending).
std::vector<size_t> due_repositories(std::vector<RepoState>& repos, const GitSchedule& schedule,
                                     std::chrono::milliseconds interval, std::unique_ptr<RepoWatcher>& watcher,
                                     size_t& turn, double& credit, uint64_t ticks) {
  std::vector<size_t> due;
  const size_t n = repos.size();
  const auto now = Clock::now();
  auto held = [&](const RepoState& r) { return r.in_flight || now < r.not_before; };
  if (n <= schedule.watch_above) {
    // Few enough to ask every one each cycle; watches start afresh if the
    // list grows again.
    if (watcher) {
      watcher.reset();
      for (auto& r : repos) r.watch = RepoState::Watch::Untried;
    }
    for (size_t i = 0; i < n; ++i)
      if (!held(repos[i])) due.push_back(i);
  } else {
    if (!watcher) watcher = std::make_unique<RepoWatcher>(schedule.watch_budget, schedule.watches_per_repo);
    const RepoWatcher::Changes changes = watcher->drain();
    for (auto& r : repos) {
      if (changes.changed.contains(r.id)) r.pending = true;
      if (r.watch == RepoState::Watch::Watched && (changes.overflow || changes.rescan.contains(r.id)))
        r.watch = RepoState::Watch::Untried;
      if (r.watch == RepoState::Watch::Untried) {
        // Watched before it is checked: a change after this point is seen.
        if (watcher->watch(r.id, r.path)) {
          r.watch = RepoState::Watch::Watched;
        } else {
          watcher->forget(r.id);
          r.watch = RepoState::Watch::Unwatchable;
        }
        r.pending = true;
      }
      if (changes.overflow) r.pending = true;
    }
    // The slow full pass, spread over its ticks: n * interval / full_pass
    // repositories a tick (also for ticks slept through), the fraction
    // carried to the next cycle.
    credit += full_pass_share(n, schedule, interval) * static_cast<double>(ticks);
    const size_t per_cycle = std::min(n, static_cast<size_t>(credit));
    credit -= static_cast<double>(per_cycle);
    for (size_t j = 0; j < per_cycle; ++j) repos[(turn + j) % n].pending = true;
    turn = n ? (turn + per_cycle) % n : 0;
    for (size_t i = 0; i < n; ++i)
      if ((repos[i].pending || repos[i].watch != RepoState::Watch::Watched) && !held(repos[i])) due.push_back(i);
  }
  for (size_t i : due) repos[i].pending = false;
  return due;
}

// How many ticks a run whose repositories are all watched may sleep
// through when nothing changes: until the slow full pass's next turn. None
// while a repository is due at each tick (not watched, or to be asked
// again after a failure or a long check) or the watches do not cover what a
// "dir/*" root lists.
std::optional<uint64_t> quiet_ticks(const std::vector<RepoState>& repos, const RepoWatcher* watcher,
                                    bool listings_watched, const GitSchedule& schedule,
                                    std::chrono::milliseconds interval, double credit) {
  if (!watcher || !watcher->usable() || !listings_watched || repos.size() <= schedule.watch_above) return std::nullopt;
  for (const auto& r : repos)
    if (r.pending || r.watch != RepoState::Watch::Watched) return std::nullopt;
  // A day at most: a full pass that long (or none) still wakes the run.
  const uint64_t most = std::max<uint64_t>(1, std::chrono::hours(24) / std::max(interval, std::chrono::milliseconds(1)));
  const double share = full_pass_share(repos.size(), schedule, interval);
  if (share <= 0) return most;
  const double ticks = std::ceil((1.0 - credit) / share);
  return std::clamp<uint64_t>(ticks < 1 ? 1 : static_cast<uint64_t>(std::min(ticks, 1e12)), 1, most);
}

// The inotify descriptor of the run's watcher, waited on through the
// context's reactor for one sleep, and handed back (not closed) when it
// ends, however it ends: the watcher owns it and may close it at the next
// cycle. The reactor is edge-triggered and drops a readiness that comes
// while no wait is queued (as the one it sees when the descriptor is
// registered, for events queued before the sleep), so the wait is queued
// first and the descriptor looked at after: what came before the wait is
// still in it, and what comes after reaches the wait.
class ChangeWait {
 public:
  ChangeWait(asio::any_io_executor ex, const RepoWatcher& watcher)
      : descriptor_(std::move(ex), watcher.fd()), changed_(std::make_shared<Waker>()) {
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read, [changed = changed_](asio::error_code ec) {
      if (!ec) changed->wake();
    });
    pollfd p{watcher.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) changed_->wake();
  }
  ~ChangeWait() { (void)descriptor_.release(); }
  ChangeWait(const ChangeWait&) = delete;
  ChangeWait& operator=(const ChangeWait&) = delete;
  // Completes once the descriptor is readable (at once when it already was).
  asio::awaitable<void> wait() { return changed_->wait(); }

 private:
  asio::posix::stream_descriptor descriptor_;
  // Shared with the queued wait's handler, which may run after the sleep.
  std::shared_ptr<Waker> changed_;
};

enum class QuietEnd { Tick, Woken };

// Sleeps until `tick`, until the watches see something, or until a result
// leaves its repository due again.
asio::awaitable<QuietEnd> sleep_quietly(const RepoWatcher& watcher, asio::steady_timer& timer, Waker& due,
                                        Clock::time_point tick) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  ChangeWait changes(ex, watcher);
  timer.expires_at(tick);
  auto ended = co_await (timer.async_wait(asio::use_awaitable) ||
                         changes.wait() ||
                         due.wait());
  co_return ended.index() == 0 ? QuietEnd::Tick : QuietEnd::Woken;
}

// The run's id for the watches of what "dir/*" roots list: no repository's.
constexpr uint64_t kListings = 0;

}  // namespace

asio::awaitable<quarn::Status> GitAdapter::run(Sender<Event> raw_tx) {
  using namespace asio::experimental::awaitable_operators;
  log::debug(kTarget, "git adapter started");
  RepoFinder finder(roots);
  RunState r;
  uint64_t next_id = 1;
  std::unique_ptr<RepoWatcher> watcher;
  relist(r.repos, finder.find(), next_id, nullptr);
  if (r.repos.empty()) log::debug(kTarget, "git adapter: no git repositories found under configured roots");

  // Each tick queues the repositories that are due; the checks run and are
  // applied beside it, so a slow one never delays the next tick. While every
  // repository is watched and none is due, the run sleeps through the ticks
  // (no thread of the context wakes for it) until its watches see a change,
  // a result leaves its repository due or the slow full pass has a turn; a
  // change is then checked at the next tick, as before.
  auto scheduler = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Ticker ticker(ex, interval);
    asio::steady_timer quiet(ex);
    size_t turn = 0;
    double credit = 0;
    uint64_t ticks = 1;
    bool at_tick = false;  // a quiet sleep ended at the tick itself
    std::vector<fs::path> listings;
    for (bool first = true;; first = false) {
      if (tick) co_await tick();
      else if (!at_tick) ticks = co_await ticker.wait();
      at_tick = false;
      if (!first) relist(r.repos, finder.find(), next_id, watcher.get());
      if (r.repos.empty()) continue;
      for (size_t i : due_repositories(r.repos, schedule, interval, watcher, turn, credit, ticks)) {
        RepoState& repo = r.repos[i];
        repo.in_flight = true;
        r.jobs.push_back(Job{repo.id, repo.path, repo.lingering, repo.ahead_behind});
        ++r.unhandled;
      }
      wake_workers(r);
      // A tick hook stands for the timer: the cycle it lets run ends once
      // every result is in.
      if (tick) {
        while (r.unhandled > 0) co_await r.handled_wake.wait();
        continue;
      }
      // What a "dir/*" root lists is watched too, so that a repository made
      // there wakes the run. A watch added now may have missed a change
      // since the listing: the run sleeps only from the next cycle on.
      bool listings_watched = true;
      if (watcher) {
        listings.clear();
        listings_watched = finder.listings(listings);
        for (const auto& dir : listings) {
          bool added = false;
          if (!watcher->watch_entries(kListings, dir, added) || added) listings_watched = false;
        }
      }
      if (auto sleep = quiet_ticks(r.repos, watcher.get(), listings_watched, schedule, interval, credit)) {
        const auto until = ticker.tick_after(*sleep);
        if (co_await sleep_quietly(*watcher, quiet, r.due_wake, until) == QuietEnd::Tick) {
          ticks = ticker.reached(until);
          at_tick = true;
        }
      }
    }
  };
  try {
    co_await (scheduler() && result_handler(&r, &raw_tx, schedule, interval) && check_worker(&r, 0, limits) &&
              check_worker(&r, 1, limits) && check_worker(&r, 2, limits) && check_worker(&r, 3, limits));
  } catch (const ChannelClosed&) {
    co_return Error("channel closed");
  }
  co_return Error("channel closed");
}

}  // namespace quarnd
