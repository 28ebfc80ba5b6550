#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "daemon/adapters/network_rtnetlink.hpp"
#include "tests/unit/adapter_test_support.hpp"

using namespace quarnd;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

std::optional<std::string> ip_text(Bytes b) { return ip_bytes_to_text(b); }

// Builds one rtnetlink message: header, fixed part `T` and attributes.
template <class T>
struct MessageBuilder {
  alignas(nlmsghdr) uint8_t buf[4096] = {};
  nlmsghdr* h;
  T* fixed;
  explicit MessageBuilder(uint16_t type) {
    h = mnl_nlmsg_put_header(buf);
    h->nlmsg_type = type;
    fixed = static_cast<T*>(mnl_nlmsg_put_extra_header(h, sizeof(T)));
  }
  MessageBuilder& attr(uint16_t type, Bytes payload) {
    mnl_attr_put(h, type, payload.size(), payload.data());
    return *this;
  }
  MessageBuilder& str(uint16_t type, const std::string& s) {
    return attr(type, Bytes(s.begin(), s.end()));  // deliberately without a NUL
  }
  MessageBuilder& u32(uint16_t type, uint32_t v) {
    mnl_attr_put_u32(h, type, v);
    return *this;
  }
  Bytes bytes() const { return Bytes(buf, buf + h->nlmsg_len); }
};

RtnetlinkDecoded decode(const Bytes& m) { return decode_rtnetlink_message(m); }

json event_of(const Bytes& m, const char* kind) {
  auto d = decode(m);
  EXPECT_EQ(d.kind, RtnetlinkDecoded::Kind::Report);
  if (!d.event) return nullptr;
  EXPECT_EQ(d.event->event, kind);
  EXPECT_EQ(d.event->source, AdapterSource(AdapterSource::Network));
  return d.event->data;
}

}  // namespace

TEST(IpBytesToText, Table) {
  const struct {
    Bytes bytes;
    std::optional<std::string> text;
  } cases[] = {
      {{192, 168, 1, 20}, "192.168.1.20"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{}, std::nullopt},
      {{1, 2, 3}, std::nullopt},
      {{1, 2, 3, 4, 5}, std::nullopt},
      {Bytes(15, 0), std::nullopt},
      {Bytes(16, 0), "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}, "fe80::211:22ff:fe33:4455"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // one zero group stays; of two equal runs the first is shortened
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}, "2001::1:1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "2001:db8:0:0:1::"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      // IPv4-mapped keeps its dotted tail; IPv4-compatible does not
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x01}, "abcd::ef01"},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_text(c.bytes), c.text) << (c.text ? *c.text : "nullopt");
}

TEST(RtnetlinkDecode, Links) {
  MessageBuilder<ifinfomsg> up(RTM_NEWLINK);
  up.fixed->ifi_index = 7;
  up.fixed->ifi_flags = 0x1 | 0x40;
  up.str(IFLA_IFNAME, "eth0").u32(IFLA_MTU, 1500).u32(IFLA_LINK_NETNSID, 0xFFFFFFFF).str(IFLA_IFNAME, "second");
  EXPECT_EQ(event_of(up.bytes(), "link.up"),
            (json{{"ifname", "eth0"}, {"index", 7}, {"mtu", 1500}, {"netns_id", -1}, {"netns_fd", nullptr}}));

  // IFF_UP clear; a name with a NUL inside and invalid UTF-8; an MTU of the wrong size is absent
  MessageBuilder<ifinfomsg> down(RTM_NEWLINK);
  down.fixed->ifi_index = 3;
  down.fixed->ifi_flags = 0x40;
  down.attr(IFLA_MTU, {1, 2}).u32(IFLA_MTU, 9000).attr(IFLA_IFNAME, {'w', 0xff, 0, 'x'}).u32(IFLA_NET_NS_FD, 5);
  EXPECT_EQ(event_of(down.bytes(), "link.down"),
            (json{{"ifname", "w\xEF\xBF\xBD"}, {"index", 3}, {"mtu", nullptr}, {"netns_id", nullptr}, {"netns_fd", 5}}));

  MessageBuilder<ifinfomsg> nameless(RTM_NEWLINK);
  nameless.u32(IFLA_MTU, 1500);
  EXPECT_EQ(decode(nameless.bytes()).kind, RtnetlinkDecoded::Kind::Dropped);
  EXPECT_FALSE(decode(nameless.bytes()).event);
}

