#include "daemon/adapters/hyprland.hpp"

#include <sys/socket.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <mutex>

#include "daemon/adapters/blocking_loop.hpp"
#include "daemon/adapters/line_reader.hpp"
#include "daemon/core/compositor_lines.hpp"
#include "daemon/core/event.hpp"
#include "daemon/hypr_socket.hpp"
#include "daemon/log.hpp"
#include "shared/unique_fd.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::hyprland";

// Connects without blocking the worker. A Unix-domain connect finishes at
// once; a listener whose queue is full (a hung compositor, or a socket
// planted to accept nothing) refuses with EAGAIN, which is a failed attempt
// like a refusal: the supervisor's back-off decides when to try again.
quarn::Result<asio::posix::stream_descriptor> connect_event_socket(asio::any_io_executor executor,
                                                                   const std::filesystem::path& path) {
  auto addr = hypr::unix_address(path);
  if (!addr) return std::move(addr).error();
  quarn::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return quarn::Error::os(errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return quarn::Error::os(errno);
  if (auto ok = hypr::check_peer(fd.get()); !ok) return std::move(ok).error();
  return asio::posix::stream_descriptor(executor, fd.release());
}

std::optional<std::string> integer_text(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->is_number_unsigned() ? std::to_string(v->get<uint64_t>()) : std::to_string(v->get<int64_t>());
}

// "<a>x<b>" from two integer members, as the compositor writes sizes and
// positions in its configuration.
std::optional<std::string> pair_text(const json& v, const char* a, const char* b) {
  auto first = integer_text(json_member(v, a));
  auto second = integer_text(json_member(v, b));
  if (!first || !second) return std::nullopt;
  return *first + "x" + *second;
}

std::optional<json> parse_reply(const std::optional<std::string>& reply) {
  if (!reply) return std::nullopt;
  json v = json::parse(*reply, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

json compositor_state_data(const CompositorReplies& replies, std::vector<std::string>& problems) {
  json data = json::object();
  if (auto v = parse_reply(replies.monitors); v && v->is_array()) {
    json monitors = json::array();
    for (const auto& m : *v) {
      const json* name = json_member(m, "name");
      if (!name || !name->is_string()) continue;
      json entry = json::object();
      entry["name"] = *name;
      if (auto r = pair_text(m, "width", "height")) entry["resolution"] = *r;
      if (auto p = pair_text(m, "x", "y")) entry["position"] = *p;
      monitors.push_back(std::move(entry));
    }
    data["monitors"] = std::move(monitors);
  } else if (replies.monitors) {
    problems.push_back("j/monitors: not a list of monitors");
  }
  if (auto v = parse_reply(replies.workspace); v && json_member(*v, "name") && json_member(*v, "name")->is_string()) {
    data["workspace"] = *json_member(*v, "name");
  } else if (replies.workspace) {
    problems.push_back("j/activeworkspace: no workspace name");
  }
  if (auto v = parse_reply(replies.window); v && v->is_object()) {
    // The replies write addresses with "0x", the event lines and the state
    // without; nothing focused is an empty object.
    std::string address;
    if (const json* a = json_member(*v, "address"); a && a->is_string()) address = a->get<std::string>();
    if (address.rfind("0x", 0) == 0) address.erase(0, 2);
    data["window"] = std::move(address);
  } else if (replies.window) {
    problems.push_back("j/activewindow: not a window object");
  }
  return data;
}

namespace {

std::optional<std::string> ask_compositor(const hypr::SocketLookup& requests, const char* text) {
  auto reply = hypr::request(requests, text);
  if (reply) return std::move(reply.value());
  log::warn(kTarget, "hyprland request failed; going on with the events alone",
            {{"request", text}, {"error", reply.error().message}});
  return std::nullopt;
}

}  // namespace

CompositorReplies ask_compositor_state(const hypr::SocketLookup& requests) {
  CompositorReplies out;
  out.monitors = ask_compositor(requests, "j/monitors");
  out.workspace = ask_compositor(requests, "j/activeworkspace");
  out.window = ask_compositor(requests, "j/activewindow");
  return out;
}

namespace {

// The compositor's replies, asked by `ask` on a thread of its own (the
// requests block, each for at most its time limit), as state data.
asio::awaitable<json> compositor_data(std::function<CompositorReplies()> ask) {
  struct Answer {
    std::mutex m;
    CompositorReplies replies;
  };
  auto answer = std::make_shared<Answer>();
  BlockingLoop loop = [answer, ask = std::move(ask)](const StopSignal&) {
    CompositorReplies replies = ask();
    std::lock_guard lk(answer->m);
    answer->replies = std::move(replies);
    return quarn::Status{};
  };
  if (auto st = co_await run_blocking_loop("quarnd-hypr-ask", loop); !st)
    log::warn(kTarget, "hyprland requests failed; going on with the events alone", {{"error", st.error().message}});
  std::vector<std::string> problems;
  json data;
  {
    std::lock_guard lk(answer->m);
    data = compositor_state_data(answer->replies, problems);
  }
  for (const auto& p : problems)
    log::warn(kTarget, "hyprland reply not understood; going on with the events alone", {{"error", p}});
  co_return data;
}

// The compositor's state as a raw event.
asio::awaitable<Event> compositor_state_event(const hypr::SocketLookup& requests) {
  std::function<CompositorReplies()> ask = [requests] { return ask_compositor_state(requests); };
  json data = co_await compositor_data(ask);
  co_return new_event(std::string(kCompositorStateKind), AdapterSource::Hyprland, std::move(data));
}

// A monitor plugged in: its line names it alone, so its resolution and
// position are read from the compositor as at a connection and added to the
// line's event (a monitor plugged again may come back with another mode).
// Nothing is added when the request fails or the compositor no longer lists
// the monitor.
asio::awaitable<void> add_monitor_mode(Event& line, const hypr::SocketLookup& requests) {
  std::function<CompositorReplies()> ask = [requests] {
    CompositorReplies replies;
    replies.monitors = ask_compositor(requests, "j/monitors");
    return replies;
  };
  json data = co_await compositor_data(ask);
  const json* name = json_member(line.data, "data");
  const json* monitors = json_member(data, "monitors");
  if (!name || !monitors || !monitors->is_array()) co_return;
  for (const auto& m : *monitors) {
    if (const json* n = json_member(m, "name"); !n || *n != *name) continue;
    for (const char* key : {"resolution", "position"})
      if (const json* v = json_member(m, key)) line.data[key] = *v;
    co_return;
  }
}

}  // namespace

Event hyprland_line_event(std::string line) {
  auto sep = line.find(">>");
  std::string kind, payload;
  if (sep == std::string::npos) {
    kind = "unknown";
    payload = line;
  } else {
    kind = line.substr(0, sep);
    payload = line.substr(sep + 2);
  }
  json data = json::object();
  data["data"] = std::move(payload);
  data["kind"] = std::move(kind);
  data["raw"] = std::move(line);
  return new_event("hyprland.event", AdapterSource::Hyprland, std::move(data));
}

asio::awaitable<quarn::Status> HyprlandAdapter::run(Sender<Event> raw_tx) {
  log::debug(kTarget, "hyprland adapter started");
  auto where = hypr::locate_socket(hypr::kEventSocket);
  if (!where) co_return std::move(where).error();
  if (where->instances > 1)
    log::warn(kTarget, "found " + std::to_string(where->instances) + " Hyprland instances, using first");
  // The first instance that accepts, newest first: a crashed compositor's
  // socket refuses, and the live one beside it is used.
  std::optional<asio::posix::stream_descriptor> stream;
  std::filesystem::path connected_to;
  std::optional<quarn::Error> first_error;
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& path : where->candidates) {
    auto connected = connect_event_socket(executor, path);
    if (connected) {
      log::info(kTarget, "hyprland adapter connected to " + hypr::path_text(path));
      stream.emplace(std::move(*connected));
      connected_to = path;
      break;
    }
    if (!first_error) first_error = std::move(connected).error();
  }
  if (!stream) co_return std::move(*first_error);
  // What the compositor shows now, before the changes its lines announce
  // from here on (they wait in the socket meanwhile).
  const hypr::SocketLookup requests = hypr::request_socket_beside(connected_to);
  Event state = co_await compositor_state_event(requests);
  const bool sent = co_await raw_tx.send_async(std::move(state));
  if (!sent) co_return quarn::Error("channel closed");
  LineReader reader(std::move(*stream));
  for (;;) {
    auto item = co_await reader.next();
    if (!item) co_return std::move(item).error();
    switch (item->kind) {
      case LineReader::Kind::End:
        log::warn(kTarget, "hyprland socket closed");
        co_return quarn::Error("hyprland socket closed");
      case LineReader::Kind::Skipped:
        log::warn(kTarget, "hyprland: skipping line longer than " + std::to_string(kLineCap) + " bytes");
        continue;
      case LineReader::Kind::Line: {
        Event line = hyprland_line_event(std::move(item->line));
        if (text_of(line.data, "kind", "") == "monitoradded") co_await add_monitor_mode(line, requests);
        const bool sent = co_await raw_tx.send_async(std::move(line));
        if (!sent) co_return quarn::Error("channel closed");
        break;
      }
    }
  }
}

}  // namespace quarnd
