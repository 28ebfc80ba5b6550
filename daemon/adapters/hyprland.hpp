// Follows the compositor's event socket and passes every line on, unparsed,
// as a "hyprland.event" raw event.
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "daemon/adapters/mod.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// The raw event for one line: kind before the first ">>" ("unknown" without
// one), data after it (the whole line without one), raw the whole line.
Event hyprland_line_event(std::string line);

struct HyprlandAdapter : AdapterHooks {
  std::string_view name() const { return "hyprland"; }
  // Ends only with an error: no compositor, the socket closed, a read
  // failure, or the raw-event queue closed.
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
