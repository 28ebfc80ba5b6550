#include "daemon/adapters/device_groups.hpp"

#include <algorithm>
#include <string_view>

namespace quarnd {

namespace {

constexpr const char* kFlags[] = {"id_input_keyboard", "id_input_mouse", "id_input_joystick", "id_input_touchpad",
                                   "id_input_tablet"};
constexpr const char* kTexts[] = {"id_usb_class", "id_usb_interfaces", "id_vendor", "id_model", "vendor_id",
                                  "product_id"};

json with_action(json data, const char* action) {
  if (data.is_object()) data["action"] = action;
  return data;
}

// The nearest path at or above `id` for which `known` holds, walking up one
// path component at a time; empty when none is.
template <class Known>
std::string nearest(std::string_view id, Known known) {
  while (!id.empty()) {
    if (known(id)) return std::string(id);
    const size_t slash = id.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    id = id.substr(0, slash);
  }
  return {};
}

// `id` without its last path component; empty when it has none above it.
std::string_view parent_of(std::string_view id) {
  const size_t slash = id.rfind('/');
  return slash == std::string_view::npos || slash == 0 ? std::string_view() : id.substr(0, slash);
}

}  // namespace

bool is_input_device(const json& data) {
  if (text_of(data, "subsystem", "") != "input") return false;
  const std::string id = text_of(data, "id", "");
  std::string_view name(id);
  name.remove_prefix(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  constexpr std::string_view kPrefix = "input";
  return name.size() > kPrefix.size() && name.starts_with(kPrefix) &&
         name.find_first_not_of("0123456789", kPrefix.size()) == std::string_view::npos;
}

bool merge_member_keys(json& group, const json& member) {
  if (!group.is_object() || !member.is_object()) return false;
  bool changed = false;
  for (const char* key : kFlags) {
    auto m = member.find(key);
    if (m == member.end() || !m->is_boolean() || !m->get<bool>()) continue;
    auto g = group.find(key);
    if (g != group.end() && g->is_boolean() && g->get<bool>()) continue;
    group[key] = true;
    changed = true;
  }
  for (const char* key : kTexts) {
    auto m = member.find(key);
    if (m == member.end() || !m->is_string()) continue;
    auto g = group.find(key);
    if (g != group.end() && !g->is_null()) continue;
    group[key] = *m;
    changed = true;
  }
  return changed;
}

bool has_hid_interface(const json& data) {
  // Each interface as class, subclass and protocol in hexadecimal, between
  // colons.
  const std::string interfaces = text_of(data, "id_usb_interfaces", "");
  std::string_view rest(interfaces);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (entry.size() == 6 && entry.starts_with("03")) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::vector<GroupedDevice> group_listing(const std::vector<GroupedDevice>& listed) {
  std::unordered_map<std::string, size_t> roots;  // root path -> its place in `out`
  auto known_root = [&](std::string_view p) { return roots.count(std::string(p)) > 0; };
  // The USB devices first: an input device below one is its member.
  for (const auto& d : listed)
    if (d.usb_device) roots.emplace(text_of(d.data, "id", ""), 0);
  std::vector<std::string> input_roots;
  for (const auto& d : listed) {
    if (d.usb_device || !is_input_device(d.data)) continue;
    std::string id = text_of(d.data, "id", "");
    if (nearest(parent_of(id), known_root).empty()) input_roots.push_back(std::move(id));
  }
  for (auto& id : input_roots) roots.emplace(std::move(id), 0);
  std::vector<GroupedDevice> out;
  std::vector<std::pair<std::string, const json*>> members;
  for (const auto& d : listed) {
    const std::string id = text_of(d.data, "id", "");
    if (auto root = roots.find(id); root != roots.end() && (d.usb_device || is_input_device(d.data))) {
      root->second = out.size();
      out.push_back(d);
      continue;
    }
    std::string root = nearest(id, known_root);
    if (root.empty()) {
      out.push_back(d);
    } else {
      members.emplace_back(std::move(root), &d.data);
    }
  }
  for (const auto& [root, data] : members) merge_member_keys(out[roots[root]].data, *data);
  return out;
}

void DeviceGroups::seed(const std::vector<GroupedDevice>& listed) {
  for (GroupedDevice& d : group_listing(listed)) {
    // Only USB devices and input devices form groups (an input device that
    // stands alone in a listing is outside any USB device).
    if (!d.usb_device && !is_input_device(d.data)) continue;
    const std::string id = text_of(d.data, "id", "");
    Group g;
    g.data = std::move(d.data);
    g.stage = Stage::Announced;
    g.announced = true;
    g.bound = true;  // present before: its arrival is long over
    groups_.insert_or_assign(id, std::move(g));
  }
}

DeviceGroups::Groups::iterator DeviceGroups::group_of(const std::string& id, bool usb_device) {
  if (groups_.empty()) return groups_.end();  // no root known: nothing to walk up to
  if (usb_device) return groups_.find(id);
  const std::string root = nearest(id, [&](std::string_view p) { return groups_.count(std::string(p)) > 0; });
  return root.empty() ? groups_.end() : groups_.find(root);
}

void DeviceGroups::hold(std::string id, json data, Clock::time_point now) {
  // The root told again while its group is held: the same arrival.
  if (auto it = groups_.find(id); it != groups_.end() && it->second.stage == Stage::Held) {
    merge_member_keys(it->second.data, data);
    it->second.last = now;
    return;
  }
  // A new root, or an announced one told again: it is held anew, and stays
  // announced until its removal withdraws it.
  Group g;
  // A USB device's HID interfaces make input devices, which say what it
  // is: it waits for them.
  g.awaits_input = !is_input_device(data) && has_hid_interface(data);
  g.data = std::move(data);
  g.plugged = g.first = g.last = now;
  if (auto it = groups_.find(id); it != groups_.end()) g.announced = it->second.announced;
  groups_.insert_or_assign(std::move(id), std::move(g));
}

void DeviceGroups::take(GroupedDevice device, Clock::time_point now, std::vector<json>& out) {
  const std::string id = text_of(device.data, "id", "");
  const std::string action = text_of(device.data, "action", "change");
  if (action == "add") {
    if (device.usb_device) return hold(id, std::move(device.data), now);
    // An input device below a known USB device is its member; any other
    // input device is a root.
    if (is_input_device(device.data) &&
        nearest(parent_of(id), [&](std::string_view p) { return groups_.count(std::string(p)) > 0; }).empty())
      return hold(id, std::move(device.data), now);
  }
  auto it = group_of(id, device.usb_device);
  if (it == groups_.end()) {
    out.push_back(std::move(device.data));  // a device of its own
    return;
  }
  Group& g = it->second;
  const bool root = it->first == id;
  if (action == "remove" && root) {
    // The root's removal, which comes after its members', takes the group
    // off, with any change its members' removals had begun. A group that was
    // told is withdrawn whatever stage it is in; one still arriving goes
    // untold.
    if (g.announced) out.push_back(with_action(g.data, "remove"));
    groups_.erase(it);
    return;
  }
  // udev tells the root's bind after the members the plug made.
  if (action == "bind" && root) g.bound = true;
  if (g.stage == Stage::Held) {
    // Still arriving: every member's keys count, and the hold goes on.
    if (action == "add") {
      merge_member_keys(g.data, device.data);
      if (text_of(device.data, "subsystem", "") == "input") g.awaits_input = false;
    }
    g.last = now;
    return;
  }
  // A driver binding or unbinding a member is part of the group's arrival or
  // departure.
  if (action == "bind" || action == "unbind") return;
  // A member that comes late in the arrival (an event node after its
  // announcement) and says nothing new is part of it; one that says more is
  // a change, told below.
  if (action == "add" && !merge_member_keys(g.data, device.data) && arriving(g, now)) return;
  // A member that comes or goes while the root stays (a mouse paired with
  // its receiver, a card in its reader), or any other action of a member,
  // changes the group. One change is told once they stop for the quiet
  // time: a card reader says "change" of its disk and then adds or removes
  // the partition, and on unplugging the members go first, so that the
  // root's removal within that time is the group's departure alone.
  if (g.stage != Stage::Changing) {
    g.stage = Stage::Changing;
    g.first = now;
  }
  g.last = now;
}

void DeviceGroups::compact() { groups_ = Groups(groups_.begin(), groups_.end()); }

DeviceGroups::Clock::time_point DeviceGroups::due(const Group& g) const {
  // A pause before the input members of a HID device says nothing: they come,
  // udev tells its driver bound without them, or the wait for them passes.
  if (g.stage == Stage::Held && g.awaits_input && !g.bound) return g.first + input_wait_;
  return std::min(g.last + quiet_, g.first + max_hold_);
}

bool DeviceGroups::arriving(const Group& g, Clock::time_point now) const {
  return !g.bound && now < g.plugged + arrival_;
}

void DeviceGroups::release_due(Clock::time_point now, std::vector<json>& out) {
  std::vector<Group*> ready;
  for (auto& [id, g] : groups_)
    if (g.stage != Stage::Announced && due(g) <= now) ready.push_back(&g);
  // In the order they began.
  std::sort(ready.begin(), ready.end(), [](const Group* a, const Group* b) { return a->first < b->first; });
  for (Group* g : ready) {
    out.push_back(with_action(g->data, g->stage == Stage::Held ? "add" : "change"));
    g->stage = Stage::Announced;
    g->announced = true;
  }
}

std::optional<DeviceGroups::Clock::time_point> DeviceGroups::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, g] : groups_)
    if (g.stage != Stage::Announced && (!next || due(g) < *next)) next = due(g);
  return next;
}

}  // namespace quarnd
