// The rtnetlink network adapter: links going up or down, addresses added or
// removed and default routes, as the kernel announces them on NETLINK_ROUTE.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/adapters/mod.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// Datagrams above this are dropped unread and counted as an overrun.
inline constexpr size_t kMaxNetlinkDatagram = size_t{1} << 20;

// 4 bytes: dotted-decimal IPv4; 16 bytes: RFC 5952 IPv6 text (with a dotted
// tail only for IPv4-mapped addresses); any other length: nullopt.
std::optional<std::string> ip_bytes_to_text(std::span<const uint8_t> bytes);

// What one rtnetlink message makes: a raw event, nothing (a message of a
// handled type that carries nothing to report, or one too short for its
// header), or "unhandled" (any other type).
struct RtnetlinkDecoded {
  enum class Kind { Report, Dropped, Unhandled };
  Kind kind = Kind::Dropped;
  std::optional<Event> event;  // set for Report
};
// `message` is one whole message: its header's length equals the span's size.
RtnetlinkDecoded decode_rtnetlink_message(std::span<const uint8_t> message);

// Splits a datagram into messages: the next one whose header and length fit
// in `rest`, which is moved past it; nullopt at the end or at a message
// whose length does not fit (the rest is then dropped).
std::optional<std::span<const uint8_t>> next_netlink_message(std::span<const uint8_t>& rest);

// Whether a NETLINK_ROUTE socket can be opened here.
quarn::Status rtnetlink_available();

struct RtnetlinkNetworkAdapter : AdapterHooks {
  // Receive buffer asked of the kernel; small in tests to force an overrun.
  int receive_buffer_bytes = 4 << 20;

  std::string_view name() const { return "rtnetlink-network"; }
  // Ends with an error when the socket cannot be set up or fails; a closed
  // raw-event queue drops events and the run goes on.
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
