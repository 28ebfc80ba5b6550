// One physical USB device out of udev's several: held until its members have
// come, announced once with their keys, taken off with its USB device.
#include <gtest/gtest.h>

#include <tuple>

#include "daemon/adapters/device_groups.hpp"
#include "daemon/adapters/udev.hpp"

using namespace quarnd;
using namespace std::chrono_literals;

namespace {

using Clock = DeviceGroups::Clock;

json dev(const std::string& action, const std::string& id, json keys = json::object()) {
  json d{{"action", action},        {"id", id},
         {"name", "n"},             {"subsystem", "usb"},
         {"id_input_keyboard", false}, {"id_input_mouse", false},
         {"id_usb_class", nullptr},  {"vendor_id", nullptr}};
  for (auto& [k, v] : keys.items()) d[k] = v;
  return d;
}

const std::string kRoot = "/sys/devices/usb1/1-2";
const std::string kIface = kRoot + "/1-2:1.0";
const std::string kInput = kIface + "/input/input7";
const std::string kNode = kInput + "/event3";

// The keyboard's devices, parents first: the USB device has the ids, the
// interface the class, the input device and its node the keyboard flag.
std::vector<GroupedDevice> keyboard(const std::string& action) {
  return {{dev(action, kRoot, {{"vendor_id", "046d"}, {"name", "Keyboard"}}), true},
          {dev(action, kIface, {{"id_usb_class", "03"}, {"vendor_id", "ffff"}})},
          {dev(action, kInput, {{"id_input_keyboard", true}})},
          {dev(action, kNode, {{"id_input_keyboard", true}})}};
}

TEST(DeviceGroups, AUsbDeviceIsAnnouncedOnceWithItsMembersKeysAndLeavesWithItsRoot) {
  DeviceGroups groups(100ms, 1000ms);
  const auto t0 = Clock::now();
  std::vector<json> out;
  int ms = 0;
  for (auto& d : keyboard("add")) groups.take(d, t0 + std::chrono::milliseconds(ms += 3), out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(groups.next_due());
  EXPECT_EQ(*groups.next_due(), t0 + 112ms);  // the quiet time after the last member
  groups.release_due(t0 + 111ms, out);
  EXPECT_TRUE(out.empty());
  groups.release_due(t0 + 112ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["action"], "add");
  EXPECT_EQ(out[0]["id"], kRoot);
  EXPECT_EQ(out[0]["name"], "Keyboard");
  EXPECT_EQ(out[0]["id_input_keyboard"], true);
  EXPECT_EQ(out[0]["id_usb_class"], "03");
  EXPECT_EQ(out[0]["vendor_id"], "046d");  // the USB device's own text stays
  EXPECT_EQ(out[0]["id_input_mouse"], false);
  EXPECT_FALSE(groups.next_due());

  // A change of any member is a change of the group, told when the quiet
  // time has passed.
  out.clear();
  groups.take({dev("change", kNode)}, t0 + 2s, out);
  groups.take({dev("change", kInput)}, t0 + 2s + 10ms, out);
  EXPECT_TRUE(out.empty());
  groups.release_due(t0 + 2s + 110ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["action"], "change");
  EXPECT_EQ(out[0]["id"], kRoot);

  out.clear();
  auto removal = keyboard("remove");
  for (auto it = removal.rbegin(); it != removal.rend(); ++it) groups.take(*it, t0 + 3s, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["action"], "remove");
  EXPECT_EQ(out[0]["id"], kRoot);
  EXPECT_EQ(out[0]["id_input_keyboard"], true);
  EXPECT_EQ(groups.size(), 0u);
}

TEST(DeviceGroups, HoldingEndsAtTheLatestAfterMaxHoldAndAGroupGoneBeforeItsAnnouncementIsNeverAnnounced) {
  DeviceGroups groups(100ms, 250ms);
  const auto t0 = Clock::now();
  std::vector<json> out;
  groups.take({dev("add", kRoot), true}, t0, out);
  // Members trickle in every 90 ms: the hold ends 250 ms after the first.
  for (int i = 1; i <= 4; ++i) groups.take({dev("add", kRoot + "/m" + std::to_string(i))}, t0 + i * 90ms, out);
  EXPECT_EQ(*groups.next_due(), t0 + 250ms);

  const std::string other = "/sys/devices/usb1/1-3";
  groups.take({dev("add", other), true}, t0 + 10ms, out);
  groups.take({dev("remove", other + "/1-3:1.0")}, t0 + 20ms, out);
  groups.take({dev("remove", other), true}, t0 + 30ms, out);
  groups.release_due(t0 + 1s, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], kRoot);
}

// An announced root told again (an "add" replayed for a present device)
// and then removed before its new hold is over is withdrawn: what was told
// connected is told gone, whether the replay came in udev's plugging order
// or as the root alone, and whether the group came from a listing or was
// announced here.
TEST(DeviceGroups, AnAnnouncedGroupToldAgainIsWithdrawnWhenItsRootGoesWithinTheHold) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"announced here, replayed whole", false}, {"listed, replayed whole", true}};
  for (const auto& [what, listed] : cases) {
    for (const bool root_only : {false, true}) {
      SCOPED_TRACE(std::string(what) + (root_only ? ", the root alone" : ""));
      DeviceGroups groups(100ms, 1000ms);
      const auto t0 = Clock::now();
      std::vector<json> out;
      if (listed) {
        groups.seed(keyboard("add"));
      } else {
        for (auto& d : keyboard("add")) groups.take(d, t0, out);
        groups.release_due(t0 + 200ms, out);
        ASSERT_EQ(out.size(), 1u);
        out.clear();
      }
      auto replay = keyboard("add");
      if (root_only) replay.resize(1);
      for (auto& d : replay) groups.take(d, t0 + 1s, out);
      auto removal = keyboard("remove");
      for (auto it = removal.rbegin(); it != removal.rend(); ++it) groups.take(*it, t0 + 1s + 20ms, out);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0]["action"], "remove");
      EXPECT_EQ(out[0]["id"], kRoot);
      EXPECT_EQ(groups.size(), 0u);
      groups.release_due(t0 + 5s, out);
      EXPECT_EQ(out.size(), 1u);
    }
  }
}

