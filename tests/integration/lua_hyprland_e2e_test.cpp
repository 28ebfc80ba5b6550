// The quarn.hyprland request functions in a running daemon, against a
// scripted compositor socket.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "tests/integration/lua_e2e_fixture.hpp"
#include "tests/support/fake_hyprland.hpp"

using namespace quarn::test;

namespace {

std::optional<std::string> scripted_reply(const std::string& request) {
  if (request == "j/activewindow") return "{}";
  if (request == "j/monitors") return R"([{"name":"A","tags":[],"x":null,"scale":1.5}])";
  if (request == "j/workspaces") return "ok";  // an error text instead of JSON
  // Window titles of X11 programs: Latin-1, and a byte no text has.
  if (request == "j/clients") return std::string("[{\"title\":\"caf\xe9 \xff\",\"class\":\"xterm\"}]");
  if (request == "dispatch silent ") return std::nullopt;
  if (request == "dispatch close ") return "";
  return "ok";
}

class LuaHyprland : public LuaE2E {
 protected:
  LuaHyprland() { daemon.set_env("HYPRLAND_INSTANCE_SIGNATURE", "sig"); }

  // Runs `code` in a handler and returns {ok, value or err}.
  json call(const std::string& code) {
    LuaE2E::emit("quarn.test.call", {{"code", code}});
    auto r = wait_event("quarn.test.call.result");
    EXPECT_TRUE(r) << code << "\n" << daemon.process().out();
    return r ? (*r)["data"] : json(nullptr);
  }

  FakeHyprland hypr{home.run(), "sig", scripted_reply};
};

constexpr const char* kCallHandler = R"(
quarn.on('quarn.test.call', function(e)
  local fn = load('return ' .. e.data.code)
  local ok, v = pcall(fn)
  if ok then
    quarn.emit('quarn.test.call.result', { ok = true, value = v })
  else
    quarn.emit('quarn.test.call.result', { ok = false, err = tostring(v) })
  end
end)
)";

}  // namespace

TEST_F(LuaHyprland, RequestTextsAndReplies) {
  init(kCallHandler);
  start();
  struct Case {
    std::string code;
    std::string request;  // empty: nothing is sent
    json result;
  } cases[] = {
      {"quarn.hyprland.dispatch('workspace', 2)", "dispatch workspace 2", {{"ok", true}, {"value", "ok"}}},
      {"quarn.hyprland.dispatch('exit', '')", "dispatch exit ", {{"ok", true}, {"value", "ok"}}},
      {R"(quarn.hyprland.keyword('bind', 'SUPER, Q, exec, kitty --title "a; b"'))",
       R"(keyword bind SUPER, Q, exec, kitty --title "a; b")", {{"ok", true}, {"value", "ok"}}},
      {"quarn.hyprland.eval('hl.dispatch(1)')", "eval hl.dispatch(1)", {{"ok", true}, {"value", "ok"}}},
      {"quarn.hyprland.dispatch('close', '')", "dispatch close ", {{"ok", true}, {"value", ""}}},
      // JSON replies keep their null and array markers on the way back out.
      {"quarn.hyprland.active_window()", "j/activewindow", {{"ok", true}, {"value", json::object()}}},
      {"quarn.hyprland.monitors('ignored', 5)", "j/monitors",
       {{"ok", true}, {"value", json::array({{{"name", "A"}, {"tags", json::array()}, {"x", nullptr}, {"scale", 1.5}}})}}},
      {"quarn.hyprland.dispatch('workspace')", "", {{"ok", false}, {"err", "bad argument #2"}}},
      {"quarn.hyprland.keyword('bind\\0x', 'y')", "keyword bind\0x y", {{"ok", true}, {"value", "ok"}}},
      {"quarn.hyprland.workspaces()", "j/workspaces", {{"ok", false}, {"err", "parse error"}}},
      {"quarn.hyprland.clients()", "j/clients",
       {{"ok", true}, {"value", json::array({{{"title", "caf\uFFFD \uFFFD"}, {"class", "xterm"}}})}}},
  };
  // A request text with a NUL byte goes out as it is: the compositor reads bytes.
  cases[8].request = std::string("keyword bind\0x y", 16);
  for (const auto& c : cases) {
    const size_t before = hypr.requests().size();
    json r = call(c.code);
    if (c.result["ok"] == true) {
      EXPECT_EQ(r, c.result) << c.code;
    } else {
      EXPECT_EQ(r["ok"], false) << c.code;
      EXPECT_NE(r["err"].get<std::string>().find(c.result["err"].get<std::string>()), std::string::npos)
          << c.code << ": " << r["err"];
    }
    auto sent = hypr.requests();
    EXPECT_EQ(sent.size(), before + (c.request.empty() ? 0 : 1)) << c.code;
    if (!c.request.empty() && sent.size() == before + 1) {
      EXPECT_EQ(sent.back(), c.request) << c.code;
    }
  }
}

// A compositor that never answers stops the Lua thread for the limit only:
// the call fails, and a timer due meanwhile fires after it.
TEST_F(LuaHyprland, SilentPeerFailsAtTheLimit) {
  init(std::string(kCallHandler) + R"(
quarn.on('quarn.test.silent', function()
  quarn.after(50, function() quarn.emit('quarn.test.timer', {}) end)
  local ok, err = pcall(quarn.hyprland.dispatch, 'silent', '')
  quarn.emit('quarn.test.silent.result', { ok = ok, err = tostring(err) })
end)
)");
  start();
  emit("quarn.test.silent");
  auto r = wait_event("quarn.test.silent.result", 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["data"], (json{{"ok", false}, {"err", "hyprland request timed out"}}));
  EXPECT_TRUE(wait_event("quarn.test.timer", 5s));
  // And the runtime goes on answering.
  EXPECT_EQ(call("quarn.hyprland.dispatch('workspace', 1)"), (json{{"ok", true}, {"value", "ok"}}));
}

// Without a signature the instance with the newest request socket that
// accepts is used; several log a warning.
TEST_F(LuaHyprland, DiscoveryWithoutSignature) {
  daemon.set_env("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  FakeHyprland second{home.run(), "sig2", [](const std::string&) { return std::optional<std::string>("second"); }};
  std::filesystem::create_directories(home.run() + "/hypr/empty");
  init(kCallHandler);
  start();
  // The fixture's instance "sig" is the newer one, whatever the listing order.
  timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 100;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, second.socket_path().c_str(), t, 0), 0);
  json r = call("quarn.hyprland.dispatch('workspace', 1)");
  EXPECT_EQ(r, (json{{"ok", true}, {"value", "ok"}}));
  EXPECT_TRUE(daemon.process().wait_for_output(
      "multiple Hyprland instances found in " + home.run() + "/hypr; using the first one", 5s));
}
