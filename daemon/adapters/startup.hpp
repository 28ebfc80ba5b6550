// Starting the adapters; the contract itself and the records kept of them
// live with the core's supervisor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "daemon/config.hpp"
#include "daemon/core/adapter.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// Starts nothing; cannot fail.
AdapterManager new_adapter_manager(Sender<Event> raw_tx, Config config, WatchReceiver<bool> shutdown);

// Logs "starting adapters" and starts every enabled adapter under its own
// supervisor, in the fixed order. Awaited in place by the main routine.
asio::awaitable<quarn::Status> start_adapters(AdapterManager& manager);

}  // namespace quarnd