// Outside any USB device a device is its own group, published at once;
// so is everything when no USB device is known.
TEST(DeviceGroups, DevicesOutsideAnyUsbDeviceComeAsTheyAre) {
  DeviceGroups groups(100ms, 1000ms);
  std::vector<json> out;
  const auto t0 = Clock::now();
  groups.take({dev("add", "/sys/devices/platform/i8042/serio0/input/input1")}, t0, out);
  groups.take({dev("add", kInput)}, t0, out);
  groups.take({dev("bind", "/sys/devices/usb1/1-22"), true}, t0, out);  // not a member of 1-2
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]["id"], kInput);
  EXPECT_EQ(out[2]["action"], "bind");
}

TEST(DeviceGroups, AListingFoldsMembersIntoTheirUsbDeviceAndSeedsGroupedRemovals) {
  auto listed = keyboard("add");
  // A hub below the root is a USB device of its own, with its own members.
  const std::string hub = kRoot + "/1-2.1";
  listed.insert(listed.begin(), GroupedDevice{dev("add", hub + "/1-2.1:1.0/input/input9", {{"id_input_mouse", true}})});
  listed.push_back(GroupedDevice{dev("add", hub), true});
  listed.push_back(GroupedDevice{dev("add", "/sys/devices/virtual/input/input5")});
  auto groups = group_listing(listed);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].data["id"], kRoot);
  EXPECT_EQ(groups[0].data["id_input_keyboard"], true);
  EXPECT_EQ(groups[0].data["id_input_mouse"], false);
  EXPECT_EQ(groups[1].data["id"], hub);
  EXPECT_EQ(groups[1].data["id_input_mouse"], true);
  EXPECT_EQ(groups[2].data["id"], "/sys/devices/virtual/input/input5");
  EXPECT_FALSE(groups[2].usb_device);

  DeviceGroups seeded(100ms, 1000ms);
  seeded.seed(listed);
  std::vector<json> out;
  seeded.take({dev("remove", kNode)}, Clock::now(), out);
  seeded.take({dev("remove", kRoot), true}, Clock::now(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], kRoot);
  EXPECT_EQ(out[0]["action"], "remove");
}