TEST(RtnetlinkDecode, AddressesAndRoutes) {
  MessageBuilder<ifaddrmsg> v4(RTM_NEWADDR);
  *v4.fixed = ifaddrmsg{AF_INET, 24, 0, 0, 2};
  v4.attr(IFA_LOCAL, {10, 0, 0, 5}).attr(IFA_ADDRESS, {10, 0, 0, 9}).str(IFA_LABEL, "eth0:1");
  EXPECT_EQ(event_of(v4.bytes(), "address.added"), (json{{"ifindex", 2},
                                                          {"prefix_len", 24},
                                                          {"family", 2},
                                                          {"address", "10.0.0.5"},
                                                          {"label", "eth0:1"}}));

  MessageBuilder<ifaddrmsg> v6(RTM_DELADDR);
  *v6.fixed = ifaddrmsg{AF_INET6, 64, 0, 0, 4};
  v6.attr(IFA_ADDRESS, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_EQ(event_of(v6.bytes(), "address.removed"),
            (json{{"ifindex", 4}, {"prefix_len", 64}, {"family", 10}, {"address", "fd00::2"}, {"label", nullptr}}));

  MessageBuilder<ifaddrmsg> odd(RTM_NEWADDR);
  odd.attr(IFA_ADDRESS, {1, 2, 3, 4, 5}).attr(IFA_LOCAL, {1, 2, 3, 4});  // the first one counts, and is unusable
  EXPECT_EQ(event_of(odd.bytes(), "address.added")["address"], nullptr);

  MessageBuilder<rtmsg> def(RTM_NEWROUTE);
  def.fixed->rtm_family = AF_INET;
  def.fixed->rtm_table = RT_TABLE_MAIN;
  def.u32(RTA_TABLE, 1000).attr(RTA_GATEWAY, {192, 168, 0, 1});
  EXPECT_EQ(event_of(def.bytes(), "route.default.changed"), (json{{"gateway", "192.168.0.1"}, {"table", 254}}));

  MessageBuilder<rtmsg> p2p(RTM_NEWROUTE);
  EXPECT_EQ(event_of(p2p.bytes(), "route.default.changed"), (json{{"gateway", nullptr}, {"table", 0}}));

  MessageBuilder<rtmsg> subnet(RTM_NEWROUTE);
  subnet.fixed->rtm_dst_len = 24;
  EXPECT_EQ(decode(subnet.bytes()).kind, RtnetlinkDecoded::Kind::Dropped);

  for (uint16_t type : {uint16_t(RTM_DELROUTE), uint16_t(RTM_DELLINK), uint16_t(RTM_NEWNEIGH), uint16_t(NLMSG_DONE),
                        uint16_t(NLMSG_ERROR)}) {
    MessageBuilder<rtmsg> other(type);
    EXPECT_EQ(decode(other.bytes()).kind, RtnetlinkDecoded::Kind::Unhandled) << type;
  }
}

TEST(RtnetlinkDecode, LengthsAreCheckedBeforeUse) {
  // A fixed header cut short: nothing is read past the message.
  for (uint16_t type : {RTM_NEWLINK, RTM_NEWADDR, RTM_NEWROUTE}) {
    Bytes m(NLMSG_HDRLEN + 2, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(m.data());
    h->nlmsg_len = m.size();
    h->nlmsg_type = type;
    EXPECT_EQ(decode(m).kind, RtnetlinkDecoded::Kind::Dropped) << type;
  }
  // An attribute claiming more than is there ends the walk: the name after
  // the good MTU is never reached through it.
  MessageBuilder<ifinfomsg> bad(RTM_NEWLINK);
  bad.u32(IFLA_MTU, 1400).str(IFLA_IFNAME, "ok");
  Bytes m = bad.bytes();
  auto* mtu = reinterpret_cast<nlattr*>(m.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)));
  mtu->nla_len = 200;
  EXPECT_EQ(decode(m).kind, RtnetlinkDecoded::Kind::Dropped);
  mtu->nla_len = 2;  // shorter than an attribute header
  EXPECT_EQ(decode(m).kind, RtnetlinkDecoded::Kind::Dropped);

  // A datagram of two messages and a third whose length runs past the end.
  MessageBuilder<rtmsg> a(RTM_NEWROUTE), b(RTM_DELROUTE);
  a.u32(RTA_PRIORITY, 1);
  Bytes dgram = a.bytes();
  dgram.resize(NLMSG_ALIGN(dgram.size()), 0);
  Bytes second = b.bytes();
  dgram.insert(dgram.end(), second.begin(), second.end());
  Bytes third = a.bytes();
  reinterpret_cast<nlmsghdr*>(third.data())->nlmsg_len = 4000;
  dgram.insert(dgram.end(), third.begin(), third.end());
  std::span<const uint8_t> rest(dgram);
  std::vector<uint16_t> types;
  while (auto msg = next_netlink_message(rest)) types.push_back(reinterpret_cast<const nlmsghdr*>(msg->data())->nlmsg_type);
  EXPECT_EQ(types, (std::vector<uint16_t>{RTM_NEWROUTE, RTM_DELROUTE}));
}

