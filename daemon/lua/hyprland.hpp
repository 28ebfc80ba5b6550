// One request/reply exchange on the compositor's request socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace quarnd::lua {

struct HyprlandLimits {
  // The whole exchange after connecting: writing the request and reading
  // the reply to the compositor's close.
  std::chrono::milliseconds time{2000};
  size_t max_reply = size_t{16} << 20;
};

// Finds the request socket (HYPRLAND_INSTANCE_SIGNATURE, else the first
// instance found, warning when there are several), connects, checks that the
// peer runs as our user or root, writes `request` verbatim and returns the
// reply as text. Errors: the lookup's, the OS's, "failed to write whole
// buffer", "hyprland request timed out", "hyprland reply too large",
// "stream did not contain valid UTF-8".
quarn::Result<std::string> hyprland_request(std::string_view request, const HyprlandLimits& limits = {});

}  // namespace quarnd::lua
