// One request/reply exchange on the compositor's request socket.
#pragma once

#include <string>
#include <string_view>

#include "daemon/hypr_socket.hpp"
#include "shared/result.hpp"

namespace quarnd::lua {

// Connecting, writing the request and reading the reply to the compositor's
// close, within one time limit; and the largest reply taken.
using HyprlandLimits = hypr::RequestLimits;

// Finds the request socket (HYPRLAND_INSTANCE_SIGNATURE, else the first
// instance found, warning when there are several) and makes one exchange
// (hypr::request): the reply as text, bytes that are not UTF-8 replaced.
// Errors: the lookup's, the OS's, "failed to write whole buffer", "hyprland
// request timed out", "hyprland reply too large".
quarn::Result<std::string> hyprland_request(std::string_view request, const HyprlandLimits& limits = {});

}  // namespace quarnd::lua
