// The IPC socket: directory and path preparation, the accept loop, and the
// connection task that frames request lines and streams events.
#include "daemon/ipc/server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/core/context_thread.hpp"
#include "daemon/core/memory.hpp"
#include "daemon/core/state_engine.hpp"
#include "daemon/ipc/methods.hpp"
#include "daemon/ipc/protocol.hpp"
#include "daemon/log.hpp"
#include "shared/glob.hpp"
#include "shared/tuning.hpp"

namespace quarnd {
namespace {

constexpr const char* kTarget = "quarnd::ipc";
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using stream_protocol = asio::local::stream_protocol;

quarn::Error os_error(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return quarn::Error::os(ec.value());
  return quarn::Error(ec.message());
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p; directories made here are private to the daemon's user.
quarn::Status create_directories(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return quarn::Error::os(ENOTDIR);
  }
  if (auto parent = parent_of(dir); !parent.empty()) {
    if (auto s = create_directories(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return quarn::Error::os(errno);
  return {};
}

// The default directory sits in a place others may write to (/tmp without
// XDG_RUNTIME_DIR): it must be ours and closed to everyone else, or another
// user could swap the socket, have the lock file written through a link of
// theirs, or have their own listener taken for a running daemon.
quarn::Status check_private_directory(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return quarn::Error::os(errno).context("cannot check socket directory " + dir);
  std::string cause;
  if (S_ISLNK(st.st_mode)) {
    cause = "it is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    cause = "it is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    cause = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    cause = std::string("it is writable by others (mode ") + mode + ")";
  }
  if (cause.empty()) return {};
  return quarn::Error("refusing to use socket directory " + dir + ": " + cause +
                      "; it must be a directory owned by the daemon's user and writable by no one else");
}

bool is_default_socket_path(const std::string& path) {
  Config defaults;
  return path == resolve_socket_path(defaults);
}

// The directory of the socket path, ready for the lock file and the socket.
// The default one is checked before anything is made in it, and a missing
// one is made 0700 whatever the umask says; another path's directories are
// made as needed.
quarn::Status settle_socket_directory(const std::string& path) {
  const std::string dir = parent_of(path);
  if (!is_default_socket_path(path)) return create_directories(dir);
  if (auto s = create_directories(parent_of(dir)); !s) return s;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Just made, by the daemon's user, in a directory whose sticky bit keeps
    // others from replacing it.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = fd < 0 || ::fchmod(fd, 0700) != 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    if (err != 0) return quarn::Error::os(err).context("failed to create socket directory " + dir);
  } else if (errno != EEXIST) {
    return quarn::Error::os(errno).context("failed to create socket directory " + dir);
  }
  return check_private_directory(dir);
}

// The socket path: create its directory, clear a stale socket, bind 0600.
quarn::Result<int> prepare_and_bind(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return quarn::Error::os(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  if (auto s = settle_socket_directory(path); !s) return std::move(s).error();

  // Only a socket (a stale one, or a live one of another daemon) is replaced.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return quarn::Error("socket path " + path + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0) return quarn::Error::os(errno);
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return quarn::Error::os(errno);
  // The socket inode's mode is what bind gives the file (less the umask), so
  // the file is 0600 from the moment it appears.
  ::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return quarn::Error::os(e);
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return quarn::Error::os(e);
  }
  return fd;
}

// Errors of accept that concern one connection or a passing shortage.
bool accept_error_passes(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// A peer of another user (root aside) is refused.
bool peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    log::warn(kTarget, "ipc connection refused: peer credentials unavailable", {{"error", quarn::Error::os_text(errno)}});
    return false;
  }
  if (cred.uid == ::geteuid() || cred.uid == 0) return true;
  log::warn(kTarget, "ipc connection refused: peer belongs to another user",
            {{"peer_uid", static_cast<uint64_t>(cred.uid)}, {"peer_pid", static_cast<int64_t>(cred.pid)}});
  return false;
}

struct Connection {
  stream_protocol::socket socket;
  IpcServer& server;
  std::string out;  // replies not yet written
  // Direct emits read but not yet handed to the state engine, and their
  // request ids: they go in one step (see flush_emits) before anything else
  // is answered, so replies keep their order and an emit is never
  // acknowledged before its event is queued.
  std::vector<Event> emits = {};
  std::vector<std::string> emit_ids = {};
  // Set when the connection turned into an event stream, to be served on
  // the stream thread.
  std::optional<IpcRequest> stream_request = std::nullopt;
};

// Plain non-blocking calls first, the reactor only when the socket is not
// ready: a request then costs one wake-up instead of one per operation.
// `paced`, when given, is marked parked while the write waits for the peer.
asio::awaitable<quarn::Status> write_all(stream_protocol::socket& socket, std::string_view bytes,
                                         BusReceiver<PublishedEvent>* paced = nullptr) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) co_return quarn::Error("write zero");
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return quarn::Error::os(e);
    if (paced) paced->set_parked(true);
    auto [ec] = co_await socket.async_wait(stream_protocol::socket::wait_write, as_tuple);
    if (paced) paced->set_parked(false);
    if (ec) co_return os_error(ec);
  }
  co_return quarn::Status{};
}

