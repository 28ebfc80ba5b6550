// Follows the compositor's event socket and passes every line on, unparsed,
// as a "hyprland.event" raw event. At every connection it first reads what
// the compositor already shows (monitors, active workspace and window)
// through the request socket of the same instance and sends it as one
// "hyprland.state" raw event, so that the state and the scripts know the
// desktop without waiting for its next change. A "monitoradded" line names the
// monitor alone: its resolution and position are read the same way when the
// line arrives and added to the line's event as "resolution" and "position".
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/hypr_socket.hpp"
#include "shared/result.hpp"

namespace quarnd {

// The raw event for one line: kind before the first ">>" ("unknown" without
// one), data after it (the whole line without one), raw the whole line.
Event hyprland_line_event(std::string line);

// The compositor's replies to "j/monitors", "j/activeworkspace" and
// "j/activewindow" (nullopt: the request failed).
struct CompositorReplies {
  std::optional<std::string> monitors, workspace, window;
};

// The data of the "hyprland.state" raw event built from the replies:
// "monitors", each {name, resolution "WxH", position "XxY"} (the last two
// left out when the reply lacks them); "workspace", the active workspace's
// name; "window", the focused window's address in the bare hexadecimal form
// of the event lines ("" when nothing has focus). A key is left out when its
// reply is missing or not of the compositor's shape; each such reply gets
// one text in `problems`.
json compositor_state_data(const CompositorReplies& replies, std::vector<std::string>& problems);

// Asks the compositor for the three replies (blocking, each bounded in time).
CompositorReplies ask_compositor_state(const hypr::SocketLookup& requests);

struct HyprlandAdapter : AdapterHooks {
  std::string_view name() const { return "hyprland"; }
  // Ends only with an error: no compositor, a socket that refuses or whose
  // queue is full, the socket closed, a read failure, or the raw-event
  // queue closed.
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