// The start-up announcements: one per group, with the name and subsystem of
// the enumeration and the keys of every member.
TEST(DeviceGroups, StartUpAnnouncementsAreOnePerGroup) {
  std::vector<EnumeratedDevice> devices{
      {kRoot, "USB_Mouse", "usb", json{{"vendor_id", "046d"}, {"id_input_mouse", false}}, true},
      {kInput, "Mouse", "input", json{{"id_input_mouse", true}}},
      {"/sys/devices/platform/x", "x", "input"},
  };
  auto out = enumerate_announcements(devices);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (json{{"action", "add"}, {"id", kRoot}, {"name", "USB_Mouse"}, {"subsystem", "usb"},
                          {"vendor_id", "046d"}, {"id_input_mouse", true}}));
  EXPECT_EQ(out[1], (json{{"action", "add"}, {"id", "/sys/devices/platform/x"}, {"name", "x"}, {"subsystem", "input"}}));
}

}  // namespace

namespace {

// udev's real order for a USB stick: the adds, each interface's driver bound
// after its add and the USB device's last; on unplugging each unbind comes
// just before its removal. The drivers' binds and unbinds publish nothing:
// one add, one remove; a member's real change is the group's.
TEST(DeviceGroups, DriverBindsAndUnbindsPublishNothing) {
  DeviceGroups groups(100ms, 1000ms);
  const auto t0 = Clock::now();
  std::vector<json> out;
  using Message = std::tuple<const char*, std::string, bool>;  // action, id, USB device
  const Message plugged[] = {{"add", kRoot, true}, {"add", kIface, false}, {"bind", kIface, false}, {"bind", kRoot, true}};
  for (const auto& [action, id, root] : plugged) groups.take({dev(action, id), root}, t0, out);
  groups.release_due(t0 + 1s, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["action"], "add");
  out.clear();
  groups.take({dev("bind", kIface)}, t0 + 2s, out);  // a driver loaded later
  groups.take({dev("change", kIface)}, t0 + 2s, out);
  groups.release_due(t0 + 2s + 100ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["action"], "change");
  EXPECT_EQ(out[0]["id"], kRoot);
  out.clear();
  const Message unplugged[] = {
      {"unbind", kIface, false}, {"remove", kIface, false}, {"unbind", kRoot, true}, {"remove", kRoot, true}};
  for (const auto& [action, id, root] : unplugged) groups.take({dev(action, id), root}, t0 + 3s, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["action"], "remove");
  EXPECT_EQ(groups.size(), 0u);
}

// An input device outside any USB device (".../input/inputN") is the root of
// its handler nodes, plugged and listed alike; below a USB device it stays
// that device's member.
TEST(DeviceGroups, AnInputDeviceOutsideAnyUsbDeviceIsOneDeviceWithItsNodes) {
  const std::string bt = "/sys/devices/virtual/misc/uhid/0005:046D:B342.0001/input/input20";
  const std::string button = "/sys/devices/LNXSYSTM:00/LNXPWRBN:00/input/input3";
  auto input = [](const std::string& action, const std::string& id, json keys = json::object()) {
    json d = dev(action, id, std::move(keys));
    d["subsystem"] = "input";
    return d;
  };
  DeviceGroups groups(100ms, 1000ms);
  const auto t0 = Clock::now();
  std::vector<json> out;
  groups.take({input("add", bt, {{"name", "K380"}, {"id_input_keyboard", true}})}, t0, out);
  groups.take({input("add", bt + "/event20", {{"id_input_keyboard", true}})}, t0 + 2ms, out);
  groups.take({input("add", bt + "/mouse2", {{"id_input_mouse", true}})}, t0 + 3ms, out);
  EXPECT_TRUE(out.empty());
  groups.release_due(t0 + 1s, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], bt);
  EXPECT_EQ(out[0]["name"], "K380");
  EXPECT_EQ(out[0]["id_input_mouse"], true);
  out.clear();
  for (const auto& id : {bt + "/mouse2", bt + "/event20", bt}) groups.take({input("remove", id)}, t0 + 2s, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["action"], "remove");
  EXPECT_EQ(out[0]["id"], bt);
  EXPECT_EQ(groups.size(), 0u);

