/*
 * Tests the client's pieces for talking to the daemon over a Unix stream socket: where the socket
 * and the watched config directory are found from the environment, how a request line is written,
 * how a reply line is read and turned into a result or an error, and how emit's data text is
 * checked before sending. EnvGuard sets and clears environment variables for one test. The
 * line-reader and socket-path tests use real socket pairs and a temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/commands.hpp"
#include "cli/ipc_client.hpp"
#include "cli/watch.hpp"
#include "env_guard.hpp"

namespace quarn::cli {
namespace {

using quarn_test::EnvGuard;

// With XDG_RUNTIME_DIR unset or not valid UTF-8 the socket falls back under /tmp; an empty value
// is joined as it is, which gives a relative path.
TEST(CliIpc, SocketAndWatchPaths) {
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(cli_socket_path(), "/tmp/quarn/quarnd.sock");
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(cli_socket_path(), "/run/user/1000/quarn/quarnd.sock");
  env.set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(cli_socket_path(), "quarn/quarnd.sock");
  env.set("XDG_RUNTIME_DIR", "/bad\xff");
  EXPECT_EQ(cli_socket_path(), "/tmp/quarn/quarnd.sock");

  // watch_config_dir prefers XDG_CONFIG_HOME and then HOME with .config; an empty value is joined
  // as an empty prefix, and with both unset the result is relative.
  env.set("XDG_CONFIG_HOME", "/x");
  env.set("HOME", "/home/u");
  EXPECT_EQ(watch_config_dir(), "/x/quarn");
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(watch_config_dir(), "quarn");
  env.set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(watch_config_dir(), "/home/u/.config/quarn");
  env.set("HOME", nullptr);
  EXPECT_EQ(watch_config_dir(), ".config/quarn");
}

TEST(CliIpc, RequestLine) {
  // Each request is one compact JSON line with a fixed id of "1" and the keys id, method, params
  // in that order, ending in a newline; the ping request is 39 bytes.
  EXPECT_EQ(request_line("ping", json::object()), "{\"id\":\"1\",\"method\":\"ping\",\"params\":{}}\n");
  EXPECT_EQ(request_line("ping", json::object()).size(), 39u);
  EXPECT_EQ(request_line("state.get", json{{"key", "a.b"}}),
            "{\"id\":\"1\",\"method\":\"state.get\",\"params\":{\"key\":\"a.b\"}}\n");
}

// A string error with no result becomes the error message with no causes. The other cases show the
// fallbacks: a result present wins over any error, an object without result gives an empty object,
// and so does a reply that is not an object.
TEST(CliIpc, ReplyResult) {
  auto err = reply_result(R"({"id":"1","error":"unknown method"})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "unknown method");
  EXPECT_TRUE(err.error().causes.empty());

  EXPECT_EQ(reply_result(R"({"id":"1","result":null})").value(), json(nullptr));
  EXPECT_EQ(reply_result(R"({"id":"1"})").value(), json::object());
  EXPECT_EQ(reply_result(R"({"id":"1","error":42,"result":7})").value(), json(7));
  EXPECT_EQ(reply_result("[1,2]").value(), json::object());
  // Surrounding spaces and a trailing carriage return are tolerated, but other text after the JSON
  // value makes the reply fail.
  EXPECT_EQ(reply_result(" {\"result\":[1]} \r").value(), json::array({1}));

  auto bad = reply_result("not json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("parse error at line 1, column"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(reply_result(R"({"result":1} x)"));
}

TEST(CliIpc, LineReader) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  std::string big(20000, 'x');
  // A newline ends a line and a single carriage return before it is dropped, so the empty second
  // line survives and "two\r\r\n" keeps one CR. The 20000-byte line must come back whole, and once
  // the write side is shut down the last unterminated line is still returned.
  ASSERT_TRUE(write_all(b.get(), "one\r\n\ntwo\r\r\n" + big + "\nlast"));
  ::shutdown(b.get(), SHUT_WR);
  LineReader r(a.get());
  for (const std::string& expected : {std::string("one"), std::string(""), std::string("two\r"), big,
                                      std::string("last")}) {
    auto line = r.next_line();
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ(**line, expected);
  }
  // End of stream is a successful call holding an empty optional, which tells it apart from a read
  // error.
  auto end = r.next_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(CliIpc, LineReaderRejectsInvalidUtf8) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // The reply holds an invalid UTF-8 sequence, so next_line returns an error instead of the line.
  ASSERT_TRUE(write_all(b.get(), "{\"result\":\"\xc3\x28\"}\n"));
  LineReader r(a.get());
  auto line = r.next_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message, "stream did not contain valid UTF-8");
}

TEST(CliIpc, LongSocketPathIsRefused) {
  // The path is longer than the path field of a Unix socket address, so it is refused before any
  // connect.
  std::string path = "/tmp/" + std::string(120, 'a') + "/quarnd.sock";
  auto fd = connect_socket(path);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message.rfind("socket path is too long for a Unix socket address", 0), 0u)
      << fd.error().message;
  // 107 bytes fit; the connection then fails for the usual reasons.
  char dir[] = "/tmp/qipc.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // sizeof dir counts the closing NUL, so the name adds 107 - 17 = 90 characters; with the
  // 16-character directory and the slash the path is 16 + 1 + 90 = 107.
  std::string fits = std::string(dir) + "/" + std::string(107 - sizeof dir, 'b');
  ASSERT_EQ(fits.size(), 107u);
  auto missing = connect_socket(fits);
  ::rmdir(dir);
  ASSERT_FALSE(missing);
  // A path that fits but names no socket reports that the daemon is not running.
  EXPECT_EQ(missing.error().message, kDaemonNotRunning);
}

TEST(CliIpc, EmitParams) {
  Emit e;
  e.event = "x.y";
  e.data = R"({"k":1})";
  // emit_params parses the data text into JSON, so data is a nested object, and leaves source and
  // kind out while they are unset; the keys are printed sorted.
  EXPECT_EQ(emit_params(e).dump(), R"({"data":{"k":1},"event":"x.y"})");
  // Text that is not JSON is refused (nullopt), never replaced.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::optional<json>>>{
           {"oops", std::nullopt},
           {"5", json(5)},
           {" [1, \"a\"] ", json::array({1, "a"})},
           {"null", json(nullptr)},
           {"\"s\"", json("s")},
           {"{} x", std::nullopt},
           {"\xEF\xBB\xBF{\"k\":1}", std::nullopt},
           {" \t\r\n{\"k\":1}\n", json{{"k", 1}}},
           {"", std::nullopt}}) {
    // Surrounding ASCII white space is allowed and any scalar JSON value is accepted, while a byte
    // order mark, trailing text or empty text is refused with a non-empty message.
    auto data = parse_emit_data(text);
    ASSERT_EQ(data.ok(), expected.has_value()) << text;
    if (expected) EXPECT_EQ(*data, *expected) << text;
    else EXPECT_FALSE(data.error().message.empty()) << text;
  }
  e.data = "{}";
  e.source = "terminal";
  e.kind = "command.started";
  // With both set, source and kind are added beside event and data.
  EXPECT_EQ(emit_params(e).dump(), R"({"data":{},"event":"x.y","kind":"command.started","source":"terminal"})");
}

// Data nested deeper than the client writes out is refused before any
// connection; brackets inside strings do not count.
TEST(CliIpc, EmitDataNesting) {
  // 513 nested arrays are one level past the 512 that are still accepted.
  const std::string deep = std::string(513, '[') + std::string(513, ']');
  const std::string limit = std::string(512, '[') + std::string(512, ']');
  const std::string quoted = "\"" + std::string(1000, '[') + "\"";
  // The escaped quote does not end the string, so the thousand braces that follow are still string
  // content and add no nesting.
  const std::string escaped_quote = "[\"\\\"" + std::string(1000, '{') + "\"]";
  for (const auto& [text, too_deep] : std::vector<std::pair<std::string, bool>>{
           {deep, true}, {limit, false}, {quoted, false}, {escaped_quote, false}, {"{\"a\":[{}]}", false}})
    EXPECT_EQ(nested_too_deeply(text), too_deep) << text.substr(0, 40);
}

}  // namespace
}  // namespace quarn::cli
