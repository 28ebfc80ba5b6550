// The compositor adapter in a running daemon, fed a recorded desktop session
// (tests/integration/data/compositor_session.txt) the way the compositor
// writes it: every change on its pair of lines. The events, the state and the
// requests back to the compositor are those the session file lists.
#include <algorithm>
#include <fstream>

#include "tests/integration/lua_e2e_fixture.hpp"
#include "tests/support/fake_hyprland.hpp"

using namespace quarn::test;

namespace {

struct Session {
  std::string lines;           // what the compositor writes, "\n" after each
  json events = json::array();  // {"event", "data"}: data holds the keys to compare
  std::vector<std::string> requests;
  std::vector<std::pair<std::string, json>> state;
};

Session read_session(const std::string& path) {
  Session s;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    const std::string word = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (word == "send") {
      s.lines += rest + "\n";
    } else if (word == "request") {
      s.requests.push_back(rest);
    } else if (word == "event" || word == "state") {
      const size_t sp2 = rest.find(' ');
      const std::string name = rest.substr(0, sp2);
      const json value = sp2 == std::string::npos ? json::object() : json::parse(rest.substr(sp2 + 1));
      if (word == "event")
        s.events.push_back(json{{"event", name}, {"data", value}});
      else
        s.state.emplace_back(name, value);
    } else {
      ADD_FAILURE() << "session file: " << line;
    }
  }
  return s;
}

// The events the session is about: the compositor's and the watches' ones.
const std::vector<std::string> kPrefixes = {"quarn.workspace.", "quarn.window.", "quarn.monitor.",
                                            "quarn.hyprland.", "quarn.state.changed."};

bool about_session(const json& e) {
  const std::string name = e["event"].get<std::string>();
  for (const auto& p : kPrefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// Only the keys the session file names are compared; the event's other keys
// (the compositor's raw line, the watched path) are left out.
json as_listed(const json& got, const json& listed) {
  json data = json::object();
  for (const auto& [key, value] : listed["data"].items())
    data[key] = got["data"].contains(key) ? got["data"][key] : json("<missing>");
  return json{{"event", got["event"]}, {"data", data}};
}

class CompositorSession : public LuaE2E {
 protected:
  CompositorSession() {
    home.modules_section = "builtin = true\n";
    adapters = {{"hyprland", ""}};
    config_extra = "[events]\ndedup_window_ms = 0\n";
    daemon.set_env("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  }

  FakeHyprland requests{home.run(), "sig", reply_ok};
  FakeCompositor compositor{home.run() + "/hypr/sig/.socket2.sock"};
};

constexpr const char* kSetupModule = R"(
local M = quarn.module({ name = "setup", after = { "quarn.workspaces" } })
require("quarn.workspaces").pin({ app = "^firefox$", workspace = 3 })
return M
)";

}  // namespace

TEST_F(CompositorSession, OneEventPerChangeAsTheCompositorWritesThem) {
  const Session session = read_session(std::string(QUARN_SOURCE_DIR) + "/tests/integration/data/compositor_session.txt");
  ASSERT_FALSE(session.events.empty());
  ASSERT_TRUE(compositor.ok());
  file("modules/setup.lua", kSetupModule);
  init(R"(
quarn.state.watch("active_workspace", function() end)
quarn.state.watch("active_window", function() end)
)");
  start();
  ASSERT_TRUE(compositor.accept()) << daemon.process().out();

  compositor.send(session.lines);
  // Events of one line come out in the order of the lines; once as many have
  // come as the session lists, the mark shows whether any more follow.
  json got = json::array();
  for (size_t i = 0; i < session.events.size(); ++i) {
    auto e = wait_for(about_session);
    if (!e) break;
    got.push_back(*e);
  }
  for (const auto& e : collect_until_mark(kPrefixes)) got.push_back(e);

  json compared = json::array();
  for (size_t i = 0; i < got.size(); ++i)
    compared.push_back(i < session.events.size() ? as_listed(got[i], session.events[i]) : got[i]);
  EXPECT_EQ(compared.size(), session.events.size()) << compared.dump(1);
  for (size_t i = 0; i < std::min(compared.size(), session.events.size()); ++i)
    EXPECT_EQ(compared[i], session.events[i]) << "event " << i;

  for (const auto& [path, value] : session.state) EXPECT_EQ(result("state.get", json{{"key", path}}), value) << path;
  EXPECT_EQ(requests.requests(), session.requests);
}
