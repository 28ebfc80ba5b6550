// The request functions of quarn.hyprland: dispatch, keyword and eval pass a
// command to the compositor and return its answer as text; active_window,
// monitors, workspaces and clients return its JSON state as Lua values.
//
// Each call makes one exchange on the compositor's request socket on the Lua
// thread: connect, write the request, read until the compositor closes. The
// exchange (the connect included) is bounded in time and size so that a peer
// that accepts nothing, never answers or never stops cannot hold the Lua
// thread (handlers, timers, reloads).
#include "daemon/lua/hyprland.hpp"

#include "daemon/hypr_socket.hpp"
#include "daemon/log.hpp"
#include "daemon/lua/convert.hpp"
#include "daemon/lua/runtime_internal.hpp"

namespace quarnd::lua {

namespace {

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
  return hypr::request(*found, request, limits);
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
