/*
 * Table-driven checks of apply_event on RuntimeState. Each case replays its steps into a fresh
 * state, converts that state to a JSON tree with state_to_json, and compares only the listed
 * dotted paths, read with value_at_path, against expected JSON. The cases cover power, window,
 * workspace, device, monitor, network and profile events, and parts of the state that events leave
 * as they are. A second test works on RuntimeState directly to check how far the profile history
 * may grow.
 */
#include <gtest/gtest.h>

#include "daemon/core/state_engine.hpp"

using namespace quarnd;

namespace {

// One event to apply: the event name, and its data given as JSON text that is parsed just before
// the event is built.
struct Step {
  const char* name;
  const char* data;  // JSON text
};

// path is a dotted path into the state_to_json tree, such as "power.battery_percent". value is
// parsed and compared as JSON, so "null" and "[]" mean JSON null and an empty array, and a string
// needs its own quotes, as in R"("0x1")".
struct Expect {
  const char* path;
  const char* value;  // JSON text
};

// Steps run in order on one state, so a later step sees what the earlier ones left. The expected
// values are only the paths listed; the rest of the tree is not checked. what labels every failure
// message.
struct Case {
  const char* what;
  std::vector<Step> steps;
  std::vector<Expect> expect;
};

// A new default RuntimeState on each call keeps one case's events from leaking into the next.
json run(const std::vector<Step>& steps) {
  RuntimeState s;
  // Every event gets the same 1 and AdapterSource::System, so only the name and the data differ
  // between steps.
  for (const auto& st : steps) apply_event(s, Event{st.name, 1, AdapterSource::System, json::parse(st.data)});
  return state_to_json(s).value();
}

}  // namespace

