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

#include "daemon/adapters/rtnetlink_table.hpp"
#include "daemon/log.hpp"
#include "shared/unique_fd.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::network_rtnetlink";

// --- socket ----------------------------------------------------------------

quarn::Result<quarn::UniqueFd> open_route_socket() {
  quarn::UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!s) return quarn::Error::os(errno).context("failed to open rtnetlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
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

// One dump request (links, or IPv4 routes) with the header `T` zeroed but
// for the family: every entry of the kind.
template <class T>
bool send_dump_request(int fd, uint16_t type, uint8_t family, uint32_t seq) {
  alignas(nlmsghdr) uint8_t req[NLMSG_SPACE(sizeof(T))] = {};
  nlmsghdr* h = mnl_nlmsg_put_header(req);
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h->nlmsg_seq = seq;
  auto* fixed = static_cast<uint8_t*>(mnl_nlmsg_put_extra_header(h, sizeof(T)));
  fixed[0] = family;  // ifi_family and rtm_family both lead their headers
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, req, h->nlmsg_len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(h->nlmsg_len);
}

enum class Dump { Links, Ipv4Routes };

// Asks the kernel for every link or every IPv4 route, on a socket of its
// own so that the notifications keep their queue, and collects the answer.
asio::awaitable<quarn::Result<std::vector<RtnetlinkMessage>>> dump(Dump what, std::vector<uint8_t>& buf) {
  auto opened = open_route_socket();
  if (!opened.ok()) co_return std::move(opened).error();
  asio::posix::stream_descriptor sock(co_await asio::this_coro::executor, opened->release());
  const int fd = sock.native_handle();
  constexpr uint32_t seq = 1;
  const bool sent = what == Dump::Links ? send_dump_request<ifinfomsg>(fd, RTM_GETLINK, AF_UNSPEC, seq)
                                        : send_dump_request<rtmsg>(fd, RTM_GETROUTE, AF_INET, seq);
  if (!sent) co_return quarn::Error::os(errno);
  std::vector<RtnetlinkMessage> answer;
  for (;;) {
    int err = 0;
    const Received r = receive_datagram(fd, buf, err);
    if (r == Received::Empty) {
      co_await sock.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      continue;
    }
    if (r == Received::Foreign) continue;
    if (r != Received::Datagram)
      co_return r == Received::Overrun ? quarn::Error("dump overrun") : quarn::Error::os(err);
    for (RtnetlinkMessage& m : decode_rtnetlink_datagram(buf)) {
      if (m.seq != seq) continue;
      if (m.kind == RtnetlinkMessage::Kind::Error && m.error != 0) co_return quarn::Error::os(-m.error);
      if (m.kind == RtnetlinkMessage::Kind::Done || m.kind == RtnetlinkMessage::Kind::Error) co_return answer;
      answer.push_back(std::move(m));
    }
  }
}

// Reads the IPv4 routes again into `table`; false (logged) when that fails.
asio::awaitable<bool> reread_routes(NetworkTable& table, std::vector<uint8_t>& buf) {
  auto routes = co_await dump(Dump::Ipv4Routes, buf);
  if (!routes.ok()) {
    log::warn(kTarget, "rtnetlink resynchronisation failed", {{"error", routes.error().message}});
    co_return false;
  }
  table.set_routes(*routes);
  co_return true;
}

// The kernel's whole state of links and IPv4 routes, replacing what the
// table held: at start, and after an overrun lost notifications.
asio::awaitable<void> resynchronise(NetworkTable& table, std::vector<uint8_t>& buf) {
  auto links = co_await dump(Dump::Links, buf);
  if (!links.ok()) {
    log::warn(kTarget, "rtnetlink resynchronisation failed", {{"error", links.error().message}});
  } else {
    table.clear_links();
    for (const auto& m : *links) table.apply(m);
  }
  co_await reread_routes(table, buf);
}

// Sends what changed since `last` (network_change_event). A closed queue
// drops the event.
asio::awaitable<void> publish(const NetworkTable& table, std::optional<NetworkSnapshot>& last, Sender<Event>& raw_tx) {
  NetworkSnapshot now = table.snapshot();
  if (last && *last == now) co_return;
  Event ev = network_change_event(last ? &*last : nullptr, now);
  last = std::move(now);
  (void)co_await raw_tx.send_async(std::move(ev));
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

quarn::Status rtnetlink_available() {
  auto s = open_route_socket();
  if (!s.ok()) return std::move(s).error();
  return {};
}

asio::awaitable<quarn::Status> RtnetlinkNetworkAdapter::run(Sender<Event> raw_tx) {
  log::info(kTarget, "rtnetlink adapter starting");
  auto opened = open_route_socket();
  if (!opened.ok()) co_return std::move(opened).error();
  set_receive_buffer(opened->get(), receive_buffer_bytes);
  if (auto joined = join_groups(opened->get()); !joined.ok()) co_return std::move(joined).error();
  asio::posix::stream_descriptor sock(co_await asio::this_coro::executor, opened->release());
  std::vector<uint8_t> buf;
  // In the groups first, then the dump: a change in between is in the dump
  // or queued behind it.
  NetworkTable table;
  std::optional<NetworkSnapshot> last;
  co_await resynchronise(table, buf);
  co_await publish(table, last, raw_tx);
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
        co_await resynchronise(table, buf);
        co_await publish(table, last, raw_tx);
        break;
      case Received::Failed:
        co_return quarn::Error::os(err).context("rtnetlink receive failed");
      case Received::Datagram: {
        bool routes_changed = false;
        for (const RtnetlinkMessage& m : decode_rtnetlink_datagram(buf)) {
          if (m.kind == RtnetlinkMessage::Kind::Other && m.type != RTM_NEWADDR && m.type != RTM_DELADDR &&
              m.type != RTM_NEWROUTE && m.type != RTM_DELROUTE)
            log::debug(kTarget, "unhandled netlink message");
          routes_changed = table.apply(m) || routes_changed;
        }
        if (routes_changed) co_await reread_routes(table, buf);
        co_await publish(table, last, raw_tx);
        break;
      }
    }
  }
}

}  // namespace quarnd
