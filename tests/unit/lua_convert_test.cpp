// JSON <-> Lua conversions and the interpreter's safety settings.
#include <gtest/gtest.h>

#include "daemon/lua/convert.hpp"
#include "daemon/lua/interpreter.hpp"

using namespace quarnd;
using namespace quarnd::lua;

namespace {

// Builds a fresh interpreter for one test. Creation is expected to succeed, and a failure is
// reported through EXPECT_TRUE.
std::unique_ptr<Interpreter> make() {
  auto interp = Interpreter::create();
  EXPECT_TRUE(interp.ok());
  return std::move(interp.value());
}

// json -> Lua -> json inside a protected call.
quarn::Result<json> round_trip(lua_State* L, const json& value) {
  // Starts as an error, so a protected call that returns before the lambda assigns it still yields
  // a failure. An error raised inside the call is reported through st instead.
  quarn::Result<json> out = quarn::Error("not run");
  // Both conversions run inside run_protected. A Lua error raised while pushing or reading back,
  // such as going past the depth limit, comes back as a failed status instead of escaping.
  auto st = run_protected(L, 0, [&](lua_State* L) {
    json_to_lua(L, value);
    out = lua_to_json(L, -1);
    return 0;
  });
  if (!st) return st.error();
  return out;
}

// Runs a chunk returning one value and converts it.
quarn::Result<json> eval(lua_State* L, const std::string& code) {
  // Asks for exactly one result. lua_to_json reads it from the stack top and it is then popped, so
  // the stack is unchanged for the next eval on the same state.
  auto st = run_chunk(L, code, "=test", 1);
  if (!st) return st.error();
  auto out = lua_to_json(L, -1);
  lua_pop(L, 1);
  return out;
}

// Each pass wraps the previous value in a new array. deep_array(0) is [] and deep_array(2) is
// [[[]]], so the result has depth + 1 nested arrays with the innermost one empty.
json deep_array(int depth) {
  json v = json::array();
  for (int i = 0; i < depth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

}  // namespace

TEST(LuaConvert, RoundTripKeepsNullArraysAndNumberKinds) {
  auto interp = make();
  const json cases[] = {
      json(nullptr),
      json::array(),
      json::object(),
      json::parse(R"([1, 2.5, "x", null, true])"),
      json::parse(R"({"a": {"b": [true, false]}, "empty": [], "obj": {}, "n": null})"),
      json::parse(R"({"i": 1, "f": 1.0, "neg": -5, "big": 9223372036854775807})"),
      deep_array(100),
  };
  for (const auto& c : cases) {
    auto back = round_trip(interp->L(), c);
    ASSERT_TRUE(back.ok()) << c.dump() << ": " << back.error().message;
    // Compares the dumped text, where 1 and 1.0 print differently. A number that changes kind
    // therefore shows up even though the two values compare equal.
    EXPECT_EQ(dump_json(back.value()), dump_json(c));
    // 1 and 1.0 stay apart.
    if (c.is_object() && c.contains("f")) {
      EXPECT_TRUE(back->at("f").is_number_float());
      EXPECT_TRUE(back->at("i").is_number_integer());
    }
  }
  // Above INT64_MAX becomes a float, never a wrapped integer.
  auto big = round_trip(interp->L(), json(18446744073709551615ull));
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->is_number_float());
  EXPECT_GT(big->get<double>(), 1.8e19);
}

TEST(LuaConvert, LuaValuesSeenFromLua) {
  auto interp = make();
  lua_State* L = interp->L();
  auto st = run_protected(L, 0, [&](lua_State* L) {
    json_to_lua(L, json::parse(R"({"n": null, "arr": [], "i": 3, "f": 0.5})"));
    lua_setglobal(L, "v");
    return 0;
  });
  ASSERT_TRUE(st.ok());
  // Looks at the converted values from Lua. JSON null becomes a userdata that is truthy and not
  // nil. An empty array carries a metatable that sets it apart from an empty object. Integers and
  // floats keep their Lua number subtype.
  auto checks = eval(L, R"(
    return {
      null_is_userdata = type(v.n) == "userdata",
      null_is_truthy = (v.n and true) or false,
      null_not_nil = v.n ~= nil,
      arr_marked = getmetatable(v.arr) ~= nil,
      int = math.type(v.i),
      float = math.type(v.f),
    })");
  ASSERT_TRUE(checks.ok()) << checks.error().message;
  EXPECT_EQ(*checks, json::parse(R"({"null_is_userdata": true, "null_is_truthy": true, "null_not_nil": true,
                                    "arr_marked": true, "int": "integer", "float": "float"})"));
}

// The event table handed to handlers, as Lua code sees it.
TEST(LuaConvert, EventTables) {
  struct Case {
    const char* what;
    Event event;
    const char* expected;  // what the inspecting chunk returns
  } cases[] = {
      {"empty data, timestamp 0", {"quarn.system.startup", 0, AdapterSource::System, json::object()},
       R"({"data":"table","empty":true,"event":"quarn.system.startup","keys":4,"null_kept":false,
           "source":"system","source_keys":0,"ts":0,"ts_type":"integer"})"},
      {"null inside data keeps its key", {"quarn.x", 5, AdapterSource::Udev, json{{"n", nullptr}}},
       R"({"data":"table","empty":false,"event":"quarn.x","keys":4,"null_kept":true,
           "source":"udev","source_keys":0,"ts":5,"ts_type":"integer"})"},
      {"app source is a table with the single field app",
       {"quarn.zorin.done", 7, AdapterSource::make_app("zorin"), json::object()},
       R"({"data":"table","empty":true,"event":"quarn.zorin.done","keys":4,"null_kept":false,
           "source":"zorin","source_keys":1,"ts":7,"ts_type":"integer"})"},
      {"timestamp above the signed range is a float",
       {"quarn.t", 18446744073709551615ull, AdapterSource::Remote, json::object()},
       R"({"data":"table","empty":true,"event":"quarn.t","keys":4,"null_kept":false,
           "source":"remote","source_keys":0,"ts":1.8446744073709552e19,"ts_type":"float"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own interpreter, so the global e set by one case cannot leak into the
    // next.
    auto interp = make();
    lua_State* L = interp->L();
    auto st = run_protected(L, 0, [&](lua_State* L) {
      event_to_lua(L, c.event);
      lua_setglobal(L, "e");
      return 0;
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    // The chunk counts the keys of e and of its source, and reduces an app source table to its app
    // field. One JSON object then captures the event's whole Lua shape.
    auto got = eval(L, R"(
      local keys, source_keys = 0, 0
      for _ in pairs(e) do keys = keys + 1 end
      local source = e.source
      if type(source) == "table" then
        for _ in pairs(source) do source_keys = source_keys + 1 end
        source = source.app
      end
      return {
        keys = keys, event = e.event, ts = e.timestamp, ts_type = math.type(e.timestamp),
        source = source, source_keys = source_keys, data = type(e.data),
        empty = next(e.data) == nil, null_kept = e.data.n ~= nil,
      })");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, json::parse(c.expected));
  }
}

TEST(LuaConvert, LuaTablesToJson) {
  auto interp = make();
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"return {}", "{}"},
      {"return {1, 2}", "[1,2]"},
      {"return {a = {b = 1.5}, c = 'x'}", R"({"a":{"b":1.5},"c":"x"})"},
      {"return {1, 2, x = 'ignored'}", "[1,2]"},
      {"return {0/0, 1/0, -1/0, 0.5}", "[null,null,null,0.5]"},
      {"return nil", "null"},
      {"return 7", "7"},
  };
  // In these cases a table with element 1 converts as an array and its extra string keys are
  // dropped. NaN and the infinities become null, and nil and plain numbers convert directly.
  for (const auto& c : cases) {
    auto v = eval(interp->L(), c.code);
    ASSERT_TRUE(v.ok()) << c.code << ": " << v.error().message;
    EXPECT_EQ(dump_json(*v), c.expected) << c.code;
  }
}

