// JSON to Lua and back. The input is parsed as JSON (inputs that are not
// JSON are skipped), pushed into a Lua state and converted back.
//
// What the conversions promise, checked here:
// - a value nested no deeper than kMaxConvertDepth comes back equal: null,
//   booleans and strings as they were, integers as integers, floats as
//   floats, arrays (empty ones too) as arrays, objects (empty ones too) as
//   objects; an unsigned integer above INT64_MAX comes back as the float of
//   its value, never as a wrapped integer;
// - a deeper value is refused with an error, never a crash;
// - lua_to_json leaves the Lua stack as it found it, on success and failure;
// - an event table carries the data the same way, with its timestamp and
//   source beside it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "daemon/lua/convert.hpp"

using quarnd::json;
namespace qlua = quarnd::lua;

namespace {

[[noreturn]] void fail(const char* what, const json& in, const std::string& detail) {
  std::string text = quarnd::dump_json(in);
  if (text.size() > 4000) text = text.substr(0, 4000) + "...";
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n%s\n", what, text.c_str(), detail.c_str());
  std::abort();
}

// Container levels: a scalar 0, [] 1, [[]] 2.
int levels(const json& v) {
  int deepest = 0;
  if (v.is_array() || v.is_object())
    for (const auto& item : v) deepest = std::max(deepest, levels(item));
  return v.is_array() || v.is_object() ? deepest + 1 : 0;
}

// `back` is what `in` must become after the trip through Lua.
bool same_after_trip(const json& in, const json& back) {
  switch (in.type()) {
    case json::value_t::number_unsigned: {
      uint64_t u = in.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return back.is_number_float() && back.get<double>() == static_cast<double>(u);
      return back.is_number_integer() && back.get<int64_t>() == static_cast<int64_t>(u);
    }
    case json::value_t::number_integer:
      return back.is_number_integer() && back.get<int64_t>() == in.get<int64_t>();
    case json::value_t::number_float: {
      if (!back.is_number_float()) return false;
      double a = in.get<double>(), b = back.get<double>();
      return a == b && std::signbit(a) == std::signbit(b);
    }
    case json::value_t::array: {
      if (!back.is_array() || back.size() != in.size()) return false;
      for (size_t i = 0; i < in.size(); ++i)
        if (!same_after_trip(in[i], back[i])) return false;
      return true;
    }
    case json::value_t::object: {
      if (!back.is_object() || back.size() != in.size()) return false;
      for (auto it = in.begin(); it != in.end(); ++it) {
        auto found = back.find(it.key());
        if (found == back.end() || !same_after_trip(it.value(), *found)) return false;
      }
      return true;
    }
    default:  // null, boolean, string
      return in == back;
  }
}

// A fresh state per input, closed after it: nothing carries over from one
// input to the next, and every allocation of a run is freed in that run.
struct State {
  lua_State* L = luaL_newstate();
  State() { qlua::install_array_marker(L); }
  ~State() { lua_close(L); }
};

struct Trip {
  const json* in;
  bool as_event;
  uint64_t timestamp;
  quarn::Result<json> out = quarn::Error("not run");
  bool unbalanced = false;
};

int trip_body(lua_State* L) {
  auto* trip = static_cast<Trip*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (trip->as_event) {
    quarnd::Event e{"quarn.fuzz.event", trip->timestamp, quarnd::AdapterSource::make_app("zorin"), *trip->in};
    qlua::event_to_lua(L, e);
  } else {
    qlua::json_to_lua(L, *trip->in);
  }
  const int top = lua_gettop(L);
  trip->out = qlua::lua_to_json(L, -1);
  trip->unbalanced = lua_gettop(L) != top;
  return 0;
}

// Runs the trip protected; false when a Lua error was raised.
bool run(lua_State* L, Trip& trip) {
  lua_settop(L, 0);
  lua_pushcfunction(L, trip_body);
  lua_pushlightuserdata(L, &trip);
  bool ok = lua_pcall(L, 1, 0, 0) == LUA_OK;
  lua_settop(L, 0);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json in = json::parse(data, data + size, nullptr, false);
  if (in.is_discarded()) return -1;
  const int depth = levels(in);
  const int limit = qlua::kMaxConvertDepth;
  State state;

  {
    Trip trip{&in, false, 0};
    bool raised = !run(state.L, trip);
    if (trip.unbalanced) fail("lua_to_json leaves the stack as it was", in, "");
    if (depth <= limit) {
      if (raised) fail("a value within the depth limit is pushed", in, "raised a Lua error");
      if (!trip.out) fail("a value within the depth limit comes back", in, trip.out.error().message);
      if (!same_after_trip(in, *trip.out)) fail("the value comes back equal", in, quarnd::dump_json(*trip.out));
    } else if (!raised && trip.out) {
      fail("a value nested too deeply is refused", in, "depth " + std::to_string(depth));
    }
  }

  // The same data inside an event table, one level further down.
  const uint64_t timestamp = size % 2 ? std::numeric_limits<uint64_t>::max() - size : size;
  Trip trip{&in, true, timestamp};
  bool raised = !run(state.L, trip);
  if (trip.unbalanced) fail("lua_to_json leaves the stack as it was (event)", in, "");
  if (depth + 1 <= limit) {
    if (raised || !trip.out) fail("an event within the depth limit comes back", in, raised ? "raised" : trip.out.error().message);
    const json& ev = *trip.out;
    if (!ev.is_object() || ev.size() != 4 || ev.value("event", "") != "quarn.fuzz.event")
      fail("event table fields", in, quarnd::dump_json(ev));
    if (ev["source"] != json{{"app", "zorin"}}) fail("event source", in, quarnd::dump_json(ev));
    const json& ts = ev["timestamp"];
    bool ts_ok = timestamp <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                     ? ts.is_number_integer() && ts.get<int64_t>() == static_cast<int64_t>(timestamp)
                     : ts.is_number_float() && ts.get<double>() == static_cast<double>(timestamp);
    if (!ts_ok) fail("event timestamp", in, quarnd::dump_json(ev));
    if (!same_after_trip(in, ev["data"])) fail("event data comes back equal", in, quarnd::dump_json(ev));
  } else if (depth > limit && !raised && trip.out) {
    fail("event data nested too deeply is refused", in, "depth " + std::to_string(depth));
  }
  return 0;
}
