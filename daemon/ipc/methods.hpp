// The IPC methods: one table from method name to handler.
#pragma once

#include <asio/awaitable.hpp>

#include "daemon/ipc/protocol.hpp"
#include "daemon/ipc/server.hpp"

namespace quarnd {

// Answers every request but "events.subscribe"; failures become error replies.
asio::awaitable<IpcResponse> dispatch_ipc_request(IpcServer& server, IpcRequest request);

}  // namespace quarnd