  // Neither "input" alone nor a name that goes on is an input device.
  for (const char* id : {"/sys/devices/x/input", "/sys/devices/x/input/input7a", "/sys/devices/x/input7/event7"})
    EXPECT_FALSE(is_input_device(input("add", id))) << id;
  EXPECT_FALSE(is_input_device(dev("add", button)));  // not of the input subsystem

  // Listed: the button with its node is one entry, the USB keyboard's input
  // device stays the keyboard's member, and seeded groups leave as one.
  std::vector<GroupedDevice> listed = keyboard("add");
  for (auto& d : listed)
    if (d.data["id"] == kInput || d.data["id"] == kNode) d.data["subsystem"] = "input";
  listed.push_back({input("add", button, {{"name", "Power Button"}})});
  listed.push_back({input("add", button + "/event3", {{"id_input_keyboard", true}})});
  auto grouped = group_listing(listed);
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].data["id"], kRoot);
  EXPECT_EQ(grouped[0].data["id_input_keyboard"], true);
  EXPECT_EQ(grouped[1].data["id"], button);
  EXPECT_EQ(grouped[1].data["name"], "Power Button");
  EXPECT_EQ(grouped[1].data["id_input_keyboard"], true);
  DeviceGroups seeded(100ms, 1000ms);
  seeded.seed(listed);
  EXPECT_EQ(seeded.size(), 2u);
  out.clear();
  seeded.take({input("remove", button + "/event3")}, t0, out);
  seeded.take({input("remove", button)}, t0, out);
  seeded.take({input("remove", kNode)}, t0, out);
  seeded.take({input("remove", kInput)}, t0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], button);
  EXPECT_EQ(seeded.size(), 1u);  // the keyboard's USB device has yet to go
  seeded.take({dev("remove", kIface)}, t0 + 10ms, out);
  seeded.take({dev("remove", kRoot), true}, t0 + 20ms, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["id"], kRoot);
  EXPECT_EQ(out[1]["action"], "remove");
  EXPECT_EQ(seeded.size(), 0u);
}

// A member that goes or comes while its root stays (the mouse paired with a
// receiver, the card in a reader) changes the group, once its members stop
// coming and going for the quiet time: the group stays, keeps its members
// and leaves only with its root, whichever way it was first known.
TEST(DeviceGroups, AMemberThatGoesOrComesWhileItsRootStaysIsOneChange) {
  const std::string receiver = "/sys/devices/usb1/1-3";
  const std::string hid = receiver + "/1-3:1.2/0003:046D:C52B.0003/0003:046D:4082.0004";
  const std::vector<GroupedDevice> mouse = {
      {dev("add", hid + "/input/input25", {{"id_input_mouse", true}})},
      {dev("add", hid + "/input/input25/event9", {{"id_input_mouse", true}})},
  };
  const std::string reader = "/sys/devices/usb1/1-4";
  const std::string disk = reader + "/1-4:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  std::vector<GroupedDevice> card = {{dev("add", disk + "/sdb1", {{"subsystem", "block"}})}};
  auto with = [](std::vector<GroupedDevice> members, const char* action) {
    for (auto& m : members) m.data["action"] = action;
    return members;
  };
  struct Case {
    std::string root;
    std::vector<GroupedDevice> members;
    bool seeded;  // known from a listing, or plugged while running
  } cases[] = {{receiver, mouse, false}, {receiver, mouse, true}, {reader, card, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + (c.seeded ? " listed" : " plugged"));
    DeviceGroups groups(100ms, 1000ms);
    const auto t0 = Clock::now();
    std::vector<json> out;
    std::vector<GroupedDevice> present{{dev("add", c.root, {{"name", "Root"}}), true}};
    for (const auto& m : c.members) present.push_back(m);
    if (c.seeded) {
      groups.seed(present);
    } else {
      for (const auto& d : present) groups.take(d, t0, out);
      groups.release_due(t0 + 1s, out);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0]["action"], "add");
      out.clear();
    }
    // udev removes the deepest first (a reader tells a change of its disk
    // before); nothing until the members stop going.
    auto gone = with(c.members, "remove");
    groups.take({dev("change", c.root + "/1-x:1.0/disk")}, t0 + 2s - 20ms, out);
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) groups.take(*it, t0 + 2s, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(groups.next_due(), t0 + 2s + 100ms);
    groups.release_due(t0 + 2s + 100ms, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["action"], "change");
    EXPECT_EQ(out[0]["id"], c.root);
    EXPECT_EQ(out[0]["name"], "Root");
    EXPECT_FALSE(groups.next_due());
    out.clear();
    // Back: one change again, the root's data with the members' keys.
    for (const auto& m : c.members) groups.take(m, t0 + 3s, out);
    groups.release_due(t0 + 4s, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["action"], "change");
    EXPECT_EQ(out[0]["id"], c.root);
    out.clear();
    // Unplugged: a member changes and the members go, then the root within
    // the quiet time.
    groups.take({with(c.members, "change").back()}, t0 + 6s, out);
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) groups.take(*it, t0 + 6s, out);
    groups.take({dev("remove", c.root), true}, t0 + 6s + 5ms, out);
    groups.release_due(t0 + 7s, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["action"], "remove");
    EXPECT_EQ(out[0]["id"], c.root);
    EXPECT_EQ(groups.size(), 0u);
  }
}

}  // namespace

