/*
 * Checks that a RuntimeState turns into JSON through state_to_json, state_sections_to_json and
 * workflow_to_json, and that path lookups agree with that JSON. value_at_path walks an already
 * serialised snapshot by dot-separated object keys. state_value_at reads the live state directly,
 * and the last test holds it to value_at_path on the serialised tree for every listed path, on
 * both a filled and a default state. find_monitor is checked to return the first monitor whose
 * name matches exactly.
 */
#include <gtest/gtest.h>

#include "daemon/core/state.hpp"

using namespace quarnd;

// A default state must give exactly these ten top-level keys with their empty defaults. Comparing
// json values ignores key order, so the dump prefix check below pins the sorted text order on its
// own.
TEST(StateTree, InitialTreeSerialisesToItsTenKeys) {
  RuntimeState s;
  auto j = state_to_json(s);
  ASSERT_TRUE(j.ok());
  // Unset optionals such as active_window come out as null, while empty collections come out as
  // empty arrays or objects, never null.
  json expected = json::parse(R"({
    "active_window": null, "active_workspace": null,
    "devices": {"connected": []}, "modules": [], "monitors": [],
    "network": {"interfaces": {}, "online": false},
    "power": {"ac_connected": false, "battery_low": false, "battery_percent": null},
    "profile": {"active": "default", "history": [], "profiles": {}},
    "workflows": [], "workspaces": []})");
  EXPECT_EQ(*j, expected);
  // Keys come out sorted in the text form.
  EXPECT_EQ(j->dump().substr(0, 40), R"({"active_window":null,"active_workspace")");
}

TEST(StateTree, RecordsSerialiseWithTheirOptionalFields) {
  RuntimeState s;
  s.devices.connected.push_back(Device{"/dev/a", "Mouse", "mouse", "input", std::nullopt, std::nullopt});
  s.devices.connected.push_back(Device{"/dev/b", "Kbd", "keyboard", "usb", "046d", "c31c"});
  s.monitors.push_back(Monitor{"DP-1", true, std::nullopt, "0x0"});
  s.network.interfaces["wlan0"] = {true};
  s.network.interfaces["eth0"] = {false};
  s.power.battery_percent = 42;
  ModuleInfo m;
  m.name = "m";
  m.status = ModuleStatus::LoadError;
  m.last_error = "boom";
  m.store["k"] = json::array({1, 2});
  s.modules.push_back(m);
  WorkflowInfo w;
  w.name = "wf";
  w.state = WorkflowRunState::TimedOut;
  w.started_at = 5;
  w.updated_at = 6;
  s.workflows.push_back(w);

  auto j = state_to_json(s);
  ASSERT_TRUE(j.ok());
  // The mouse has no vendor or product id, and those keys are left out of its object rather than
  // written as null.
  EXPECT_EQ((*j)["devices"]["connected"][0],
            json::parse(R"({"device":"mouse","id":"/dev/a","name":"Mouse","subsystem":"input"})"));
  EXPECT_EQ((*j)["devices"]["connected"][1]["vendor_id"], "046d");
  EXPECT_EQ((*j)["devices"]["connected"][1]["product_id"], "c31c");
  // The monitor's unset resolution stays as an explicit null, so optional fields are not treated
  // the same way in every record.
  EXPECT_EQ((*j)["monitors"][0],
            json::parse(R"({"connected":true,"name":"DP-1","position":"0x0","resolution":null})"));
  // Comparing the dumped text, not json values, checks that interfaces come out ordered by name:
  // eth0 before wlan0, even though wlan0 was inserted first.
  EXPECT_EQ((*j)["network"]["interfaces"].dump(), R"({"eth0":{"up":false},"wlan0":{"up":true}})");
  EXPECT_EQ((*j)["power"]["battery_percent"], 42);
  // The LoadError enum value is written as the snake_case string "load_error", and builtin appears
  // as false without being set.
  EXPECT_EQ((*j)["modules"][0], json::parse(R"({"builtin":false,"last_error":"boom","name":"m",
                                                "status":"load_error","store":{"k":[1,2]}})"));
  // The workflow's unset error and step come out as null. The same object must also come from
  // workflow_to_json on the record alone.
  json wf = json::parse(R"({"error":null,"name":"wf","started_at":5,"state":"timed_out","step":null,"updated_at":6})");
  EXPECT_EQ((*j)["workflows"][0], wf);
  auto single = workflow_to_json(w);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, wf);
}