// Some bytes (n > 0), end of input (0), or an error. Asio's read tries the
// socket first and, after a short read, waits for the next edge without
// re-arming the descriptor: one system call fewer per request than a
// readiness wait.
asio::awaitable<quarn::Result<size_t>> read_some(stream_protocol::socket& socket, char* into, size_t size) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(into, size), as_tuple);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return os_error(ec);
  co_return n;
}

asio::awaitable<quarn::Status> write_response(stream_protocol::socket& socket, const IpcResponse& response) {
  std::string out;
  out.reserve(128);
  write_ipc_response(response, out);
  out += '\n';
  co_return co_await write_all(socket, out);
}

constexpr size_t kStreamBatchBytes = 64 * 1024;
constexpr size_t kStreamTakePerLock = 256;

}  // namespace

// One event stream's hold on its subscriber. Its task (on the stream thread)
// waits for events and writes them; while that task is idle, a connection
// that has just published events itself writes them (StreamSinks), so that
// they reach the subscriber without waking the stream thread. Whoever takes
// events from the receiver holds `m` while taking, and the task keeps
// `busy` set until it has written what it took: events keep their order.
struct StreamSink {
  StreamSink(BusReceiver<PublishedEvent> r, std::shared_ptr<Waker> w, std::optional<std::string> f, int socket_fd)
      : rx(std::move(r)), waker(std::move(w)), filter(std::move(f)), fd(socket_fd) {}

  // The task's poll, under `m`: Item when it has something to write (the
  // bytes or the end a direct write left, or events it took into `items`).
  // Empty marks the stream idle.
  BusRecv poll(std::vector<std::shared_ptr<const PublishedEvent>>& items) {
    std::lock_guard lk(m);
    busy = true;
    if (stop || !pending.empty()) return {BusRecv::Item, 0};
    BusRecv r = rx.try_recv_batch(items, kStreamTakePerLock);
    busy = r.kind != BusRecv::Empty;
    return r;
  }

  // Appends the lines of `items` (matching the filter), and of what else is
  // waiting, to `out`, up to a batch; `r` is the outcome of the take that
  // filled `items`. A lag or the close found on the way goes to `stop`,
  // after the lines of the events before it.
  // Returns true when it took everything that was waiting.
  bool gather_lines(BusRecv r, std::vector<std::shared_ptr<const PublishedEvent>>& items, std::string& out,
                    std::optional<BusRecv>& stop_at) {
    for (;;) {
      // From the compact text the history and the other streams share: the
      // event's data is written out once, whoever reads it.
      for (const auto& ev : items)
        if (!filter || quarn::glob_match(*filter, ev->event)) {
          write_event_json(*ev->compact(), out);
          out += '\n';
        }
      items.clear();
      if (r.kind == BusRecv::Lagged || r.kind == BusRecv::Closed) {
        stop_at = r;
        return false;
      }
      if (out.size() >= kStreamBatchBytes) return false;
      r = rx.try_recv_batch(items, kStreamTakePerLock);
      if (r.kind == BusRecv::Empty) return true;
    }
  }

  std::mutex m;
  BusReceiver<PublishedEvent> rx;
  // The task's waker; deferrable, since a direct write makes most of its
  // wake-ups needless.
  const std::shared_ptr<Waker> waker;
  const std::optional<std::string> filter;
  const int fd;
  bool busy = true;    // the task is taking events or writing them
  bool closed = false;  // the task has ended; the descriptor is going
  // What a direct write could not write, and a lag or the close it found:
  // the task's to finish, before anything it takes itself.
  std::string pending;
  std::optional<BusRecv> stop;
};

// The live event streams.
class StreamSinks {
 public:
  void add(std::shared_ptr<StreamSink> sink) {
    std::lock_guard lk(m_);
    sinks_.push_back(std::move(sink));
  }

  void remove(const StreamSink* sink) {
    std::lock_guard lk(m_);
    std::erase_if(sinks_, [sink](const auto& s) { return s.get() == sink; });
  }

  // Writes what waits for each idle stream to its subscriber, without
  // waiting. Runs after a publication made inside a WakeDeferral: a stream
  // left with work (busy, or the socket did not take everything) is woken
  // here, any other needs no wake-up.
  void serve_idle() {
    std::lock_guard lk(m_);
    for (const auto& sink : sinks_) {
      if (!serve(*sink)) sink->waker->wake();
    }
    if (out_.capacity() > 4 * kStreamBatchBytes) std::string().swap(out_);
  }

