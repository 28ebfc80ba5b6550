// The IPC server: the Unix socket, the accept loop and the per-connection
// task (transport and line framing). Methods live in methods.hpp.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/core/state.hpp"
#include "daemon/core/state_command.hpp"
#include "daemon/history.hpp"
#include "daemon/lua/lua_handle.hpp"
#include "shared/result.hpp"

namespace quarnd {

class EngineTurns;
class StreamSinks;

// The most connections served at once. A connection past it is refused with
// an error reply, so that clients cannot take every descriptor the daemon
// has: its adapters (git checks, netlink resyncs, D-Bus) need their own.
inline constexpr size_t kMaxIpcConnections = 512;
// The cap of this process: kMaxIpcConnections, or half its descriptor limit
// when that is lower (at least 16); QUARND_TEST_IPC_CONNECTIONS sets it.
size_t ipc_connection_cap();

// What the connections of one server share: their count under the cap, and
// the bytes their unterminated request lines hold beyond kFreeLineBytes
// each, bounded by a budget for all (kPendingLineBudget;
// QUARND_TEST_PENDING_LINE_BYTES sets it).
struct IpcLimits {
  IpcLimits(size_t cap, size_t line_budget) : max_connections(cap), pending_line_budget(line_budget) {}
  const size_t max_connections;
  const size_t pending_line_budget;
  std::atomic<size_t> connections{0};
  std::atomic<size_t> pending_line_bytes{0};
  // Refused connections still open (touched on the accept loop's thread).
  size_t lingering = 0;
};
inline constexpr size_t kFreeLineBytes = 64 * 1024;
inline constexpr size_t kPendingLineBudget = 64 * 1024 * 1024;

// Number of Lua event subscriptions registered with the state engine.
using SubscriptionCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Everything a connection works with; each connection gets its own copy.
struct IpcServer {
  std::string listen_path;
  std::chrono::steady_clock::time_point start_instant;
  StateHandle state_handle;
  StateCommandSender command_sender;
  BusSender<PublishedEvent> bus_sender;
  LuaHandle lua_handle;
  Sender<Event> event_sender;
  Sender<Event> raw_event_sender;
  AdapterStatusHandle adapter_status;
  SubscriptionCounter subscription_counter;
  std::shared_ptr<EventHistory> event_history;
  uint32_t process_id = 0;
  // Turns of the state engine a connection may take while the engine is
  // idle (null: emits always go through the engine's queue).
  std::shared_ptr<EngineTurns> engine_turns;
  // The live event streams; a connection that published events itself
  // writes them to the idle ones at once.
  std::shared_ptr<StreamSinks> streams;
  // Shared by all connections (null: no limits).
  std::shared_ptr<IpcLimits> limits;
  // A connection's own copy holds its place under the cap; the place is
  // given back when the copy goes, with the connection.
  std::shared_ptr<const void> connection_slot;
};

IpcServer new_ipc_server(std::string socket_path, StateHandle state, StateCommandSender commands,
                         BusSender<PublishedEvent> bus, LuaHandle lua, Sender<Event> events, Sender<Event> raw_events,
                         AdapterStatusHandle adapter_status, SubscriptionCounter subscriptions,
                         std::shared_ptr<EventHistory> history);

// Lets the owner of a running run_ipc_server end it: the listening socket is
// closed and the run completes with success.
class IpcServerStop {
 public:
  IpcServerStop() : waker_(std::make_shared<Waker>()) {}
  void stop() {
    stopped_ = true;
    waker_->notify();
  }
  bool stopped() const { return stopped_; }
  const std::shared_ptr<Waker>& waker() const { return waker_; }

 private:
  std::atomic<bool> stopped_{false};
  std::shared_ptr<Waker> waker_;
};

// Longest request line a client may send; a longer one closes the connection.
inline constexpr size_t kMaxRequestLine = 1024 * 1024;
// How long the accept loop pauses after a passing accept error.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Prepares the socket directory and path, binds, announces
// "quarn.system.startup" and accepts connections until the shutdown flag
// turns true, `stop` is called, or the socket fails for good.
asio::awaitable<quarn::Status> run_ipc_server(const IpcServer& server, WatchReceiver<bool> shutdown,
                                              std::shared_ptr<IpcServerStop> stop);

// Serves one accepted connection (a connected, CLOEXEC stream fd, taken over).
asio::awaitable<void> handle_ipc_connection(int fd, IpcServer server);

// The daemon's hold on its socket path: an exclusive flock on the lock file
// beside the socket ("<socket>.lock"), kept for the daemon's life. Two
// daemons starting at once cannot both hold it.
class SocketClaim {
 public:
  SocketClaim() = default;
  explicit SocketClaim(int fd) : fd_(fd) {}
  SocketClaim(SocketClaim&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SocketClaim& operator=(SocketClaim&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~SocketClaim();

 private:
  int fd_ = -1;
};

// Refuses with "another quarnd is already serving PATH" when another daemon
// holds the lock or a connection to `path` is answered. A stale socket (one
// that refuses connections) is left for the bind to replace. When the lock
// file cannot be made (say, the directory is not writable) no lock is held
// and the bind reports the problem as before.
quarn::Result<SocketClaim> claim_socket_path(const std::string& path);

// Binds the listening socket at `path` (directory checks, stale socket
// removal, mode 0600); exposed for tests. Returns the listening fd.
quarn::Result<int> bind_ipc_socket(const std::string& path);

}  // namespace quarnd