TEST(LuaConvert, RefusesWhatJsonCannotHold) {
  auto interp = make();
  struct Case {
    const char* code;
    const char* error_part;
  } cases[] = {
      {"local t = {}; t.self = t; return t", "contains itself"},
      {"local t = {}; t[1] = t; return t", "contains itself"},
      {"local t = {}; for i = 1, 1000 do t = {t} end; return t", "nested too deeply"},
      {"return {f = function() end}", "function"},
      {"return {[true] = 1}", "keys must be strings"},
      // No first element: an object, whatever Lua's length says.
      {"return {nil, 2}", "keys must be strings"},
      {"return coroutine.create(function() end)", "thread"},
      {"return '\\xff'", "UTF-8"},
  };
  for (const auto& c : cases) {
    auto v = eval(interp->L(), c.code);
    ASSERT_FALSE(v.ok()) << c.code;
    EXPECT_NE(v.error().message.find(c.error_part), std::string::npos) << c.code << ": " << v.error().message;
  }
  // A table that appears twice without a cycle is fine.
  auto shared = eval(interp->L(), "local s = {1}; return {a = s, b = s}");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(dump_json(*shared), R"({"a":[1],"b":[1]})");
}

TEST(LuaConvert, TooDeepJsonIsALuaErrorNotACrash) {
  auto interp = make();
  // 100000 levels is far past the depth limit. The conversion must stop with a Lua error inside
  // the protected call, and the eval that follows checks that the state is still usable.
  auto back = round_trip(interp->L(), deep_array(100000));
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().message.find("nested too deeply"), std::string::npos);
  // The interpreter is still usable afterwards.
  auto v = eval(interp->L(), "return 1 + 1");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 2);
}