 private:
  // True when nothing is left for the stream's task.
  bool serve(StreamSink& sink) {
    std::unique_lock sl(sink.m, std::try_to_lock);
    if (!sl.owns_lock()) return false;
    if (sink.closed) return true;
    if (sink.busy || sink.stop || !sink.pending.empty()) return false;
    // A filter is tested on the stream's own thread, never on this one,
    // which answers requests.
    if (sink.filter) return false;
    BusRecv r = sink.rx.try_recv_batch(items_, kStreamTakePerLock);
    if (r.kind == BusRecv::Empty) return true;
    out_.clear();
    const bool drained = sink.gather_lines(r, items_, out_, sink.stop);
    std::string_view rest(out_);
    while (!rest.empty()) {
      ssize_t n = ::send(sink.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // Full, or failed: the task writes the rest and meets the error.
        break;
      }
    }
    sink.pending.assign(rest);
    return drained && rest.empty() && !sink.stop;
  }

  std::mutex m_;
  std::vector<std::shared_ptr<StreamSink>> sinks_;
  std::string out_;
  std::vector<std::shared_ptr<const PublishedEvent>> items_;
};

namespace {

// The client's side of a stream while it waits for events: set when the
// client sent something or went away. Touched only on the stream's thread.
struct PeerWatch {
  bool woken = false;
};

// Arms a wait for the client's input, end of input or hang-up; it marks
// `peer` and wakes the stream. The wait sees only readiness that comes
// after it, so a look made once it is armed catches what came before.
void watch_peer(stream_protocol::socket& socket, const std::shared_ptr<PeerWatch>& peer,
                const std::shared_ptr<Waker>& waker) {
  socket.async_wait(stream_protocol::socket::wait_read, [peer, waker](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    peer->woken = true;
    waker->wake();
  });
  pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0) peer->woken = true;
}

