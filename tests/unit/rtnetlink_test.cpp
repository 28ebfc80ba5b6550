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
#include <memory>
#include <thread>

#include "daemon/adapters/network_rtnetlink.hpp"
#include "daemon/adapters/rtnetlink_table.hpp"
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

Bytes datagram(std::initializer_list<Bytes> messages) {
  Bytes out;
  for (const Bytes& m : messages) {
    out.insert(out.end(), m.begin(), m.end());
    out.resize(NLMSG_ALIGN(out.size()), 0);
  }
  return out;
}

RtnetlinkMessage only(const Bytes& m) {
  auto all = decode_rtnetlink_datagram(m);
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? RtnetlinkMessage{} : all[0];
}

Bytes link(uint16_t type, int32_t index, const char* name, bool admin_up, uint8_t operstate,
           uint8_t family = AF_UNSPEC) {
  MessageBuilder<ifinfomsg> b(type);
  b.fixed->ifi_family = family;
  b.fixed->ifi_index = index;
  b.fixed->ifi_flags = admin_up ? IFF_UP : 0;
  if (name) b.str(IFLA_IFNAME, name);
  b.attr(IFLA_OPERSTATE, {operstate});
  return b.bytes();
}

Bytes route(uint16_t type, uint8_t family, uint8_t dst_len, uint8_t table, std::optional<uint32_t> table_attr = {}) {
  MessageBuilder<rtmsg> b(type);
  b.fixed->rtm_family = family;
  b.fixed->rtm_dst_len = dst_len;
  b.fixed->rtm_table = table;
  if (table_attr) b.u32(RTA_TABLE, *table_attr);
  return b.bytes();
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

TEST(RtnetlinkDecode, LinksRoutesAndAddresses) {
  using K = RtnetlinkMessage::Kind;
  // The first name counts, up to a NUL, invalid UTF-8 replaced; operstate up
  // (6) is the up flag, apart from IFF_UP.
  MessageBuilder<ifinfomsg> eth(RTM_NEWLINK);
  eth.fixed->ifi_index = 7;
  eth.fixed->ifi_flags = IFF_UP | IFF_RUNNING;
  eth.attr(IFLA_IFNAME, {'w', 0xff, 0, 'x'}).str(IFLA_IFNAME, "second").attr(IFLA_OPERSTATE, {6});
  auto m = only(eth.bytes());
  EXPECT_EQ(m.kind, K::Link);
  EXPECT_EQ(m.index, 7);
  EXPECT_EQ(m.name, "w\xEF\xBF\xBD");
  EXPECT_TRUE(m.admin_up);
  EXPECT_TRUE(m.oper_up);

  const struct {
    const char* what;
    Bytes bytes;
    K kind;
    bool admin_up, oper_up, ipv4_main;
    std::optional<std::string> name;
  } cases[] = {
      {"admin up, carrier down", link(RTM_NEWLINK, 3, "v0", true, 2 /* down */), K::Link, true, false, false, "v0"},
      {"lower layer down", link(RTM_NEWLINK, 3, "v0", true, 7), K::Link, true, false, false, "v0"},
      {"operstate unknown (lo)", link(RTM_NEWLINK, 1, "lo", true, 0), K::Link, true, false, false, "lo"},
      {"without a name", link(RTM_NEWLINK, 3, nullptr, false, 6), K::Link, false, true, false, std::nullopt},
      {"deleted", link(RTM_DELLINK, 3, "v0", false, 2), K::LinkGone, false, false, false, "v0"},
      // A bridge port's own messages: leaving its bridge is no deletion.
      {"port left its bridge", link(RTM_DELLINK, 3, "v0", true, 6, AF_BRIDGE), K::Other, false, false, false, {}},
      {"port state in its bridge", link(RTM_NEWLINK, 3, "v0", true, 6, AF_BRIDGE), K::Other, false, false, false, {}},
      {"IPv4 default, main", route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN), K::DefaultRoute, false, false, true, {}},
      {"IPv4 default, table attribute wins", route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, 1000), K::DefaultRoute,
       false, false, false, {}},
      {"IPv4 default, table 254 by attribute", route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_COMPAT, RT_TABLE_MAIN),
       K::DefaultRoute, false, false, true, {}},
      {"IPv4 default, local table", route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_LOCAL), K::DefaultRoute, false, false,
       false, {}},
      {"IPv6 default", route(RTM_NEWROUTE, AF_INET6, 0, RT_TABLE_MAIN), K::DefaultRoute, false, false, false, {}},
      {"default deleted", route(RTM_DELROUTE, AF_INET, 0, RT_TABLE_MAIN), K::DefaultRouteGone, false, false, true, {}},
      {"subnet route", route(RTM_NEWROUTE, AF_INET, 24, RT_TABLE_MAIN), K::Other, false, false, false, {}},
  };
  for (const auto& c : cases) {
    auto d = only(c.bytes);
    EXPECT_EQ(d.kind, c.kind) << c.what;
    EXPECT_EQ(d.admin_up, c.admin_up) << c.what;
    EXPECT_EQ(d.oper_up, c.oper_up) << c.what;
    EXPECT_EQ(d.ipv4_main, c.ipv4_main) << c.what;
    if (c.kind == K::Link || c.kind == K::LinkGone) EXPECT_EQ(d.name, c.name) << c.what;
  }

  MessageBuilder<ifaddrmsg> v4(RTM_DELADDR), v6(RTM_DELADDR), added(RTM_NEWADDR);
  v4.fixed->ifa_family = AF_INET;
  v6.fixed->ifa_family = AF_INET6;
  added.fixed->ifa_family = AF_INET;
  EXPECT_EQ(only(v4.bytes()).kind, K::Ipv4AddressGone);
  EXPECT_EQ(only(v6.bytes()).kind, K::Other);
  EXPECT_EQ(only(added.bytes()).kind, K::Other);

  MessageBuilder<nlmsgerr> err(NLMSG_ERROR);
  err.h->nlmsg_seq = 9;
  err.fixed->error = -EPERM;
  EXPECT_EQ(only(err.bytes()).kind, K::Error);
  EXPECT_EQ(only(err.bytes()).seq, 9u);
  EXPECT_EQ(only(err.bytes()).error, -EPERM);
}

