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

// The requests the adapter makes at a connection, before any line is read.
constexpr size_t kConnectRequests = 3;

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
  // The adapter's own requests and those of the scripts' handlers go out
  // from two threads: after the three of the connection, in any order.
  auto in_any_order = [](std::vector<std::string> asked) {
    if (asked.size() > kConnectRequests) std::sort(asked.begin() + kConnectRequests, asked.end());
    return asked;
  };
  EXPECT_EQ(in_any_order(requests.requests()), in_any_order(session.requests));
}

// ---------------------------------------------------------------------------
// What the compositor already shows when the daemon connects to it.

namespace {

// The compositor's answers to the three requests made at a connection;
// anything else is answered "ok".
FakeHyprland::Reply desktop(std::string monitors, std::string workspace, std::string window) {
  return [=](const std::string& request) -> std::optional<std::string> {
    if (request == "j/monitors") return monitors;
    if (request == "j/activeworkspace") return workspace;
    if (request == "j/activewindow") return window;
    return std::string("ok");
  };
}

constexpr const char* kTwoMonitors = R"([
  {"id":0,"name":"DP-1","description":"Dell","width":2560,"height":1440,"refreshRate":59.95,"x":0,"y":0,
   "activeWorkspace":{"id":3,"name":"3"},"focused":true,"disabled":false},
  {"id":1,"name":"HDMI-A-1","description":"LG","width":1920,"height":1080,"refreshRate":60.0,"x":2560,"y":0,
   "activeWorkspace":{"id":2,"name":"2"},"focused":false,"disabled":false}])";
constexpr const char* kWorkspace3 = R"({"id":3,"name":"3","monitor":"DP-1","windows":1,"lastwindow":"0x55d1c2a0b8f0"})";
constexpr const char* kKittyFocused =
    R"({"address":"0x55d1c2a0b8f0","mapped":true,"workspace":{"id":3,"name":"3"},"class":"kitty","title":"~"})";

constexpr const char* kAssignModule = R"(
local M = quarn.module({ name = "setup", after = { "quarn.workspaces" } })
local ws = require("quarn.workspaces")
ws.assign(1, "DP-1")
ws.assign(2, "HDMI-A-1")
ws.assign(9, "eDP-1")
return M
)";

const std::vector<std::string> kAsked = {"j/monitors", "j/activeworkspace", "j/activewindow"};

json monitor(const std::string& name, bool connected, const std::string& resolution, const std::string& position) {
  return json{{"name", name}, {"connected", connected}, {"resolution", resolution}, {"position", position}};
}

class CompositorAtConnect : public LuaE2E {
 protected:
  CompositorAtConnect() {
    home.modules_section = "builtin = true\n";
    adapters = {{"hyprland", ""}};
    config_extra = "[events]\ndedup_window_ms = 0\n";
    file("modules/setup.lua", kAssignModule);
    init("");
  }

  json state(const std::string& key) { return result("state.get", json{{"key", key}}); }
  // Waits until the state holds `n` monitors.
  void await_monitors(size_t n) {
    poll([&] { return state("monitors"); }, [&](const json& v) { return v.is_array() && v.size() == n; });
  }
};

}  // namespace

// Started beside a running compositor, as a user service in the session is:
// the state holds its monitors, workspace and window at once, the events
// that announce them reach the scripts, and the builtin workspaces module
// moves each assigned workspace to its monitor once.
TEST_F(CompositorAtConnect, StartedBesideARunningCompositor) {
  daemon.set_env("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  FakeHyprland requests{home.run(), "sig", desktop(kTwoMonitors, kWorkspace3, kKittyFocused)};
  FakeCompositor compositor{home.run() + "/hypr/sig/.socket2.sock"};
  ASSERT_TRUE(compositor.ok());
  start();
  await_monitors(2);
  EXPECT_EQ(state("monitors"), json::array({monitor("DP-1", true, "2560x1440", "0x0"),
                                           monitor("HDMI-A-1", true, "1920x1080", "2560x0")}));
  EXPECT_EQ(state("active_workspace"), "3");
  EXPECT_EQ(state("active_window"), "55d1c2a0b8f0");

  // Published before any client could subscribe: the history has them.
  json announced = json::array();
  for (const auto& e : result("events.replay", json{{"since_ms", 600000}}))
    if (about_session(e)) announced.push_back(json{{"event", e["event"]}, {"data", e["data"]}});
  EXPECT_EQ(announced, json::parse(R"([
    {"event": "quarn.monitor.connected", "data": {"name": "DP-1", "resolution": "2560x1440", "position": "0x0"}},
    {"event": "quarn.monitor.connected", "data": {"name": "HDMI-A-1", "resolution": "1920x1080", "position": "2560x0"}},
    {"event": "quarn.workspace.changed", "data": {"kind": "workspace", "data": "3", "raw": "workspace>>3", "workspace": "3"}},
    {"event": "quarn.window.focused", "data": {"address": "55d1c2a0b8f0"}}])"));

  // Every handler of those events has run once the mark comes back.
  collect_until_mark({});
  auto asked = requests.requests();
  ASSERT_GE(asked.size(), kAsked.size());
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3), kAsked);
  std::vector<std::string> moves(asked.begin() + 3, asked.end());
  std::sort(moves.begin(), moves.end());
  EXPECT_EQ(moves, (std::vector<std::string>{"dispatch moveworkspacetomonitor 1 DP-1",
                                             "dispatch moveworkspacetomonitor 2 HDMI-A-1"}));
}