// Reads and drops what a stream client sent after subscribing (it is never
// answered); false once the client has gone: end of input, a hang-up or a
// failed read. A bounded amount per call: the look after re-arming brings
// the stream back for the rest.
bool drain_peer(int fd) {
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// After "events.subscribe": every published event whose name matches the
// filter, one line each, until the client goes or falls too far behind.
asio::awaitable<quarn::Status> stream_events(Connection& conn, const IpcRequest& request) {
  std::optional<std::string> filter;
  if (const json* f = json_member(request.params, "filter"); f && f->is_string()) filter = f->get<std::string>();
  // Subscribed before the acknowledgement: whatever is published after the
  // client has read it reaches the client.
  auto rx = conn.server.bus_sender.subscribe();
  // The stream's own pace decides when it falls behind, not how soon this
  // task gets the CPU.
  rx.set_paced();
  auto waker = std::make_shared<Waker>();
  waker->set_deferrable();
  rx.set_waker(waker);
  json ack = json::object();
  ack["subscribed"] = true;
  IpcResponse ack_response = IpcResponse::ok(request.id, std::move(ack));
  if (auto s = co_await write_response(conn.socket, ack_response); !s) co_return s;

  auto sink = std::make_shared<StreamSink>(std::move(rx), waker, std::move(filter), conn.socket.native_handle());
  StreamSinks* registry = conn.server.streams.get();
  if (registry) registry->add(sink);
  // Before the socket can close: no direct write after this.
  struct Leave {
    StreamSink& sink;
    StreamSinks* registry;
    ~Leave() {
      {
        std::lock_guard lk(sink.m);
        sink.closed = true;
      }
      if (registry) registry->remove(&sink);
    }
  } leave{*sink, registry};

  // A client that goes away is let go at once, not at the next event that
  // matches its filter, which may never come.
  auto peer = std::make_shared<PeerWatch>();
  watch_peer(conn.socket, peer, waker);

  std::string out;
  std::vector<std::shared_ptr<const PublishedEvent>> items;
  items.reserve(kStreamTakePerLock);
  for (;;) {
    BusRecv r = co_await wait_polling(
        [&] { return peer->woken ? BusRecv{BusRecv::Item, 0} : sink->poll(items); }, [&] { return waker; });
    if (peer->woken) {
      peer->woken = false;
      if (!drain_peer(conn.socket.native_handle())) {
        log::debug(kTarget, "event stream client left");
        co_return quarn::Status{};
      }
      watch_peer(conn.socket, peer, waker);
      r = sink->poll(items);
      if (r.kind == BusRecv::Empty) continue;
    }
    // Busy from here on: nothing else touches the sink's leftovers.
    out.clear();
    out.swap(sink->pending);
    std::optional<BusRecv> stop = std::exchange(sink->stop, std::nullopt);
    // Take what is already waiting too, so a busy stream writes in batches;
    // events keep their order and a lag found meanwhile ends the stream
    // once the events before it have been written.
    if (!stop) sink->gather_lines(r, items, out, stop);
    if (!out.empty()) {
      if (auto s = co_await write_all(conn.socket, out, &sink->rx); !s) {
        log::error(kTarget, "failed to write event stream line", {{"error", s.error().message}});
        co_return quarn::Status{};
      }
    }
    if (stop) {
      if (stop->kind == BusRecv::Lagged) co_return quarn::Error("channel lagged by " + std::to_string(stop->missed));
      co_return quarn::Error("channel closed");
    }
  }
}

// Event streams run on a thread of their own, apart from request parsing:
// a burst of requests on some connection cannot keep a stream away from its
// bus receiver. Started with the first stream; it then waits in the kernel
// while no event comes, and is never stopped (the process ends without
// unwinding it). Null when the thread could not be started: streams then
// stay on the thread that accepted them.
asio::io_context* stream_context() {
  static asio::io_context* const ctx = []() -> asio::io_context* {
    try {
      return start_context_thread("quarnd-stream").release();
    } catch (const std::exception& e) {
      log::warn(kTarget, "event stream thread unavailable", {{"error", e.what()}});
      return nullptr;
    }
  }();
  return ctx;
}

// Hands an accepted descriptor to the connection's socket; on failure the
// descriptor is closed and the failure logged.
bool adopt_connection(Connection& conn, int fd) {
  asio::error_code ec;
  conn.socket.assign(stream_protocol(), fd, ec);
  if (!ec) return true;
  ::close(fd);
  log::warn(kTarget, "ipc connection failed", {{"error", os_error(ec).message}});
  return false;
}

asio::awaitable<void> serve_stream(int fd, IpcServer server, IpcRequest request) {
  auto ex = co_await asio::this_coro::executor;
  Connection conn{stream_protocol::socket(ex), server, {}};
  if (!adopt_connection(conn, fd)) co_return;
  asio::error_code ec;
  quarn::Status status = co_await stream_events(conn, request);
  conn.socket.close(ec);
  if (!status) log::warn(kTarget, "ipc connection failed", {{"error", status.error().message}});
}

// Replies to pipelined requests are gathered while further complete lines
// wait in the read buffer and written together, before the connection reads
// again; order is kept.
constexpr size_t kReplyBatchBytes = 64 * 1024;

// A replay's reply is written in batches of about this size.
constexpr size_t kReplayBatchBytes = 64 * 1024;

// Direct emits gathered before the connection answers or reads again.
constexpr size_t kEmitBatch = 512;
// Events queued for the state engine beyond which a connection stops reading
// until the engine has caught up: a client pipelining emits is held back by
// its socket instead of growing the engine's queue without bound.
constexpr size_t kEngineHighWater = 4096;
// A read that brought at most this many emits publishes them itself when the
// engine is idle (see EngineTurns); larger batches go through the engine's
// queue, so a burst keeps the engine's thread busy, not this one.
constexpr size_t kOwnTurnEmits = 16;
// The room on the bus such a turn asks for: its events, their follow-ups
// and the state changes they may announce.
constexpr size_t kOwnTurnRoom = 4 * kOwnTurnEmits;

void queue_response(Connection& conn, const IpcResponse& response) {
  write_ipc_response(response, conn.out);
  conn.out += '\n';
}

asio::awaitable<void> flush_emits(Connection& conn) {
  if (conn.emits.empty()) co_return;
  bool queued = false;
  bool own_turn = false;
  // Not when a stream is so far behind that publishing would wait for it:
  // this thread serves every connection and must not be held by one stream.
  if (conn.emits.size() <= kOwnTurnEmits && conn.server.engine_turns && conn.server.streams &&
      conn.server.bus_sender.room_for(kOwnTurnRoom)) {
    // Published here: the idle streams get the events from this thread too,
    // without a wake-up of the stream thread.
    WakeDeferral defer;
    own_turn = conn.server.engine_turns->try_run(conn.emits);
  }
  if (own_turn) {
    queued = true;
    conn.server.streams->serve_idle();
  } else {
    queued = co_await conn.server.event_sender.send_batch_async(conn.emits, kEngineHighWater);
  }
  conn.emits.clear();
  static const std::string result = dump_json(direct_emit_result());
  for (auto& id : conn.emit_ids) {
    if (queued) {
      write_ipc_result_text(id, result, conn.out);
      conn.out += '\n';
    } else {
      queue_response(conn, IpcResponse::fail(std::move(id), "emit channel closed"));
    }
  }
  conn.emit_ids.clear();
}

asio::awaitable<quarn::Status> flush(Connection& conn) {
  co_await flush_emits(conn);
  if (conn.out.empty()) co_return quarn::Status{};
  auto s = co_await write_all(conn.socket, conn.out);
  conn.out.clear();
  co_return s;
}

// The filter text of a subscription; empty when it has none.
std::string_view stream_filter(const IpcRequest& request) {
  const json* f = json_member(request.params, "filter");
  return f && f->is_string() ? std::string_view(f->get_ref<const std::string&>()) : std::string_view();
}

// A subscription whose filter is over its limit, answered as a failed
// request.
void refuse_subscription(Connection& conn, const IpcRequest& request) {
  queue_response(conn, IpcResponse::fail(request.id, refuse_long_filter(stream_filter(request)).value_or("")));
}

// "events.replay": the reply is written from the kept events as the client
// takes it, a batch at a time, after the replies before it. A client that
// does not read holds one batch, not the whole reply, and between batches
// the thread serves the other connections.
asio::awaitable<quarn::Status> write_replay(Connection& conn, const IpcRequest& request) {
  if (auto s = co_await flush(conn); !s) co_return s;
  const std::vector<HistoryEntry> entries = replay_entries(conn.server, request.params);
  std::string out;
  write_ipc_result_text(request.id, "[", out);
  out.pop_back();  // the envelope's "}", written after the entries
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    entries[i].write_json(out);
    if (out.size() >= kReplayBatchBytes) {
      if (auto s = co_await write_all(conn.socket, out); !s) co_return s;
      out.clear();
      // A client that reads as fast as the batches come does not keep the
      // others waiting either.
      co_await asio::post(asio::use_awaitable);
    }
  }
  out += "]}\n";
  co_return co_await write_all(conn.socket, out);
}