TEST(StateTree, ValueAtPath) {
  auto handle = make_state();
  json snap = snapshot_state(handle);
  struct Case {
    const char* path;
    std::optional<json> expected;
  };
  // Each case pairs a path with the expected lookup, where nullopt means the path does not
  // resolve. The empty path returns the whole snapshot. "power..ac_connected" and "power." fail
  // because the empty segment is looked up as the key "" and power has no such key.
  const Case cases[] = {
      {"", snap},
      {"power.battery_percent", json(nullptr)},
      {"power.ac_connected", json(false)},
      {"profile.active", json("default")},
      {"devices.connected.0", std::nullopt},  // arrays are not indexed
      {"profile.active.x", std::nullopt},     // text is not an object
      {"power..ac_connected", std::nullopt},
      {"power.", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(value_at_path(snap, c.path), c.expected) << c.path;

  // Empty segments are keys like any other; digits are object keys.
  json odd = json::parse(R"({"a":{"":{"0":7}}, "":{"x":1}})");
  // "a..0" splits into "a", "" and "0". Each segment is taken as an object key, so the empty key
  // and the digit key both resolve, reaching 7.
  EXPECT_EQ(value_at_path(odd, "a..0"), json(7));
  // A leading dot gives a first segment "", which here names the top-level "" object, so the
  // lookup reaches its x.
  EXPECT_EQ(value_at_path(odd, ".x"), json(1));
}

TEST(StateTree, FindMonitorTakesTheFirstExactName) {
  std::vector<Monitor> ms = {{"DP-1", true, "a", {}}, {"dp-1", true, {}, {}}, {"DP-1", false, "b", {}}};
  ASSERT_NE(find_monitor(ms, "DP-1"), nullptr);
  // Three monitors: the first "DP-1" has resolution "a", "dp-1" differs in case, and the later
  // "DP-1" has "b". Getting "a" shows that the match is exact and the earliest one wins.
  EXPECT_EQ(find_monitor(ms, "DP-1")->resolution, "a");
  EXPECT_EQ(find_monitor(ms, "HDMI"), nullptr);
}

TEST(StateTree, SectionsMatchTheWholeTree) {
  RuntimeState s;
  s.devices.connected.push_back(Device{"/dev/a", "Mouse", "mouse", "input", "1", std::nullopt});
  s.monitors.push_back(Monitor{"DP-1", true, "1920x1080", std::nullopt});
  s.active_window = "kitty";
  s.power.battery_percent = 7;
  s.profile.history = {"a"};
  json whole = state_to_json(s).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : whole.items()) keys.push_back(k);
  // An unknown section name is added to every real top-level key. The parts must still equal the
  // whole tree, so unknown names are skipped rather than failing the call.
  keys.push_back("not_a_section");
  json parts = state_sections_to_json(s, keys).value();
  EXPECT_EQ(parts, whole);
  json one = state_sections_to_json(s, {"power"}).value();
  // Asking for one section gives an object holding only that key.
  EXPECT_EQ(one, json({{"power", whole["power"]}}));
}

// Every path, read straight from the tree or through its section, names
// exactly what it names in the whole tree's JSON form; absent stays absent.
TEST(StateTree, ValueAtEveryPathMatchesTheWholeTree) {
  // Every section gets non-default values so that the paths below reach objects, arrays, strings,
  // integers and booleans.
  RuntimeState full;
  full.devices.connected.push_back(Device{"/dev/a", "Mouse", "mouse", "input", "1", std::nullopt});
  full.devices.connected.push_back(Device{"/dev/b", "Pad", "tablet", "usb", std::nullopt, "2"});
  full.monitors.push_back(Monitor{"DP-1", true, "1920x1080", std::nullopt});
  full.active_window = "55d0c0de";
  full.active_workspace = "3";
  full.power = PowerState{true, 7, true};
  full.network.interfaces["wlan0"].up = true;
  full.network.online = true;
  full.profile.active = "work";
  full.profile.history = {"default"};
  full.profile.profiles["work"] = "desk";
  const RuntimeState empty;
  const char* paths[] = {"",
                         "power",
                         "power.ac_connected",
                         "power.battery_percent",
                         "power.battery_low",
                         "power.nope",
                         "power.",
                         "power.ac_connected.deeper",
                         "devices",
                         "devices.connected",
                         "devices.other",
                         "network",
                         "network.online",
                         "network.interfaces",
                         "network.interfaces.wlan0",
                         "network.interfaces.wlan0.up",
                         "network.interfaces.eth0",
                         "profile.active",
                         "profile.history",
                         "profile.profiles.work",
                         "active_window",
                         "active_workspace",
                         "active_window.x",
                         "monitors",
                         "workspaces",
                         "modules",
                         "workflows",
                         "nothing",
                         ".power",
                         "nothing.at.all"};
  // The same paths run against the filled state and a default one. For example,
  // network.interfaces.wlan0 resolves in the first but not in the second, and both answers must
  // match the serialised form.
  for (const RuntimeState* s : {static_cast<const RuntimeState*>(&full), &empty}) {
    const json whole = state_to_json(*s).value();
    for (const char* path : paths) {
      SCOPED_TRACE(path);
      // The result is a status holding an optional value. A path that does not resolve must give
      // nullopt here, exactly as value_at_path does.
      auto got = state_value_at(*s, path);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, value_at_path(whole, path));
      // Types are compared only for values that are present and not null. For example,
      // battery_percent 7 read straight from the state must have the same JSON type as the node
      // find_at_path reaches in whole.
      if (*got && **got != nullptr) {
        // Integers stay integers: watches tell 7 from 7.0.
        EXPECT_EQ((*got)->type(), find_at_path(whole, path)->type());
      }
    }
  }
}
