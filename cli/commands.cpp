#include "cli/commands.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "cli/events.hpp"
#include "cli/hooks.hpp"
#include "cli/ipc_client.hpp"
#include "cli/modules.hpp"
#include "cli/output.hpp"
#include "cli/store.hpp"
#include "cli/watch.hpp"
#include "shared/tuning.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {

Status request_and_print_json(const fs::path& socket, std::string_view method, json params) {
  auto result = send_request(socket, method, std::move(params));
  if (!result) return std::move(result).error();
  return print_json(*result);
}

// Field `n` (from 1) of /proc/PID/stat, counted after the command name's
// closing parenthesis; 0 when it cannot be read.
unsigned long long stat_field(long pid, int n) {
  std::string stat;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re")) {
    char buf[1024];
    size_t len = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    stat.assign(buf, len);
  }
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  int field = 2;
  for (size_t i = at + 1; i < stat.size(); ++i) {
    if (stat[i] != ' ') continue;
    if (++field == n) return std::strtoull(stat.c_str() + i + 1, nullptr, 10);
  }
  return 0;
}

// Waits until process `pid` has ended: the previous report of the same
// shell, whose own report must reach quarnd first. Only a child of this
// process, or a process of this one's session (the shell's terminal) that
// started before it, is waited for: a process id can be reused soon
// (pid_max is often 32768), and any other process holding it, a long-lived
// shell of another terminal say, would hold the report up. The wait has no time limit of its own while
// quarnd answers (asked once a minute): on a busy machine a shell's reports
// can lag minutes behind its commands, and a report that stopped waiting
// would pass the ones before it. It ends when quarnd does not answer (the
// previous report cannot get through either, and waiting reports would pile
// up) and after ten minutes at most, which no report that can get through
// takes. Read through a pidfd, so the wait costs no polling.
void wait_for_process_end(long pid, const fs::path& socket) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  constexpr int kParent = 4, kSession = 6, kStartTime = 22;
  const unsigned long long their_start = stat_field(pid, kStartTime), our_start = stat_field(::getpid(), kStartTime);
  const unsigned long long their_session = stat_field(pid, kSession);
  const bool ours = stat_field(pid, kParent) == static_cast<unsigned long long>(::getpid());
  if (ours || (their_start != 0 && our_start != 0 && their_start <= our_start &&
               their_session == static_cast<unsigned long long>(::getsid(0)))) {
    const auto check = tuned_limit("QUARN_TEST_AFTER_CHECK_MS", std::chrono::minutes(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    auto next_check = std::chrono::steady_clock::now() + check;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (now >= next_check) {
        if (!send_request(socket, "ping", json::object())) break;
        next_check = std::chrono::steady_clock::now() + check;
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(next_check, deadline) - now);
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0) break;
    }
  }
  ::close(fd);
}

struct Dispatch {
  const fs::path& socket;

  Status operator()(const Reload& cmd) const {
    if (cmd.watch) return run_reload_watch(socket);
    auto result = send_request(socket, "modules.reload", json::object());
    if (!result) return std::move(result).error();
    print_reload_result(*result);
    return {};
  }

  Status operator()(const State& cmd) const {
    auto result = cmd.path ? send_request(socket, "state.get", json{{"key", *cmd.path}})
                           : send_request(socket, "state.dump", json::object());
    if (!result) return std::move(result).error();
    if (cmd.json) return print_json(*result);
    if (cmd.path) write_out(*cmd.path + "\n");
    print_tree(*result, 0);
    return {};
  }

  Status operator()(const Events& cmd) const {
    return run_event_stream(socket, cmd.pattern, cmd.json, cmd.fields, cmd.since);
  }

  Status operator()(const Modules& cmd) const { return run_modules_command(socket, modules_dir(), cmd.command); }

  Status operator()(const Hooks& cmd) const { return run_hooks_command(cmd.command); }

  Status operator()(const ProfileList&) const { return request_and_print_json(socket, "profile.list", json::object()); }

  Status operator()(const ProfileActivate& cmd) const {
    return request_and_print_json(socket, "profile.activate", json{{"name", cmd.name}});
  }

  Status operator()(const Emit& cmd) const {
    if (nested_too_deeply(cmd.data)) return Error("data is nested too deeply (more than 512 levels)");
    if (cmd.after && *cmd.after > 0) wait_for_process_end(*cmd.after, socket);
    return request_and_print_json(socket, "emit", emit_params(cmd));
  }

  Status operator()(const Ping&) const { return request_and_print_json(socket, "ping", json::object()); }

  Status operator()(const Health&) const { return request_and_print_json(socket, "health", json::object()); }

  Status operator()(const Doctor& cmd) const {
    if (cmd.json) return request_and_print_json(socket, "health", json::object());
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0) {
      write_out(format_doctor_not_running(socket.string()));
      return {};
    }
    auto result = send_request(socket, "health", json::object());
    if (!result) return std::move(result).error();
    print_health_report(*result);
    return {};
  }
};

}  // namespace

Result<json> parse_emit_data(const std::string& text) {
  // The parser would skip a leading byte order mark; it is not JSON.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return Error("a byte order mark is not JSON");
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The parser's text without its "[json.exception.parse_error.N] " tag.
    std::string why = e.what();
    if (auto tag_end = why.find("] "); why.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos)
      why.erase(0, tag_end + 2);
    return Error(std::move(why));
  }
}

std::optional<ParseExit> refuse_emit_data(const Cli& cli) {
  const auto* emit = std::get_if<Emit>(&cli.command);
  if (emit == nullptr) return std::nullopt;
  auto data = parse_emit_data(emit->data);
  if (data) return std::nullopt;
  return ParseExit{2, "", "Error: --data is not valid JSON: " + data.error().message + "\n"};
}

bool nested_too_deeply(std::string_view text) {
  // Writing a value back out recurses once per level, so data nested deeper
  // than any request the daemon accepts would only overflow the stack.
  constexpr size_t kMaxDepth = 512;
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

json emit_params(const Emit& emit) {
  json params = json::object();
  params["event"] = emit.event;
  // The text was checked before anything was sent; a failure here cannot happen.
  auto data = parse_emit_data(emit.data);
  params["data"] = data ? std::move(*data) : json::object();
  if (emit.source) params["source"] = *emit.source;
  if (emit.kind) params["kind"] = *emit.kind;
  return params;
}

Status run_command(const fs::path& socket, const Cli& cli) { return std::visit(Dispatch{socket}, cli.command); }

}  // namespace quarn::cli