namespace {

// One udev message at a time after the plug, and what the groups published
// in reply, each at the time it was due.
struct Timed {
  int ms;
  GroupedDevice device;
};
struct Told {
  int ms;
  json data;
};

std::vector<Told> replay(DeviceGroups& groups, const std::vector<Timed>& messages) {
  const auto t0 = Clock::now();
  std::vector<Told> told;
  auto last = t0;  // a group made due by a message is told when that message is taken
  auto release_until = [&](Clock::time_point t) {
    while (auto due = groups.next_due()) {
      if (*due > t) break;
      const auto at = std::max(*due, last);
      std::vector<json> out;
      groups.release_due(at, out);
      for (auto& d : out)
        told.push_back({static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count()),
                        std::move(d)});
    }
  };
  for (const auto& m : messages) {
    const auto at = t0 + std::chrono::milliseconds(m.ms);
    release_until(at);
    std::vector<json> out;
    groups.take(m.device, at, out);
    last = at;
    for (auto& d : out) told.push_back({m.ms, std::move(d)});
  }
  release_until(t0 + std::chrono::hours(1));
  return told;
}

std::string dump(const std::vector<Told>& told) {
  json all = json::array();
  for (const auto& t : told) all.push_back({{"ms", t.ms}, {"data", t.data}});
  return all.dump();
}

json input_member(const std::string& action, const std::string& id, json keys = json::object()) {
  json d = dev(action, id, std::move(keys));
  d["subsystem"] = "input";
  return d;
}

// A USB keyboard in udev's order (the USB device lists its boot keyboard
// interface), `gap` ms between messages, the drivers' binds at the end when
// `binds`; the input device comes `input_after` ms after the interface.
std::vector<Timed> slow_keyboard(int gap, bool binds, int input_after) {
  std::vector<Timed> m;
  int t = 0;
  m.push_back({t, {dev("add", kRoot, {{"id_usb_interfaces", ":030101:"}, {"vendor_id", "046d"}}), true}});
  m.push_back({t += gap, {dev("add", kIface, {{"id_usb_class", "03"}})}});
  m.push_back({t += input_after, {input_member("add", kInput, {{"id_input_keyboard", true}})}});
  m.push_back({t += gap, {input_member("add", kNode, {{"id_input_keyboard", true}})}});
  if (binds) {
    m.push_back({t += gap, {dev("bind", kIface)}});
    m.push_back({t += gap, {dev("bind", kRoot), true}});
  }
  return m;
}