TEST(ApplyEvent, TableOfCases) {
  // Several cases first set a value and then send a bad one, to show that the bad data leaves the
  // value alone or clears it. In "float, negative and text percentages change nothing", 50
  // survives 40.0, -5 and "30". The pair "20 is low" and "21 is not low" pins the low threshold at
  // 20.
  const std::vector<Case> cases = {
      // Power.
      {"percent above 100 is capped and not low",
       {{"quarn.power.changed", R"({"battery_percent":150})"}},
       {{"power.battery_percent", "100"}, {"power.battery_low", "false"}}},
      {"20 is low", {{"quarn.power.changed", R"({"battery_percent":20})"}}, {{"power.battery_low", "true"}}},
      {"21 is not low",
       {{"quarn.power.battery.low", R"({"battery_percent":20})"}, {"quarn.power.changed", R"({"battery_percent":21})"}},
       {{"power.battery_low", "false"}, {"power.battery_percent", "21"}}},
      {"0 is low", {{"quarn.power.battery.critical", R"({"battery_percent":0})"}}, {{"power.battery_low", "true"}}},
      {"float, negative and text percentages change nothing",
       {{"quarn.power.changed", R"({"battery_percent":50})"},
        {"quarn.power.changed", R"({"battery_percent":40.0})"},
        {"quarn.power.changed", R"({"battery_percent":-5})"},
        {"quarn.power.changed", R"({"battery_percent":"30"})"}},
       {{"power.battery_percent", "50"}, {"power.battery_low", "false"}}},
      {"a battery gone: null clears the percentage and the low flag",
       {{"quarn.power.battery.low", R"({"battery_percent":12})"}, {"quarn.power.changed", R"({"battery_percent":null})"}},
       {{"power.battery_percent", "null"}, {"power.battery_low", "false"}}},
      {"only ac_connected",
       {{"quarn.power.ac.connected", R"({"ac_connected":true})"}},
       {{"power.ac_connected", "true"}, {"power.battery_percent", "null"}}},
      {"the name supplies no value",
       {{"quarn.power.ac.connected", R"({})"}},
       {{"power.ac_connected", "false"}}},
      {"names outside the table change nothing",
       {{"quarn.power.battery.charging", R"({"battery_percent":10,"ac_connected":true})"},
        {"quarn.power.changed.x", R"({"battery_percent":10})"}},
       {{"power.battery_percent", "null"}, {"power.ac_connected", "false"}}},
      // Window.
      {"address alone", {{"quarn.window.focused", R"({"address":"0x1"})"}}, {{"active_window", R"("0x1")"}}},
      {"class before address",
       {{"quarn.window.focus.changed", R"({"class":"kitty","address":"0x1"})"}},
       {{"active_window", R"("kitty")"}}},
      {"a present non-text window blocks the later keys",
       {{"quarn.window.focused", R"({"class":"x"})"}, {"quarn.window.focused", R"({"window":5,"class":"kitty"})"}},
       {{"active_window", "null"}}},
      {"a focus change on the compositor's two lines changes the window once",
       {{"quarn.window.focused", R"({"address":"0x1"})"},
        {"quarn.window.focus.changed", R"({"kind":"activewindow","data":"kitty,t","raw":"activewindow>>kitty,t"})"}},
       {{"active_window", R"("0x1")"}}},
      {"an empty address means nothing has the focus",
       {{"quarn.window.focused", R"({"address":"0x1"})"}, {"quarn.window.focused", R"({"address":""})"}},
       {{"active_window", "null"}}},
      {"an empty window is no window either, whatever follows",
       {{"quarn.window.focused", R"({"address":"0x1"})"}, {"quarn.window.focus.changed", R"({"window":"","class":"k"})"}},
       {{"active_window", "null"}}},
      {"data not an object clears the window",
       {{"quarn.window.focused", R"({"class":"x"})"}, {"quarn.window.focused", R"("text")"}},
       {{"active_window", "null"}}},
      // Workspace, including the normalizer's added "workspace" key.
      {"workspace before id",
       {{"quarn.workspace.changed", R"({"kind":"workspacev2","data":"2,code","raw":"r","workspace":"code"})"}},
       {{"active_workspace", R"("code")"}}},
      {"workspace and id", {{"quarn.workspace.changed", R"({"workspace":"2","id":"1"})"}}, {{"active_workspace", R"("2")"}}},
      {"only id", {{"quarn.workspace.changed", R"({"id":"3"})"}}, {{"active_workspace", R"("3")"}}},
      {"non-text workspace does not fall back to id",
       {{"quarn.workspace.changed", R"({"workspace":"1"})"}, {"quarn.workspace.changed", R"({"workspace":4,"id":"3"})"}},
       {{"active_workspace", "null"}}},
      {"neither key",
       {{"quarn.workspace.changed", R"({"workspace":"1"})"}, {"quarn.workspace.changed", R"({"kind":"workspace"})"}},
       {{"active_workspace", "null"}}},
      // Devices.
      {"the first record of an id is kept",
       {{"quarn.device.connected", R"({"id":"a","name":"First","device":"kbd","subsystem":"usb","vendor_id":"1"})"},
        {"quarn.device.connected", R"({"id":"a","name":"Second"})"}},
       {{"devices.connected",
         R"([{"id":"a","name":"First","device":"kbd","subsystem":"usb","vendor_id":"1"}])"}}},
      {"missing fields default to unknown",
       {{"quarn.device.connected", R"({"name":5})"}},
       {{"devices.connected", R"([{"id":"unknown","name":"unknown","device":"unknown","subsystem":"unknown"}])"}}},
      {"disconnect without id removes the unknown device, others keep their order",
       {{"quarn.device.connected", R"({"id":"a"})"},
        {"quarn.device.connected", R"({})"},
        {"quarn.device.connected", R"({"id":"b"})"},
        {"quarn.device.disconnected", R"({})"}},
       {{"devices.connected",
         R"([{"id":"a","name":"unknown","device":"unknown","subsystem":"unknown"},
             {"id":"b","name":"unknown","device":"unknown","subsystem":"unknown"}])"}}},
      // Monitors.
      {"reconnection keeps the first resolution",
       {{"quarn.monitor.connected", R"({"name":"DP-1","resolution":"1920x1080"})"},
        {"quarn.monitor.disconnected", R"({"name":"DP-1"})"},
        {"quarn.monitor.connected", R"({"name":"DP-1"})"}},
       {{"monitors", R"([{"name":"DP-1","connected":true,"resolution":"1920x1080","position":null}])"}}},
      {"disconnecting an unknown monitor adds nothing",
       {{"quarn.monitor.disconnected", R"({"name":"X"})"}, {"quarn.monitor.connected", R"({"name":7})"}},
       {{"monitors", "[]"}}},
      {"disconnected monitor stays listed",
       {{"quarn.monitor.connected", R"({"name":"A","position":"0x0"})"}, {"quarn.monitor.disconnected", R"({"name":"A"})"}},
       {{"monitors", R"([{"name":"A","connected":false,"resolution":null,"position":"0x0"}])"}}},
      // Network.
      {"interfaces replaced; non-boolean up is down; online kept without the key",
       {{"quarn.network.connected", R"({"online":true,"interfaces":{"old":{"up":true}}})"},
        {"quarn.network.disconnected", R"({"interfaces":{"a":{"up":true},"b":{"up":"yes"}}})"}},
       {{"network", R"({"online":true,"interfaces":{"a":{"up":true},"b":{"up":false}}})"}}},
      {"empty interfaces object empties the map; non-object keeps it",
       {{"quarn.network.connected", R"({"interfaces":{"a":{"up":true}}})"},
        {"quarn.network.connected", R"({"interfaces":[1]})"},
        {"quarn.network.connected", R"({"online":false,"interfaces":{}})"}},
       {{"network", R"({"online":false,"interfaces":{}})"}}},
      {"interfaces alone keep online",
       {{"quarn.network.connected", R"({"online":true,"interfaces":{"eth0":{"up":true}}})"},
        {"quarn.network.changed", R"({"interfaces":{"eth0":{"up":false},"wlan0":{"up":true}}})"}},
       {{"network", R"({"online":true,"interfaces":{"eth0":{"up":false},"wlan0":{"up":true}}})"}}},
      // Profile.
      {"activation records the previous profile once",
       {{"quarn.profile.activated", R"({"name":"work"})"},
        {"quarn.profile.activated", R"({"name":"work"})"},
        {"quarn.profile.activated", R"({"name":5})"}},
       {{"profile.active", R"("work")"}, {"profile.history", R"(["default"])"}}},
      // Untouched parts.
      {"workspaces and profiles never change",
       {{"quarn.workspace.changed", R"({"workspace":"1"})"}, {"quarn.profile.activated", R"({"name":"x"})"}},
       {{"workspaces", "[]"}, {"profile.profiles", "{}"}, {"modules", "[]"}}},
  };

  // Within one case the expectations share the tree returned by a single replay of that case's
  // steps.
  for (const auto& c : cases) {
    json tree = run(c.steps);
    for (const auto& e : c.expect) {
      auto got = value_at_path(tree, e.path);
      // ASSERT_TRUE returns from the whole test body, so a missing path also skips every later
      // case. A wrong value only fails through EXPECT_EQ, and the loop goes on.
      ASSERT_TRUE(got.has_value()) << c.what << ": " << e.path;
      EXPECT_EQ(*got, json::parse(e.value)) << c.what << ": " << e.path;
    }
  }
}

// The "activation records the previous profile once" case shows that each new activation pushes
// the previously active name, and that the history starts from "default". So 51 activations push
// "default" and then p0 to p49, which is 51 entries. With a cap of 50 the oldest, "default", must
// be the one dropped.
TEST(ApplyEvent, ProfileHistoryKeepsTheFiftyMostRecent) {
  RuntimeState s;
  for (int i = 0; i < 51; ++i)
    apply_event(s, Event{"quarn.profile.activated", 1, AdapterSource::System, json{{"name", "p" + std::to_string(i)}}});
  // 50 entries, not 51, is what shows the bound was applied.
  ASSERT_EQ(s.profile.history.size(), 50u);
  EXPECT_EQ(s.profile.history.front(), "p0");  // "default" was dropped
  // p50 is still active and so has not been pushed; the newest entry is the one it replaced.
  EXPECT_EQ(s.profile.history.back(), "p49");
  EXPECT_EQ(s.profile.active, "p50");
}