// ---------------------------------------------------------------------------
// Against the kernel, in a network namespace of a thread of its own.

namespace {

// Runs `body` on a thread that has its own, empty network namespace; false
// when namespaces cannot be made here.
bool in_new_netns(const std::function<void()>& body) {
  bool made = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    made = true;
    body();
  });
  t.join();
  return made;
}

// `ip` commands run from the namespaced thread stay in its namespace.
void sh(const std::string& script) { ASSERT_EQ(std::system(script.c_str()), 0) << script; }

struct NetnsRun {
  asio::io_context io;
  std::pair<Sender<Event>, Receiver<Event>> raw;
  std::optional<quarn::Status> ended;

  NetnsRun(RtnetlinkNetworkAdapter adapter, size_t queue) : raw(make_bounded<Event>(queue)) {
    asio::co_spawn(io, [adapter, tx = raw.first]() mutable { return adapter.run(tx); },
                   [this](std::exception_ptr, quarn::Status s) { ended = std::move(s); });
    raw.first.reset();
    io.poll();  // the socket is open and in its groups before anything changes
  }

  // Events until `done` accepts the list (or time runs out).
  std::vector<Event> collect(const std::function<bool(const std::vector<Event>&)>& done,
                             std::chrono::milliseconds timeout = 10s) {
    std::vector<Event> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
      io.run_for(5ms);
      Event e;
      while (raw.second && raw.second.try_recv(e) == Poll::Ready) got.push_back(std::move(e));
    }
    return got;
  }
};

const Event* find(const std::vector<Event>& events, const std::string& kind, const json& subset) {
  for (const auto& e : events) {
    if (e.event != kind) continue;
    bool all = true;
    for (const auto& [k, v] : subset.items()) all = all && e.data.contains(k) && e.data[k] == v;
    if (all) return &e;
  }
  return nullptr;
}

}  // namespace