// A keyboard whose messages come slowly is announced once its input device
// has come, with the keyboard flag, and the node and binds after it are part
// of its arrival: one "add" and nothing more. Its announcement waits no
// longer than the input device: a keyboard whose messages come at once is
// told within the quiet time, as a stick is, and one whose input device
// comes after the longest hold of other members is told at once then. An
// input device later than the wait for it comes after an announcement
// without the flag, and is one change that adds it.
TEST(DeviceGroups, AHidDeviceWaitsForItsInputMembersAndTheirLateNodesAreNoChange) {
  struct Case {
    const char* what;
    std::vector<Timed> messages;
    int announced_at;  // ms
    bool keyboard_at_announcement;
    int changes;  // published after the announcement, each with the flag
  } cases[] = {
      {"at once", slow_keyboard(2, true, 2), 110, true, 0},
      {"150 ms apart", slow_keyboard(150, true, 150), 400, true, 0},
      {"400 ms apart", slow_keyboard(400, true, 400), 900, true, 0},
      {"400 ms apart, no binds", slow_keyboard(400, false, 400), 900, true, 0},
      {"input device after the longest hold", slow_keyboard(10, true, 1290), 1300, true, 0},
      {"input device after the wait for it", slow_keyboard(10, true, 2090), 2000, false, 1},
      {"input device after the wait for it, no binds", slow_keyboard(10, false, 2090), 2000, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceGroups groups(100ms, 1000ms);
    auto told = replay(groups, c.messages);
    ASSERT_EQ(told.size(), 1u + c.changes) << dump(told);
    EXPECT_EQ(told[0].data["action"], "add");
    EXPECT_EQ(told[0].data["id"], kRoot);
    EXPECT_EQ(told[0].ms, c.announced_at);
    EXPECT_EQ(told[0].data["id_input_keyboard"], c.keyboard_at_announcement);
    for (size_t i = 1; i < told.size(); ++i) {
      EXPECT_EQ(told[i].data["action"], "change");
      EXPECT_EQ(told[i].data["id"], kRoot);
      EXPECT_EQ(told[i].data["id_input_keyboard"], true);
    }
  }

  // Devices that make no input device: a stick is told after the quiet
  // time; a HID device without input (a UPS) after its driver's bind, or
  // the wait for input when udev tells no bind.
  struct Plain {
    const char* what;
    const char* interfaces;
    bool bind;
    int announced_at;
  } plain[] = {{"a stick", ":080650:", false, 105}, {"a UPS", ":030000:", true, 150}, {"a UPS, no binds", ":030000:", false, 2000}};
  for (const auto& p : plain) {
    SCOPED_TRACE(p.what);
    DeviceGroups groups(100ms, 1000ms);
    std::vector<Timed> m{{0, {dev("add", kRoot, {{"id_usb_interfaces", p.interfaces}}), true}},
                         {5, {dev("add", kIface)}}};
    if (p.bind) m.push_back({50, {dev("bind", kRoot), true}});
    auto told = replay(groups, m);
    ASSERT_EQ(told.size(), 1u) << dump(told);
    EXPECT_EQ(told[0].ms, p.announced_at);
  }
}

// Once the arrival is over (the USB device's driver bound, or its time
// passed), a member that comes is a change again, whether it adds a key or
// not, as a receiver's paired mouse waking is.
TEST(DeviceGroups, AMemberAfterTheArrivalIsAChangeEvenWithNothingNew) {
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound" : "arrival time over");
    DeviceGroups groups(100ms, 1000ms, 2000ms, 3000ms);
    auto m = slow_keyboard(2, bound, 2);
    const int late = bound ? 500 : 3500;
    m.push_back({late, {input_member("add", kInput + "/mouse0", {{"id_input_keyboard", true}})}});
    auto told = replay(groups, m);
    ASSERT_EQ(told.size(), 2u) << dump(told);
    EXPECT_EQ(told[1].data["action"], "change");
    EXPECT_EQ(told[1].ms, late + 100);
  }
}

TEST(DeviceGroups, HidInterfacesAreClassThreeEntries) {
  const std::pair<const char*, bool> rows[] = {
      {":030101:", true}, {":080650:030000:", true}, {"030102", true}, {":080650:", false},
      {":0a0000:020600:", false}, {":300000:", false}, {"", false}, {":03:", false}};
  for (const auto& [interfaces, hid] : rows)
    EXPECT_EQ(has_hid_interface(json{{"id_usb_interfaces", interfaces}}), hid) << interfaces;
  EXPECT_FALSE(has_hid_interface(json{{"id_usb_interfaces", nullptr}}));
}

}  // namespace
