// The compositor's event-socket lines as quarn.* events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/event.hpp"

namespace quarnd {

// Maps the compositor adapter's raw events ("hyprland.event" whose data holds
// the line's kind, data and raw), one line at a time in the order the
// compositor wrote them, to at most one event each.
//
// The compositor announces one change on several lines: a workspace switch as
// workspace>>NAME then workspacev2>>ID,NAME, a focus move by the pointer to
// another monitor as focusedmon>>MONITOR,NAME then focusedmonv2>>MONITOR,ID.
// Each of workspace, workspacev2 and focusedmon alone publishes
// "quarn.workspace.changed" (older compositors send only the first line,
// newer ones may send only the second); a line that names the workspace the
// line right before it already switched to belongs to the same switch and
// gives nothing. focusedmonv2 (an id, no name) passes through as
// "quarn.hyprland.event" without ending the switch; any other line ends it.
//
// At every connection the adapter sends what the compositor shows then as one
// raw event of the kind kCompositorStateKind (see state()). To a monitoradded
// line it adds the monitor's "resolution" and "position" as the compositor
// reports them when the line arrives; "quarn.monitor.connected" carries them.
//
// The memory is that one workspace name and the names of the monitors the
// compositor has reported connected, so a fuzz target or a test can drive an
// instance line by line. Not thread-safe: one caller at a time.
class CompositorLines {
 public:
  // The event for one line (with the raw event's timestamp and source), or
  // nothing for the later lines of one workspace switch. Never throws for
  // any data: missing or non-text keys count as "unknown" kind and empty data.
  std::optional<Event> map(Event&& raw);

  // The compositor's state at a connection, published as its own lines would
  // announce it: "quarn.monitor.disconnected" {name} for every monitor
  // reported before that the compositor no longer has (a new instance after
  // a restart), "quarn.monitor.connected" {name, resolution, position} for
  // each of its monitors, "quarn.workspace.changed" as for a
  // workspace>>NAME line, and "quarn.window.focused" {address}. Data keys
  // that are missing (a request that failed) give none of their events.
  // Ends any switch in progress.
  void state(Event&& raw, std::vector<Event>& out);

  // Forgets the switch in progress.
  void reset() { switched_to_.reset(); }

 private:
  std::optional<std::string> switched_to_;
  std::vector<std::string> monitors_;  // connected, in the order reported
};

// The adapter's raw kind for the compositor's state at a connection. Its
// data: "monitors" [{name, resolution?, position?}], "workspace" (a name),
// "window" (a bare address, "" for none); each key optional.
inline constexpr std::string_view kCompositorStateKind = "hyprland.state";

// The compositor's comma-separated payload: the last of `n` named fields
// takes the rest of the text, commas included; fields not reached are empty.
std::vector<std::string> split_compositor_fields(std::string_view payload, size_t n);

}  // namespace quarnd
