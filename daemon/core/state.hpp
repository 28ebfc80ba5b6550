// The runtime state tree shared by the state engine, the IPC server and the
// Lua runtime, behind one read-write lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/result.hpp"

namespace quarnd {

using json = nlohmann::json;

struct Monitor {
  std::string name;
  bool connected = false;
  std::optional<std::string> resolution;
  std::optional<std::string> position;
};

struct Workspace {
  std::string id;
  std::optional<std::string> monitor;
};

struct Device {
  std::string id;
  std::string name;
  std::string device;  // label from the device rules
  std::string subsystem;
  std::optional<std::string> vendor_id;
  std::optional<std::string> product_id;
};

struct DeviceList {
  std::vector<Device> connected;
};

struct InterfaceState {
  bool up = false;
};

struct NetworkState {
  std::map<std::string, InterfaceState> interfaces;
  bool online = false;
};

struct PowerState {
  bool ac_connected = false;
  std::optional<uint8_t> battery_percent;
  bool battery_low = false;
};

struct ProfileState {
  std::string active = "default";
  std::vector<std::string> history;  // oldest first, at most 50
  std::map<std::string, std::string> profiles;
};

enum class ModuleStatus : uint8_t { Loaded, LoadError, NotFound, Degraded, Disabled };
const char* module_status_name(ModuleStatus s);

struct ModuleInfo {
  std::string name;
  ModuleStatus status = ModuleStatus::Loaded;
  std::optional<std::string> last_error;
  bool builtin = false;
  std::map<std::string, json> store;
};

enum class WorkflowRunState : uint8_t { Running, Done, Failed, TimedOut };
const char* workflow_run_state_name(WorkflowRunState s);

struct WorkflowInfo {
  std::string name;
  WorkflowRunState state = WorkflowRunState::Running;
  std::optional<std::string> step;
  uint64_t started_at = 0;
  uint64_t updated_at = 0;
  std::optional<std::string> error;
};

struct RuntimeState {
  std::vector<Monitor> monitors;
  std::vector<Workspace> workspaces;
  std::optional<std::string> active_workspace;
  std::optional<std::string> active_window;
  DeviceList devices;
  NetworkState network;
  PowerState power;
  ProfileState profile;
  std::vector<ModuleInfo> modules;
  std::vector<WorkflowInfo> workflows;
};

// The one shared instance: take `lock` shared to read, exclusive to write.
// Holders never keep it across a suspension point or while Lua code runs.
struct SharedState {
  std::shared_mutex lock;
  RuntimeState state;
};
using StateHandle = std::shared_ptr<SharedState>;

inline StateHandle make_state() { return std::make_shared<SharedState>(); }

// JSON form of the whole tree (sorted keys). Caller holds the lock.
quarn::Result<json> state_to_json(const RuntimeState& state);
// The same form holding only the named top-level keys (unknown names are
// left out): what dotted paths under those keys need, at a fraction of the cost.
quarn::Result<json> state_sections_to_json(const RuntimeState& state, const std::vector<std::string>& keys);
quarn::Result<json> workflow_to_json(const WorkflowInfo& wf);
// Read-locks, serialises, unlocks; {} when serialisation fails.
json snapshot_state(const StateHandle& handle);
// The value a dotted path names inside `value`, or null when there is none.
const json* find_at_path(const json& value, std::string_view path);
// A copy of the value a dotted path names, or nullopt.
std::optional<json> value_at_path(const json& value, std::string_view path);
// The value a dotted path names in the tree's JSON form (the whole form for
// the empty path), or nullopt when it names nothing. Only the top-level
// section the path lies in is serialised, and for the common fields just
// below a section not even that. Caller holds the lock.
quarn::Result<std::optional<json>> state_value_at(const RuntimeState& state, std::string_view path);
// Reads the value at `path` straight from the tree, for the paths watched
// and looked up most (the common fields below a section, the text sections);
// nullptr for any other path. What it reads is what state_value_at gives.
using StateFieldReader = json (*)(const RuntimeState&);
StateFieldReader state_field_reader(std::string_view path);
const Monitor* find_monitor(const std::vector<Monitor>& monitors, std::string_view name);

}  // namespace quarnd
