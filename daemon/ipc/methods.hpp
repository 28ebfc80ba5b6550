// The IPC methods: one table from method name to handler.
#pragma once

#include <asio/awaitable.hpp>

#include "daemon/core/event.hpp"
#include "daemon/ipc/protocol.hpp"
#include "daemon/ipc/server.hpp"

namespace quarnd {

// Answers every request but "events.subscribe"; failures become error replies.
asio::awaitable<IpcResponse> dispatch_ipc_request(IpcServer& server, IpcRequest request);

// The event of a direct emit: a system event with the emit's name and data.
Event direct_emit_event(EmitParts parts);
// The reply to a direct emit whose event was queued.
json direct_emit_result();

}  // namespace quarnd