// Requests that may wait (for the Lua thread, for room on the raw-event
// queue) do not hold back the replies of the requests before them.
bool may_wait(const IpcRequest& request) {
  if (request.method == "modules.reload") return true;
  if (request.method != "emit" || !request.params.is_object()) return false;
  auto it = request.params.find("source");
  return it != request.params.end() && it->is_string();
}

// One request line; false once the connection turned into a stream (the
// stream's outcome is in `status`).
asio::awaitable<bool> serve_line(Connection& conn, std::string_view line, quarn::Status& status) {
  if (is_blank_line(line)) co_return true;
  auto decoded = decode_ipc_request(line);
  // A name over the limit goes the long way, to be refused there.
  if (decoded && decoded->emit && decoded->emit->event.size() <= kMaxEventNameBytes) {
    if (conn.server.event_sender) {
      conn.emits.push_back(direct_emit_event(std::move(*decoded->emit)));
      conn.emit_ids.push_back(std::move(decoded->id));
      if (conn.emits.size() >= kEmitBatch) co_await flush_emits(conn);
      if (conn.out.size() >= kReplyBatchBytes) status = co_await flush(conn);
      co_return status.ok();
    }
  }
  // Any other reply comes after those of the emits before it.
  co_await flush_emits(conn);
  if (!decoded) {
    queue_response(conn, IpcResponse::fail("?", "parse error: " + decoded.error().message));
  } else {
    IpcRequest request = std::move(decoded).value();
    if (request.method == "events.subscribe" || may_wait(request)) {
      status = co_await flush(conn);
      if (!status) co_return false;
    }
    if (request.method == "events.replay") {
      status = co_await write_replay(conn, request);
      co_return status.ok();
    }
    if (request.method == "events.subscribe") {
      if (stream_filter(request).size() > kMaxFilterBytes) {
        // Refused like any failed request; the connection goes on.
        refuse_subscription(conn, request);
        co_return true;
      }
      if (stream_context()) {
        conn.stream_request = std::move(request);
      } else {
        status = co_await stream_events(conn, request);
      }
      co_return false;
    }
    queue_response(conn, co_await dispatch_ipc_request(conn.server, std::move(request)));
  }
  if (conn.out.size() >= kReplyBatchBytes) status = co_await flush(conn);
  co_return status.ok();
}

// A large request leaves much memory free once it has been served: its
// parsed tree takes many times its text, and the event it became goes on
// in a compact form or not at all. The allocator keeps such memory for
// reuse until it gets more work, so the connection gives it back before it
// waits for input: after this many bytes of requests, or after a large one
// once no further line is pending.
constexpr size_t kReleaseAfterBytes = 8 * 1024 * 1024;
constexpr size_t kLargeLine = 256 * 1024;

quarn::Error pending_lines_over_budget(const IpcLimits& limits) {
  return quarn::Error("unterminated request lines of all connections exceed " +
                      std::to_string(limits.pending_line_budget) + " bytes");
}

// A connection's share of the budget for unterminated request lines: the
// first kFreeLineBytes of a line are free, the rest is taken from the
// budget while the line is held and given back when it is served or the
// connection ends.
class PendingLineCharge {
 public:
  explicit PendingLineCharge(IpcLimits* limits) : limits_(limits) {}
  ~PendingLineCharge() { hold(0); }
  PendingLineCharge(const PendingLineCharge&) = delete;
  PendingLineCharge& operator=(const PendingLineCharge&) = delete;

  // Charges a held line of `bytes`; false when the budget cannot take it.
  bool hold(size_t bytes) {
    if (!limits_) return true;
    const size_t want = bytes > kFreeLineBytes ? bytes - kFreeLineBytes : 0;
    if (want <= charged_) {
      limits_->pending_line_bytes -= charged_ - want;
      charged_ = want;
      return true;
    }
    const size_t more = want - charged_;
    size_t total = limits_->pending_line_bytes.load();
    do {
      if (total + more > limits_->pending_line_budget) return false;
    } while (!limits_->pending_line_bytes.compare_exchange_weak(total, total + more));
    charged_ = want;
    return true;
  }

 private:
  IpcLimits* limits_;
  size_t charged_ = 0;
};

quarn::Error line_too_long() {
  return quarn::Error("request line longer than " + std::to_string(kMaxRequestLine) + " bytes");
}

