// The Lua runtime as the rest of the daemon sees it: a thread named
// "quarnd-lua" that owns the interpreter and takes LuaCommands from its queue.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/config.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/state.hpp"
#include "daemon/core/state_command.hpp"
#include "daemon/lua/lua_handle.hpp"
#include "shared/result.hpp"

namespace quarnd {

// Creates the command queue and the recent-error ring and starts the
// detached Lua thread, which then loads the init script and the modules.
// Fails only when the thread cannot be created (the OS error text).
// `on_failure` (may be empty) gets the cause when the thread ends other than
// by Shutdown or by its queue closing: the interpreter could not be made, or
// the loop failed.
// The scripts' emitted events go to the state engine with their commands
// (`cmd::Emit`), in the order the scripts made them.
quarn::Result<LuaHandle> start_lua_runtime(const Config& config, StateHandle state, StateCommandSender state_commands,
                                           std::function<void(std::string)> on_failure = {});

// Queues Shutdown and returns at once; a runtime already gone is ignored. A
// first load still running is ended where it is (see StopScope).
// The answer comes once the Lua thread has run the modules' on_unload hooks
// (nullopt when the thread was gone or ended without them).
OneShotReceiver<bool> stop_lua_runtime(LuaHandle& handle);

// Sends Reload and waits for its answer, blocking the calling thread (never
// an io worker): the reload's own error text, "lua runtime channel closed"
// when the thread is gone, or "lua runtime dropped reload response" when the
// thread ended without answering.
quarn::Status request_lua_reload_blocking(LuaHandle& handle);

// The answer to a Reload as a status: the reload's own error text, or "lua
// runtime dropped reload response" when the thread ended without answering.
quarn::Status reload_status(const std::optional<ReloadOutcome>& answer);

// Waits on an io worker for the answer to a Reload (or to the first load), at
// most as long as a reload may take (30 s); past that, the error `late`,
// " within " and the limit. A handler that asks for a reload and waits for
// its answer blocks the Lua thread that would run it: the wait is bounded,
// and the queued reload still runs once the thread gets to it.
asio::awaitable<quarn::Result<std::optional<ReloadOutcome>>> await_reload_answer(
    OneShotReceiver<ReloadOutcome>& answer, std::string_view late);

}  // namespace quarnd
