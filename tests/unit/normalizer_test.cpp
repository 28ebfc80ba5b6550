/*
 * Tests the normalizer, which turns each raw adapter event (a kind, a source and JSON data) into
 * zero or more named quarn events that keep the raw timestamp and source. normalize_event maps the
 * kind according to the source, and it keeps the compositor's pending workspace switch between
 * calls through the same pairing rules CompositorLines shows on its own. It then drops repeats
 * within the window given to new_normalizer. DedupMap and RepeatFilter store the time each key was
 * last accepted and prune keys that can no longer refuse anything. normalizer_pump is the
 * coroutine that reads the raw queue, normalizes each event and forwards the results, and it ends
 * when the raw queue closes or its flag turns true.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "daemon/core/normalizer.hpp"

using namespace quarnd;
using json = nlohmann::json;

namespace {

// One expected output: the published event's name and its data.
struct Out {
  std::string name;
  json data;
};

// One table row: the raw event's source, kind and data, plus the outputs expected in order. An
// empty expected list means the raw event maps to nothing.
struct Case {
  const char* what;
  AdapterSource source;
  std::string kind;
  json data;
  std::vector<Out> expected;
};

// An application source named n; its events pass only inside the quarn.<n> namespace, as the last
// rows show.
AdapterSource app(const char* n) { return AdapterSource::make_app(n); }

// A raw udev add carrying every identifying field. The id_input_keyboard property is there to show
// that input properties are kept only under raw.
const json kUdevAdd = {{"action", "add"},         {"name", "Keyboard K1"},
                       {"id_vendor", "Acme"},     {"vendor_id", "046d"},
                       {"product_id", "c31c"},    {"subsystem", "usb"},
                       {"id", "/sys/devices/x1"}, {"id_input_keyboard", "1"}};

// Builds the normalized device payload: device is "unknown" in every udev row, and the whole raw
// data is copied under raw.
json udev_out(const json& raw, const char* id, const char* name, const char* vendor, const char* vid,
              const char* pid, const char* subsystem) {
  return {{"id", id},     {"device", "unknown"}, {"name", name},           {"vendor", vendor},
          {"vendor_id", vid}, {"product_id", pid},   {"subsystem", subsystem}, {"raw", raw}};
}

// Takes base by value, so each variant is a copy and the shared constants stay unchanged.
json with(json base, const char* key, json value) {
  base[key] = std::move(value);
  return base;
}

// A compositor line as the adapter delivers it: the kind, the payload, and the whole line rebuilt
// as raw. For example, hypr("workspace", "3") gives raw "workspace>>3".
json hypr(const char* kind, const char* data) {
  return {{"kind", kind}, {"data", data}, {"raw", std::string(kind) + ">>" + data}};
}

// Hyprland rows: workspace takes its whole payload, while workspacev2 and focusedmon take the text
// after the first comma, or "" without one. openwindow splits into address, workspace, class and a
// title that keeps the remaining commas. closewindow and the monitor events take the whole
// payload. Kinds without a rule, including most v2 variants and a missing kind, go out as
// quarn.hyprland.event with the data unchanged. An app passes only events already named
// quarn.<app>.
std::vector<Case> cases() {
  // Power rows: an ac_connected boolean gives ac.connected or ac.disconnected, placed before any
  // battery event. A non-negative integer battery_percent gives critical up to 5, very_low from 6
  // to 10, low from 11 to 20, and full from 100 up. power.changed appears only when neither rule
  // yields anything, which is where a float such as 5.0, a negative value, null or a non-boolean
  // AC value lands. So 99 with AC gives only ac.connected.
  const json snapshot_on = {{"ac_connected", true}, {"battery_percent", 5}};
  // A device-changed event from the power adapter goes out unchanged as quarn.power.changed.
  const json upower = {{"path", "/org/freedesktop/UPower/devices/battery_BAT0"}, {"State", 2}};
  // Network rows: a boolean online key decides the event whatever the kind. Otherwise link.up and
  // address.added connect, and link.down and address.removed disconnect, with online set to match
  // and a non-boolean online overwritten. A default route connects when its gateway is set and
  // disconnects otherwise, leaving non-object data untouched. interfaces without online gives
  // network.changed, and other kinds give nothing.
  const json net_down = {{"online", false}, {"interfaces", {{"eth0", {{"up", false}}}}}};
  // Bluetooth rows: added becomes bluetooth.device.paired and removed becomes unpaired, without a
  // name key. connected and enumerate become device.connected, and disconnected becomes
  // device.disconnected. The name comes from a top-level name, else the Name property, else Alias,
  // and a Name that is not text gives "unknown" rather than the Alias. Missing id and address
  // default to "unknown", and other kinds give nothing.
  const json bt = {{"path", "/org/bluez/hci0/dev_AA"}, {"address", "AA:BB"}, {"name", "Buds"}};
  const json bt_alias = {{"path", "/p"}, {"address", "A"}, {"properties", {{"Alias", "Phone"}}}};
  const json bt_numname = {{"path", "/p"}, {"address", "A"}, {"properties", {{"Name", 7}, {"Alias", "Phone"}}}};
  const json bt_name_over_alias = {{"path", "/p"}, {"address", "A"}, {"properties", {{"Name", "N"}, {"Alias", "L"}}}};
  // Pass-through rows prefix the kind: terminal with quarn.terminal., git with quarn.git.,
  // filesystem with quarn.project. and remote with quarn.remote. systemd replaces a leading unit.
  // with quarn.service. and otherwise prefixes the whole kind. podman renames
  // container.health_status to container.health.changed and prefixes other kinds with quarn. only.
  const json plain = {{"unit", "foo.service"}};
  const json noop_out = json::object();

  // Udev rows: add and enumerate connect, remove disconnects, unbind or a missing action is a
  // change, and bind gives nothing. An add with neither name nor id_vendor, as with product_id
  // alone, gives nothing. Non-text values fall back to "unknown" for id and name and to "" for the
  // vendor fields, and data that is not an object gives nothing.
  return {
      // udev
      {"udev add", AdapterSource::Udev, "udev.change", kUdevAdd,
       {{"quarn.device.connected",
         udev_out(kUdevAdd, "/sys/devices/x1", "Keyboard K1", "Acme", "046d", "c31c", "usb")}}},
      {"udev enumerate is an add", AdapterSource::Udev, "udev.enumerate", kUdevAdd,
       {{"quarn.device.connected",
         udev_out(kUdevAdd, "/sys/devices/x1", "Keyboard K1", "Acme", "046d", "c31c", "usb")}}},
      {"udev remove", AdapterSource::Udev, "udev.change", with(kUdevAdd, "action", "remove"),
       {{"quarn.device.disconnected", udev_out(with(kUdevAdd, "action", "remove"), "/sys/devices/x1", "Keyboard K1",
                                               "Acme", "046d", "c31c", "usb")}}},
      {"udev bind", AdapterSource::Udev, "udev.change", with(kUdevAdd, "action", "bind"), {}},
      {"udev unbind is a change", AdapterSource::Udev, "udev.change", with(kUdevAdd, "action", "unbind"),
       {{"quarn.device.changed", udev_out(with(kUdevAdd, "action", "unbind"), "/sys/devices/x1", "Keyboard K1",
                                          "Acme", "046d", "c31c", "usb")}}},
      {"udev without action", AdapterSource::Udev, "udev.change", json{{"name", "n"}},
       {{"quarn.device.changed", udev_out(json{{"name", "n"}}, "unknown", "n", "", "", "", "")}}},
      {"udev anonymous, product id alone", AdapterSource::Udev, "udev.change",
       json{{"action", "add"}, {"product_id", "1"}}, {}},
      {"udev anonymous with id_vendor", AdapterSource::Udev, "udev.change",
       json{{"action", "add"}, {"id_vendor", "V"}},
       {{"quarn.device.connected",
         udev_out(json{{"action", "add"}, {"id_vendor", "V"}}, "unknown", "unknown", "V", "", "", "")}}},
      {"udev non-text values use defaults", AdapterSource::Udev, "udev.change",
       json{{"action", 1}, {"name", "n"}, {"vendor_id", 5}},
       {{"quarn.device.changed",
         udev_out(json{{"action", 1}, {"name", "n"}, {"vendor_id", 5}}, "unknown", "n", "", "", "", "")}}},
      {"udev data not an object", AdapterSource::Udev, "udev.change", json::array({1}), {}},

      // power
      {"snapshot ac + critical", AdapterSource::Power, "power.snapshot", snapshot_on,
       {{"quarn.power.ac.connected", snapshot_on}, {"quarn.power.battery.critical", snapshot_on}}},
      {"snapshot ac off, 6", AdapterSource::Power, "power.snapshot",
       json{{"ac_connected", false}, {"battery_percent", 6}},
       {{"quarn.power.ac.disconnected", json{{"ac_connected", false}, {"battery_percent", 6}}},
        {"quarn.power.battery.very_low", json{{"ac_connected", false}, {"battery_percent", 6}}}}},
      {"battery 10", AdapterSource::Power, "power.snapshot", json{{"battery_percent", 10}},
       {{"quarn.power.battery.very_low", json{{"battery_percent", 10}}}}},
      {"battery 11", AdapterSource::Power, "power.snapshot", json{{"battery_percent", 11}},
       {{"quarn.power.battery.low", json{{"battery_percent", 11}}}}},
      {"battery 20", AdapterSource::Power, "power.snapshot", json{{"battery_percent", 20}},
       {{"quarn.power.battery.low", json{{"battery_percent", 20}}}}},
      {"battery 21", AdapterSource::Power, "power.snapshot", json{{"battery_percent", 21}},
       {{"quarn.power.changed", json{{"battery_percent", 21}}}}},
      {"battery 99 with ac", AdapterSource::Power, "power.snapshot",
       json{{"ac_connected", true}, {"battery_percent", 99}},
       {{"quarn.power.ac.connected", json{{"ac_connected", true}, {"battery_percent", 99}}}}},
      {"battery 100", AdapterSource::Power, "power.snapshot", json{{"battery_percent", 100}},
       {{"quarn.power.battery.full", json{{"battery_percent", 100}}}}},
      {"battery 150", AdapterSource::Power, "power.snapshot", json{{"battery_percent", 150}},
       {{"quarn.power.battery.full", json{{"battery_percent", 150}}}}},
      {"battery 0", AdapterSource::Power, "power.snapshot", json{{"battery_percent", 0u}},
       {{"quarn.power.battery.critical", json{{"battery_percent", 0u}}}}},
      {"battery 5.0 (with a fraction) is absent", AdapterSource::Power, "power.snapshot", json{{"battery_percent", 5.0}},
       {{"quarn.power.changed", json{{"battery_percent", 5.0}}}}},
      {"battery -1 is absent", AdapterSource::Power, "power.snapshot", json{{"battery_percent", -1}},
       {{"quarn.power.changed", json{{"battery_percent", -1}}}}},
      {"battery null is absent", AdapterSource::Power, "power.snapshot", json{{"battery_percent", nullptr}},
       {{"quarn.power.changed", json{{"battery_percent", nullptr}}}}},
      {"ac not a boolean", AdapterSource::Power, "power.snapshot", json{{"ac_connected", 1}},
       {{"quarn.power.changed", json{{"ac_connected", 1}}}}},
      {"upower event", AdapterSource::Power, "power.device.changed", upower, {{"quarn.power.changed", upower}}},

      // network
      {"snapshot offline", AdapterSource::Network, "network.snapshot", net_down,
       {{"quarn.network.disconnected", net_down}}},
      {"online wins over kind", AdapterSource::Network, "link.down", json{{"online", true}},
       {{"quarn.network.connected", json{{"online", true}}}}},
      {"link.up", AdapterSource::Network, "link.up", json{{"ifname", "eth0"}},
       {{"quarn.network.connected", json{{"ifname", "eth0"}, {"online", true}}}}},
      {"address.added", AdapterSource::Network, "address.added", json::object(),
       {{"quarn.network.connected", json{{"online", true}}}}},
      {"link.down", AdapterSource::Network, "link.down", json{{"online", "yes"}},
       {{"quarn.network.disconnected", json{{"online", false}}}}},
      {"address.removed", AdapterSource::Network, "address.removed", json::object(),
       {{"quarn.network.disconnected", json{{"online", false}}}}},
      {"default route with gateway", AdapterSource::Network, "route.default.changed", json{{"gateway", "10.0.0.1"}},
       {{"quarn.network.connected", json{{"gateway", "10.0.0.1"}, {"online", true}}}}},
      {"default route null gateway", AdapterSource::Network, "route.default.changed", json{{"gateway", nullptr}},
       {{"quarn.network.disconnected", json{{"gateway", nullptr}, {"online", false}}}}},
      {"default route no gateway, data not object", AdapterSource::Network, "route.default.changed", json("x"),
       {{"quarn.network.disconnected", json("x")}}},
      {"other network kind", AdapterSource::Network, "link.renamed", json::object(), {}},
      {"interfaces alone: no connection event", AdapterSource::Network, "interfaces.changed",
       json{{"interfaces", {{"eth0", {{"up", false}}}}}},
       {{"quarn.network.changed", json{{"interfaces", {{"eth0", {{"up", false}}}}}}}}},
      {"interfaces.changed with online is a snapshot", AdapterSource::Network, "interfaces.changed",
       json{{"online", false}}, {{"quarn.network.disconnected", json{{"online", false}}}}},

      // system
      {"system passes unchanged", AdapterSource::System, "quarn.custom.thing", json{{"a", 1}},
       {{"quarn.custom.thing", json{{"a", 1}}}}},

      // bluetooth
      {"bt added", AdapterSource::Bluetooth, "bluetooth.device.added", bt,
       {{"quarn.bluetooth.device.paired", json{{"id", "/org/bluez/hci0/dev_AA"},
                                              {"name", "Buds"},
                                              {"address", "AA:BB"},
                                              {"subsystem", "bluetooth"},
                                              {"raw", bt}}}}},
      {"bt removed has no name", AdapterSource::Bluetooth, "bluetooth.device.removed", bt,
       {{"quarn.bluetooth.device.unpaired",
         json{{"id", "/org/bluez/hci0/dev_AA"}, {"address", "AA:BB"}, {"subsystem", "bluetooth"}, {"raw", bt}}}}},
      {"bt connected", AdapterSource::Bluetooth, "bluetooth.device.connected", bt,
       {{"quarn.device.connected", json{{"id", "/org/bluez/hci0/dev_AA"},
                                       {"device", "unknown"},
                                       {"name", "Buds"},
                                       {"address", "AA:BB"},
                                       {"subsystem", "bluetooth"},
                                       {"raw", bt}}}}},
      {"bt enumerate", AdapterSource::Bluetooth, "bluetooth.enumerate", bt_alias,
       {{"quarn.device.connected", json{{"id", "/p"},
                                       {"device", "unknown"},
                                       {"name", "Phone"},
                                       {"address", "A"},
                                       {"subsystem", "bluetooth"},
                                       {"raw", bt_alias}}}}},
      {"bt disconnected, Name property not text", AdapterSource::Bluetooth, "bluetooth.device.disconnected",
       bt_numname,
       {{"quarn.device.disconnected", json{{"id", "/p"},
                                          {"device", "unknown"},
                                          {"name", "unknown"},
                                          {"address", "A"},
                                          {"subsystem", "bluetooth"},
                                          {"raw", bt_numname}}}}},
      {"bt Name property over Alias", AdapterSource::Bluetooth, "bluetooth.device.added", bt_name_over_alias,
       {{"quarn.bluetooth.device.paired", json{{"id", "/p"},
                                              {"name", "N"},
                                              {"address", "A"},
                                              {"subsystem", "bluetooth"},
                                              {"raw", bt_name_over_alias}}}}},
      {"bt defaults", AdapterSource::Bluetooth, "bluetooth.device.added", json::object(),
       {{"quarn.bluetooth.device.paired", json{{"id", "unknown"},
                                              {"name", "unknown"},
                                              {"address", "unknown"},
                                              {"subsystem", "bluetooth"},
                                              {"raw", json::object()}}}}},
      {"bt other kind", AdapterSource::Bluetooth, "bluetooth.adapter.powered", bt, {}},

      // hyprland
      {"workspace", AdapterSource::Hyprland, "hyprland.event", hypr("workspace", "3"),
       {{"quarn.workspace.changed", with(hypr("workspace", "3"), "workspace", "3")}}},
      {"workspacev2 takes the name", AdapterSource::Hyprland, "hyprland.event", hypr("workspacev2", "3,web,x"),
       {{"quarn.workspace.changed", with(hypr("workspacev2", "3,web,x"), "workspace", "web,x")}}},
      {"workspacev2 without comma", AdapterSource::Hyprland, "hyprland.event", hypr("workspacev2", "3"),
       {{"quarn.workspace.changed", with(hypr("workspacev2", "3"), "workspace", "")}}},
      {"focusedmon switches to its workspace", AdapterSource::Hyprland, "hyprland.event", hypr("focusedmon", "DP-1,web"),
       {{"quarn.workspace.changed", with(hypr("focusedmon", "DP-1,web"), "workspace", "web")}}},
      {"focusedmonv2 is generic", AdapterSource::Hyprland, "hyprland.event", hypr("focusedmonv2", "DP-1,2"),
       {{"quarn.hyprland.event", hypr("focusedmonv2", "DP-1,2")}}},
      {"openwindow title keeps commas", AdapterSource::Hyprland, "hyprland.event",
       hypr("openwindow", "0x1,2,kitty,a,b,c"),
       {{"quarn.window.opened",
         json{{"address", "0x1"}, {"workspace", "2"}, {"class", "kitty"}, {"title", "a,b,c"}}}}},
      {"openwindow without data", AdapterSource::Hyprland, "hyprland.event", json{{"kind", "openwindow"}},
       {{"quarn.window.opened", json{{"address", ""}, {"workspace", ""}, {"class", ""}, {"title", ""}}}}},
      {"movewindow without comma", AdapterSource::Hyprland, "hyprland.event", hypr("movewindow", "0x1"),
       {{"quarn.window.moved", json{{"address", "0x1"}, {"workspace", ""}}}}},
      {"closewindow", AdapterSource::Hyprland, "hyprland.event", hypr("closewindow", "0x1,x"),
       {{"quarn.window.closed", json{{"address", "0x1,x"}}}}},
      {"activewindow", AdapterSource::Hyprland, "hyprland.event", hypr("activewindow", "kitty,title"),
       {{"quarn.window.focus.changed", hypr("activewindow", "kitty,title")}}},
      {"activewindowv2", AdapterSource::Hyprland, "hyprland.event", hypr("activewindowv2", "0xab"),
       {{"quarn.window.focused", json{{"address", "0xab"}}}}},
      {"monitoradded", AdapterSource::Hyprland, "hyprland.event", hypr("monitoradded", "DP-1,x"),
       {{"quarn.monitor.connected", json{{"name", "DP-1,x"}}}}},
      {"monitorremoved", AdapterSource::Hyprland, "hyprland.event", hypr("monitorremoved", "DP-1"),
       {{"quarn.monitor.disconnected", json{{"name", "DP-1"}}}}},
      {"createworkspace", AdapterSource::Hyprland, "hyprland.event", hypr("createworkspace", "5"),
       {{"quarn.workspace.created", json{{"workspace", "5"}}}}},
      {"destroyworkspace", AdapterSource::Hyprland, "hyprland.event", hypr("destroyworkspace", "5"),
       {{"quarn.workspace.destroyed", json{{"workspace", "5"}}}}},
      {"v2 variant is generic", AdapterSource::Hyprland, "hyprland.event", hypr("monitoraddedv2", "1,DP-1,d"),
       {{"quarn.hyprland.event", hypr("monitoraddedv2", "1,DP-1,d")}}},
      {"no kind is generic", AdapterSource::Hyprland, "hyprland.event", json{{"data", "x"}},
       {{"quarn.hyprland.event", json{{"data", "x"}}}}},

      // pass-through families
      {"terminal", AdapterSource::Terminal, "command.finished", plain, {{"quarn.terminal.command.finished", plain}}},
      {"git", AdapterSource::Git, "state.dirty", plain, {{"quarn.git.state.dirty", plain}}},
      {"git ahead_behind", AdapterSource::Git, "ahead_behind.changed", plain,
       {{"quarn.git.ahead_behind.changed", plain}}},
      {"filesystem", AdapterSource::Filesystem, "detected", plain, {{"quarn.project.detected", plain}}},
      {"filesystem artifact", AdapterSource::Filesystem, "build_artifact.created", plain,
       {{"quarn.project.build_artifact.created", plain}}},
      {"systemd", AdapterSource::Systemd, "unit.failed", plain, {{"quarn.service.failed", plain}}},
      {"systemd bare unit.", AdapterSource::Systemd, "unit.", plain, {{"quarn.service.", plain}}},
      {"systemd other kind whole", AdapterSource::Systemd, "job.done", plain, {{"quarn.service.job.done", plain}}},
      {"podman health", AdapterSource::Podman, "container.health_status", plain,
       {{"quarn.container.health.changed", plain}}},
      {"podman started", AdapterSource::Podman, "container.started", plain, {{"quarn.container.started", plain}}},
      {"remote", AdapterSource::Remote, "ping", noop_out, {{"quarn.remote.ping", noop_out}}},
      {"app in own namespace", app("ironbar"), "quarn.ironbar.clicked", plain, {{"quarn.ironbar.clicked", plain}}},
      {"app in another namespace", app("ironbar"), "quarn.waybar.clicked", plain, {}},
      {"app without quarn prefix", app("ironbar"), "ironbar.clicked", plain, {}},
  };
}

}  // namespace

// A fresh normalizer per row keeps one row's duplicate state from refusing another's. Every output
// must keep the raw timestamp 123456 and the raw source.
TEST(Normalizer, MapsEveryRawKind) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    auto n = new_normalizer(100);
    Event raw{c.kind, 123456, c.source, c.data};
    auto out = normalize_event(*n, raw);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].event, c.expected[i].name);
      EXPECT_EQ(dump_json(out[i].data), dump_json(c.expected[i].data));
      EXPECT_EQ(out[i].timestamp, 123456u) << "keeps the raw timestamp";
      EXPECT_EQ(out[i].source, c.source);
    }
  }
}

// Only the chosen fields reach the top level of the payload; the input property stays reachable
// under raw.
TEST(Normalizer, UdevInputPropertiesStayInsideRaw) {
  auto n = new_normalizer(100);
  auto out = normalize_event(*n, Event{"udev.change", 1, AdapterSource::Udev, kUdevAdd});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].data.contains("id_input_keyboard"));
  EXPECT_EQ(out[0].data["raw"]["id_input_keyboard"], "1");
}

// ---------------------------------------------------------------------------
// The compositor's lines, in its order: one switch, one event.

TEST(CompositorLines, OneWorkspaceSwitchPublishesOnce) {
  // How lines pair up: a workspace line followed directly by workspacev2 naming the same
  // workspace, compared by name, gives one event, and the second line gives nothing. A different
  // name or any other line in between ends the pending switch. focusedmon names a workspace and
  // starts a switch. Its focusedmonv2 sibling is generic and does not end that switch, so the
  // workspace and workspacev2 lines that follow give nothing.
  struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> lines;  // kind, payload
    // Per line: the event's name, with the workspace it names if it has
    // one, or "" when the line gives nothing.
    std::vector<std::string> expected;
  } table[] = {
      {"a switch on its pair of lines",
       {{"workspace", "2"}, {"workspacev2", "2,2"}},
       {"quarn.workspace.changed 2", ""}},
      {"a named workspace, the pair compared by name",
       {{"workspace", "web,x"}, {"workspacev2", "7,web,x"}},
       {"quarn.workspace.changed web,x", ""}},
      {"either line alone counts",
       {{"workspacev2", "3,3"}, {"activewindow", ","}, {"workspace", "4"}},
       {"quarn.workspace.changed 3", "quarn.window.focus.changed", "quarn.workspace.changed 4"}},
      {"another name is another switch",
       {{"workspace", "2"}, {"workspacev2", "3,3"}, {"workspace", "2"}},
       {"quarn.workspace.changed 2", "quarn.workspace.changed 3", "quarn.workspace.changed 2"}},
      {"a line in between ends the switch",
       {{"workspace", "2"}, {"createworkspace", "5"}, {"workspacev2", "2,2"}},
       {"quarn.workspace.changed 2", "quarn.workspace.created", "quarn.workspace.changed 2"}},
      {"the pointer moves to another monitor and back",
       {{"focusedmon", "DP-1,4"}, {"focusedmonv2", "DP-1,4"}, {"focusedmon", "eDP-1,1"}, {"focusedmonv2", "eDP-1,1"}},
       {"quarn.workspace.changed 4", "quarn.hyprland.event", "quarn.workspace.changed 1", "quarn.hyprland.event"}},
      {"a switch to a workspace on another monitor announced on four lines",
       {{"focusedmon", "DP-1,3"}, {"focusedmonv2", "DP-1,3"}, {"workspace", "3"}, {"workspacev2", "3,3"}},
       {"quarn.workspace.changed 3", "quarn.hyprland.event", "", ""}},
      {"focusedmonv2 alone names no workspace",
       {{"focusedmonv2", "DP-1,3"}, {"workspacev2", "3,3"}},
       {"quarn.hyprland.event", "quarn.workspace.changed 3"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    CompositorLines lines;
    std::vector<std::string> got;
    for (const auto& [kind, payload] : row.lines) {
      // Every line carries timestamp 9, which the mapped event must keep.
      auto e = lines.map(Event{"hyprland.event", 9, AdapterSource::Hyprland, hypr(kind, payload)});
      std::string text;
      if (e) {
        EXPECT_EQ(e->timestamp, 9u);
        text = e->event;
        if (e->event == "quarn.workspace.changed") {
          EXPECT_EQ(e->data["kind"], kind) << "the adapter's keys stay";
          // The workspace name is appended so the expected strings also check which workspace each
          // event names.
          text += " " + e->data["workspace"].get<std::string>();
        }
      }
      got.push_back(text);
    }
    EXPECT_EQ(got, row.expected);
  }
}

// reset() forgets the pending switch, so a workspacev2 line that would otherwise be swallowed
// publishes. Odd data maps to a generic event with the data unchanged, and it also clears the
// pending switch, as the final workspace 2 line shows.
TEST(CompositorLines, ResetAndOddDataStartAfresh) {
  CompositorLines lines;
  ASSERT_TRUE(lines.map(Event{"hyprland.event", 1, AdapterSource::Hyprland, hypr("workspace", "2")}));
  lines.reset();
  EXPECT_TRUE(lines.map(Event{"hyprland.event", 2, AdapterSource::Hyprland, hypr("workspacev2", "2,2")}));
  // Data that is no object: one generic event, and the next switch counts.
  for (json odd : {json("workspace>>2"), json(nullptr), json{{"kind", 5}, {"data", "2"}}}) {
    auto e = lines.map(Event{"hyprland.event", 3, AdapterSource::Hyprland, odd});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event, "quarn.hyprland.event");
    EXPECT_EQ(e->data, odd);
  }
  EXPECT_TRUE(lines.map(Event{"hyprland.event", 4, AdapterSource::Hyprland, hypr("workspace", "2")}));
}

TEST(Normalizer, CompositorPairThroughTheNormalizer) {
  // The normalizer keeps the memory between calls: the second line of a
  // switch yields nothing, and the duplicate filter is not what drops it.
  auto n = new_normalizer(0);
  EXPECT_EQ(normalize_event(*n, Event{"hyprland.event", 1, AdapterSource::Hyprland, hypr("workspace", "2")}).size(), 1u);
  EXPECT_TRUE(normalize_event(*n, Event{"hyprland.event", 1, AdapterSource::Hyprland, hypr("workspacev2", "2,2")}).empty());
}

// The compositor's state read at each connection, through the normalizer:
// the events its own lines would give, and a monitor of an earlier instance
// that the new one lacks published disconnected.
TEST(Normalizer, CompositorStateAtEachConnection) {
  // Window 0 again, so everything published here comes from the mapping and the compositor memory,
  // not from duplicate dropping.
  auto n = new_normalizer(0);
  // Flattens the results into name and data pairs, so a whole reading is compared in one
  // EXPECT_EQ.
  auto names = [](const std::vector<Event>& events) {
    json out = json::array();
    for (const auto& e : events) out.push_back(json{{"event", e.event}, {"data", e.data}});
    return out;
  };
  // A state reading enters as a raw event of kind kCompositorStateKind from the compositor source.
  auto state = [&](json data) {
    return names(normalize_event(*n, Event{std::string(kCompositorStateKind), 5, AdapterSource::Hyprland, data}));
  };
  auto line = [&](const char* kind, const char* payload) {
    return names(normalize_event(*n, Event{"hyprland.event", 6, AdapterSource::Hyprland, hypr(kind, payload)}));
  };

  // The first instance: two monitors, workspace 3, a focused window.
  EXPECT_EQ(state(json::parse(R"({"monitors": [{"name": "DP-1", "resolution": "2560x1440", "position": "0x0"},
                                               {"name": "HDMI-A-1"}, {"resolution": "no name"}],
                                  "workspace": "3", "window": "55d1c2a0b8f0"})")),
            json::parse(R"([
    {"event": "quarn.monitor.connected", "data": {"name": "DP-1", "resolution": "2560x1440", "position": "0x0"}},
    {"event": "quarn.monitor.connected", "data": {"name": "HDMI-A-1"}},
    {"event": "quarn.workspace.changed", "data": {"kind": "workspace", "data": "3", "raw": "workspace>>3", "workspace": "3"}},
    {"event": "quarn.window.focused", "data": {"address": "55d1c2a0b8f0"}}])"));
  // A monitor plugged in and one unplugged while it runs; a workspace switch
  // begun on its first line.
  line("monitoradded", "DP-2");
  // Removed by a line, DP-1 is no longer known, so the next reading that lacks it announces
  // nothing for it.
  line("monitorremoved", "DP-1");
  // Starts a switch to workspace 4 that is still pending when the next reading arrives.
  EXPECT_EQ(line("workspace", "4").size(), 1u);

  // A new instance with only HDMI-A-1: DP-2 (known from a line) goes, DP-1
  // went already; the switch in progress is over, so a second line of it
  // counts again. Keys missing (their requests failed) give nothing.
  EXPECT_EQ(state(json::parse(R"({"monitors": [{"name": "HDMI-A-1", "resolution": "1920x1080"}]})")),
            json::parse(R"([
    {"event": "quarn.monitor.disconnected", "data": {"name": "DP-2"}},
    {"event": "quarn.monitor.connected", "data": {"name": "HDMI-A-1", "resolution": "1920x1080"}}])"));
  // Without the reading in between, this second line of the switch would give nothing.
  EXPECT_EQ(line("workspacev2", "4,4").size(), 1u);
  // No monitors key: the monitors the compositor reported stay as they are.
  EXPECT_EQ(state(json::parse(R"({"window": ""})")),
            json::parse(R"([{"event": "quarn.window.focused", "data": {"address": ""}}])"));
  // The window-only reading left HDMI-A-1 known, and an empty monitors list disconnects every
  // monitor still known.
  EXPECT_EQ(state(json::parse(R"({"monitors": []})")),
            json::parse(R"([{"event": "quarn.monitor.disconnected", "data": {"name": "HDMI-A-1"}}])"));
  // A reading whose data is not an object gives no events.
  EXPECT_EQ(state(json("not an object")), json::array());
}

// ---------------------------------------------------------------------------
// Duplicate suppression

namespace {
// A system event passes the mapping unchanged, so only duplicate dropping decides its fate; with
// the default data, every call that differs only in time shares one key.
Event sys_event(uint64_t t, json data = {{"k", 1}}) { return Event{"quarn.x.y", t, AdapterSource::System, data}; }

// Feeds one event per time, all with the same name and data, and returns the times whose event
// survived.
std::vector<uint64_t> kept_times(Normalizer& n, std::vector<uint64_t> times) {
  std::vector<uint64_t> kept;
  for (uint64_t t : times) {
    if (!normalize_event(n, sys_event(t)).empty()) kept.push_back(t);
  }
  return kept;
}
}  // namespace

// Trace of the first row with window 100: 1000 is stored. 1060 is 60 later and dropped without
// moving the stored time. 1120 is 120 after 1000, so it is kept and becomes the stored time. 1180
// drops and 1240 is kept the same way. A time before the stored one counts as 0 elapsed, so 4000
// and 5099 drop after 5000.
TEST(Dedup, GeneralWindow) {
  struct {
    const char* what;
    uint64_t window;
    std::vector<uint64_t> times;
    std::vector<uint64_t> kept;
  } table[] = {
      {"repeats do not refresh the window", 100, {1000, 1060, 1120, 1180, 1240}, {1000, 1120, 1240}},
      {"exactly one window later is kept", 100, {1000, 1100}, {1000, 1100}},
      {"a millisecond earlier is dropped", 100, {1000, 1099}, {1000}},
      {"clock stepped back counts as elapsed 0", 100, {5000, 4000, 5099, 5100}, {5000, 5100}},
      {"window 0 drops nothing", 0, {7, 7, 7, 3}, {7, 7, 7, 3}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    auto n = new_normalizer(row.window);
    EXPECT_EQ(kept_times(*n, row.times), row.kept);
  }
}

// The key is the event name, a colon and the compact dump of the data with object keys sorted. So
// a and b, built in different insertion orders, collide, and non-ASCII text stays as UTF-8 in the
// key.
TEST(Dedup, KeyIsNameAndSortedCompactData) {
  json a = json::object();
  a["z"] = 1;
  a["a"] = json{{"y", "é"}, {"b", true}};
  json b = json::object();
  b["a"] = json{{"b", true}, {"y", "é"}};
  b["z"] = 1;
  EXPECT_EQ(dedup_key(sys_event(0, a)), "quarn.x.y:{\"a\":{\"b\":true,\"y\":\"é\"},\"z\":1}");
  auto n = new_normalizer(100);
  EXPECT_TRUE(dedup_accept(*n, sys_event(10, a)));
  // b has the same key as a and only 10 ms have passed, so it is refused.
  EXPECT_FALSE(dedup_accept(*n, sys_event(20, b)));
  EXPECT_TRUE(dedup_accept(*n, sys_event(20, json{{"z", 2}})));  // any differing value is another key
}

// Terminal events skip the filter entirely: three identical events at one time are all published,
// and nothing is stored in recent.
TEST(Dedup, TerminalEventsAreExemptAndNotRecorded) {
  auto n = new_normalizer(100);
  for (int i = 0; i < 3; ++i) {
    auto out = normalize_event(*n, Event{"cmd", 500, AdapterSource::Terminal, json{{"c", "ls"}}});
    EXPECT_EQ(out.size(), 1u);
  }
  EXPECT_EQ(n->recent.size(), 0u);
}

// The device filter keys on the device (its id: a USB device's path stands
// for all its members), so two devices of one model are two devices; and a
// removal after an arrival, or an arrival after a removal, is never a repeat.
TEST(Dedup, DeviceFilterByDevice) {
  // Each call builds a udev event for one device path; vendor and product are the same for all, so
  // only the path tells devices apart.
  auto n = new_normalizer(100);
  auto attach = [&](uint64_t t, const char* action, const char* path, const char* name = "K") {
    json d = {{"action", action}, {"name", name}, {"vendor_id", "046d"}, {"product_id", "c31c"}, {"id", path}};
    return normalize_event(*n, Event{"udev.change", t, AdapterSource::Udev, d}).size();
  };
  EXPECT_EQ(attach(1000, "add", "/a"), 1u);
  // Another device of the same model passes.
  EXPECT_EQ(attach(1010, "add", "/b"), 1u);
  // The same device again, with other data, is a repeat within the window.
  EXPECT_EQ(attach(1015, "add", "/a", "K2"), 0u);
  // The refused repeat left the stored time under connected: plus the path at 1000.
  EXPECT_EQ(n->device_recent.stored("connected:/a"), 1000u);
  // Unplugged and plugged again at once: both pass.
  EXPECT_EQ(attach(1020, "remove", "/a"), 1u);
  // Only 30 ms after the stored 1000, yet it passes, because this device's last accepted event was
  // a removal.
  EXPECT_EQ(attach(1030, "add", "/a", "K2"), 1u);
  EXPECT_EQ(attach(1040, "remove", "/a", "K2"), 1u);
  // A second removal 10 ms after the accepted one is a repeat.
  EXPECT_EQ(attach(1050, "remove", "/a", "K3"), 0u);
  // A "change" never consults the device filter.
  json c = {{"action", "change"}, {"name", "K"}, {"id", "/c"}};
  EXPECT_EQ(normalize_event(*n, Event{"udev.change", 1060, AdapterSource::Udev, c}).size(), 1u);
  EXPECT_FALSE(n->device_recent.stored("changed:/c"));
}

// Both events of a snapshot carry the whole snapshot as their data, so they are kept or dropped
// together; at 50 ms the same snapshot is inside the window and both go.
TEST(Dedup, TwoEventsOfOneSnapshotFilteredInOrder) {
  auto n = new_normalizer(100);
  json s1 = {{"ac_connected", true}, {"battery_percent", 5}};
  EXPECT_EQ(normalize_event(*n, Event{"power.snapshot", 0, AdapterSource::Power, s1}).size(), 2u);
  EXPECT_EQ(normalize_event(*n, Event{"power.snapshot", 50, AdapterSource::Power, s1}).size(), 0u);
  // The same pair of names with other data is a new key for both.
  json s2 = {{"ac_connected", true}, {"battery_percent", 4}};
  auto out = normalize_event(*n, Event{"power.snapshot", 60, AdapterSource::Power, s2});
  ASSERT_EQ(out.size(), 2u);
  // Order within a snapshot is kept: the AC event first, then the battery level.
  EXPECT_EQ(out[0].event, "quarn.power.ac.connected");
  EXPECT_EQ(out[1].event, "quarn.power.battery.critical");
}

// A change that comes back is news: an event is a repeat only of the last
// observation its own source had accepted. Each step is one raw event,
// normalized; the table lists which steps publish.
TEST(Dedup, ARepeatIsARepeatOfItsSourcesLastObservation) {
  // A route with a gateway maps to network.connected and one without maps to network.disconnected,
  // so alternating calls alternate the event.
  auto route = [](bool up) {
    return Event{"route.default.changed", 0, AdapterSource::Network,
                 up ? json{{"gateway", "10.0.0.1"}} : json{{"gateway", nullptr}}};
  };
  auto line = [](const char* kind, const char* data) {
    return Event{"hyprland.event", 0, AdapterSource::Hyprland, hypr(kind, data)};
  };
  // The container data is the same each time; only the kind, and so the event name, changes.
  auto podman = [](const char* kind) {
    return Event{kind, 0, AdapterSource::Podman, json{{"id", "c1"}, {"name", "loop"}}};
  };
  // Each app name is its own source, publishing in its own quarn namespace.
  auto app = [](const std::string& name) {
    return Event{"quarn." + name + ".synced", 0, AdapterSource::make_app(name), json{{"k", 1}}};
  };
  // One raw event at time t, and whether any of its normalized events should be published.
  struct Step {
    uint64_t t;
    Event raw;
    bool published;
  };
  // Trace of the second row: 1040 repeats the observation at 1000 inside 100 ms and drops, while
  // 1100 is exactly one window after the stored 1000 and publishes. In the crash loop every record
  // shares one time, yet started and died alternate, so only the last died, which repeats the one
  // before it, drops.
  struct {
    const char* what;
    std::vector<Step> steps;
  } table[] = {
      {"a route deleted and added back twice",
       {{1000, route(false), true}, {1005, route(true), true}, {1010, route(false), true}, {1015, route(true), true}}},
      {"the same route twice in a row",
       {{1000, route(true), true}, {1040, route(true), false}, {1100, route(true), true}}},
      {"workspace 2 -> 1 -> 2, each switch on its pair of lines",
       {{1000, line("workspace", "2"), true}, {1000, line("workspacev2", "2,2"), false},
        {1010, line("workspace", "1"), true}, {1010, line("workspacev2", "1,1"), false},
        {1020, line("workspace", "2"), true}, {1020, line("workspacev2", "2,2"), false}}},
      {"focus A -> B -> A",
       {{1000, line("activewindowv2", "a"), true}, {1010, line("activewindowv2", "b"), true},
        {1020, line("activewindowv2", "a"), true}, {1030, line("activewindowv2", "a"), false}}},
      {"a monitor removed, added, removed",
       {{1000, line("monitorremoved", "DP-1"), true}, {1010, line("monitoradded", "DP-1"), true},
        {1020, line("monitorremoved", "DP-1"), true}}},
      {"a crash loop's records in one batch (one time stamp)",
       {{1000, podman("container.started"), true}, {1000, podman("container.died"), true},
        {1000, podman("container.started"), true}, {1000, podman("container.died"), true},
        {1000, podman("container.died"), false}}},
      {"another source in between does not make a repeat new",
       {{1000, route(true), true}, {1010, line("workspace", "3"), true}, {1020, route(true), false}}},
      {"two companion tools are two sources",
       {{1000, app("zorin"), true}, {1010, app("pelto"), true}, {1020, app("zorin"), false}, {1030, app("pelto"), false}}},
  };
  for (auto& row : table) {
    SCOPED_TRACE(row.what);
    // A fresh normalizer per row, with window 100, so rows share no observations.
    auto n = new_normalizer(100);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      Event raw = row.steps[i].raw;
      // The builders use time 0; the step's own time is set here.
      raw.timestamp = row.steps[i].t;
      EXPECT_EQ(!normalize_event(*n, std::move(raw)).empty(), row.steps[i].published) << "step " << i;
    }
  }
}

// A snapshot giving two events is one observation: repeated whole it is
// dropped whole, and a level that comes back after another is news again.
TEST(Dedup, ASnapshotsEventsAreOneObservation) {
  // Each snapshot gives ac.connected plus a battery event (critical at 5, very_low at 8) as one
  // observation of two events.
  auto n = new_normalizer(100);
  auto snapshot = [&](uint64_t t, int percent) {
    return normalize_event(*n, Event{"power.snapshot", t, AdapterSource::Power,
                                     json{{"ac_connected", true}, {"battery_percent", percent}}})
        .size();
  };
  EXPECT_EQ(snapshot(1000, 5), 2u);
  EXPECT_EQ(snapshot(1010, 5), 0u);
  EXPECT_EQ(snapshot(1020, 8), 2u);
  EXPECT_EQ(snapshot(1030, 8), 0u);
  // 5 again at 1040 is within 100 ms of the accepted 1000, but it follows an accepted 8, so it is
  // news.
  EXPECT_EQ(snapshot(1040, 5), 2u);
  // Events of one list with other time stamps are other observations.
  std::vector<Event> three = {sys_event(2000), sys_event(2001, {{"k", 2}}), sys_event(2002)};
  // All three are kept: the third repeats the first's data, but the system source's last
  // observation was the second, with k 2.
  drop_duplicates(*n, three);
  EXPECT_EQ(three.size(), 3u);
  // Two events with one time form one observation, which repeats the observation at 2002 inside
  // the window, so both leave the list.
  std::vector<Event> again = {sys_event(2010), sys_event(2010)};
  drop_duplicates(*n, again);
  EXPECT_EQ(again.size(), 0u);
}

// Sources silent for sixty windows are forgotten when another stores; a
// settle forgets those that can no longer refuse anything.
TEST(Dedup, SilentSourcesAreForgotten) {
  // accept takes a source, its keys, a time and a window, and rewrites keep with one flag per key
  // for that call alone. Sources untouched for sixty windows (6000 ms here) are dropped when any
  // source stores, so at 7001 the bound is 1001.
  RepeatFilter f;
  std::vector<bool> keep;
  f.accept("a", {"x"}, 1000, 100, keep);
  f.accept("b", {"x"}, 5000, 100, keep);
  EXPECT_EQ(f.size(), 2u);
  f.accept("c", {"x"}, 7001, 100, keep);  // bound 1001: "a" goes
  EXPECT_EQ(f.stored("a", "x"), std::nullopt);
  EXPECT_EQ(f.stored("b", "x"), 5000u);
  f.settle(100, 7050);  // "c" can still refuse; "b" cannot
  EXPECT_EQ(f.size(), 1u);
  // c was stored at 7001, 89 ms earlier, so its repeat is refused; keep holds this call's single
  // entry, not one per call so far.
  f.accept("c", {"x"}, 7090, 100, keep);
  EXPECT_EQ(keep, std::vector<bool>{false});
  // 101 ms after its stored time, c can refuse nothing, so settle removes it.
  f.settle(100, 7102);
  EXPECT_EQ(f.size(), 0u);
}

TEST(Dedup, PruningForgetsKeysOlderThanSixtyWindows) {
  DedupMap map;
  // The pruning bound is the new time minus sixty windows; keys stored before it go and keys
  // stored exactly at it stay. Storing a again at 3000 replaces its 1000 stamp, so a survives the
  // 2001 bound and goes at 3001.
  ASSERT_TRUE(map.accept("a", 1000, 100, true));
  ASSERT_TRUE(map.accept("b", 2000, 100, true));
  ASSERT_TRUE(map.accept("a", 3000, 100, true));  // "a" stored again: its first stamp is stale
  ASSERT_TRUE(map.accept("c", 8000, 100, true));  // bound 2000: "b" stays at the bound exactly
  EXPECT_EQ(map.size(), 3u);
  ASSERT_TRUE(map.accept("d", 8001, 100, true));  // bound 2001: "b" goes
  EXPECT_EQ(map.stored("b"), std::nullopt);
  EXPECT_EQ(map.stored("a"), 3000u);
  ASSERT_TRUE(map.accept("e", 9001, 100, true));  // bound 3001: "a" goes
  EXPECT_EQ(map.stored("a"), std::nullopt);
  // c, d and e remain.
  EXPECT_EQ(map.size(), 3u);

  // A pruned key no longer refuses a late, older-stamped repeat.
  EXPECT_TRUE(map.accept("a", 3050, 100, true));
  // A refused repeat leaves the stored time as it was.
  EXPECT_FALSE(map.accept("e", 9050, 100, true));
  EXPECT_EQ(map.stored("e"), 9001u);

  // Window 0: every store prunes everything stamped before it.
  DedupMap zero;
  // With window 0 the bound is the new time itself, so storing y at 11 prunes x, stored at 10.
  ASSERT_TRUE(zero.accept("x", 10, 0, true));
  ASSERT_TRUE(zero.accept("y", 11, 0, true));
  EXPECT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero.stored("y"), 11u);

  // A window whose sixty-fold does not fit in 64 bits never prunes.
  DedupMap huge;
  // Sixty times this exceeds the uint64_t maximum, so no bound is computed and nothing is pruned,
  // even across the whole time range.
  const uint64_t w = std::numeric_limits<uint64_t>::max() / 60 + 1;
  ASSERT_TRUE(huge.accept("x", 1, w, true));
  ASSERT_TRUE(huge.accept("y", std::numeric_limits<uint64_t>::max(), w, true));
  EXPECT_EQ(huge.size(), 2u);
}

// A flood of distinct keys: past kFloodKeys the keys stored more than a
// window before the newest go at once, and settling after the flood keeps
// only the last window. Either way every repeat a stored key could still
// refuse is refused.
TEST(Dedup, AFloodOfDistinctKeysKeepsOnlyWhatCanStillRefuse) {
  DedupMap map;
  // 5000 keys beyond kFloodKeys, enough to pass the flood threshold.
  const uint64_t flood = DedupMap::kFloodKeys + 5000;
  // Twenty keys a millisecond, window 100, all within the first sixty
  // windows: pruning by age alone would keep every one of them.
  auto key = [](uint64_t i) { return "k" + std::to_string(i); };
  // Twenty keys per millisecond from 1000, so key i is stamped 1000 + i / 20, and the whole flood
  // spans (kFloodKeys + 5000) / 20 ms.
  auto stamp = [](uint64_t i) { return 1000 + i / 20; };
  for (uint64_t i = 0; i < flood; ++i) ASSERT_TRUE(map.accept(key(i), stamp(i), 100, true));
  const uint64_t newest = stamp(flood - 1);
  // The size limit shows keys were dropped long before their age reached sixty windows; key 0 is
  // among them.
  EXPECT_LT(map.size(), 10000u);
  EXPECT_EQ(map.stored(key(0)), std::nullopt);
  // Stored less than a window ago: still refused, the stored time unchanged.
  EXPECT_FALSE(map.accept(key(flood - 1), newest + 99, 100, true));
  // Key flood-900 is stamped 45 ms before the newest, still inside the last window, so it survived
  // and refuses a repeat 99 ms after its stamp.
  EXPECT_FALSE(map.accept(key(flood - 900), stamp(flood - 900) + 99, 100, true));
  EXPECT_EQ(map.stored(key(flood - 1)), newest);

  map.settle(100, newest - 1000);  // a clock behind the events changes nothing
  // What stays: the keys stored at newest - 100 or later.
  size_t expected = 0;
  for (uint64_t i = 0; i < flood; ++i) expected += stamp(i) >= newest - 100;
  EXPECT_EQ(map.size(), expected);
  // Key flood-1000 is stamped 50 ms before the newest and is kept; key flood-3000, 150 ms before,
  // is gone.
  EXPECT_FALSE(map.accept(key(flood - 1000), stamp(flood - 1000) + 99, 100, true));
  EXPECT_EQ(map.stored(key(flood - 3000)), std::nullopt);
  // A quiet moment later: the newest key too lies more than a window back.
  map.settle(100, newest + 99);
  // 99 ms after the newest stamp, that key can still refuse a repeat and stays; at 101 ms nothing
  // can, and the map empties.
  EXPECT_EQ(map.stored(key(flood - 1)), newest);
  map.settle(100, newest + 101);
  EXPECT_EQ(map.size(), 0u);

  // A window too large to prune: settling forgets nothing.
  DedupMap huge;
  // The same overflowing window as in the pruning test: settle keeps both keys.
  const uint64_t w = std::numeric_limits<uint64_t>::max() / 60 + 1;
  ASSERT_TRUE(huge.accept("x", 1, w, true));
  ASSERT_TRUE(huge.accept("y", 5, w, true));
  huge.settle(w, 10);
  EXPECT_EQ(huge.size(), 2u);
}

// ---------------------------------------------------------------------------
// Pump

namespace {
// One single-threaded io_context drives the pump. The flag starts false, raw holds up to 16
// events, and ended is set by the completion handler when the coroutine finishes.
struct PumpFixture {
  asio::io_context io;
  WatchSender<bool> flag{false};
  std::pair<Sender<Event>, Receiver<Event>> raw = make_bounded<Event>(16);
  std::pair<Sender<Event>, Receiver<Event>> events = make_unbounded<Event>();
  bool ended = false;

  void spawn() {
    // The pump gets its own normalizer with window 100; the completion handler ignores the
    // exception and only records that the coroutine ended.
    asio::co_spawn(io, normalizer_pump(flag.subscribe(), std::move(raw.second), new_normalizer(100), events.first),
                   [this](std::exception_ptr) { ended = true; });
  }
};
}  // namespace

TEST(NormalizerPump, ForwardsInOrderAndEndsWhenRawQueueCloses) {
  PumpFixture f;
  f.spawn();
  json s = {{"ac_connected", false}, {"battery_percent", 100}};
  // These sends fill the queue before the pump has run, because io.run is not called until after
  // the sender is reset.
  ASSERT_TRUE(f.raw.first.try_send(Event{"power.snapshot", 1, AdapterSource::Power, s}));
  ASSERT_TRUE(f.raw.first.try_send(Event{"link.renamed", 2, AdapterSource::Network, json::object()}));  // nothing
  ASSERT_TRUE(f.raw.first.try_send(Event{"unit.started", 3, AdapterSource::Systemd, json::object()}));
  // Resetting the only sender closes the raw queue; the pump drains what is queued and then ends,
  // which lets io.run return.
  f.raw.first.reset();
  f.io.run();
  EXPECT_TRUE(f.ended);
  std::vector<std::string> names;
  Event e;
  while (f.events.second.try_recv(e) == Poll::Ready) names.push_back(e.event);
  // The snapshot's two events in their order, nothing for link.renamed, then the systemd event.
  EXPECT_EQ(names, (std::vector<std::string>{"quarn.power.ac.disconnected", "quarn.power.battery.full",
                                             "quarn.service.started"}));
}

TEST(NormalizerPump, EndsWhenFlagSenderIsGoneWhileFalse) {
  PumpFixture f;
  f.spawn();
  // With the flag's sender closed while the flag is still false, the pump must stop waiting on it
  // and end.
  f.flag.close();
  f.io.run();  // would never return if the pump re-waited on the closed flag
  EXPECT_TRUE(f.ended);
}

TEST(NormalizerPump, GoesOnAfterFalseChangeAndEndsOnTrue) {
  PumpFixture f;
  f.spawn();
  f.flag.set(false);
  // Each restart is needed because the io_context stops once it runs out of ready work; poll then
  // runs only what is ready, without blocking.
  f.io.run_one();  // the pump's start
  f.io.restart();
  f.io.poll();
  // A set to false is a change but not a stop signal, so the pump is still running.
  EXPECT_FALSE(f.ended);
  ASSERT_TRUE(f.raw.first.try_send(Event{"unit.started", 3, AdapterSource::Systemd, json::object()}));
  f.io.restart();
  f.io.poll();
  Event e;
  EXPECT_EQ(f.events.second.try_recv(e), Poll::Ready);
  // true ends the pump, and run returns once it has.
  f.flag.set(true);
  f.io.restart();
  f.io.run();
  EXPECT_TRUE(f.ended);
}

// The event receiver is closed before the pump starts, so its forwards go nowhere, yet the pump
// keeps reading raw events. It ends only when the raw queue closes.
TEST(NormalizerPump, ClosedEventQueueDoesNotEndThePump) {
  PumpFixture f;
  f.events.second.close();
  f.spawn();
  ASSERT_TRUE(f.raw.first.try_send(Event{"unit.started", 3, AdapterSource::Systemd, json::object()}));
  f.io.poll();
  EXPECT_FALSE(f.ended);
  // Still accepted, so the pump took the first event off the queue and is still reading.
  EXPECT_EQ(f.raw.first.try_send(Event{"unit.stopped", 4, AdapterSource::Systemd, json::object()}), true);
  f.io.restart();
  f.io.poll();
  EXPECT_FALSE(f.ended);
  f.raw.first.reset();
  f.io.restart();
  f.io.run();
  EXPECT_TRUE(f.ended);
}

// For every kind of data, scalars and arrays included, the key is the name, a colon and exactly
// what dump_json gives, escapes, non-ASCII text and extreme numbers included.
TEST(Dedup, KeyTextIsTheCompactJsonOfTheData) {
  const json values[] = {
      json::object(),
      json::array(),
      json{{"plain", "abc"}, {"n", -3}, {"u", 18446744073709551615u}, {"b", false}, {"z", nullptr}},
      json{{"quote\"key", "back\\slash"}, {"ctl", std::string("a\x01\tb\n")}, {"del", "\x7f"}},
      json{{"utf8", "Grüße ☃"}, {"bad", std::string("\xff\xfe ok")}},
      json{{"f", 1.5}, {"e", 1e300}, {"i", 2.0}, {"nested", {{"a", json::array({1, "x", json::array({true})})}}}},
      json("top-level text"),
      json(42),
  };
  for (const auto& v : values) {
    Event e{"quarn.k", 1, AdapterSource::System, v};
    EXPECT_EQ(dedup_key(e), "quarn.k:" + dump_json(v));
  }
}
