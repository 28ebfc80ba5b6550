// Follows `podman events --format json` and turns container start, death and
// health records into raw events.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/adapters/startup.hpp"
#include "daemon/adapters/podman_record.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// The raw event for one parsed podman record, or nothing for records that
// are not container start/died/health_status.
std::optional<Event> podman_record_event(const json& record);

// The raw event for one line of `podman events --format json`: nothing for a
// blank line, one that is not JSON (logged at debug) or a record of no event.
std::optional<Event> podman_line_event(const std::string& line);

struct PodmanAdapter : AdapterHooks {
  std::string_view name() const { return "podman"; }
  // Ends only with an error; the child is killed and reaped on every path.
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