// Reads "\n"-terminated lines (a "\r" before the "\n" is dropped) and serves
// them one after another.
asio::awaitable<quarn::Status> serve_connection(Connection& conn) {
  std::string buf;
  size_t start = 0;  // first byte of the pending line
  size_t scanned = 0;
  char chunk[8192];
  // Input already waiting is taken before the connection answers: a client
  // that pipelines gets its replies, and its emits reach the engine, in
  // batches of several chunks (one write and one wake-up each), while a
  // lone request is answered before the connection waits. The count bounds
  // how long one connection keeps the thread before the others get a turn.
  constexpr int kEagerReads = 8;
  int eager = 0;
  // Only a read that filled the chunk suggests more is waiting: after a
  // short one the look would cost a system call that finds nothing.
  bool filled = false;
  // Request bytes served since memory was last given back, and whether a
  // large line was among them (see kReleaseAfterBytes).
  size_t served = 0;
  bool served_large = false;
  // The bytes of an unterminated line this connection holds beyond its free
  // share, counted against the budget all connections share.
  PendingLineCharge charge(conn.server.limits.get());
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      if (buf.size() - start > kMaxRequestLine) co_return line_too_long();
      if (start > 0) {
        buf.erase(0, start);
        start = 0;
      }
      // What a long line left behind is not kept for the short ones.
      if (buf.size() < kFreeLineBytes && buf.capacity() > 2 * kFreeLineBytes) buf.shrink_to_fit();
      if (!charge.hold(buf.size())) co_return pending_lines_over_budget(*conn.server.limits);
      scanned = buf.size();
      if (filled && eager < kEagerReads) {
        ssize_t n = ::recv(conn.socket.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
        filled = n == static_cast<ssize_t>(sizeof chunk);
        if (n > 0) {
          ++eager;
          buf.append(chunk, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          const int e = errno;
          co_await flush(conn);
          co_return quarn::Error::os(e);
        }
      }
      eager = 0;
      if (auto s = co_await flush(conn); !s) co_return s;
      if (served >= kReleaseAfterBytes || (served_large && buf.empty())) {
        release_free_memory();
        served = 0;
        served_large = false;
      }
      auto got = co_await read_some(conn.socket, chunk, sizeof chunk);
      if (!got) co_return std::move(got).error();
      size_t n = *got;
      if (n == 0) {
        if (buf.empty()) co_return quarn::Status{};
        // The unterminated rest is the last line, "\r" and all.
        if (!quarn::is_valid_utf8(buf)) co_return quarn::Error("stream did not contain valid UTF-8");
        quarn::Status status;
        if (co_await serve_line(conn, buf, status) && status) status = co_await flush(conn);
        co_return status;
      }
      filled = n == sizeof chunk;
      buf.append(chunk, n);
      continue;
    }
    std::string_view raw(buf.data() + start, nl + 1 - start);
    start = nl + 1;
    scanned = start;
    if (raw.size() - 1 > kMaxRequestLine || !quarn::is_valid_utf8(raw)) {
      // The requests before the bad line still get their replies.
      co_await flush(conn);
      if (raw.size() - 1 > kMaxRequestLine) co_return line_too_long();
      co_return quarn::Error("stream did not contain valid UTF-8");
    }
    std::string_view line = raw.substr(0, raw.size() - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    served += line.size();
    served_large = served_large || line.size() >= kLargeLine;
    quarn::Status status;
    if (!co_await serve_line(conn, line, status)) co_return status;
    if (!status) co_return status;
  }
}

}  // namespace

IpcServer new_ipc_server(std::string socket_path, StateHandle state, StateCommandSender commands,
                         BusSender<PublishedEvent> bus, LuaHandle lua, Sender<Event> events, Sender<Event> raw_events,
                         AdapterStatusHandle adapter_status, SubscriptionCounter subscriptions,
                         std::shared_ptr<EventHistory> history) {
  IpcServer s;
  s.listen_path = std::move(socket_path);
  s.start_instant = std::chrono::steady_clock::now();
  s.state_handle = std::move(state);
  s.command_sender = std::move(commands);
  s.bus_sender = std::move(bus);
  s.lua_handle = std::move(lua);
  s.event_sender = std::move(events);
  s.raw_event_sender = std::move(raw_events);
  s.adapter_status = std::move(adapter_status);
  s.subscription_counter = std::move(subscriptions);
  s.event_history = std::move(history);
  s.process_id = static_cast<uint32_t>(::getpid());
  s.streams = std::make_shared<StreamSinks>();
  s.limits = std::make_shared<IpcLimits>(
      ipc_connection_cap(), quarn::tuned_count("QUARND_TEST_PENDING_LINE_BYTES", kPendingLineBudget));
  return s;
}

size_t ipc_connection_cap() {
  if (size_t tuned = quarn::tuned_count("QUARND_TEST_IPC_CONNECTIONS", 0)) return tuned;
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return kMaxIpcConnections;
  return std::min(kMaxIpcConnections, std::max<size_t>(16, static_cast<size_t>(nofile.rlim_cur / 2)));
}

quarn::Result<int> bind_ipc_socket(const std::string& path) { return prepare_and_bind(path); }

SocketClaim::~SocketClaim() {
  if (fd_ >= 0) ::close(fd_);
}

