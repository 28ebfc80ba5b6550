#include "daemon/adapters/network_rtnetlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "daemon/adapters/sysfs.hpp"
#include "daemon/log.hpp"
#include "shared/utf8.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::network_rtnetlink";
constexpr unsigned kIffUp = 0x1;  // IFF_UP, without <net/if.h> or <linux/if.h>

template <class T>
T read_header(std::span<const uint8_t> message) {
  T out;
  std::memcpy(&out, message.data() + NLMSG_HDRLEN, sizeof out);
  return out;
}

// The attributes after a message's fixed header `T`, checked one by one.
template <class T, class Fn>
void for_each_attribute(std::span<const uint8_t> message, Fn&& fn) {
  const size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(T));
  if (start >= message.size()) return;
  const auto* attr = reinterpret_cast<const nlattr*>(message.data() + start);
  int left = static_cast<int>(message.size() - start);
  while (mnl_attr_ok(attr, left)) {
    fn(mnl_attr_get_type(attr), std::span<const uint8_t>(static_cast<const uint8_t*>(mnl_attr_get_payload(attr)),
                                                          mnl_attr_get_payload_len(attr)));
    left -= static_cast<int>(MNL_ALIGN(attr->nla_len));
    attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const uint8_t*>(attr) + MNL_ALIGN(attr->nla_len));
  }
}

// The payload of the first attribute of `type`, if any.
template <class T>
std::optional<std::span<const uint8_t>> first_attribute(std::span<const uint8_t> message, uint16_t type) {
  std::optional<std::span<const uint8_t>> found;
  for_each_attribute<T>(message, [&](uint16_t t, std::span<const uint8_t> payload) {
    if (!found && t == type) found = payload;
  });
  return found;
}

// A string attribute: its payload up to the first NUL, as UTF-8.
json text_value(const std::optional<std::span<const uint8_t>>& payload) {
  if (!payload) return nullptr;
  std::string_view s(reinterpret_cast<const char*>(payload->data()), payload->size());
  s = s.substr(0, s.find('\0'));
  return sysfs::lossy_text(s);
}

// A 32-bit attribute: absent unless its payload is exactly four bytes.
template <class Int>
json int32_value(const std::optional<std::span<const uint8_t>>& payload) {
  if (!payload || payload->size() != sizeof(Int)) return nullptr;
  Int v;
  std::memcpy(&v, payload->data(), sizeof v);
  return v;
}

json address_value(const std::optional<std::span<const uint8_t>>& payload) {
  if (!payload) return nullptr;
  auto text = ip_bytes_to_text(*payload);
  return text ? json(*text) : json(nullptr);
}

RtnetlinkDecoded report(const char* kind, json data) {
  return {RtnetlinkDecoded::Kind::Report, new_event(kind, AdapterSource::Network, std::move(data))};
}

RtnetlinkDecoded decode_link(std::span<const uint8_t> m) {
  const auto name = first_attribute<ifinfomsg>(m, IFLA_IFNAME);
  if (!name) return {};
  const auto ifi = read_header<ifinfomsg>(m);
  json data{{"ifname", text_value(name)},
            {"index", static_cast<uint32_t>(ifi.ifi_index)},
            {"mtu", int32_value<uint32_t>(first_attribute<ifinfomsg>(m, IFLA_MTU))},
            {"netns_id", int32_value<int32_t>(first_attribute<ifinfomsg>(m, IFLA_LINK_NETNSID))},
            {"netns_fd", int32_value<int32_t>(first_attribute<ifinfomsg>(m, IFLA_NET_NS_FD))}};
  return report(ifi.ifi_flags & kIffUp ? "link.up" : "link.down", std::move(data));
}

RtnetlinkDecoded decode_address(std::span<const uint8_t> m, bool added) {
  const auto ifa = read_header<ifaddrmsg>(m);
  std::optional<std::span<const uint8_t>> address;
  for_each_attribute<ifaddrmsg>(m, [&](uint16_t t, std::span<const uint8_t> payload) {
    if (!address && (t == IFA_ADDRESS || t == IFA_LOCAL)) address = payload;
  });
  json data{{"ifindex", ifa.ifa_index},
            {"prefix_len", ifa.ifa_prefixlen},
            {"family", ifa.ifa_family},
            {"address", address_value(address)},
            {"label", text_value(first_attribute<ifaddrmsg>(m, IFA_LABEL))}};
  return report(added ? "address.added" : "address.removed", std::move(data));
}