TEST(RtnetlinkDecode, NothingIsReadPastTheDatagram) {
  using K = RtnetlinkMessage::Kind;
  // A fixed header cut short: the message decodes as Other.
  for (uint16_t type : {RTM_NEWLINK, RTM_DELLINK, RTM_NEWROUTE, RTM_DELROUTE, RTM_DELADDR}) {
    Bytes m(NLMSG_HDRLEN + 2, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(m.data());
    h->nlmsg_len = m.size();
    h->nlmsg_type = type;
    EXPECT_EQ(only(m).kind, K::Other) << type;
  }
  // An attribute claiming more than is there ends the walk: the name after
  // it is never reached through it; one shorter than its own header too.
  MessageBuilder<ifinfomsg> bad(RTM_NEWLINK);
  bad.u32(IFLA_MTU, 1400).str(IFLA_IFNAME, "ok");
  Bytes m = bad.bytes();
  auto* mtu = reinterpret_cast<nlattr*>(m.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)));
  for (uint16_t len : {uint16_t(200), uint16_t(2), uint16_t(0)}) {
    mtu->nla_len = len;
    auto d = only(m);
    EXPECT_EQ(d.kind, K::Link) << len;
    EXPECT_FALSE(d.name) << len;
  }

  // Two messages and a third whose length runs past the end; then the same
  // bytes at an odd address, and every prefix of them.
  Bytes third = route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN);
  reinterpret_cast<nlmsghdr*>(third.data())->nlmsg_len = 4000;
  const Bytes dgram =
      datagram({link(RTM_NEWLINK, 2, "a", true, 6), route(RTM_DELROUTE, AF_INET, 0, RT_TABLE_MAIN), third});
  std::vector<K> kinds;
  for (const auto& d : decode_rtnetlink_datagram(dgram)) kinds.push_back(d.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Link, K::DefaultRouteGone}));
  Bytes shifted(dgram.size() + 1);
  std::copy(dgram.begin(), dgram.end(), shifted.begin() + 1);
  EXPECT_EQ(decode_rtnetlink_datagram(std::span<const uint8_t>(shifted).subspan(1)).size(), 2u);
  for (size_t n = 0; n <= dgram.size(); ++n) {
    // Each prefix on a heap block of its own size, so that a read past it
    // is caught by the sanitizers' builds.
    std::vector<uint8_t> prefix(dgram.begin(), dgram.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_LE(decode_rtnetlink_datagram(prefix).size(), 2u);
  }
  EXPECT_TRUE(decode_rtnetlink_datagram({}).empty());
}