quarn::Result<SocketClaim> claim_socket_path(const std::string& path) {
  const quarn::Error taken("another quarnd is already serving " + path);
  SocketClaim claim;
  // A default directory that fails its check ends the claim here: no lock
  // file is made through it and no listener in it is asked.
  auto settled = settle_socket_directory(path);
  if (!settled && is_default_socket_path(path)) return std::move(settled).error();
  if (settled) {
    const std::string lock_path = path + ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return taken;
      }
      claim = SocketClaim(fd);
    }
  }

  // A daemon that answers on the path (one started without the lock, or
  // with the lock file removed) keeps it too.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return claim;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return claim;
  int rc;
  do {
    rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(probe);
  if (rc == 0) return taken;
  return claim;
}

asio::awaitable<void> handle_ipc_connection(int fd, IpcServer server) {
  auto ex = co_await asio::this_coro::executor;
  Connection conn{stream_protocol::socket(ex), server, {}};
  if (!adopt_connection(conn, fd)) co_return;
  asio::error_code ec;
  quarn::Status status = co_await serve_connection(conn);
  if (status && conn.stream_request) {
    const int stream_fd = conn.socket.release(ec);
    if (!ec) {
      asio::co_spawn(*stream_context(), serve_stream(stream_fd, std::move(server), std::move(*conn.stream_request)),
                     [](std::exception_ptr ep) {
                       if (!ep) return;
                       try {
                         std::rethrow_exception(ep);
                       } catch (const std::exception& e) {
                         log::warn(kTarget, "ipc connection failed", {{"error", e.what()}});
                       }
                     });
      co_return;
    }
    status = os_error(ec);
  }
  conn.socket.close(ec);
  if (!status) log::warn(kTarget, "ipc connection failed", {{"error", status.error().message}});
}

namespace {

// The listening socket's one pending wake-up: its readiness, or the end of
// the pause after an accept error that passes. Either notifies `waker`.
class AcceptWait {
 public:
  AcceptWait(stream_protocol::acceptor& acceptor, std::shared_ptr<Waker> waker)
      : acceptor_(acceptor), waker_(std::move(waker)), pause_(acceptor.get_executor()) {}

  // Waits for the socket to become readable, unless a wait is on already.
  void arm() {
    if (waiting_) return;
    waiting_ = true;
    acceptor_.async_wait(stream_protocol::acceptor::wait_read,
                         [fired = fired_, waker = waker_](const asio::error_code& e) { fire(*fired, *waker, e); });
  }

  // After an accept error that passes, the pause stands in for the wait.
  void pause() {
    waiting_ = true;
    pause_.expires_after(kAcceptRetryDelay);
    pause_.async_wait([fired = fired_, waker = waker_](const asio::error_code&) { fire(*fired, *waker, {}); });
  }

  // The wake-up that came since the last call, with its error.
  std::optional<asio::error_code> take() {
    std::lock_guard lk(fired_->m);
    if (!fired_->fired) return std::nullopt;
    fired_->fired = false;
    waiting_ = false;
    return fired_->ec;
  }

  // Ends the wait and closes the listening socket.
  quarn::Status close() {
    asio::error_code ignored;
    pause_.cancel();
    acceptor_.close(ignored);
    return {};
  }

 private:
  struct Fired {
    std::mutex m;
    bool fired = false;
    asio::error_code ec;
  };
  static void fire(Fired& fired, Waker& waker, const asio::error_code& e) {
    {
      std::lock_guard lk(fired.m);
      fired.fired = true;
      fired.ec = e;
    }
    waker.notify();
  }

  stream_protocol::acceptor& acceptor_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<Fired> fired_ = std::make_shared<Fired>();
  asio::steady_timer pause_;
  bool waiting_ = false;
};

enum class AcceptRound { Drained, Paused };

// A warning that may come many times a second for as long as its cause
// lasts: written at most once a minute, with the number of times it came
// since the last line.
class RareWarning {
 public:
  // The count to log now, or nothing while the last line is less than a
  // minute old.
  std::optional<uint64_t> due() {
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::minutes(1)) return std::nullopt;
    logged_ = true;
    last_ = now;
    return std::exchange(count_, 0);
  }

 private:
  uint64_t count_ = 0;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

struct AcceptWarnings {
  RareWarning failed;   // accept errors that pass (out of descriptors)
  RareWarning refused;  // connections past the cap
};

// Refused connections whose client may still be writing its request.
constexpr size_t kMaxLingering = 16;

// A connection past the cap: the refusal is written at once, and the socket
// stays open until the client's request has come, the client has gone or a
// second has passed, so that the client can write its request and read the
// refusal instead of meeting a closed socket. Past kMaxLingering such
// connections, the socket is closed at once.
asio::awaitable<void> refuse_connection(int fd, std::shared_ptr<IpcLimits> limits, bool linger) {
  std::string reply;
  write_ipc_response(IpcResponse::fail("?", "too many connections to quarnd (at most " +
                                                std::to_string(limits->max_connections) + " at a time)"),
                     reply);
  reply += '\n';
  ssize_t sent;
  do sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (sent < 0 && errno == EINTR);
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (!linger || ::poll(&p, 1, 0) != 0) {
    ::close(fd);
    co_return;
  }
  ++limits->lingering;
  struct Done {
    IpcLimits& l;
    ~Done() { --l.lingering; }
  } done{*limits};
  auto ex = co_await asio::this_coro::executor;
  stream_protocol::socket socket(ex);
  asio::error_code ec;
  socket.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::seconds(1));
  using namespace asio::experimental::awaitable_operators;
  co_await (socket.async_wait(stream_protocol::socket::wait_read, as_tuple) || timer.async_wait(as_tuple));
  socket.close(ec);
}

