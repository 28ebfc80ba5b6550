// JSON form of the runtime state tree, snapshots and dotted-path lookup.
#include "daemon/core/state.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace quarnd {

namespace {

// Absent text becomes JSON null, so the optional field still appears in the objects that use this
// helper.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json monitor_to_json(const Monitor& m) {
  json o = json::object();
  o["name"] = m.name;
  o["connected"] = m.connected;
  o["resolution"] = optional_text(m.resolution);
  o["position"] = optional_text(m.position);
  return o;
}

json workspace_to_json(const Workspace& w) {
  json o = json::object();
  o["id"] = w.id;
  o["monitor"] = optional_text(w.monitor);
  return o;
}

// vendor_id and product_id are left out when absent, unlike every other
// optional field of the tree.
json device_to_json(const Device& d) {
  // Keys in their sorted order, each placed at the end: no searching.
  json::object_t o;
  o.emplace_hint(o.end(), "device", d.device);
  o.emplace_hint(o.end(), "id", d.id);
  o.emplace_hint(o.end(), "name", d.name);
  // The optional ids sit where their names sort: product_id between name and subsystem, vendor_id
  // after subsystem. This keeps every end-of-object hint correct.
  if (d.product_id) o.emplace_hint(o.end(), "product_id", *d.product_id);
  o.emplace_hint(o.end(), "subsystem", d.subsystem);
  if (d.vendor_id) o.emplace_hint(o.end(), "vendor_id", *d.vendor_id);
  return json(std::move(o));
}

json module_to_json(const ModuleInfo& m) {
  json o = json::object();
  o["name"] = m.name;
  o["status"] = module_status_name(m.status);
  o["last_error"] = optional_text(m.last_error);
  o["builtin"] = m.builtin;
  json store = json::object();
  // The module store is copied entry by entry into a JSON object, keyed as in the map.
  for (const auto& [k, v] : m.store) store[k] = v;
  o["store"] = std::move(store);
  return o;
}

json workflow_json(const WorkflowInfo& w) {
  json o = json::object();
  o["name"] = w.name;
  o["state"] = workflow_run_state_name(w.state);
  o["step"] = optional_text(w.step);
  o["started_at"] = w.started_at;
  o["updated_at"] = w.updated_at;
  o["error"] = optional_text(w.error);
  return o;
}

json device_list_json(const DeviceList& list) {
  json connected = json::array();
  for (const auto& d : list.connected) connected.push_back(device_to_json(d));
  return connected;
}

json interfaces_json(const NetworkState& n) {
  json interfaces = json::object();
  for (const auto& [name, iface] : n.interfaces) interfaces[name] = json{{"up", iface.up}};
  return interfaces;
}

json battery_percent_json(const PowerState& p) {
  // Written as an unsigned JSON number, or null when the tree holds no battery value.
  return p.battery_percent ? json(static_cast<uint64_t>(*p.battery_percent)) : json(nullptr);
}

// One top-level section of the tree, or nothing for a name the tree does
// not have.
std::optional<json> section_json(const RuntimeState& s, std::string_view key) {
  // Names are compared one by one. The text sections return bare strings or null, and the others
  // return objects or arrays. Any other name, including the empty one, falls through to nullopt.
  if (key == "monitors") {
    json monitors = json::array();
    for (const auto& m : s.monitors) monitors.push_back(monitor_to_json(m));
    return monitors;
  } else if (key == "workspaces") {
    json workspaces = json::array();
    for (const auto& w : s.workspaces) workspaces.push_back(workspace_to_json(w));
    return workspaces;
  } else if (key == "active_workspace") {
    return optional_text(s.active_workspace);
  } else if (key == "active_window") {
    return optional_text(s.active_window);
  } else if (key == "devices") {
    // The device list is wrapped under "connected", the same value the "devices.connected" reader
    // gives.
    return json{{"connected", device_list_json(s.devices)}};
  } else if (key == "network") {
    return json{{"interfaces", interfaces_json(s.network)}, {"online", s.network.online}};
  } else if (key == "power") {
    json power = json::object();
    power["ac_connected"] = s.power.ac_connected;
    power["battery_percent"] = battery_percent_json(s.power);
    power["battery_low"] = s.power.battery_low;
    return power;
  } else if (key == "profile") {
    json profiles = json::object();
    for (const auto& [k, v] : s.profile.profiles) profiles[k] = v;
    json profile = json::object();
    profile["active"] = s.profile.active;
    profile["history"] = s.profile.history;
    profile["profiles"] = std::move(profiles);
    return profile;
  } else if (key == "modules") {
    json modules = json::array();
    for (const auto& m : s.modules) modules.push_back(module_to_json(m));
    return modules;
  } else if (key == "workflows") {
    json workflows = json::array();
    for (const auto& w : s.workflows) workflows.push_back(workflow_json(w));
    return workflows;
  }
  return std::nullopt;
}

// An unknown name leaves root unchanged. A key already present under the same name is replaced.
bool add_section(json& root, const RuntimeState& s, std::string_view key) {
  auto value = section_json(s, key);
  if (!value) return false;
  root[std::string(key)] = std::move(*value);
  return true;
}

}  // namespace

