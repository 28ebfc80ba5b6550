// Lua errors that no caller sees: a coroutine that raises after it was
// resumed from a wait, a profiles.lua that raises, a failed reload and a
// module that does not load. Each reaches the daemon's log as a warning with
// its text, and a module's failure (a failed load's too, under the init
// script's name) also its recent errors and status.
#include <sstream>

#include "tests/integration/lua_e2e_fixture.hpp"

using namespace quarn::test;

namespace {

class LuaErrors : public LuaE2E {
 protected:
  // Waits for a WARN line of the daemon's log that holds every needle.
  bool warned(const std::vector<std::string>& needles) {
    auto found = [&] {
      std::istringstream log(daemon.process().out());
      for (std::string line; std::getline(log, line);) {
        if (line.find(" WARN ") == std::string::npos) continue;
        bool all = true;
        for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
        if (all) return true;
      }
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!found()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  json recent_error_texts(const std::string& module) {
    json texts = json::array();
    const json health = result("health");
    for (const auto& e : health["recent_errors"])
      if (e["module"] == module) texts.push_back(e["message"]);
    return texts;
  }
};

}  // namespace

TEST_F(LuaErrors, CoroutineThatRaisesAfterAWait) {
  init(R"(
quarn.spawn(function()
  local e = quarn.wait('quarn.test.resume_init')
  error('init coroutine broke on ' .. e.event)
end)
coroutine.wrap(function()
  quarn.wait_any({'quarn.test.resume_wrapped'})
  error('wrapped coroutine broke')
end)()
)");
  file("modules/m.lua", R"(
local M = quarn.module({name = 'm'})
function M.on_error(msg)
  quarn.emit('quarn.test.got.on_error', {msg = msg})
  return true
end
-- Started while the module loads, resumed by an event.
quarn.spawn(function()
  quarn.wait('quarn.test.resume_load')
  error('load coroutine broke')
end)
-- Started by one of the module's handlers, resumed by the wait's time-out.
quarn.on('quarn.test.spawn_timeout', function()
  quarn.spawn(function()
    local e = quarn.wait('quarn.test.never', {timeout = 20})
    error('timed out (' .. tostring(e) .. ') then broke')
  end)
end)
-- An error before the first wait is the caller's: the handler fails.
quarn.on('quarn.test.spawn_raises', function() quarn.spawn(function() error('broke at once') end) end)
return M
)");
  start();

  struct Case {
    std::string trigger;
    std::string message;  // the error text in the warning
    bool of_module;       // charged to module m
  };
  const std::vector<Case> cases = {
      {"quarn.test.resume_init", "init coroutine broke on quarn.test.resume_init", false},
      {"quarn.test.resume_wrapped", "wrapped coroutine broke", false},
      {"quarn.test.resume_load", "load coroutine broke", true},
      {"quarn.test.spawn_timeout", "timed out (nil) then broke", true},
  };
  json charged = json::array();
  for (const auto& c : cases) {
    emit(c.trigger);
    EXPECT_TRUE(warned({"lua coroutine failed", c.message})) << c.trigger << "\n" << daemon.process().out();
    json got = collect_until_mark({"quarn.test.got."});
    if (!c.of_module) {
      EXPECT_EQ(got, json::array()) << c.trigger;
      continue;
    }
    EXPECT_TRUE(warned({"lua coroutine failed", "module=m", c.message})) << c.trigger;
    ASSERT_EQ(got.size(), 1u) << c.trigger << ": " << got;
    EXPECT_NE(got[0]["data"]["msg"].get<std::string>().find(c.message), std::string::npos) << got;
    charged.push_back(c.message);
  }
  json texts = recent_error_texts("m");
  ASSERT_EQ(texts.size(), charged.size()) << texts;
  for (size_t i = 0; i < charged.size(); ++i)
    EXPECT_NE(texts[i].get<std::string>().find(charged[i].get<std::string>()), std::string::npos) << texts;
  EXPECT_EQ(result("health")["recent_errors"].size(), charged.size());
  json m = poll([&] { return module_entry("m"); }, [](const json& v) { return v["status"] == "degraded"; });
  EXPECT_EQ(m["status"], "degraded");

  // Raising before the first wait still fails the handler that spawned it.
  emit("quarn.test.spawn_raises");
  EXPECT_TRUE(daemon.process().wait_for_output("broke at once"));
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LuaErrors, ProfilesModulesAndReloadsThatFail) {
  file("profiles.lua", "local t = nil\nreturn { work = t.missing }\n");
  file("modules/bad.lua", "quarn.module({name = 'bad'})\nerror('bad module broke')\n");
  file("modules/lost.lua", "return quarn.module({name = 'lost', after = {'nowhere'}})\n");
  init("");
  start();

  EXPECT_TRUE(warned({"profiles.lua failed to load", "attempt to index"})) << daemon.process().out();
  EXPECT_TRUE(warned({"module failed to load", "module=bad", "bad module broke"})) << daemon.process().out();
  EXPECT_TRUE(warned({"module failed to load", "module=lost", "missing dependency: nowhere"}))
      << daemon.process().out();
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"bad", "bad module broke"}, {"lost", "missing dependency: nowhere"}}) {
    json texts = recent_error_texts(name);
    ASSERT_EQ(texts.size(), 1u) << name << ": " << texts;
    EXPECT_NE(texts[0].get<std::string>().find(text), std::string::npos) << texts;
    EXPECT_EQ(module_entry(name)["status"], "load_error") << name;
  }

  // A reload that fails answers its requester with the error, and logs it.
  file("init.lua", "this is not lua\n");
  auto reload = call("modules.reload");
  ASSERT_TRUE(reload && reload->contains("error")) << (reload ? reload->dump() : "no reply");
  const std::string why = (*reload)["error"].get<std::string>();
  EXPECT_NE(why.find("init.lua"), std::string::npos) << why;
  EXPECT_TRUE(warned({"lua reload failed", why.substr(0, why.find('\n'))})) << daemon.process().out();
  // No module runs now: health says why, under the init script's name,
  // with the error among the recent ones.
  json entry = poll([&] { return module_entry("init"); }, [](const json& m) { return !m.is_null(); });
  ASSERT_FALSE(entry.is_null()) << result("modules.list");
  EXPECT_EQ(entry["status"], "load_error");
  EXPECT_EQ(entry["last_error"], why);
  EXPECT_EQ(recent_error_texts("init"), json::array({why}));
  EXPECT_TRUE(module_entry("bad").is_null());

  // A reload that works again clears it.
  file("init.lua", std::string("-- fixed\n") + kHarnessLua);
  auto fixed = call("modules.reload");
  ASSERT_TRUE(fixed && fixed->contains("result")) << (fixed ? fixed->dump() : "no reply");
  EXPECT_TRUE(poll([&] { return module_entry("init"); }, [](const json& m) { return m.is_null(); }).is_null());
  EXPECT_EQ(daemon.stop(), 0);
}