// The table through notifications: the state as the sysfs poller reads it,
// and when the routes have to be read again.
TEST(NetworkTable, StateAndRouteRereads) {
  auto msg = [](const Bytes& b) { return only(b); };
  NetworkTable t;
  EXPECT_EQ(t.snapshot(), NetworkSnapshot{});
  const struct {
    const char* what;
    Bytes message;
    bool reread;
  } steps[] = {
      {"lo, operstate unknown", link(RTM_NEWLINK, 1, "lo", true, 0), false},
      {"eth0 up", link(RTM_NEWLINK, 2, "eth0", true, 6), false},
      {"wlan0 added down", link(RTM_NEWLINK, 3, "wlan0", false, 2), false},
      {"default route in main", route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN), false},
      {"IPv6 default route", route(RTM_NEWROUTE, AF_INET6, 0, RT_TABLE_MAIN), false},
      {"carrier lost: routes stay", link(RTM_NEWLINK, 2, "eth0", true, 2), false},
      {"wlan0 set up", link(RTM_NEWLINK, 3, "wlan0", true, 6), false},
      {"wlan0 set down: its routes are flushed", link(RTM_NEWLINK, 3, "wlan0", false, 2), true},
      {"IPv6 default deleted", route(RTM_DELROUTE, AF_INET6, 0, RT_TABLE_MAIN), false},
      {"IPv4 default deleted", route(RTM_DELROUTE, AF_INET, 0, RT_TABLE_MAIN), true},
      {"renamed, without a new name attribute", link(RTM_NEWLINK, 3, nullptr, false, 2), false},
      {"eth0 renamed", link(RTM_NEWLINK, 2, "lan", true, 6), false},
      {"wlan0 deleted", link(RTM_DELLINK, 3, "wlan0", false, 2), true},
  };
  for (const auto& st : steps) EXPECT_EQ(t.apply(msg(st.message)), st.reread) << st.what;
  // The routes were never read again here: the one added still counts.
  EXPECT_EQ(t.snapshot(), (NetworkSnapshot{{{"lan", true}, {"lo", false}}, true}));
  t.set_routes({msg(route(RTM_NEWROUTE, AF_INET, 24, RT_TABLE_MAIN)), msg(route(RTM_NEWROUTE, AF_INET, 0, 100))});
  EXPECT_FALSE(t.snapshot().online);
  t.set_routes({msg(route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN))});
  EXPECT_TRUE(t.snapshot().online);
  t.clear_links();
  EXPECT_EQ(t.snapshot(), (NetworkSnapshot{{}, true}));
}

// A length that does not fit ends the datagram after the good message before
// it, however large: lengths of 2 GiB and more included, which a check
// through a signed int would let pass.
TEST(RtnetlinkDecode, SplitStopsAtALengthThatDoesNotFit) {
  const Bytes good = route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN);
  for (uint32_t len : {0u, 15u, 4000u, 0x7fffffffu, 0x80000000u, 0xfffffff0u, 0xffffffffu}) {
    Bytes next = link(RTM_NEWLINK, 3, "x", true, 6);
    reinterpret_cast<nlmsghdr*>(next.data())->nlmsg_len = len;
    const Bytes dgram = datagram({good, next});
    // On a heap block of its own size: a read past it is caught by the
    // sanitizers' builds.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[dgram.size()]);
    std::memcpy(exact.get(), dgram.data(), dgram.size());
    auto decoded = decode_rtnetlink_datagram({exact.get(), dgram.size()});
    ASSERT_EQ(decoded.size(), 1u) << len;
    EXPECT_EQ(decoded[0].kind, RtnetlinkMessage::Kind::DefaultRoute) << len;
  }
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

// The last event's data, and how many events carried each name.
struct Seen {
  std::vector<Event> events;
  size_t count(const std::string& kind) const {
    size_t n = 0;
    for (const auto& e : events) n += e.event == kind;
    return n;
  }
  // The interfaces and online as the events so far leave them.
  json state() const {
    json s{{"online", nullptr}, {"interfaces", nullptr}};
    for (const auto& e : events) {
      if (e.data.contains("online")) s["online"] = e.data["online"];
      if (e.data.contains("interfaces")) s["interfaces"] = e.data["interfaces"];
    }
    return s;
  }
};

