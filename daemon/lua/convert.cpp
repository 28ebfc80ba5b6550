#include "daemon/lua/convert.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "shared/glob.hpp"

namespace quarnd::lua {

namespace {

// Its address keys the array marker in the registry.
const char kArrayMarkerKey = 0;

// `depth` counts the containers around `value`: the outermost value has 0.
// Containers are what nest, so they are what the limit counts, the same
// limit as the way back (a scalar inside the deepest allowed container is
// fine; an empty container one level further down is not).
void push_json(lua_State* L, const json& value, int depth) {
  if (value.is_structured() && depth >= kMaxConvertDepth)
    luaL_error(L, "json value nested too deeply (more than %d levels)", kMaxConvertDepth);
  luaL_checkstack(L, 4, "json value nested too deeply");
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      push_null(L);
      return;
    case json::value_t::boolean:
      lua_pushboolean(L, value.get<bool>());
      return;
    case json::value_t::number_integer:
      lua_pushinteger(L, static_cast<lua_Integer>(value.get<int64_t>()));
      return;
    case json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        lua_pushinteger(L, static_cast<lua_Integer>(u));
      else
        lua_pushnumber(L, static_cast<lua_Number>(u));
      return;
    }
    case json::value_t::number_float:
      lua_pushnumber(L, value.get<double>());
      return;
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case json::value_t::binary:
      push_null(L);
      return;
    case json::value_t::array: {
      lua_createtable(L, static_cast<int>(std::min<size_t>(value.size(), INT32_MAX)), 0);
      lua_Integer i = 1;
      for (const auto& item : value) {
        push_json(L, item, depth + 1);
        lua_rawseti(L, -2, i++);
      }
      push_array_marker(L);
      lua_setmetatable(L, -2);
      return;
    }
    case json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(std::min<size_t>(value.size(), INT32_MAX)));
      for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
        lua_pushlstring(L, key.data(), key.size());
        push_json(L, item, depth + 1);
        lua_rawset(L, -3);
      }
      return;
    }
  }
  push_null(L);
}

struct ToJson {
  lua_State* L;
  std::vector<const void*> path;  // tables being converted, outermost first

  quarn::Result<json> convert(int index, int depth) {
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
      case LUA_TNONE:
      case LUA_TNIL:
        return json(nullptr);
      case LUA_TBOOLEAN:
        return json(static_cast<bool>(lua_toboolean(L, index)));
      case LUA_TNUMBER: {
        if (lua_isinteger(L, index)) return json(static_cast<int64_t>(lua_tointeger(L, index)));
        // JSON has no NaN or infinity; their JSON form is null, here as in
        // every text the value is written to.
        const double d = static_cast<double>(lua_tonumber(L, index));
        if (!std::isfinite(d)) return json(nullptr);
        return json(d);
      }
      case LUA_TSTRING: {
        size_t n = 0;
        const char* s = lua_tolstring(L, index, &n);
        std::string text(s, n);
        if (!quarn::is_valid_utf8(text)) return quarn::Error("string is not valid UTF-8");
        return json(std::move(text));
      }
      case LUA_TLIGHTUSERDATA:
        if (lua_touserdata(L, index) == nullptr) return json(nullptr);
        return quarn::Error("cannot convert a userdata value to JSON");
      case LUA_TTABLE:
        return table(index, depth);
      default:
        return quarn::Error(std::string("cannot convert a ") + lua_typename(L, lua_type(L, index)) +
                            " value to JSON");
    }
  }

  bool has_array_marker(int index) {
    if (!lua_getmetatable(L, index)) return false;
    push_array_marker(L);
    bool marked = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return marked;
  }

  quarn::Result<json> table(int index, int depth) {
    if (depth >= kMaxConvertDepth) return quarn::Error("table nested too deeply to convert to JSON");
    const void* self = lua_topointer(L, index);
    for (const void* p : path)
      if (p == self) return quarn::Error("cannot convert a table that contains itself to JSON");
    if (!lua_checkstack(L, 4)) return quarn::Error("table nested too deeply to convert to JSON");
    path.push_back(self);
    auto result = table_body(index, depth);
    path.pop_back();
    return result;
  }

  // A table is an array when it has a first element (then of its elements
  // 1 .. #t) or carries the array marker. Lua's length of a table with holes
  // is any border, so a table without t[1] is never taken by its length.
  bool has_first_element(int index) {
    const bool present = lua_rawgeti(L, index, 1) != LUA_TNIL;
    lua_pop(L, 1);
    return present;
  }

  quarn::Result<json> table_body(int index, int depth) {
    const bool first = has_first_element(index);
    if (first || has_array_marker(index)) {
      const lua_Unsigned len = lua_rawlen(L, index);
      json arr = json::array();
      for (lua_Unsigned i = 1; i <= len; ++i) {
        lua_rawgeti(L, index, static_cast<lua_Integer>(i));
        auto item = convert(-1, depth + 1);
        lua_pop(L, 1);
        if (!item) return std::move(item).error();
        arr.push_back(std::move(item.value()));
      }
      return arr;
    }
    json obj = json::object();
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
      // Only read the key's type here: converting it in place would break lua_next.
      if (lua_type(L, -2) != LUA_TSTRING) {
        lua_pop(L, 2);
        return quarn::Error("table keys must be strings to convert to JSON");
      }
      size_t n = 0;
      const char* k = lua_tolstring(L, -2, &n);
      std::string key(k, n);
      if (!quarn::is_valid_utf8(key)) {
        lua_pop(L, 2);
        return quarn::Error("string is not valid UTF-8");
      }
      auto item = convert(-1, depth + 1);
      lua_pop(L, 1);
      if (!item) {
        lua_pop(L, 1);
        return std::move(item).error();
      }
      obj[std::move(key)] = std::move(item.value());
    }
    return obj;
  }
};

}  // namespace

void install_array_marker(lua_State* L) {
  lua_newtable(L);
  lua_pushliteral(L, "array");
  lua_setfield(L, -2, "__name");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey);
}

void push_array_marker(lua_State* L) { lua_rawgetp(L, LUA_REGISTRYINDEX, &kArrayMarkerKey); }

void push_null(lua_State* L) { lua_pushlightuserdata(L, nullptr); }

bool is_null(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == nullptr;
}

void json_to_lua(lua_State* L, const json& value) { push_json(L, value, 0); }

quarn::Result<json> lua_to_json(lua_State* L, int index) {
  ToJson conv{L, {}};
  return conv.convert(index, 0);
}

void event_to_lua(lua_State* L, const Event& event) {
  luaL_checkstack(L, 4, "event table");
  lua_createtable(L, 0, 4);
  lua_pushlstring(L, event.event.data(), event.event.size());
  lua_setfield(L, -2, "event");
  if (event.timestamp <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    lua_pushinteger(L, static_cast<lua_Integer>(event.timestamp));
  else
    lua_pushnumber(L, static_cast<lua_Number>(event.timestamp));
  lua_setfield(L, -2, "timestamp");
  if (event.source.kind == AdapterSource::App) {
    json_to_lua(L, adapter_source_to_json(event.source));
  } else {
    auto name = adapter_source_name(event.source.kind);
    lua_pushlstring(L, name.data(), name.size());
  }
  lua_setfield(L, -2, "source");
  // The data is measured on its own, as quarn.emit measured it: what a
  // script could emit, its handlers can receive.
  push_json(L, event.data, 0);
  lua_setfield(L, -2, "data");
}

}  // namespace quarnd::lua
