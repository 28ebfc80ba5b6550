// The health report of the "health" method.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/ipc/server.hpp"
#include "daemon/lua/lua_handle.hpp"

namespace quarnd {

inline constexpr const char* kDaemonVersion = "0.7.0";
inline constexpr const char* kApiVersion = "1.2.0";

json health_report(const IpcServer& server);

// Copies of the ring's entries, oldest first.
std::vector<RecentError> snapshot_recent_errors(const LuaHandle& lua);
json recent_error_to_json(const RecentError& e);
// name -> "connected" (still running) or "disconnected" (stopped).
json adapter_status_json(const std::map<std::string, bool>& stopped);

}  // namespace quarnd
