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

}  // namespace

void merge_member_keys(json& group, const json& member) {
  if (!group.is_object() || !member.is_object()) return;
  for (const char* key : kFlags) {
    auto m = member.find(key);
    if (m != member.end() && m->is_boolean() && m->get<bool>()) group[key] = true;
  }
  for (const char* key : kTexts) {
    auto m = member.find(key);
    if (m == member.end() || !m->is_string()) continue;
    auto g = group.find(key);
    if (g == group.end() || g->is_null()) group[key] = *m;
  }
}

std::vector<GroupedDevice> group_listing(const std::vector<GroupedDevice>& listed) {
  std::unordered_map<std::string, size_t> roots;  // USB device path -> its place in `out`
  for (const auto& d : listed)
    if (d.usb_device) roots.emplace(text_of(d.data, "id", ""), 0);
  std::vector<GroupedDevice> out;
  std::vector<std::pair<std::string, const json*>> members;
  for (const auto& d : listed) {
    const std::string id = text_of(d.data, "id", "");
    if (d.usb_device) {
      roots[id] = out.size();
      out.push_back(d);
      continue;
    }
    std::string root = nearest(id, [&](std::string_view p) { return roots.count(std::string(p)) > 0; });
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
    if (!d.usb_device) continue;  // only USB devices form groups
    const std::string id = text_of(d.data, "id", "");
    Group g;
    g.data = std::move(d.data);
    g.stage = Stage::Announced;
    groups_.insert_or_assign(id, std::move(g));
  }
}

DeviceGroups::Group* DeviceGroups::group_of(const std::string& id, bool usb_device) {
  if (groups_.empty()) return nullptr;  // no USB device known: nothing to walk up to
  if (usb_device) {
    auto it = groups_.find(id);
    return it == groups_.end() ? nullptr : &it->second;
  }
  const std::string root = nearest(id, [&](std::string_view p) { return groups_.count(std::string(p)) > 0; });
  return root.empty() ? nullptr : &groups_.find(root)->second;
}

void DeviceGroups::take(GroupedDevice device, Clock::time_point now, std::vector<json>& out) {
  const std::string id = text_of(device.data, "id", "");
  const std::string action = text_of(device.data, "action", "change");
  if (device.usb_device && action == "add") {
    // A new USB device (or one plugged again before its removal was seen).
    Group g;
    g.data = std::move(device.data);
    g.first = g.last = now;
    groups_.insert_or_assign(id, std::move(g));
    return;
  }
  Group* g = group_of(id, device.usb_device);
  if (!g) {
    out.push_back(std::move(device.data));  // a device of its own
    return;
  }
  if (action == "remove") {
    // The first removal of a member takes the group off; the USB device's
    // own removal comes last and closes it.
    if (g->stage == Stage::Announced) out.push_back(with_action(g->data, "remove"));
    g->stage = Stage::Leaving;
    if (device.usb_device) groups_.erase(id);
    return;
  }
  switch (g->stage) {
    case Stage::Held:
      // Still arriving: every member's keys count, and the hold goes on.
      if (action == "add") merge_member_keys(g->data, device.data);
      g->last = now;
      return;
    case Stage::Announced:
      // A member arriving late adds its keys for the group's removal; a
      // change of any member is a change of the group.
      if (action == "add") {
        merge_member_keys(g->data, device.data);
      } else {
        out.push_back(with_action(g->data, action.c_str()));
      }
      return;
    case Stage::Leaving:
      return;
  }
}

DeviceGroups::Clock::time_point DeviceGroups::due(const Group& g) const {
  return std::min(g.last + quiet_, g.first + max_hold_);
}

void DeviceGroups::release_due(Clock::time_point now, std::vector<json>& out) {
  std::vector<Group*> ready;
  for (auto& [id, g] : groups_)
    if (g.stage == Stage::Held && due(g) <= now) ready.push_back(&g);
  // In the order they were plugged.
  std::sort(ready.begin(), ready.end(), [](const Group* a, const Group* b) { return a->first < b->first; });
  for (Group* g : ready) {
    g->stage = Stage::Announced;
    out.push_back(with_action(g->data, "add"));
  }
}

std::optional<DeviceGroups::Clock::time_point> DeviceGroups::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, g] : groups_)
    if (g.stage == Stage::Held && (!next || due(g) < *next)) next = due(g);
  return next;
}

}  // namespace quarnd
