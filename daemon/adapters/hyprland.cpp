#include "daemon/adapters/hyprland.hpp"

#include <sys/socket.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "daemon/adapters/line_reader.hpp"
#include "daemon/hypr_socket.hpp"
#include "daemon/log.hpp"
#include "shared/unique_fd.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::hyprland";

// Connects without blocking the worker: a Unix-domain connect finishes at
// once unless the listener's backlog is full (EAGAIN), when it is retried
// as the socket turns writable.
asio::awaitable<quarn::Result<asio::posix::stream_descriptor>> connect_event_socket(
    const std::filesystem::path& path) {
  auto addr = hypr::unix_address(path);
  if (!addr) co_return std::move(addr).error();
  quarn::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) co_return quarn::Error::os(errno);
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  for (;;) {
    if (::connect(stream.native_handle(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return quarn::Error::os(errno);
    co_await stream.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
  }
  if (auto ok = hypr::check_peer(stream.native_handle()); !ok) co_return std::move(ok).error();
  co_return std::move(stream);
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
  std::optional<quarn::Error> first_error;
  for (const auto& path : where->candidates) {
    auto connected = co_await connect_event_socket(path);
    if (connected) {
      log::info(kTarget, "hyprland adapter connected to " + hypr::path_text(path));
      stream.emplace(std::move(*connected));
      break;
    }
    if (!first_error) first_error = std::move(connected).error();
  }
  if (!stream) co_return std::move(*first_error);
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
        const bool sent = co_await raw_tx.send_async(hyprland_line_event(std::move(item->line)));
        if (!sent) co_return quarn::Error("channel closed");
        break;
      }
    }
  }
}

}  // namespace quarnd
