// udev announces one physical USB device as several devices: the USB device
// itself (DEVTYPE usb_device), then its interfaces, input devices, event
// nodes and so on below its path, within a few milliseconds; removal runs
// the other way. DeviceGroups folds them back into one device per group:
// a device whose path lies below a USB device belongs to that USB device,
// any other device is a group of its own.
//
// A group's "add" is held until no member came for the quiet time (and at
// most `max_hold` after its first member), then published once, with the
// USB device's id, name and ids and the input-type and USB keys of all its
// members. The first member's "remove" publishes the group's "remove"; the
// rest of its members' removals publish nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/core/event.hpp"

namespace quarnd {

// One device as udev reports it: the data of its "udev.change" event and
// whether it is a USB device (DEVTYPE usb_device), the root of a group.
struct GroupedDevice {
  json data;
  bool usb_device = false;
};

// Adds a member's input-type and USB keys to its group's data: a flag the
// member has set is set on the group, a text the group lacks (null) is
// taken from the member. The group's id, name and action stay.
void merge_member_keys(json& group, const json& member);

// A listing of present devices (start-up, resync) made into one entry per
// group, in the listing's order of each group's root: members merged into
// their USB device, devices outside any USB device as they are. A member
// whose USB device is not listed stands alone.
std::vector<GroupedDevice> group_listing(const std::vector<GroupedDevice>& listed);

class DeviceGroups {
 public:
  using Clock = std::chrono::steady_clock;

  DeviceGroups(std::chrono::milliseconds quiet, std::chrono::milliseconds max_hold)
      : quiet_(quiet), max_hold_(max_hold) {}

  // Knows the groups of a listing as present and already announced, so that
  // their later removal is grouped.
  void seed(const std::vector<GroupedDevice>& listed);

  // One device event at `now`; the data of the events to publish now go to
  // `out`, in order.
  void take(GroupedDevice device, Clock::time_point now, std::vector<json>& out);

  // The held groups whose time is up at `now`, as "add" data.
  void release_due(Clock::time_point now, std::vector<json>& out);

  // When the next held group is due, if any is held.
  std::optional<Clock::time_point> next_due() const;

  // The groups known (held, announced or being removed), for tests.
  size_t size() const { return groups_.size(); }

 private:
  enum class Stage { Held, Announced, Leaving };
  struct Group {
    json data;  // the USB device's data with its members' keys
    Stage stage = Stage::Held;
    Clock::time_point first{}, last{};
  };

  // The group of the USB device at or above `id`, if one is known.
  Group* group_of(const std::string& id, bool usb_device);
  Clock::time_point due(const Group& g) const;

  std::chrono::milliseconds quiet_, max_hold_;
  std::unordered_map<std::string, Group> groups_;  // USB device path -> group
};

}  // namespace quarnd