TEST(RtnetlinkKernel, VethLinkAddressesAndDefaultRoute) {
  const bool ran = in_new_netns([] {
    NetnsRun run(RtnetlinkNetworkAdapter{}, 256);
    sh("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
       "ip addr add 10.9.0.2/24 dev v0 && ip -6 addr add fd00::2/64 dev v0 nodad && "
       "ip route add 10.8.0.0/16 via 10.9.0.1 && ip route add default via 10.9.0.1 && ip route del default");
    const json index = if_nametoindex("v0");
    auto events = run.collect([&](const auto& got) {
      return find(got, "route.default.changed", {{"gateway", "10.9.0.1"}}) &&
             find(got, "address.added", {{"family", 10}, {"address", "fd00::2"}});
    });
    const Event* up = find(events, "link.up", {{"ifname", "v0"}});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->data["index"], index);
    EXPECT_EQ(up->data["mtu"], 1500);
    EXPECT_TRUE(find(events, "link.down", {{"ifname", "v0"}})) << "the link was added down";
    EXPECT_TRUE(find(events, "address.added",
                     {{"family", 2}, {"address", "10.9.0.2"}, {"prefix_len", 24}, {"label", "v0"}, {"ifindex", index}}));
    EXPECT_TRUE(find(events, "address.added", {{"family", 10}, {"address", "fd00::2"}, {"label", nullptr}}));
    const Event* route = find(events, "route.default.changed", {{"gateway", "10.9.0.1"}});
    ASSERT_TRUE(route);
    EXPECT_EQ(route->data["table"], RT_TABLE_MAIN);
    // Only default routes are reported: the /16 and the kernel's own subnet
    // and local routes give nothing, and the deletion is unhandled.
    for (const auto& e : events) {
      if (e.event == "route.default.changed") {
        EXPECT_EQ(e.data["gateway"], "10.9.0.1");
      }
    }

    // A closed queue: events are dropped and the run goes on.
    run.raw.second.close();
    sh("ip link set v0 down && ip addr del 10.9.0.2/24 dev v0");
    run.collect([](const auto&) { return false; }, 200ms);
    EXPECT_FALSE(run.ended.has_value());
  });
  if (!ran) GTEST_SKIP() << "no network namespaces here";
}

TEST(RtnetlinkKernel, OverrunIsReportedThenTheKernelStateIsDumped) {
  const bool ran = in_new_netns([] {
    ::setenv("NO_COLOR", "1", 1);
    log::install("info");
    testing::internal::CaptureStdout();
    RtnetlinkNetworkAdapter adapter;
    adapter.receive_buffer_bytes = 1;  // the kernel's minimum
    NetnsRun run(adapter, 1);
    // The first event fills the queue and the run stops reading; the burst
    // then overflows the socket's buffer, possibly more than once (a socket
    // that overflowed reports no new loss until its queue has drained).
    sh("ip link add v0 type veth peer name v1");
    for (int i = 0; i < 10 && run.raw.second.size() == 0; ++i) run.io.run_for(10ms);
    sh("for m in $(seq 1300 1340); do ip link set v0 mtu $m; done; ip link set v1 mtu 1400");
    auto events = run.collect([](const auto& got) {
      return find(got, "link.down", {{"ifname", "v0"}, {"mtu", 1340}}) &&
             find(got, "link.down", {{"ifname", "v1"}, {"mtu", 1400}});
    });
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("WARN quarnd::adapters::network_rtnetlink: rtnetlink receive buffer overrun, resynchronising"),
              std::string::npos)
        << log;
    EXPECT_TRUE(find(events, "link.down", {{"ifname", "v0"}, {"mtu", 1340}}));
    EXPECT_TRUE(find(events, "link.down", {{"ifname", "v1"}, {"mtu", 1400}}));
    // Fewer than the 42 changes made it through: some were lost and the
    // dump stood in for them.
    size_t v0_events = 0;
    for (const auto& e : events) v0_events += e.data.value("ifname", "") == "v0";
    EXPECT_LT(v0_events, 42u);
    EXPECT_FALSE(run.ended.has_value());
  });
  if (!ran) GTEST_SKIP() << "no network namespaces here";
}

TEST(RtnetlinkKernel, RefusedSocketEndsTheRunAndTheProbeFails) {
  // Fill the descriptor table so that no socket can be made.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  auto fill = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  };
  auto release = [&] {
    for (int fd : filler) ::close(fd);
    filler.clear();
  };
  fill();
  const quarn::Status probe = rtnetlink_available();
  release();
  EXPECT_FALSE(probe.ok());
  if (!probe.ok()) {
    EXPECT_NE(probe.error().report().find("Too many open files"), std::string::npos);
  }

  auto [tx, rx] = make_bounded<Event>(4);
  const auto lines = quarnd::test::supervisor_lines_until_first_backoff(RtnetlinkNetworkAdapter{}, tx, fill, release);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "adapter task failed adapter=rtnetlink-network error=\"failed to open rtnetlink socket\"");
  EXPECT_EQ(lines[1], "restarting adapter after failure adapter=rtnetlink-network delay_ms=1000");
}