TEST(LuaConvert, BothWaysShareOneDepthLimit) {
  auto interp = make();
  lua_State* L = interp->L();
  auto push_only = [&](const json& value) {
    return run_protected(L, 0, [&](lua_State* L) {
      json_to_lua(L, value);
      return 0;
    });
  };
  // deep_array(n) holds n + 1 levels of arrays, the innermost empty.
  json at_limit = deep_array(kMaxConvertDepth - 1);
  json scalar_at_limit = deep_array(kMaxConvertDepth - 2);
  json* inner = &scalar_at_limit;
  while (!inner->empty()) inner = &inner->front();
  inner->push_back(7);
  for (const json& v : {at_limit, scalar_at_limit}) {
    auto back = round_trip(L, v);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, v);
  }
  // Both values have kMaxConvertDepth + 1 levels: the first has one extra array, the second has
  // kMaxConvertDepth arrays under an object key. Pushing either into Lua fails.
  for (const json& v : {deep_array(kMaxConvertDepth), json{{"k", deep_array(kMaxConvertDepth - 1)}}}) {
    auto pushed = push_only(v);
    ASSERT_FALSE(pushed.ok());
    EXPECT_NE(pushed.error().message.find("nested too deeply"), std::string::npos) << pushed.error().message;
  }
  // One level more, built in Lua, is refused on the way back as well.
  auto deep = eval(L, "local t = {} for i = 2, " + std::to_string(kMaxConvertDepth + 1) + " do t = {t} end return t");
  ASSERT_FALSE(deep.ok());
  auto fits = eval(L, "local t = {} for i = 2, " + std::to_string(kMaxConvertDepth) + " do t = {t} end return t");
  ASSERT_TRUE(fits.ok()) << fits.error().message;
}

TEST(LuaInterpreter, NativeModulesAreDisabled) {
  auto interp = make();
  // Tries to load a C function through package.loadlib. The interpreter is expected to refuse it,
  // leave cpath empty, keep two searchers and have no debug library.
  auto v = eval(interp->L(), R"(
    local ok, err = pcall(package.loadlib, "/lib/x86_64-linux-gnu/libc.so.6", "puts")
    return {cpath = package.cpath, searchers = #package.searchers, ok = ok, err = err,
            debug = debug == nil})");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->at("cpath"), "");
  EXPECT_EQ(v->at("searchers"), 2);  // preload and Lua files only
  EXPECT_EQ(v->at("ok"), false);
  EXPECT_NE(v->at("err").get<std::string>().find("package.loadlib is disabled in safe mode"), std::string::npos);
  EXPECT_EQ(v->at("debug"), true);
}

TEST(LuaInterpreter, ErrorTextOfNonStringErrors) {
  auto interp = make();
  auto st = run_chunk(interp->L(), "error({})", "=test");
  ASSERT_FALSE(st.ok());
  // A table error without __tostring is reported by the default table text, which starts with its
  // address. A table error with __tostring is reported by that text alone.
  EXPECT_EQ(st.error().message.rfind("table: 0x", 0), 0u) << st.error().message;
  auto meta = run_chunk(interp->L(), "error(setmetatable({}, {__tostring = function() return 'custom' end}))", "=t");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().message, "custom");
}
