// The two fixed conversions between JSON and Lua values. JSON null is the
// null marker (a light userdata holding NULL, truthy in Lua); arrays, empty
// ones too, come to Lua carrying the array marker metatable, which the way
// back uses to write them as arrays again.
#pragma once

#include <lua.hpp>

#include <nlohmann/json.hpp>

#include "daemon/core/event.hpp"
#include "shared/result.hpp"

namespace quarnd::lua {

using json = nlohmann::json;

// Deepest nesting either conversion accepts.
inline constexpr int kMaxConvertDepth = 200;

// Creates the array marker metatable in the registry (interpreter set-up).
void install_array_marker(lua_State* L);
// Pushes the array marker metatable.
void push_array_marker(lua_State* L);
void push_null(lua_State* L);
bool is_null(lua_State* L, int index);

// Pushes `value` converted to Lua. Raises a Lua error (never crashes) when
// it is nested too deeply; call it inside a native or a protected call.
void json_to_lua(lua_State* L, const json& value);

// The value at `index` as JSON: nil -> null, booleans, integers and floats
// keep their kind (NaN and the infinities, which JSON cannot hold, become
// null), strings must be UTF-8, tables become arrays (with a first element
// or the array marker: elements 1 .. #t) or objects with string keys. Functions, coroutines,
// userdata other than the null marker, tables that contain themselves and
// tables nested too deeply are refused. Raises no Lua error.
quarn::Result<json> lua_to_json(lua_State* L, int index);

// Pushes the event table {event, timestamp, source, data}.
void event_to_lua(lua_State* L, const Event& event);

}  // namespace quarnd::lua
