/*
 * Decodes NETLINK_ROUTE datagrams into flat RtnetlinkMessage records and keeps NetworkTable, the
 * link and default-route state built from them. decode_rtnetlink_datagram walks the netlink
 * messages in one datagram, checking each length. decode_message classifies each message by type,
 * filling index, name and up flags for links and, for default routes, whether the route is IPv4 in
 * the main table. NetworkTable::apply folds one message in, set_routes recomputes online from a
 * route dump, and snapshot reports named links with online.
 */
#include "daemon/adapters/rtnetlink_table.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include "shared/utf8.hpp"

namespace quarnd {

namespace {

constexpr unsigned kIffUp = 0x1;    // IFF_UP, without <net/if.h> or <linux/if.h>
constexpr uint8_t kOperUp = 6;      // IF_OPER_UP

// Every read goes through a copy: the datagram may sit at any alignment.
template <class T>
T load(std::span<const uint8_t> bytes, size_t at = 0) {
  T out;
  // There is no bounds check here: callers must make sure at + sizeof(T) lies within bytes.
  std::memcpy(&out, bytes.data() + at, sizeof out);
  return out;
}

// The attributes after the fixed header `T` of one message (whose size is
// already checked to hold `T`), each as type and payload.
template <class T, class Fn>
void for_each_attribute(std::span<const uint8_t> message, Fn&& fn) {
  // Attributes start after the netlink header and the family header, padded to 4 bytes. With
  // ifinfomsg that is 16 + 16 = 32.
  size_t at = NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(T));
  while (at + NLA_HDRLEN <= message.size()) {
    const auto attr = load<nlattr>(message, at);
    // An attribute shorter than its own header, or running past the message, stops the walk;
    // attributes already seen are kept.
    if (attr.nla_len < NLA_HDRLEN || attr.nla_len > message.size() - at) return;
    // The mask strips the nested and byte-order flag bits, so the type compares directly with
    // IFLA_ and RTA_ constants.
    fn(static_cast<uint16_t>(attr.nla_type & NLA_TYPE_MASK), message.subspan(at + NLA_HDRLEN, attr.nla_len - NLA_HDRLEN));
    at += NLA_ALIGN(attr.nla_len);
  }
}

void decode_link(std::span<const uint8_t> m, RtnetlinkMessage& out) {
  const auto ifi = load<ifinfomsg>(m, NLMSG_HDRLEN);
  out.index = ifi.ifi_index;
  out.admin_up = (ifi.ifi_flags & kIffUp) != 0;
  for_each_attribute<ifinfomsg>(m, [&](uint16_t type, std::span<const uint8_t> payload) {
    // Only the first IFLA_IFNAME is taken. It is cut at its first NUL and passed through
    // lossy_utf8.
    if (type == IFLA_IFNAME && !out.name) {
      std::string_view s(reinterpret_cast<const char*>(payload.data()), payload.size());
      out.name = quarn::lossy_utf8(s.substr(0, s.find('\0')));
    } else if (type == IFLA_OPERSTATE && payload.size() == 1) {
      out.oper_up = payload[0] == kOperUp;
    }
  });
}

void decode_route(std::span<const uint8_t> m, RtnetlinkMessage& out) {
  const auto rtm = load<rtmsg>(m, NLMSG_HDRLEN);
  // rtm_table has only 8 bits. A 4-byte RTA_TABLE, when present, overrides it.
  uint32_t table = rtm.rtm_table;
  for_each_attribute<rtmsg>(m, [&](uint16_t type, std::span<const uint8_t> payload) {
    if (type == RTA_TABLE && payload.size() == sizeof(uint32_t)) table = load<uint32_t>(payload);
  });
  // An IPv6 default route, or an IPv4 one in table 100, gives false.
  out.ipv4_main = rtm.rtm_family == AF_INET && table == RT_TABLE_MAIN;
}

RtnetlinkMessage decode_message(std::span<const uint8_t> m) {
  const auto h = load<nlmsghdr>(m);
  RtnetlinkMessage out;
  out.type = h.nlmsg_type;
  out.seq = h.nlmsg_seq;
  // fits makes sure the message holds the netlink header plus the family header before any load
  // past the header.
  auto fits = [&](size_t header) { return m.size() >= NLMSG_HDRLEN + header; };
  switch (h.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      if (!fits(sizeof(ifinfomsg))) break;
      // The bridge family's link messages tell a port's place in its bridge:
      // its RTM_DELLINK means the port left the bridge, not that the link is
      // gone. Only the link family's messages describe the link itself.
      if (load<ifinfomsg>(m, NLMSG_HDRLEN).ifi_family != AF_UNSPEC) break;
      out.kind = h.nlmsg_type == RTM_NEWLINK ? RtnetlinkMessage::Kind::Link : RtnetlinkMessage::Kind::LinkGone;
      decode_link(m, out);
      break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      // Only routes with a zero destination prefix length (default routes) get a kind; others keep
      // the initial one.
      if (!fits(sizeof(rtmsg)) || load<rtmsg>(m, NLMSG_HDRLEN).rtm_dst_len != 0) break;
      out.kind = h.nlmsg_type == RTM_NEWROUTE ? RtnetlinkMessage::Kind::DefaultRoute
                                               : RtnetlinkMessage::Kind::DefaultRouteGone;
      decode_route(m, out);
      break;
    case RTM_DELADDR:
      // Only IPv4 address removals get a kind. RTM_NEWADDR is not decoded.
      if (fits(sizeof(ifaddrmsg)) && load<ifaddrmsg>(m, NLMSG_HDRLEN).ifa_family == AF_INET)
        out.kind = RtnetlinkMessage::Kind::Ipv4AddressGone;
      break;
    case NLMSG_DONE:
      out.kind = RtnetlinkMessage::Kind::Done;
      break;
    case NLMSG_ERROR:
      out.kind = RtnetlinkMessage::Kind::Error;
      // The error payload begins with an int, negative errno or 0 for an acknowledgement, and it
      // is read only if present.
      if (fits(sizeof(int))) out.error = load<int>(m, NLMSG_HDRLEN);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

std::vector<RtnetlinkMessage> decode_rtnetlink_datagram(std::span<const uint8_t> datagram) {
  std::vector<RtnetlinkMessage> out;
  size_t at = 0;
  // A header claiming less than its own size, or more than remains, ends decoding. Messages
  // decoded before it are still returned.
  while (at + NLMSG_HDRLEN <= datagram.size()) {
    const auto h = load<nlmsghdr>(datagram, at);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > datagram.size() - at) break;
    out.push_back(decode_message(datagram.subspan(at, h.nlmsg_len)));
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  return out;
}

bool NetworkTable::apply(const RtnetlinkMessage& m) {
  switch (m.kind) {
    case RtnetlinkMessage::Kind::Link: {
      auto [it, added] = links_.try_emplace(m.index);
      Link& link = it->second;
      // True only for a known link going from admin up to down; a first-seen link that is already
      // down gives false.
      const bool went_down = !added && link.admin_up && !m.admin_up;
      // A message without IFLA_IFNAME keeps the stored name.
      if (m.name) link.name = *m.name;
      link.admin_up = m.admin_up;
      link.oper_up = m.oper_up;
      return went_down;
    }
    case RtnetlinkMessage::Kind::LinkGone:
      links_.erase(m.index);
      // Erasing an unknown index changes nothing but still returns true.
      return true;
    case RtnetlinkMessage::Kind::DefaultRoute:
      // A new IPv4 main-table default route sets online at once; any other default route is
      // ignored.
      if (m.ipv4_main) online_ = true;
      return false;
    case RtnetlinkMessage::Kind::DefaultRouteGone:
      // online_ is left as it is: only set_routes clears it.
      return m.ipv4_main;
    case RtnetlinkMessage::Kind::Ipv4AddressGone:
      return true;
    default:
      return false;
  }
}

void NetworkTable::set_routes(const std::vector<RtnetlinkMessage>& routes) {
  // online is rebuilt from scratch: true when any message in the dump is an IPv4 main-table
  // default route, so an empty dump gives false.
  online_ = false;
  for (const auto& r : routes)
    if (r.kind == RtnetlinkMessage::Kind::DefaultRoute && r.ipv4_main) online_ = true;
}

NetworkSnapshot NetworkTable::snapshot() const {
  NetworkSnapshot s;
  for (const auto& [index, link] : links_)
    if (!link.name.empty()) s.interfaces[link.name] = link.oper_up;
  s.online = online_;
  return s;
}

}  // namespace quarnd
