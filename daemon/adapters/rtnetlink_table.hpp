// The network state kept from rtnetlink: a decoder of NETLINK_ROUTE
// datagrams (headers and attributes, nothing else) and the table of links
// and default routes built from what it decodes. Both are plain functions of
// their input, without sockets or I/O.
//
// The state is the one the sysfs poller reads: online when the IPv4 main
// routing table (the table /proc/net/route lists) holds a default route, and
// each interface's name with an up flag that is true when its operational
// state is "up".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/adapters/network.hpp"

namespace quarnd {

// One rtnetlink message, as far as the network state needs it.
struct RtnetlinkMessage {
  enum class Kind {
    Link,              // RTM_NEWLINK of the link family (AF_UNSPEC)
    LinkGone,          // RTM_DELLINK of the link family
    DefaultRoute,      // RTM_NEWROUTE with a destination prefix of length 0
    DefaultRouteGone,  // RTM_DELROUTE with a destination prefix of length 0
    Ipv4AddressGone,   // RTM_DELADDR of an IPv4 address
    Done,              // NLMSG_DONE: the end of a dump
    Error,             // NLMSG_ERROR: an acknowledgement or a refused request
    Other,             // anything else, or a message too short for its header
  };
  Kind kind = Kind::Other;
  uint16_t type = 0;  // nlmsg_type
  uint32_t seq = 0;   // nlmsg_seq
  // Links.
  int32_t index = 0;                 // ifi_index
  std::optional<std::string> name;   // IFLA_IFNAME up to its first NUL, as UTF-8 (invalid bytes replaced)
  bool admin_up = false;             // IFF_UP in ifi_flags
  bool oper_up = false;              // IFLA_OPERSTATE is IF_OPER_UP, as sysfs's operstate "up"
  // Default routes: an IPv4 route of the main table (RTA_TABLE when given,
  // else the header's table byte).
  bool ipv4_main = false;
  // NLMSG_ERROR: its error number (negative), 0 for an acknowledgement.
  int error = 0;
};

// Splits a datagram into its messages and decodes each. A message whose
// length does not fit ends the datagram there; an attribute whose length
// does not fit ends that message's attributes. Nothing outside `datagram`
// is read, and the buffer needs no alignment.
std::vector<RtnetlinkMessage> decode_rtnetlink_datagram(std::span<const uint8_t> datagram);

// The links and the presence of an IPv4 default route, as notifications and
// dumps tell them.
class NetworkTable {
 public:
  // Applies one message. True when the IPv4 routes must be read again: the
  // kernel removes the routes of a link set down or deleted, and those that
  // hang on a removed address, without a notification for each; and a
  // deleted default route may have been one of several.
  bool apply(const RtnetlinkMessage& m);
  // Before a dump of every link: forgets the links known so far.
  void clear_links() { links_.clear(); }
  // The answer of a dump of the IPv4 routes (its messages in order).
  void set_routes(const std::vector<RtnetlinkMessage>& routes);
  // Interfaces by name (those whose name is known) and online.
  NetworkSnapshot snapshot() const;

 private:
  struct Link {
    std::string name;
    bool admin_up = false;
    bool oper_up = false;
  };
  std::map<int32_t, Link> links_;
  bool online_ = false;
};

}  // namespace quarnd