// The compositor restarts under a new instance with one monitor: the other
// is published disconnected, and the state is the new instance's.
TEST_F(CompositorAtConnect, ARestartedCompositorReplacesTheState) {
  daemon.set_env("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  auto first_requests =
      std::make_unique<FakeHyprland>(home.run(), "first", desktop(kTwoMonitors, kWorkspace3, kKittyFocused));
  auto first = std::make_unique<FakeCompositor>(home.run() + "/hypr/first/.socket2.sock");
  ASSERT_TRUE(first->ok());
  start();
  ASSERT_TRUE(first->accept());
  await_monitors(2);
  // The first instance's events are behind the mark, whenever they came.
  collect_until_mark({});

  // The first compositor exits; its sockets stay behind and refuse.
  first.reset();
  first_requests.reset();
  FakeHyprland second_requests{home.run(), "second",
                               desktop(R"([{"name":"DP-1","width":3840,"height":2160,"x":0,"y":0}])",
                                       R"({"id":1,"name":"1","monitor":"DP-1"})", "{}")};
  FakeCompositor second{home.run() + "/hypr/second/.socket2.sock"};
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.accept()) << daemon.process().out();

  json announced = json::array();
  auto last = wait_for([&](const json& e) {
    if (about_session(e)) announced.push_back(json{{"event", e["event"]}, {"data", e["data"]}});
    return e["event"] == "quarn.window.focused";
  });
  ASSERT_TRUE(last) << announced.dump(1);
  EXPECT_EQ(announced, json::parse(R"([
    {"event": "quarn.monitor.disconnected", "data": {"name": "HDMI-A-1"}},
    {"event": "quarn.monitor.connected", "data": {"name": "DP-1", "resolution": "3840x2160", "position": "0x0"}},
    {"event": "quarn.workspace.changed", "data": {"kind": "workspace", "data": "1", "raw": "workspace>>1", "workspace": "1"}},
    {"event": "quarn.window.focused", "data": {"address": ""}}])"));
  EXPECT_EQ(state("monitors"), json::array({monitor("DP-1", true, "3840x2160", "0x0"),
                                           monitor("HDMI-A-1", false, "1920x1080", "2560x0")}));
  EXPECT_EQ(state("active_workspace"), "1");
  EXPECT_EQ(state("active_window"), nullptr);

  // The new instance gets the assignment of the monitor it has.
  collect_until_mark({});
  auto asked = second_requests.requests();
  EXPECT_EQ(asked, (std::vector<std::string>{"j/monitors", "j/activeworkspace", "j/activewindow",
                                             "dispatch moveworkspacetomonitor 1 DP-1"}));
}

// A monitor unplugged and plugged again comes back in another mode: the
// event and the state take the resolution and position the compositor
// reports when it announces the monitor, and a script choosing a layout by
// resolution on that event reads the new one.
TEST_F(CompositorAtConnect, AMonitorPluggedAgainTakesItsNewMode) {
  daemon.set_env("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  init(R"(
quarn.on("quarn.monitor.connected", function(e)
  for _, m in ipairs(quarn.state.monitors()) do
    if m.name == e.data.name then quarn.emit("quarn.test.layout", { name = m.name, resolution = m.resolution }) end
  end
end)
)");
  const std::string edp = R"({"name":"eDP-1","width":2880,"height":1800,"x":0,"y":0})";
  FakeHyprland requests{home.run(), "sig",
                        desktop("[" + edp + R"(,{"name":"DP-1","width":3840,"height":2160,"x":2880,"y":0}])",
                                kWorkspace3, "{}")};
  FakeCompositor compositor{home.run() + "/hypr/sig/.socket2.sock"};
  ASSERT_TRUE(compositor.ok());
  start();
  ASSERT_TRUE(compositor.accept()) << daemon.process().out();
  await_monitors(2);
  collect_until_mark({});

  compositor.send("monitorremoved>>DP-1\nmonitorremovedv2>>1,DP-1,Dell\n");
  ASSERT_TRUE(wait_for([](const json& e) { return e["event"] == "quarn.monitor.disconnected"; }));
  requests.set_reply(
      desktop("[" + edp + R"(,{"name":"DP-1","width":1920,"height":1080,"x":0,"y":1800}])", kWorkspace3, "{}"));
  compositor.send("monitoradded>>DP-1\nmonitoraddedv2>>1,DP-1,Dell\n");
  auto connected = wait_for([](const json& e) { return e["event"] == "quarn.monitor.connected"; });
  ASSERT_TRUE(connected) << daemon.process().out();
  EXPECT_EQ((*connected)["data"], (json{{"name", "DP-1"}, {"resolution", "1920x1080"}, {"position", "0x1800"}}));
  auto layout = wait_for([](const json& e) { return e["event"] == "quarn.test.layout"; });
  ASSERT_TRUE(layout);
  EXPECT_EQ((*layout)["data"], (json{{"name", "DP-1"}, {"resolution", "1920x1080"}}));
  EXPECT_EQ(state("monitors"), json::array({monitor("eDP-1", true, "2880x1800", "0x0"),
                                           monitor("DP-1", true, "1920x1080", "0x1800")}));
}
