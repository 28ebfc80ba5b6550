// rtnetlink datagrams as the kernel would send them: the input is one
// datagram, decoded as the network adapter does and applied to its table.
//
// The datagram is decoded from three copies of the input, each exactly its
// size: one on the heap (AddressSanitizer reports any read past it), one at
// an odd address (the decoder promises to need no alignment) and one ending
// right at a page that is not mapped (any read past it faults, whatever
// code makes it). All three must decode alike.
//
// Checked besides, against a plain bounds-checked walk written here:
// - the messages are those of the walk, in order: each whose header and
//   length fit, the datagram ending at the first one that does not;
// - each message's kind, type, sequence number and fields: a link's index,
//   first IFLA_IFNAME up to its NUL (invalid UTF-8 replaced), IFF_UP and
//   IFLA_OPERSTATE up (a one-byte payload); a default route's IPv4 main-table
//   flag (RTA_TABLE of four bytes over the header's table byte); an error's
//   number; a fixed header cut short decodes as "other";
// - the table built from them: online exactly when a default IPv4 route of
//   the main table came, every interface one a link message named, whose up
//   flag is the operational state of the last message about it; and the
//   same routes given as a dump set online alike.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/adapters/rtnetlink_table.hpp"
#include "shared/utf8.hpp"

using quarnd::json;
using quarnd::RtnetlinkMessage;

namespace {

constexpr size_t kMaxInput = 1 << 16;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Pages of which the last is never mapped: a copy of the input placed right
// before it has no readable byte after its end.
struct GuardedBuffer {
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t usable = (kMaxInput + page - 1) / page * page;
  uint8_t* base = nullptr;
  GuardedBuffer() {
    void* p = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fail("cannot map the guarded buffer");
    base = static_cast<uint8_t*>(p);
    if (::mprotect(base + usable, page, PROT_NONE) != 0) fail("cannot protect the guard page");
  }
  std::span<const uint8_t> place(const uint8_t* data, size_t size) {
    uint8_t* at = base + usable - size;
    std::memcpy(at, data, size);
    return {at, size};
  }
};

struct Attr {
  uint16_t type;
  std::span<const uint8_t> payload;
};

template <class T>
T load(std::span<const uint8_t> b, size_t at = 0) {
  T out;
  std::memcpy(&out, b.data() + at, sizeof out);
  return out;
}

// Attributes after a fixed header of `fixed` bytes: a 4-byte header {len,
// type}, len covering it, 4-byte aligned; the walk ends at the first one
// that does not fit.
std::vector<Attr> attributes(std::span<const uint8_t> m, size_t fixed) {
  std::vector<Attr> out;
  size_t at = NLMSG_ALIGN(NLMSG_HDRLEN + fixed);
  while (at + 4 <= m.size()) {
    const uint16_t len = load<uint16_t>(m, at), type = load<uint16_t>(m, at + 2);
    if (len < 4 || len > m.size() - at) break;
    out.push_back({static_cast<uint16_t>(type & NLA_TYPE_MASK), m.subspan(at + 4, len - 4)});
    at += NLA_ALIGN(len);
  }
  return out;
}

RtnetlinkMessage expected(std::span<const uint8_t> m) {
  using K = RtnetlinkMessage::Kind;
  RtnetlinkMessage e;
  const auto h = load<nlmsghdr>(m);
  e.type = h.nlmsg_type;
  e.seq = h.nlmsg_seq;
  auto fits = [&](size_t n) { return m.size() >= NLMSG_HDRLEN + n; };
  switch (h.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (!fits(sizeof(ifinfomsg))) break;
      const auto ifi = load<ifinfomsg>(m, NLMSG_HDRLEN);
      // Only the link family describes a link; the bridge family's messages
      // are a port's place in its bridge and decode as other messages.
      if (ifi.ifi_family != AF_UNSPEC) break;
      e.kind = h.nlmsg_type == RTM_NEWLINK ? K::Link : K::LinkGone;
      e.index = ifi.ifi_index;
      e.admin_up = ifi.ifi_flags & 1;
      for (const auto& a : attributes(m, sizeof(ifinfomsg))) {
        if (a.type == IFLA_IFNAME && !e.name) {
          std::string text(reinterpret_cast<const char*>(a.payload.data()), a.payload.size());
          e.name = quarn::lossy_utf8(text.substr(0, text.find('\0')));
        }
        if (a.type == IFLA_OPERSTATE && a.payload.size() == 1) e.oper_up = a.payload[0] == 6;
      }
      break;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (!fits(sizeof(rtmsg))) break;
      const auto rtm = load<rtmsg>(m, NLMSG_HDRLEN);
      if (rtm.rtm_dst_len != 0) break;
      e.kind = h.nlmsg_type == RTM_NEWROUTE ? K::DefaultRoute : K::DefaultRouteGone;
      uint32_t table = rtm.rtm_table;
      for (const auto& a : attributes(m, sizeof(rtmsg)))
        if (a.type == RTA_TABLE && a.payload.size() == 4) table = load<uint32_t>(a.payload);
      e.ipv4_main = rtm.rtm_family == AF_INET && table == RT_TABLE_MAIN;
      break;
    }
    case RTM_DELADDR:
      if (fits(sizeof(ifaddrmsg)) && load<ifaddrmsg>(m, NLMSG_HDRLEN).ifa_family == AF_INET) e.kind = K::Ipv4AddressGone;
      break;
    case NLMSG_DONE:
      e.kind = K::Done;
      break;
    case NLMSG_ERROR:
      e.kind = K::Error;
      if (fits(sizeof(int))) e.error = load<int>(m, NLMSG_HDRLEN);
      break;
    default:
      break;
  }
  return e;
}

