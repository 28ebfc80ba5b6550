// The request functions of quarn.hyprland: dispatch, keyword and eval pass a
// command to the compositor and return its answer as text; active_window,
// monitors, workspaces and clients return its JSON state as Lua values.
//
// Each call makes one exchange on the compositor's request socket on the Lua
// thread: connect, write the request, read until the compositor closes. The
// exchange is bounded in time and size so that a peer that never answers or
// never stops cannot hold the Lua thread (handlers, timers, reloads).
#include "daemon/lua/hyprland.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fcntl.h>

#include "daemon/hypr_socket.hpp"
#include "daemon/log.hpp"
#include "daemon/lua/convert.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "shared/utf8.hpp"

namespace quarnd::lua {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
quarn::Status wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return quarn::Error("hyprland request timed out");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) return quarn::Error::os(errno);
    if (n > 0) return {};
  }
}

quarn::Result<std::string> exchange(int fd, std::string_view request, const HyprlandLimits& limits) {
  const auto deadline = Clock::now() + limits.time;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return quarn::Error::os(errno);

  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0) {
      return quarn::Error("failed to write whole buffer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait_ready(fd, POLLOUT, deadline); !st) return std::move(st).error();
    } else if (errno != EINTR) {
      return quarn::Error::os(errno);
    }
  }

  std::string reply;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (reply.size() + static_cast<size_t>(n) > limits.max_reply) return quarn::Error("hyprland reply too large");
      reply.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait_ready(fd, POLLIN, deadline); !st) return std::move(st).error();
    } else if (errno != EINTR) {
      return quarn::Error::os(errno);
    }
  }
  if (!quarn::is_valid_utf8(reply)) return quarn::Error("stream did not contain valid UTF-8");
  return reply;
}

// Raises the failure's outermost message in the calling Lua code.
std::string request_or_raise(lua_State* L, const std::string& request) {
  std::string failure;
  {
    auto reply = hyprland_request(request);
    if (reply) return std::move(reply.value());
    failure = reply.error().message;
  }
  luaL_error(L, "%s", failure.c_str());
  return {};
}

// dispatch and keyword: "<word> " + first + " " + second, both required.
template <const char* Word>
int l_two_part_request(lua_State* L) {
  std::string first = arg_text(L, 1);
  std::string second = arg_text(L, 2);
  std::string reply = request_or_raise(L, std::string(Word) + " " + first + " " + second);
  lua_pushlstring(L, reply.data(), reply.size());
  return 1;
}

constexpr char kDispatch[] = "dispatch";
constexpr char kKeyword[] = "keyword";

int l_eval(lua_State* L) {
  std::string expression = arg_text(L, 1);
  std::string reply = request_or_raise(L, "eval " + expression);
  lua_pushlstring(L, reply.data(), reply.size());
  return 1;
}

// The JSON queries: the request text is upvalue 2; arguments are ignored.
int l_json_query(lua_State* L) {
  size_t n = 0;
  const char* request = lua_tolstring(L, lua_upvalueindex(2), &n);
  std::string reply = request_or_raise(L, std::string(request, n));
  std::optional<json> value;
  std::string failure;
  try {
    // The reply comes from outside: refuse nesting deeper than the
    // conversion takes before the parser builds it.
    value = json::parse(reply, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxConvertDepth) throw std::runtime_error("hyprland reply nested too deeply");
      return true;
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!value) luaL_error(L, "%s", failure.c_str());
  json_to_lua(L, *value);
  return 1;
}

}  // namespace

quarn::Result<std::string> hyprland_request(std::string_view request, const HyprlandLimits& limits) {
  auto found = hypr::locate_socket(hypr::kRequestSocket);
  if (!found) return std::move(found).error();
  if (found->instances > 1)
    log::warn(kTarget, "multiple Hyprland instances found in " + hypr::path_text(found->hypr_dir) +
                           "; using the first one");
  // The same instance as the event adapter's: the newest that accepts.
  auto conn = hypr::connect_first_blocking(*found);
  if (!conn) return std::move(conn).error();
  return exchange(conn->fd.get(), request, limits);
}

void register_hyprland_requests(lua_State* L, int hyprland_index, LuaRuntime& rt) {
  hyprland_index = lua_absindex(L, hyprland_index);
  set_native(L, hyprland_index, "dispatch", guarded<l_two_part_request<kDispatch>>, rt);
  set_native(L, hyprland_index, "keyword", guarded<l_two_part_request<kKeyword>>, rt);
  set_native(L, hyprland_index, "eval", guarded<l_eval>, rt);
  for (auto [name, request] : {std::pair{"active_window", "j/activewindow"}, std::pair{"monitors", "j/monitors"},
                               std::pair{"workspaces", "j/workspaces"}, std::pair{"clients", "j/clients"}}) {
    lua_pushlightuserdata(L, &rt);
    lua_pushstring(L, request);
    lua_pushcclosure(L, guarded<l_json_query>, 2);
    lua_setfield(L, hyprland_index, name);
  }
}

}  // namespace quarnd::lua
