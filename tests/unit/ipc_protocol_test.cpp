#include <gtest/gtest.h>

#include <optional>

#include "daemon/ipc/protocol.hpp"

using namespace quarnd;

namespace {

struct Malformed {
  std::string line;
  std::string error;
};

std::string params_prefix() { return R"({"id":"1","method":"ping","params":)"; }  // 35 bytes

}  // namespace

// Each malformed line gives exactly the description and place the reply carries.
TEST(IpcRequestReader, MalformedLinesAndTheirDescriptions) {
  const std::string p = params_prefix();
  const std::vector<Malformed> cases = {
      {R"({"id":1,"method":"ping"})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":-3,"method":"ping"})", "invalid type: integer `-3`, expected a string at line 1 column 8"},
      {R"({"id":1.5,"method":"ping"})", "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
      {R"({"id":1e20,"method":"ping"})", "invalid type: floating point `1e20`, expected a string at line 1 column 10"},
      {R"({"id":null,"method":"ping"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":true,"method":"ping"})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":["x"],"method":"ping"})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":"1","method":{}})", "invalid type: map, expected a string at line 1 column 19"},
      {R"({"method":"ping"})", "missing field `id` at line 1 column 17"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"1"})", "missing field `method` at line 1 column 10"},
      {R"({"id":"1","method":"ping"} x)", "trailing characters at line 1 column 28"},
      {R"({"id":"1","id":"2","method":"ping"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"1","method":"a","params":1,"params":2})", "duplicate field `params` at line 1 column 42"},
      {R"([])", "invalid length 0, expected struct IpcRequest with 3 elements at line 1 column 2"},
      {R"(["1"])", "invalid length 1, expected struct IpcRequest with 3 elements at line 1 column 5"},
      {R"(["1","ping",null,4])", "trailing characters at line 1 column 18"},
      {R"(["1","ping",null,])", "trailing comma at line 1 column 18"},
      {R"(["1","ping",null x])", "trailing characters at line 1 column 18"},
      {R"(["1","ping" x])", "expected `,` or `]` at line 1 column 13"},
      {R"("ping")", "invalid type: string \"ping\", expected struct IpcRequest at line 1 column 6"},
      {R"(42)", "invalid type: integer `42`, expected struct IpcRequest at line 1 column 2"},
      {R"(nul)", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":"1","method":"ping")", "EOF while parsing an object at line 1 column 25"},
      {R"({"id":"1","method":"ping",})", "trailing comma at line 1 column 27"},
      {R"({"id":"1" "method":"ping"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id" "1"})", "expected `:` at line 1 column 7"},
      {R"({id:"1"})", "expected `\"` at line 1 column 2"},
      {p + "[1,2}", "expected `,` or `]` at line 1 column 40"},
      {p + "tru}", "expected ident at line 1 column 39"},
      {p + R"("\x"})", "invalid escape at line 1 column 38"},
      {p + "01}", "invalid number at line 1 column 37"},
      {p + "-}", "invalid number at line 1 column 37"},
      {p + "1e999}", "number out of range at line 1 column 40"},
      {p + R"("\ud800"})", "unexpected end of hex escape at line 1 column 43"},
      {R"({"id":"\udc00","method":"ping"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {p + R"("a)", "EOF while parsing a string at line 1 column 37"},
      {p, "EOF while parsing a value at line 1 column 35"},
      {p + "[", "EOF while parsing a list at line 1 column 36"},
      {p + "@}", "expected value at line 1 column 36"},
      {"{\"id\":\"a\tb\",\"method\":\"ping\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      // 127 levels in all are allowed; the 128th opening bracket is refused.
      {p + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded at line 1 column 162"},
  };
  for (const auto& c : cases) {
    auto r = decode_ipc_request(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().message, c.error) << c.line;
  }
}

TEST(IpcRequestReader, AcceptedForms) {
  struct Case {
    std::string line;
    std::string id, method;
    json params;
  };
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"ping"})", "1", "ping", nullptr},
      {R"({"id":"1","method":"ping","source":"x","data":[1,2]})", "1", "ping", nullptr},
      {R"(["9","ping"])", "9", "ping", nullptr},
      {R"(["9","ping",{"a":1}])", "9", "ping", json{{"a", 1}}},
      {" {\"id\":\"1\",\"method\":\"ping\"} \t\r", "1", "ping", nullptr},
      {R"({"params":{"k":"\ud83d\ude00","k2":[-1,1.5,true]},"method":"m","id":"\u0031"})", "1", "m",
       json{{"k", "\xF0\x9F\x98\x80"}, {"k2", json::array({-1, 1.5, true})}}},
      // Inside params a repeated member is not an error: the last one wins.
      {R"({"id":"1","method":"m","params":{"a":1,"a":2}})", "1", "m", json{{"a", 2}}},
      {R"({"id":"1","method":"m","params":)" + std::string(126, '[') + std::string(126, ']') + "}", "1", "m",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_ipc_request(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    if (!c.params.is_null()) {
      EXPECT_EQ(r->params, c.params) << c.line;
    }
  }
  // Number kinds are kept: non-negative integers unsigned, negative signed.
  auto r = decode_ipc_request(R"({"id":"1","method":"m","params":[7,-7,7.0]})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->params[0].is_number_unsigned());
  EXPECT_TRUE(r->params[1].is_number_integer());
  EXPECT_TRUE(r->params[2].is_number_float());
}

// A direct emit comes out as its event name and data, whatever the form of
// the request; any other emit keeps its params object, with the meaning the
// general reading gives it.
TEST(IpcRequestReader, EmitsAreReadInParts) {
  struct Case {
    std::string line;
    std::optional<std::string> event;  // set: a direct emit
    json data_or_params;
  };
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"emit","params":{"event":"a.b","data":{"n":1}}})", "a.b", json{{"n", 1}}},
      {R"({"id":"1","method":"emit","params":{"data":[1],"event":"a\u0062"}})", "ab", json::array({1})},
      {R"({"id":"1","method":"emit","params":{"event":"a"}})", "a", json::object()},
      {R"({"id":"1","method":"emit","params":{"event":"a","data":null}})", "a", nullptr},
      {R"({"id":"1","method":"emit","params":{"event":"a","data":1,"data":2,"x":[]}})", "a", 2},
      {R"({"id":"1","method":"emit","params":{"event":5,"event":"b"}})", "b", json::object()},
      {R"({"id":"1","method":"emit","params":{"event":"b","source":7}})", "b", json::object()},
      // Nested to the limit: the request, params and 125 arrays.
      {R"({"id":"1","method":"emit","params":{"event":"a","data":)" + std::string(125, '[') + std::string(125, ']') +
           "}}",
       "a", json::parse(std::string(125, '[') + std::string(125, ']'))},
      // Read whole first, then taken apart the same way.
      {R"({"params":{"event":"a","data":{"n":1}},"id":"1","method":"emit"})", "a", json{{"n", 1}}},
      {R"(["1","emit",{"event":"a","data":3}])", "a", 3},
      // Not direct: the params object stays as written.
      {R"({"id":"1","method":"emit","params":{"event":"b","event":5}})", std::nullopt, json{{"event", 5}}},
      {R"({"id":"1","method":"emit","params":{"source":"git","kind":"k","event":"e","data":{}}})", std::nullopt,
       json{{"source", "git"}, {"kind", "k"}, {"event", "e"}, {"data", json::object()}}},
      {R"({"id":"1","method":"emit","params":{"data":1}})", std::nullopt, json{{"data", 1}}},
      {R"({"id":"1","method":"emit","params":{}})", std::nullopt, json::object()},
      {R"({"id":"1","method":"emit","params":["a"]})", std::nullopt, json::array({"a"})},
      {R"({"id":"1","method":"emit"})", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_ipc_request(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message;
    EXPECT_EQ(r->method, "emit");
    if (c.event) {
      ASSERT_TRUE(r->emit.has_value()) << c.line;
      EXPECT_EQ(r->emit->event, *c.event) << c.line;
      EXPECT_EQ(r->emit->data, c.data_or_params) << c.line;
      EXPECT_TRUE(r->params.is_null()) << c.line;
      EXPECT_EQ(emit_params_json(*r->emit), (json{{"event", *c.event}, {"data", c.data_or_params}}));
    } else {
      EXPECT_FALSE(r->emit.has_value()) << c.line;
      EXPECT_EQ(r->params, c.data_or_params) << c.line;
    }
  }
  // Malformed params fail with the same description and place as under any
  // other method ("ping" has as many letters as "emit").
  for (const std::string& body : std::vector<std::string>{R"({"event":"a","data":[1,}})", R"({"event":"a" "data":1})", R"({"event":})",
                           R"({"event":"a\q"})", R"({"data":{"x":1},})", R"({"event":"a","data":)",
                           R"({"event":"a","event":"a","data":{"a":1,"a":tru}})",
                           "{\"event\":" + std::string(126, '[') + std::string(126, ']') + "}",
                           "{\"event\":\"a\",\"data\":" + std::string(126, '[') + std::string(126, ']') + "}"}) {
    auto as_emit = decode_ipc_request(R"({"id":"1","method":"emit","params":)" + body + "}");
    auto as_ping = decode_ipc_request(R"({"id":"1","method":"ping","params":)" + body + "}");
    ASSERT_FALSE(as_ping.ok()) << body;
    ASSERT_FALSE(as_emit.ok()) << body;
    EXPECT_EQ(as_emit.error().message, as_ping.error().message) << body;
  }
  // A repeated "params" after an emit's is refused as before.
  auto twice = decode_ipc_request(R"({"id":"1","method":"emit","params":{"event":"a"},"params":{}})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "duplicate field `params` at line 1 column 57");
}

// Strings are scanned eight bytes at a time: an escape, the closing quote
// or a control character at any place of a word (and in the short tail) is
// found there, in ids, member names and values alike; bytes of multi-byte
// characters are never taken for one of them.
TEST(IpcRequestReader, StringsAreScannedWholeAtEveryPlace) {
  const std::string filler = "a\xC3\xA9\xE2\x82\xAC-_b\xF0\x9F\x98\x80~z0123456789";  // ASCII and UTF-8
  for (size_t len = 0; len <= 24; ++len) {
    const std::string before = filler.substr(0, len);
    for (const std::string& after : {std::string(""), std::string("xyz"), std::string(17, 'q')}) {
      // An escape at the place: the decoded text has the escaped character there.
      const std::string text = before + "\\n" + after;
      const std::string line = R"({"id":")" + text + R"(","method":"m","params":{")" + text + R"(":")" + text + R"("}})";
      auto r = decode_ipc_request(line);
      ASSERT_TRUE(r.ok()) << line << ": " << r.error().message;
      const std::string decoded = before + "\n" + after;
      EXPECT_EQ(r->id, decoded) << line;
      EXPECT_EQ(r->params, (json{{decoded, decoded}})) << line;
      // Plain text ends at its quote, wherever the quote falls.
      auto plain = decode_ipc_request(R"({"id":")" + before + R"(","method":")" + after + R"("})");
      ASSERT_TRUE(plain.ok()) << before;
      EXPECT_EQ(plain->id, before);
      EXPECT_EQ(plain->method, after);
    }
    // A raw control character at the place is refused there.
    const std::string bad = R"({"id":")" + before + "\x01" + R"(","method":"m"})";
    auto r = decode_ipc_request(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                     std::to_string(7 + before.size() + 1));
  }
}

TEST(IpcRequestReader, ReplyTextAndBlankLines) {
  std::string out;
  write_ipc_response(IpcResponse::ok("7", json{{"ok", true}}), out);
  EXPECT_EQ(out, R"({"id":"7","result":{"ok":true}})");
  out.clear();
  write_ipc_response(IpcResponse::fail("7", "unknown method"), out);
  EXPECT_EQ(out, R"({"id":"7","error":"unknown method"})");
  out.clear();
  write_ipc_response(IpcResponse::ok("x", json{{"b", 1}, {"a", nullptr}}), out);
  EXPECT_EQ(out, R"({"id":"x","result":{"a":null,"b":1}})");

  for (std::string blank : {"", " \t", "\xC2\xA0", "\xE3\x80\x80 ", "\r"}) EXPECT_TRUE(is_blank_line(blank)) << blank;
  for (std::string text : {"a", " x ", "\xE2\x80\x8B"}) EXPECT_FALSE(is_blank_line(text)) << text;
}
