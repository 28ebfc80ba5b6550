#include "daemon/adapters/git.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "daemon/hypr_socket.hpp"
#include "daemon/log.hpp"
#include "shared/glob.hpp"
#include "shared/unique_fd.hpp"
#include "shared/utf8.hpp"

namespace quarnd {

namespace fs = std::filesystem;
using quarn::Error;
using quarn::Result;

namespace {

constexpr const char* kTarget = "quarnd::adapters::git";
constexpr size_t kGitFileCap = 64 * 1024;

std::string lossy(std::string_view s) {
  if (quarn::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = quarn::decode_utf8(s, i);
    quarn::append_utf8(out, cp == quarn::kInvalidCodePoint ? U'\uFFFD' : cp);
  }
  return out;
}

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

void list_directories(const fs::path& dir, std::vector<fs::path>& out) {
  DIR* d = ::opendir(dir.empty() ? "" : dir.c_str());
  if (!d) {
    log::debug(kTarget, "git adapter: cannot glob " + hypr::path_text(dir) + ": " + Error::os_text(errno));
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    auto p = dir / name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  ::closedir(d);
}

const std::vector<proc::EnvChange>& git_environment() {
  // A background poller must not take index.lock (the user's own git add
  // and commit need it), and variables that pin git to one repository would
  // point every check at it.
  static const std::vector<proc::EnvChange> env = {
      {"GIT_OPTIONAL_LOCKS", "0"},    {"GIT_DIR", std::nullopt},         {"GIT_WORK_TREE", std::nullopt},
      {"GIT_INDEX_FILE", std::nullopt}, {"GIT_COMMON_DIR", std::nullopt},
  };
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
                                const GitLimits& limits) {
  proc::Command cmd;
  cmd.argv = {"git", "-C", repo.native(), what};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  cmd.env = git_environment();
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

std::vector<RepoState> discover_repositories(const std::vector<std::string>& roots) {
  std::vector<fs::path> candidates;
  for (const auto& root : roots) {
    std::string expanded = quarn::expand_home(root);
    if (auto dir = glob_dir(expanded)) list_directories(*dir, candidates);
    else candidates.emplace_back(expanded);
  }
  std::vector<RepoState> repos;
  for (auto& c : candidates) {
    if (is_repository(c)) repos.push_back(RepoState{std::move(c), std::nullopt, std::nullopt, nullptr});
    else log::debug(kTarget, "git adapter: " + hypr::path_text(c) + " is not a git repository, skipping");
  }
  return repos;
}

asio::awaitable<RepoCheck> git_status_poll(fs::path path, size_t index, proc::ChildRef lingering,
                                           GitLimits limits) {
  RepoCheck check;
  check.index = index;
  if (lingering && !lingering->reaped()) {
    check.status = Error("previous git still running");
    check.ahead_behind = Error("previous git still running");
    check.lingering = std::move(lingering);
    co_return check;
  }

  // Argument lists are built before each co_await: g++ 12 cannot keep an
  // initializer list's array in a coroutine frame.
  std::vector<std::string> args{"--porcelain"};
  auto status = co_await run_git(path, "status", std::move(args), limits);
  if (status.error) {
    check.status = std::move(*status.error);
  } else if (!status.out->status.success()) {
    check.status = Error("git status exited with " + status.out->status.text() + ": " +
                         std::string(trim(lossy(status.out->err))));
  } else {
    // Judged on the whole stream: output beyond the kept part is not blank.
    const auto& o = *status.out;
    check.status = o.out_total > o.out.size() || !trim(lossy(o.out)).empty();
  }
  if (status.lingering) {
    check.lingering = std::move(status.lingering);
    check.ahead_behind = Error("previous git still running");
    co_return check;
  }

  args = {"--left-right", "--count", "HEAD...@{upstream}"};
  auto counts = co_await run_git(path, "rev-list", std::move(args), limits);
  if (counts.error) {
    check.ahead_behind = std::move(*counts.error);
    check.lingering = std::move(counts.lingering);
    co_return check;
  }
  if (!counts.out->status.success()) {
    check.ahead_behind = std::optional<AheadBehind>();  // no upstream, detached, no commit yet
    co_return check;
  }
  std::string counts_text = lossy(counts.out->out);
  auto pair = parse_ahead_behind(counts_text);
  if (!pair) {
    check.ahead_behind = Error("unexpected git rev-list output: " + counts_text);
    co_return check;
  }

  args = {"--abbrev-ref", "HEAD"};
  auto branch = co_await run_git(path, "rev-parse", std::move(args), limits);
  if (branch.error) {
    check.ahead_behind = std::move(*branch.error);
    check.lingering = std::move(branch.lingering);
    co_return check;
  }
  AheadBehind ab{pair->first, pair->second, "HEAD"};
  if (branch.out->status.success()) ab.branch = std::string(trim(lossy(branch.out->out)));
  check.ahead_behind = std::optional<AheadBehind>(std::move(ab));
  co_return check;
}

namespace {

// One cycle's shared state: four workers take the repositories in list
// order; the handler applies the results in list order as they complete.
struct Cycle {
  std::vector<RepoState>* repos;
  GitLimits limits;
  size_t next = 0;
  std::vector<std::optional<Result<RepoCheck>>> results;
  Waker ready;
};

asio::awaitable<void> cycle_worker(Cycle* c) {
  while (c->next < c->repos->size()) {
    size_t i = c->next++;
    auto& repo = (*c->repos)[i];
    try {
      c->results[i] = co_await git_status_poll(repo.path, i, repo.lingering, c->limits);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      c->results[i] = Error(e.what());
    } catch (const std::exception& e) {
      c->results[i] = Error(e.what());
    }
    c->ready.notify();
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

asio::awaitable<void> cycle_handler(Cycle* c, Sender<Event>* tx) {
  for (size_t i = 0; i < c->repos->size(); ++i) {
    while (!c->results[i]) co_await c->ready.wait();
    auto& repo = (*c->repos)[i];
    auto& result = *c->results[i];
    if (!result.ok()) {
      log::warn(kTarget, "git adapter: check task failed to join: " + result.error().message);
      continue;
    }
    RepoCheck& check = result.value();
    if (check.lingering) repo.lingering = check.lingering;
    const std::string repo_text = hypr::path_text(repo.path);
    if (check.status.ok()) {
      bool dirty = check.status.value();
      if (!repo.dirty || *repo.dirty != dirty) {
        repo.dirty = dirty;
        co_await send_or_throw(*tx, repo_event(dirty ? "state.dirty" : "state.clean", repo_text));
      }
    } else {
      log::warn(kTarget, "git adapter: status check failed for " + repo_text + ": " + check.status.error().message);
    }
    if (!check.ahead_behind.ok()) {
      log::debug(kTarget,
                 "git adapter: ahead/behind check failed for " + repo_text + ": " + check.ahead_behind.error().message);
    } else if (auto& ab = check.ahead_behind.value()) {
      std::pair<uint32_t, uint32_t> counts{ab->ahead, ab->behind};
      if (repo.ahead_behind != counts) {
        repo.ahead_behind = counts;
        co_await send_or_throw(*tx, ahead_behind_event(repo_text, *ab));
      }
    }
  }
}

}  // namespace

asio::awaitable<quarn::Status> GitAdapter::run(Sender<Event> raw_tx) {
  using namespace asio::experimental::awaitable_operators;
  log::debug(kTarget, "git adapter started");
  std::vector<RepoState> repos = discover_repositories(roots);
  if (repos.empty()) log::debug(kTarget, "git adapter: no git repositories found under configured roots");

  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    if (tick) {
      co_await tick();
    } else {
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      due += interval;
    }
    if (repos.empty()) continue;
    Cycle cycle{&repos, limits};
    cycle.results.resize(repos.size());
    try {
      co_await (cycle_worker(&cycle) && cycle_worker(&cycle) && cycle_worker(&cycle) && cycle_worker(&cycle) &&
                cycle_handler(&cycle, &raw_tx));
    } catch (const ChannelClosed&) {
      co_return Error("channel closed");
    }
  }
}

}  // namespace quarnd