// The connection's place under the cap, or null when the cap is reached.
std::shared_ptr<const void> take_connection_slot(const std::shared_ptr<IpcLimits>& limits) {
  size_t n = limits->connections.load();
  do {
    if (n >= limits->max_connections) return nullptr;
  } while (!limits->connections.compare_exchange_weak(n, n + 1));
  struct Slot {
    explicit Slot(std::shared_ptr<IpcLimits> l) : limits(std::move(l)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { --limits->connections; }
    const std::shared_ptr<IpcLimits> limits;
  };
  return std::make_shared<const Slot>(limits);
}

// Accepts every connection waiting on the socket and serves each in a task
// of its own; a peer that may not connect is closed, one past the cap is
// refused. An accept error that passes ends the round with a pause; any
// other is the result.
quarn::Result<AcceptRound> accept_waiting(int listen_fd, const IpcServer& server, const asio::any_io_executor& ex,
                                          AcceptWarnings& warnings) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return AcceptRound::Drained;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (!accept_error_passes(e)) return quarn::Error::os(e);
      if (auto failures = warnings.failed.due())
        log::warn(kTarget, "accepting an ipc connection failed; retrying",
                  {{"error", quarn::Error::os_text(e)}, {"failures", *failures}});
      return AcceptRound::Paused;
    }
    if (!peer_allowed(fd)) {
      ::close(fd);
      continue;
    }
    IpcServer copy = server;
    if (server.limits) {
      copy.connection_slot = take_connection_slot(server.limits);
      if (!copy.connection_slot) {
        if (auto refused = warnings.refused.due())
          log::warn(kTarget, "ipc connection refused: too many connections",
                    {{"limit", static_cast<uint64_t>(server.limits->max_connections)}, {"refused", *refused}});
        const bool linger = server.limits->lingering < kMaxLingering;
        asio::co_spawn(ex, refuse_connection(fd, server.limits, linger), asio::detached);
        continue;
      }
    }
    asio::co_spawn(ex, handle_ipc_connection(fd, std::move(copy)), [](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        log::warn(kTarget, "ipc connection failed", {{"error", e.what()}});
      }
    });
  }
}

}  // namespace

asio::awaitable<quarn::Status> run_ipc_server(const IpcServer& server, WatchReceiver<bool> shutdown,
                                              std::shared_ptr<IpcServerStop> stop) {
  auto ex = co_await asio::this_coro::executor;
  if (!stop) stop = std::make_shared<IpcServerStop>();

  auto bound = prepare_and_bind(server.listen_path);
  if (!bound) co_return std::move(bound).error();
  stream_protocol::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.assign(stream_protocol(), *bound, ec);
  if (ec) {
    ::close(*bound);
    co_return os_error(ec);
  }
  const int listen_fd = acceptor.native_handle();

  log::info(kTarget, "ipc server listening", {{"socket", quarn::lossy_utf8(server.listen_path)}});
  {
    Sender<Event> events = server.event_sender;
    if (events) events.send(new_event("quarn.system.startup", AdapterSource::System, json::object()));
  }

  // One waker for the three sources: the shutdown flag, the stop request and
  // the socket's wake-up.
  auto waker = stop->waker();
  shutdown.set_waker(waker);
  AcceptWait wait(acceptor, waker);
  AcceptWarnings warnings;
  bool flag_open = true;

  wait.arm();
  for (;;) {
    if (stop->stopped()) co_return wait.close();
    // The flag and the socket are checked from a random first one each pass.
    bool flag_first = random_start(2) == 0;
    for (int pass = 0; pass < 2; ++pass) {
      bool check_flag = (pass == 0) == flag_first;
      if (check_flag) {
        if (!flag_open) continue;
        Poll p = shutdown.try_changed();
        if (p == Poll::Ready && shutdown.get()) co_return wait.close();
        if (p == Poll::Closed) flag_open = false;  // nobody can set it any more
        continue;
      }
      std::optional<asio::error_code> woken = wait.take();
      if (!woken) continue;
      if (*woken == asio::error::operation_aborted && stop->stopped()) co_return wait.close();
      if (*woken) co_return os_error(*woken);
      auto round = accept_waiting(listen_fd, server, ex, warnings);
      if (!round) {
        (void)wait.close();
        co_return std::move(round).error();
      }
      if (*round == AcceptRound::Paused) wait.pause();
      else wait.arm();
    }
    co_await waker->wait();
  }
}

}  // namespace quarnd