// A linear scan over nine exact paths. A shorter or longer path, such as "power" or
// "power.ac_connected.x", matches none and gets nullptr, which leaves the caller to serialise the
// section.
StateFieldReader state_field_reader(std::string_view path) {
  // The values watches and look-ups ask for most.
  static constexpr std::pair<std::string_view, StateFieldReader> kReaders[] = {
      {"power.ac_connected", [](const RuntimeState& s) { return json(s.power.ac_connected); }},
      {"power.battery_percent", [](const RuntimeState& s) { return battery_percent_json(s.power); }},
      {"power.battery_low", [](const RuntimeState& s) { return json(s.power.battery_low); }},
      {"devices.connected", [](const RuntimeState& s) { return device_list_json(s.devices); }},
      {"network.online", [](const RuntimeState& s) { return json(s.network.online); }},
      {"network.interfaces", [](const RuntimeState& s) { return interfaces_json(s.network); }},
      {"profile.active", [](const RuntimeState& s) { return json(s.profile.active); }},
      {"active_window", [](const RuntimeState& s) { return optional_text(s.active_window); }},
      {"active_workspace", [](const RuntimeState& s) { return optional_text(s.active_workspace); }},
  };
  for (const auto& [known, reader] : kReaders)
    if (known == path) return reader;
  return nullptr;
}

namespace {

// json objects keep their keys sorted, so this order affects only the build order, not the output.
// It is the list of sections that a full snapshot contains.
constexpr std::string_view kSections[] = {"monitors", "workspaces", "active_workspace", "active_window", "devices",
                                          "network",  "power",      "profile",          "modules",       "workflows"};

json build_state_json(const RuntimeState& s) {
  json root = json::object();
  for (auto key : kSections) add_section(root, s, key);
  return root;
}

}  // namespace

// The fall-back return covers a value outside the enumerators, which the switch does not name.
const char* module_status_name(ModuleStatus s) {
  switch (s) {
    case ModuleStatus::Loaded:
      return "loaded";
    case ModuleStatus::LoadError:
      return "load_error";
    case ModuleStatus::NotFound:
      return "not_found";
    case ModuleStatus::Degraded:
      return "degraded";
    case ModuleStatus::Disabled:
      return "disabled";
  }
  return "loaded";
}

const char* workflow_run_state_name(WorkflowRunState s) {
  switch (s) {
    case WorkflowRunState::Running:
      return "running";
    case WorkflowRunState::Done:
      return "done";
    case WorkflowRunState::Failed:
      return "failed";
    case WorkflowRunState::TimedOut:
      return "timed_out";
  }
  return "running";
}

// Any std::exception raised while building the tree is turned into an Error carrying its message
// instead of escaping.
quarn::Result<json> state_to_json(const RuntimeState& state) {
  try {
    return build_state_json(state);
  } catch (const std::exception& e) {
    return quarn::Error(e.what());
  }
}

// Keys are added in the caller's order. An unknown or repeated key costs a lookup and adds nothing
// new.
quarn::Result<json> state_sections_to_json(const RuntimeState& state, const std::vector<std::string>& keys) {
  try {
    json root = json::object();
    for (const auto& key : keys) add_section(root, state, key);
    return root;
  } catch (const std::exception& e) {
    return quarn::Error(e.what());
  }
}

quarn::Result<json> workflow_to_json(const WorkflowInfo& wf) {
  try {
    return workflow_json(wf);
  } catch (const std::exception& e) {
    return quarn::Error(e.what());
  }
}

// The shared lock lives only inside the lambda, so it is released as soon as serialisation ends. A
// failure yields an empty object instead of an error.
json snapshot_state(const StateHandle& handle) {
  quarn::Result<json> r = [&] {
    std::shared_lock lk(handle->lock);
    return state_to_json(handle->state);
  }();
  if (!r) return json::object();
  return std::move(r).value();
}

// Walks one dot-separated segment at a time; the empty path names the value itself, and "a.b"
// looks up "a" and then "b" inside it. Arrays and scalars cannot be stepped into, so any segment
// below them yields nullptr. An empty segment, as in "a..b" or "a.", looks up the key "". The
// returned pointer refers into `value`.
const json* find_at_path(const json& value, std::string_view path) {
  const json* cur = &value;
  if (path.empty()) return cur;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    // With no further dot, the segment runs to the end of the path.
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(seg);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::optional<json> value_at_path(const json& value, std::string_view path) {
  if (const json* found = find_at_path(value, path)) return *found;
  return std::nullopt;
}

// Tried cheapest first: the empty path serialises everything, and a known reader reads the field
// directly. A bare section name serialises just that section, or gives nullopt when unknown.
// Otherwise the section is serialised and the rest of the path is walked inside it; for
// "profile.profiles.work" the profile section is built and "profiles.work" is looked up.
quarn::Result<std::optional<json>> state_value_at(const RuntimeState& state, std::string_view path) {
  if (path.empty()) {
    auto tree = state_to_json(state);
    // A serialisation failure is passed on as the error.
    if (!tree) return std::move(tree).error();
    return std::optional<json>(std::move(*tree));
  }
  try {
    if (auto reader = state_field_reader(path)) return std::optional<json>(reader(state));
    const size_t dot = path.find('.');
    const std::string_view section = path.substr(0, dot);
    if (dot == std::string_view::npos) return section_json(state, section);
    const std::string_view rest = path.substr(dot + 1);
    if (rest.empty()) return std::optional<json>();  // "power." names no member
    auto value = section_json(state, section);
    // An unknown section, as in "nope.x", names nothing.
    if (!value) return std::optional<json>();
    return value_at_path(*value, rest);
  } catch (const std::exception& e) {
    return quarn::Error(e.what());
  }
}

// Returns the first monitor with that name, or nullptr. The pointer lasts only while the vector is
// not resized or changed.
const Monitor* find_monitor(const std::vector<Monitor>& monitors, std::string_view name) {
  for (const auto& m : monitors)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace quarnd
