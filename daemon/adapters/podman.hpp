// Follows `podman events --format json` and turns container start, death and
// health records into raw events.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "daemon/adapters/mod.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// The raw event for one parsed podman record, or nothing for records that
// are not container start/died/health_status.
std::optional<Event> podman_record_event(const json& record);

struct PodmanAdapter : AdapterHooks {
  std::string_view name() const { return "podman"; }
  // Ends only with an error; the child is killed and reaped on every path.
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