json ifaces(std::initializer_list<std::pair<const char*, bool>> up) {
  json out = json::object();
  for (const auto& [name, flag] : up) out[name] = json{{"up", flag}};
  return out;
}

}  // namespace

TEST(RtnetlinkKernel, StateAtStartThenDefaultRouteAndLinks) {
  const bool ran = in_new_netns([] {
    // Set up before the run starts: the dump has to find it.
    sh("ip link add a0 type veth peer name a1 && ip link set a1 up && ip link set a0 up && "
       "ip addr add 10.9.0.2/24 dev a0 && ip route add default via 10.9.0.1");
    NetnsRun run(RtnetlinkNetworkAdapter{}, 256);
    Seen seen;
    auto until = [&](const json& state) {
      auto more = run.collect([&](const auto& got) {
        Seen now{seen.events};
        now.events.insert(now.events.end(), got.begin(), got.end());
        return now.state() == state;
      });
      seen.events.insert(seen.events.end(), more.begin(), more.end());
      return seen.state();
    };
    const json start{{"online", true}, {"interfaces", ifaces({{"a0", true}, {"a1", true}, {"lo", false}})}};
    ASSERT_EQ(until(start), start);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].event, "network.snapshot");
    EXPECT_EQ(seen.events[0].source, AdapterSource(AdapterSource::Network));

    // The default route deleted, then added again: one snapshot each.
    sh("ip route del default");
    json off = start;
    off["online"] = false;
    EXPECT_EQ(until(off), off);
    sh("ip route add default via 10.9.0.1");
    EXPECT_EQ(until(start), start);
    EXPECT_EQ(seen.count("network.snapshot"), 3u);

    // A second pair comes and goes down while a0 carries the route: the
    // interfaces change, online does not.
    sh("ip link add b0 type veth peer name b1 && ip link set b1 up && ip link set b0 up");
    json both = start;
    both["interfaces"] = ifaces({{"a0", true}, {"a1", true}, {"b0", true}, {"b1", true}, {"lo", false}});
    EXPECT_EQ(until(both), both);
    sh("ip link set b1 down");
    json b_down = both;
    b_down["interfaces"] = ifaces({{"a0", true}, {"a1", true}, {"b0", false}, {"b1", false}, {"lo", false}});
    EXPECT_EQ(until(b_down), b_down);
    EXPECT_EQ(seen.count("network.snapshot"), 3u) << "online never changed";
    EXPECT_GE(seen.count("interfaces.changed"), 2u);

    // The link carrying the route set down: the kernel drops the route
    // without a notification for it, and online follows.
    sh("ip link set a0 down");
    json a_down = b_down;
    a_down["online"] = false;
    a_down["interfaces"]["a0"]["up"] = false;
    a_down["interfaces"]["a1"]["up"] = false;
    EXPECT_EQ(until(a_down), a_down);
    EXPECT_EQ(seen.count("network.snapshot"), 4u);

    // A closed queue: events are dropped and the run goes on.
    run.raw.second.close();
    sh("ip link set a0 up && ip addr del 10.9.0.2/24 dev a0");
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
    // The snapshot at start fills the queue and the run stops reading; the
    // burst then overflows the socket's buffer, possibly more than once (a
    // socket that overflowed reports no new loss until its queue has
    // drained).
    for (int i = 0; i < 10 && run.raw.second.size() == 0; ++i) run.io.run_for(10ms);
    sh("ip link add v0 type veth peer name v1 && for m in $(seq 1300 1340); do ip link set v0 mtu $m; done; "
       "ip link set v1 up && ip link set v0 up && ip addr add 10.7.0.2/24 dev v0 && "
       "ip route add default via 10.7.0.1 && ip link set v1 down");
    const json want{{"online", true}, {"interfaces", ifaces({{"lo", false}, {"v0", false}, {"v1", false}})}};
    Seen seen;
    seen.events = run.collect([&](const auto& got) { return Seen{got}.state() == want; });
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("WARN quarnd::adapters::network_rtnetlink: rtnetlink receive buffer overrun, resynchronising"),
              std::string::npos)
        << log;
    EXPECT_EQ(seen.state(), want);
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
