/*
 * Builds the "health" reply from parts of the server, any of which may be absent. An absent part
 * gives an empty or zero value, never an error. The reply takes modules from the state snapshot, a
 * copy of the adapter map made under its shared lock, and the subscription counter. It also takes
 * the Lua ring's recent errors, plus an entry made at report time when a Lua call has overrun.
 */
#include "daemon/ipc/health.hpp"

#include <mutex>
#include <shared_mutex>

#include "daemon/core/state.hpp"
#include "shared/clock.hpp"

namespace quarnd {

std::vector<RecentError> snapshot_recent_errors(const LuaHandle& lua) {
  // With no ring the list is empty.
  if (!lua.recent_errors) return {};
  return lua.recent_errors->snapshot();
}

json recent_error_to_json(const RecentError& e) {
  json o = json::object();
  o["timestamp"] = e.timestamp;
  // An error without a module gets a JSON null "module".
  o["module"] = e.module ? json(*e.module) : json(nullptr);
  o["message"] = e.message;
  return o;
}

json adapter_status_json(const std::map<std::string, bool>& stopped) {
  json o = json::object();
  for (const auto& [name, is_stopped] : stopped) o[name] = is_stopped ? "disconnected" : "connected";
  return o;
}

json health_report(const IpcServer& server) {
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                      server.start_instant);
  // With no state handle the snapshot is empty and "modules" stays [].
  json snapshot = server.state_handle ? snapshot_state(server.state_handle) : json::object();
  json modules = json::array();
  if (auto it = snapshot.find("modules"); it != snapshot.end()) modules = *it;

  std::map<std::string, bool> adapters;
  if (server.adapter_status) {
    // The map is copied under the shared lock, so the lock is not held while the JSON is built.
    std::shared_lock lk(server.adapter_status->lock);
    adapters = server.adapter_status->stopped;
  }
  uint64_t subscriptions = server.subscription_counter ? server.subscription_counter->load() : 0;
  json recent = json::array();
  for (const auto& e : snapshot_recent_errors(server.lua_handle)) recent.push_back(recent_error_to_json(e));
  // A Lua thread held in one call cannot record that itself.
  if (const auto& progress = server.lua_handle.progress)
    if (auto ran = progress->overdue()) {
      // This entry is not stored in the ring; it carries the current time and no module, and
      // vanishes once the call finishes.
      const size_t waiting = server.lua_handle.deliveries ? server.lua_handle.deliveries->queued.load() : 0;
      recent.push_back(recent_error_to_json(RecentError{
          quarn::now_ms(), std::nullopt,
          "lua runtime is busy: one call has run for " + std::to_string(ran->count()) + " ms, " +
              std::to_string(waiting) + " deliveries waiting"}));
    }

  json o = json::object();
  o["ok"] = true;
  o["pid"] = server.process_id;
  o["version"] = kDaemonVersion;
  o["api_version"] = kApiVersion;
  o["uptime_ms"] = static_cast<uint64_t>(uptime.count());
  o["socket"] = server.listen_path;
  o["adapters"] = adapter_status_json(adapters);
  o["modules"] = std::move(modules);
  o["subscriptions"] = subscriptions;
  o["recent_errors"] = std::move(recent);
  return o;
}

}  // namespace quarnd