std::string describe(const RtnetlinkMessage& m) {
  return "kind " + std::to_string(static_cast<int>(m.kind)) + " type " + std::to_string(m.type) + " seq " +
         std::to_string(m.seq) + " index " + std::to_string(m.index) + " name " + (m.name ? *m.name : "-") +
         " admin " + std::to_string(m.admin_up) + " oper " + std::to_string(m.oper_up) + " main " +
         std::to_string(m.ipv4_main) + " error " + std::to_string(m.error);
}

bool same(const RtnetlinkMessage& a, const RtnetlinkMessage& b) {
  return a.kind == b.kind && a.type == b.type && a.seq == b.seq && a.index == b.index && a.name == b.name &&
         a.admin_up == b.admin_up && a.oper_up == b.oper_up && a.ipv4_main == b.ipv4_main && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using K = RtnetlinkMessage::Kind;
  if (size > kMaxInput) return -1;
  static GuardedBuffer guarded;
  std::unique_ptr<uint8_t[]> heap(new uint8_t[size]);
  std::memcpy(heap.get(), data, size);
  std::unique_ptr<uint8_t[]> odd(new uint8_t[size + 1]);
  std::memcpy(odd.get() + 1, data, size);

  const std::span<const uint8_t> datagram(heap.get(), size);
  const auto decoded = quarnd::decode_rtnetlink_datagram(datagram);
  const auto from_odd = quarnd::decode_rtnetlink_datagram({odd.get() + 1, size});
  const auto from_guarded = quarnd::decode_rtnetlink_datagram(guarded.place(data, size));

  std::vector<RtnetlinkMessage> want;
  for (size_t at = 0; at + NLMSG_HDRLEN <= size;) {
    const uint32_t len = load<uint32_t>(datagram, at);
    if (len < NLMSG_HDRLEN || len > size - at) break;
    want.push_back(expected(datagram.subspan(at, len)));
    at += NLMSG_ALIGN(len);
  }
  if (decoded.size() != want.size()) fail("the messages of the datagram", std::to_string(decoded.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    if (!same(decoded[i], want[i])) fail("a message decodes as its bytes say", describe(decoded[i]) + "\nwanted " + describe(want[i]));
    if (!same(from_odd[i], want[i]) || !same(from_guarded[i], want[i])) fail("every copy decodes alike", describe(want[i]));
  }
  if (from_odd.size() != want.size() || from_guarded.size() != want.size()) fail("every copy has the same messages");

  // The table.
  quarnd::NetworkTable table;
  bool online = false;
  std::map<int32_t, RtnetlinkMessage> links;  // last message per index
  for (const auto& m : decoded) {
    (void)table.apply(m);
    if (m.kind == K::DefaultRoute && m.ipv4_main) online = true;
    if (m.kind == K::Link) {
      auto& l = links[m.index];
      if (m.name) l.name = m.name;
      l.oper_up = m.oper_up;
    }
    if (m.kind == K::LinkGone) links.erase(m.index);
  }
  std::map<std::string, bool> interfaces;
  for (const auto& [index, l] : links)
    if (l.name && !l.name->empty()) interfaces[*l.name] = l.oper_up;
  const auto snap = table.snapshot();
  if (snap.online != online) fail("online exactly after a default IPv4 route of the main table");
  for (const auto& [name, up] : snap.interfaces) {
    if (!quarn::is_valid_utf8(name)) fail("interface names are UTF-8", name);
    if (!interfaces.count(name)) fail("every interface was named by a link message", name);
  }
  for (const auto& [name, up] : interfaces)
    if (!snap.interfaces.count(name)) fail("every named link is an interface", name);
  // Two links of one name: the snapshot keeps one of them; with one link a
  // name, the up flag is that link's.
  if (interfaces.size() == links.size())
    for (const auto& [name, up] : interfaces)
      if (snap.interfaces.at(name) != up) fail("an interface's up flag is its operational state", name);
  quarnd::NetworkTable dumped;
  dumped.set_routes(decoded);
  if (dumped.snapshot().online != online) fail("a dump of the same routes sets online alike");

  return 0;
}
