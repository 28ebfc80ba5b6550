// The rtnetlink network adapter: the state the sysfs poller reads (which
// interfaces are up, whether there is an IPv4 default route), kept from the
// kernel's NETLINK_ROUTE dumps and notifications. It sends "network.snapshot"
// at start and whenever online changes, and "interfaces.changed" when only
// the interfaces did.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

// Datagrams above this are dropped unread and counted as an overrun.
inline constexpr size_t kMaxNetlinkDatagram = size_t{1} << 20;

// 4 bytes: dotted-decimal IPv4; 16 bytes: RFC 5952 IPv6 text (with a dotted
// tail only for IPv4-mapped addresses); any other length: nullopt.
std::optional<std::string> ip_bytes_to_text(std::span<const uint8_t> bytes);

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
