// The IPC methods: one table from method name to handler.
#pragma once

#include <asio/awaitable.hpp>

#include "daemon/core/event.hpp"
#include "daemon/ipc/protocol.hpp"
#include "daemon/ipc/server.hpp"

namespace quarnd {

// Answers every request but "events.subscribe"; failures become error replies.
asio::awaitable<IpcResponse> dispatch_ipc_request(IpcServer& server, IpcRequest request);

// The kept events an "events.replay" with these params answers with,
// oldest first (shared with the history, not copied).
std::vector<HistoryEntry> replay_entries(const IpcServer& server, const json& params);

// The longest event name an "emit" may give (its "event", or the "kind" of
// a sourced one) and the longest filter of "events.subscribe". A stream
// tests its filter against the name of every event, at a cost that grows
// with both lengths: bounded, it stays a small part of serving an event.
inline constexpr size_t kMaxEventNameBytes = 1024;
inline constexpr size_t kMaxFilterBytes = 256;

// The refusal of an event name or a filter over its limit, if it is.
std::optional<std::string> refuse_long_event_name(std::string_view name);
std::optional<std::string> refuse_long_filter(std::string_view filter);

// The event of a direct emit: a system event with the emit's name and data.
Event direct_emit_event(EmitParts parts);
// The reply to a direct emit whose event was queued.
json direct_emit_result();

}  // namespace quarnd