RtnetlinkDecoded decode_route(std::span<const uint8_t> m) {
  const auto rtm = read_header<rtmsg>(m);
  if (rtm.rtm_dst_len != 0) return {};
  return report("route.default.changed",
                json{{"gateway", address_value(first_attribute<rtmsg>(m, RTA_GATEWAY))}, {"table", rtm.rtm_table}});
}

// Each fixed header must fit before it is read.
bool fits(std::span<const uint8_t> m, size_t header) { return m.size() >= NLMSG_HDRLEN + header; }

// --- socket ----------------------------------------------------------------

// Owns a descriptor until it is handed over.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

quarn::Result<OwnedFd> open_route_socket() {
  OwnedFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (s.fd < 0) return quarn::Error::os(errno).context("failed to open rtnetlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return quarn::Error::os(errno).context("failed to bind rtnetlink socket");
  return s;
}

// Asks for `bytes` of receive buffer; root may go past the system's limit.
void set_receive_buffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

quarn::Status join_groups(int fd) {
  static constexpr struct {
    unsigned group;
    const char* name;
  } kGroups[] = {{RTNLGRP_LINK, "RTNLGRP_LINK"},
                 {RTNLGRP_IPV4_IFADDR, "RTNLGRP_IPV4_IFADDR"},
                 {RTNLGRP_IPV6_IFADDR, "RTNLGRP_IPV6_IFADDR"},
                 {RTNLGRP_IPV4_ROUTE, "RTNLGRP_IPV4_ROUTE"},
                 {RTNLGRP_IPV6_ROUTE, "RTNLGRP_IPV6_ROUTE"}};
  for (const auto& g : kGroups) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g.group, sizeof g.group) != 0)
      return quarn::Error::os(errno).context(std::string("failed to join rtnetlink group ") + g.name);
  }
  return {};
}

enum class Received { Datagram, Empty, Overrun, Foreign, Failed };

// Takes the next datagram into `buf`, sized first with a peek so that
// nothing is truncated. A datagram over the cap is dropped as an overrun.
Received receive_datagram(int fd, std::vector<uint8_t>& buf, int& err) {
  ssize_t size;
  do size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  while (size < 0 && errno == EINTR);
  if (size < 0) {
    err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return Received::Empty;
    return err == ENOBUFS ? Received::Overrun : Received::Failed;
  }
  if (static_cast<size_t>(size) > kMaxNetlinkDatagram) {
    uint8_t discard;
    (void)::recv(fd, &discard, sizeof discard, MSG_DONTWAIT);
    return Received::Overrun;
  }
  buf.resize(static_cast<size_t>(size));
  sockaddr_nl from{};
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t got;
  do got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return Received::Empty;
    return err == ENOBUFS ? Received::Overrun : Received::Failed;
  }
  buf.resize(static_cast<size_t>(got));
  if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return Received::Foreign;
  return Received::Datagram;
}

// Drops every datagram still queued: after an overrun they are stale, and
// the kernel reports no further loss on the socket until its queue has
// drained once.
void discard_queued(int fd) {
  uint8_t discard;
  for (;;) {
    const ssize_t r = ::recv(fd, &discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC);
    if (r < 0 && errno != EINTR && errno != ENOBUFS) return;
  }
}

// Decodes one message and sends its event; a closed queue drops it.
asio::awaitable<void> dispatch(std::span<const uint8_t> message, Sender<Event>& raw_tx) {
  RtnetlinkDecoded d = decode_rtnetlink_message(message);
  if (d.kind == RtnetlinkDecoded::Kind::Unhandled) log::debug(kTarget, "unhandled netlink message");
  if (d.event) (void)co_await raw_tx.send_async(std::move(*d.event));
}

asio::awaitable<void> dispatch_datagram(std::span<const uint8_t> datagram, Sender<Event>& raw_tx) {
  while (auto m = next_netlink_message(datagram)) co_await dispatch(*m, raw_tx);
}

// One dump request (links, addresses or routes) with the header `T` zeroed,
// family unspecified: every entry of the kind.
template <class T>
bool send_dump_request(int fd, uint16_t type, uint32_t seq) {
  alignas(nlmsghdr) uint8_t req[NLMSG_SPACE(sizeof(T))] = {};
  nlmsghdr* h = mnl_nlmsg_put_header(req);
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h->nlmsg_seq = seq;
  mnl_nlmsg_put_extra_header(h, sizeof(T));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, req, h->nlmsg_len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(h->nlmsg_len);
}

