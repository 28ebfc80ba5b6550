// udev announces one physical USB device as several devices: the USB device
// itself (DEVTYPE usb_device), then its interfaces, input devices, event
// nodes and so on below its path, within a few milliseconds; removal runs
// the other way. An input device outside any USB device (a Bluetooth or
// built-in keyboard, a power button: ".../input/inputN") comes the same way
// with its handler nodes (eventN, mouseN, jsN) below it. DeviceGroups folds
// them back into one device per group: a device whose path lies below a USB
// device belongs to that USB device, one below an input device outside any
// USB device to that input device; any other device is a group of its own.
//
// A group's "add" is held until no member came for the quiet time (and at
// most `max_hold` after its first member), then published once, with the
// root's id, name and ids and the input-type and USB keys of all its
// members. A USB device with HID interfaces (keyboards, mice, receivers) is
// held until its first input member has come, which carries the input
// types its label is decided by, until udev has bound its driver without
// one, or until `input_wait` has passed: udev may take a second between the
// USB device and its input nodes, far more than the quiet time.
//
// The arrival goes on after the announcement until udev binds the USB
// device's driver, which it tells after every member made at the plug, or
// until `arrival` has passed: a member that comes meanwhile and adds
// nothing the group did not say is part of the arrival and publishes
// nothing; one that adds a key (an input node later than `max_hold`) is a
// change, so that what the device is said to be follows it.
//
// The group leaves with its root: the root's "remove" publishes the group's
// "remove". A member that comes or goes while the root stays (a receiver's
// paired mouse, a reader's card), and any other action of a member, is the
// group's "change": one is published once its members have stopped for the
// same quiet time, and none when the root is removed within it (members go
// first on unplugging). A driver's "bind" and "unbind" of a member are part
// of the group's arrival and departure and publish nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/core/event.hpp"

namespace quarnd {

// One device as udev reports it: the data of its "udev.change" event,
// whether it is a USB device (DEVTYPE usb_device), the root of a group, and
// its serial number (ID_SERIAL_SHORT; empty when it has none), which tells
// two devices of one model apart.
struct GroupedDevice {
  json data;
  bool usb_device = false;
  std::string serial;
};

// Whether a device's data is that of an input device (subsystem "input",
// kernel name "input" and a number), the root of a group when no USB device
// is above it.
bool is_input_device(const json& data);

// Adds a member's input-type and USB keys to its group's data: a flag the
// member has set is set on the group, a text the group lacks (null) is
// taken from the member. The group's id, name and action stay. True when
// the group's data changed.
bool merge_member_keys(json& group, const json& member);

// Whether a USB device's data lists a HID interface (class 03) among its
// interfaces ("id_usb_interfaces", as ":030101:080650:").
bool has_hid_interface(const json& data);

// A listing of present devices (start-up, resync) made into one entry per
// group, in the listing's order of each group's root: members merged into
// their USB device or input device, other devices as they are. A member
// whose root is not listed stands alone.
std::vector<GroupedDevice> group_listing(const std::vector<GroupedDevice>& listed);

class DeviceGroups {
 public:
  using Clock = std::chrono::steady_clock;

  DeviceGroups(std::chrono::milliseconds quiet, std::chrono::milliseconds max_hold,
               std::chrono::milliseconds input_wait = std::chrono::seconds(2),
               std::chrono::milliseconds arrival = std::chrono::seconds(3))
      : quiet_(quiet), max_hold_(max_hold), input_wait_(input_wait), arrival_(arrival) {}

  // Knows the groups of a listing as present and already announced, so that
  // their later removal is grouped.
  void seed(const std::vector<GroupedDevice>& listed);

  // One device event at `now`; the data of the events to publish now go to
  // `out`, in order.
  void take(GroupedDevice device, Clock::time_point now, std::vector<json>& out);

  // The held groups whose time is up at `now`, as "add" data, and the
  // groups whose members' coming and going has settled, as "change" data.
  void release_due(Clock::time_point now, std::vector<json>& out);

  // When the next held group or change is due, if any.
  std::optional<Clock::time_point> next_due() const;

  // The groups known (held, announced or being removed), for tests.
  size_t size() const { return groups_.size(); }

  // Copies the groups afresh. After a burst the groups left are scattered
  // among the pages of thousands that are gone, each keeping its pages in
  // use; copied, they are packed together and the rest can go back.
  void compact();

 private:
  // Held: arriving, not announced yet. Announced: present. Changing:
  // present, its members changing, told when they stop.
  enum class Stage { Held, Announced, Changing };
  struct Group {
    json data;  // the USB device's data with its members' keys
    Stage stage = Stage::Held;
    // Whether its arrival was told: a root told again (an "add" replayed
    // for a present device) holds the group anew, and its removal must
    // still withdraw what was told.
    bool announced = false;
    // A USB device with HID interfaces whose input members have not come.
    bool awaits_input = false;
    // The root's driver is bound: udev has told every member of the plug.
    bool bound = false;
    Clock::time_point plugged{};        // when its root came
    Clock::time_point first{}, last{};  // of the arrival or the change under way
  };

  using Groups = std::unordered_map<std::string, Group>;

  // The group a device belongs to: a USB device's own, else the nearest
  // known root at or above its path; end() when none is known.
  Groups::iterator group_of(const std::string& id, bool usb_device);
  // Starts the held group of a root that arrives.
  void hold(std::string id, json data, Clock::time_point now);
  Clock::time_point due(const Group& g) const;
  // Whether the group's arrival is still under way at `now`.
  bool arriving(const Group& g, Clock::time_point now) const;

  std::chrono::milliseconds quiet_, max_hold_, input_wait_, arrival_;
  Groups groups_;  // root path -> group
};

}  // namespace quarnd