// After an overrun: the kernel's whole state of links, addresses and routes,
// asked on a socket of its own and handed to the same dispatch as the
// notifications, so that what was lost is reported again.
asio::awaitable<void> resynchronise(Sender<Event>& raw_tx, std::vector<uint8_t>& buf) {
  auto opened = open_route_socket();
  if (!opened.ok()) {
    log::warn(kTarget, "rtnetlink resynchronisation failed", {{"error", opened.error().message}});
    co_return;
  }
  asio::posix::stream_descriptor sock(co_await asio::this_coro::executor, opened->release());
  const int fd = sock.native_handle();
  uint32_t seq = 0;
  for (uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
    ++seq;
    const bool sent = type == RTM_GETLINK   ? send_dump_request<ifinfomsg>(fd, type, seq)
                      : type == RTM_GETADDR ? send_dump_request<ifaddrmsg>(fd, type, seq)
                                            : send_dump_request<rtmsg>(fd, type, seq);
    if (!sent) {
      log::warn(kTarget, "rtnetlink resynchronisation failed", {{"error", quarn::Error::os_text(errno)}});
      co_return;
    }
    bool done = false;
    while (!done) {
      int err = 0;
      const Received r = receive_datagram(fd, buf, err);
      if (r == Received::Empty) {
        co_await sock.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        continue;
      }
      if (r == Received::Foreign) continue;
      if (r != Received::Datagram) {
        log::warn(kTarget, "rtnetlink resynchronisation failed",
                  {{"error", r == Received::Overrun ? std::string("dump overrun") : quarn::Error::os_text(err)}});
        co_return;
      }
      std::span<const uint8_t> rest(buf);
      while (auto m = next_netlink_message(rest)) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(m->data());
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        co_await dispatch(*m, raw_tx);
      }
    }
  }
}

}  // namespace

std::optional<std::string> ip_bytes_to_text(std::span<const uint8_t> b) {
  char text[64];
  if (b.size() == 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return std::string(text);
  }
  if (b.size() != 16) return std::nullopt;
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // ::ffff:a.b.c.d keeps its dotted tail; every other address is all groups.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return std::string(text);
  }
  // The longest run of two or more zero groups (the first of equal ones) becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", g[i]);
    out += text;
  }
  return out;
}

std::optional<std::span<const uint8_t>> next_netlink_message(std::span<const uint8_t>& rest) {
  const auto* h = reinterpret_cast<const nlmsghdr*>(rest.data());
  if (!mnl_nlmsg_ok(h, static_cast<int>(rest.size()))) return std::nullopt;
  const auto message = rest.first(h->nlmsg_len);
  rest = rest.subspan(std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), rest.size()));
  return message;
}

RtnetlinkDecoded decode_rtnetlink_message(std::span<const uint8_t> m) {
  nlmsghdr h;
  std::memcpy(&h, m.data(), sizeof h);
  switch (h.nlmsg_type) {
    case RTM_NEWLINK:
      return fits(m, sizeof(ifinfomsg)) ? decode_link(m) : RtnetlinkDecoded{};
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return fits(m, sizeof(ifaddrmsg)) ? decode_address(m, h.nlmsg_type == RTM_NEWADDR) : RtnetlinkDecoded{};
    case RTM_NEWROUTE:
      return fits(m, sizeof(rtmsg)) ? decode_route(m) : RtnetlinkDecoded{};
    default:
      return {RtnetlinkDecoded::Kind::Unhandled, std::nullopt};
  }
}

quarn::Status rtnetlink_available() {
  auto s = open_route_socket();
  if (!s.ok()) return std::move(s).error();
  return {};
}

asio::awaitable<quarn::Status> RtnetlinkNetworkAdapter::run(Sender<Event> raw_tx) {
  log::info(kTarget, "rtnetlink adapter starting");
  auto opened = open_route_socket();
  if (!opened.ok()) co_return std::move(opened).error();
  set_receive_buffer(opened->fd, receive_buffer_bytes);
  if (auto joined = join_groups(opened->fd); !joined.ok()) co_return std::move(joined).error();
  asio::posix::stream_descriptor sock(co_await asio::this_coro::executor, opened->release());
  std::vector<uint8_t> buf;
  for (;;) {
    int err = 0;
    switch (receive_datagram(sock.native_handle(), buf, err)) {
      case Received::Empty:
        co_await sock.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        break;
      case Received::Foreign:
        break;
      case Received::Overrun:
        log::warn(kTarget, "rtnetlink receive buffer overrun, resynchronising");
        discard_queued(sock.native_handle());
        co_await resynchronise(raw_tx, buf);
        break;
      case Received::Failed:
        co_return quarn::Error::os(err).context("rtnetlink receive failed");
      case Received::Datagram:
        co_await dispatch_datagram(buf, raw_tx);
        break;
    }
  }
}

}  // namespace quarnd
