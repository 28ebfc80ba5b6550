/*
 * Tests the sysfs and procfs readers and the power and network polling adapters against
 * FixtureTree directories, which are used as the filesystem root. The supply helper writes a
 * power-supply directory with its type and attribute files. PollerRun runs an adapter on its own
 * io_context thread and lets a test poll the event queue with a deadline. Parsing tests cover
 * trimming, supply type classification, capacity limits and route-table reading. The adapter tests
 * check that the first poll sends a full snapshot, later polls send only what changed, and a
 * closed queue makes the supervisor log a failure and back off.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "daemon/adapters/network.hpp"
#include "daemon/adapters/power.hpp"
#include "daemon/adapters/sysfs.hpp"
#include "tests/unit/adapter_test_support.hpp"

using namespace quarnd;
using namespace std::chrono_literals;
using quarnd::test::FixtureTree;

namespace {

// These paths are relative to a fixture root. Callers append a supply or interface name, then an
// attribute file name.
constexpr const char* kSupply = "sys/class/power_supply/";
constexpr const char* kNet = "sys/class/net/";

// Writes the supply's type file, then one file per attribute. Contents are written exactly as
// given, so cases can add newlines and spaces to exercise trimming.
void supply(const FixtureTree& t, const std::string& name, const std::string& type,
            const std::map<std::string, std::string>& attrs) {
  t.write(kSupply + name + "/type", type);
  for (const auto& [k, v] : attrs) t.write(kSupply + name + "/" + k, v);
}

// Keeps only the event's data payload, the part the readings are compared on.
json power_data(const PowerSnapshot& s) { return power_snapshot_event(s).data; }

// Runs an adapter on a thread with a short period; the test then changes the
// fixture and takes the events.
struct PollerRun {
  asio::io_context io;
  std::pair<Sender<Event>, Receiver<Event>> raw = make_bounded<Event>(16);
  std::thread thread;

  template <class A>
  explicit PollerRun(A adapter) {
    // The run coroutine captures its own copies of the adapter and of a sender. Resetting the
    // fixture's sender afterwards leaves the run's copy as the one that feeds the queue.
    asio::co_spawn(io, [adapter, tx = raw.first]() mutable { return adapter.run(tx); }, asio::detached);
    raw.first.reset();
    thread = std::thread([this] { io.run(); });
  }
  // Stopping the io_context ends an adapter that would otherwise poll forever, so the thread can
  // be joined at the end of the test.
  ~PollerRun() {
    io.stop();
    thread.join();
  }
  // Polls try_recv every 2 ms until the deadline. It returns nullopt on timeout, which tests use
  // with a short timeout to assert that nothing was sent.
  std::optional<Event> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Event e;
    while (std::chrono::steady_clock::now() < deadline) {
      if (raw.second.try_recv(e) == Poll::Ready) return e;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
};

}  // namespace

TEST(SysfsReader, TrimsUnicodeWhiteSpaceAndRefusesNonRegularFiles) {
  EXPECT_EQ(sysfs::trim(" \t1\n"), "1");
  // Besides ASCII white space, Unicode spaces such as the no-break space and the em space are
  // trimmed from both ends. Inner spaces are kept.
  EXPECT_EQ(sysfs::trim("\u00a0up\u2003"), "up");
  EXPECT_EQ(sysfs::trim(" \n "), "");
  EXPECT_EQ(sysfs::trim("a b"), "a b");

  FixtureTree t;
  t.fifo("fifo");  // opened without O_NONBLOCK this read would never return
  // A FIFO, a directory and a missing path all give no value.
  EXPECT_FALSE(sysfs::read_attribute(t.path("fifo")).has_value());
  t.mkdir("dir");
  EXPECT_FALSE(sysfs::read_attribute(t.path("dir")).has_value());
  EXPECT_FALSE(sysfs::read_attribute(t.path("missing")).has_value());
  t.write("big", std::string(10000, 'x'));
  // A 10000-byte file is cut to kMaxAttributeBytes rather than rejected.
  EXPECT_EQ(sysfs::read_attribute(t.path("big"))->size(), sysfs::kMaxAttributeBytes);
  t.write("bad", "u\xffp\n");
  // An attribute whose bytes are not valid UTF-8 yields an empty string from the text reader.
  EXPECT_EQ(sysfs::read_text_attribute(t.path("bad")), "");
}

TEST(PowerParsing, SupplyTypes) {
  const struct {
    const char* type;
    SupplyKind kind;
  } cases[] = {{"Mains", SupplyKind::External},   {"mains", SupplyKind::External}, {"MAINS", SupplyKind::External},
               {"USB", SupplyKind::External},     {"usb", SupplyKind::External},   {"Battery", SupplyKind::Battery},
               {"battery", SupplyKind::Battery},  {"Mainsx", SupplyKind::Other},   {"USB_PD", SupplyKind::Other},
               {"Batteryx", SupplyKind::Other},   {"UPS", SupplyKind::Other},      {"", SupplyKind::Other}};
  // Only whole names count: Mains and USB in any of the listed cases are external, Battery and
  // battery are batteries. Suffixed names, USB_PD, UPS and the empty string are Other.
  for (const auto& c : cases) EXPECT_EQ(classify_supply_type(c.type), c.kind) << c.type;
}

TEST(PowerParsing, Capacity) {
  const struct {
    const char* text;
    std::optional<uint8_t> value;
  } cases[] = {{"0", 0},       {"42", 42},          {"+42", 42},         {"07", 7},           {"100", 100},
               {"101", 100},   {"255", 100},        {"256", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt},
               {"+", std::nullopt}, {"abc", std::nullopt}, {"4 2", std::nullopt}, {"++4", std::nullopt},
               {"99999999999999999999", std::nullopt}, {"\xd9\xa3", std::nullopt}};
  // A leading plus and leading zeros are accepted. Values from 101 to 255 are capped at 100, while
  // 256 and above, negatives, a lone sign, an inner space, a double plus, overflow and non-ASCII
  // digits all give nullopt.
  for (const auto& c : cases) EXPECT_EQ(parse_capacity(c.text), c.value) << c.text;
}

TEST(PowerSupply, ReadingsFromFixtureTrees) {
  FixtureTree none;
  // With no power_supply directory at all, the reading is offline AC and a null battery.
  EXPECT_EQ(power_data(read_power_supply(none.root())), (json{{"ac_connected", false}, {"battery_percent", nullptr}}));

  FixtureTree t;
  // The online value " 1 \n" is trimmed before it is read as 1.
  supply(t, "AC", "Mains\n", {{"online", " 1 \n"}});
  supply(t, "BAT0", "Battery\n", {{"capacity", "57\n"}});
  EXPECT_EQ(power_data(read_power_supply(t.root())), (json{{"ac_connected", true}, {"battery_percent", 57}}));

  // A second external supply that is offline never turns ac_connected back.
  supply(t, "usb0", "USB", {{"online", "0"}});
  EXPECT_TRUE(read_power_supply(t.root()).ac_connected);

  // A device's own supply (scope Device: a wireless mouse, a controller) is
  // not the machine's, whatever its type.
  supply(t, "hidpp_battery_0", "Battery", {{"capacity", "15"}, {"scope", "Device\n"}});
  supply(t, "ps-controller", "USB", {{"online", "1"}, {"scope", "Device"}});
  // The device-scoped battery at 15 and the device-scoped USB supply leave the result unchanged at
  // AC true and battery 57.
  EXPECT_EQ(power_data(read_power_supply(t.root())), (json{{"ac_connected", true}, {"battery_percent", 57}}));
  FixtureTree peripherals;
  supply(peripherals, "hidpp_battery_0", "Battery", {{"capacity", "15"}, {"scope", "Device"}});
  supply(peripherals, "ucsi", "USB", {{"online", "1"}, {"scope", "Device"}});
  supply(peripherals, "BAT1", "Battery", {{"capacity", "90"}, {"scope", "System"}});
  // A device-scoped USB supply that is online still leaves ac_connected false. A battery with
  // scope System counts, giving 90.
  EXPECT_EQ(power_data(read_power_supply(peripherals.root())), (json{{"ac_connected", false}, {"battery_percent", 90}}));

  FixtureTree off;
  supply(off, "AC", "Mains", {{"online", "2"}, {"capacity", "80"}});  // an external supply is never a battery
  supply(off, "BAT0", "battery", {{"capacity", "abc"}});
  supply(off, "hid", "Battery", {});  // no capacity file
  // An online value of 2 does not mean connected, capacity on a Mains supply is ignored, and both
  // "abc" and a missing capacity file leave the battery null. The result equals a default
  // PowerSnapshot.
  EXPECT_EQ(read_power_supply(off.root()), PowerSnapshot{});

  // A FIFO planted as an attribute is skipped, not waited on.
  FixtureTree fifo;
  fifo.fifo(std::string(kSupply) + "AC/type");
  supply(fifo, "BAT1", "Battery", {});
  // FIFOs in place of a type file or a capacity file are read as absent, so nothing is reported.
  fifo.fifo(std::string(kSupply) + "BAT1/capacity");
  EXPECT_EQ(read_power_supply(fifo.root()), PowerSnapshot{});
}

TEST(PowerSupply, LastBatteryInListingOrderWins) {
  FixtureTree t;
  supply(t, "BAT0", "Battery", {{"capacity", "80"}});
  supply(t, "BAT1", "Battery", {{"capacity", "60"}});
  supply(t, "BAT2", "Battery", {{"capacity", "-1"}});  // unusable: leaves the earlier value
  std::optional<uint8_t> expected;
  // list_dir order need not be name order, so the expected value is built from it. The last of
  // BAT0 and BAT1 in that order wins, and BAT2's unparsable -1 does not replace it.
  for (const auto& name : sysfs::list_dir(t.path(kSupply)))
    if (name != "BAT2") expected = name == "BAT0" ? 80 : 60;
  EXPECT_EQ(read_power_supply(t.root()).battery_percent, expected);
}

TEST(PowerAdapter, PollPeriodHasAFiveSecondFloor) {
  EXPECT_EQ(power_poll_period(0), 5s);
  EXPECT_EQ(power_poll_period(3), 5s);
  EXPECT_EQ(power_poll_period(5), 5s);
  EXPECT_EQ(power_poll_period(6), 6s);
  EXPECT_EQ(power_poll_period(30), 30s);
  // Periods below five seconds are raised to five. The largest input must still give a positive
  // duration.
  EXPECT_GT(power_poll_period(UINT64_MAX), 0s);  // no overflow into a negative period
}

TEST(PowerAdapter, SendsAtStartThenOnlyChanges) {
  FixtureTree t;
  supply(t, "AC", "Mains", {{"online", "1"}});
  supply(t, "BAT0", "Battery", {{"capacity", "50"}});
  PowerAdapter a;
  a.root = t.root();
  // A 5 ms period keeps the test fast, and it bypasses the five-second floor of power_poll_period.
  a.period_override = 5ms;
  PollerRun run(a);
  auto first = run.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "power.snapshot");
  EXPECT_EQ(first->source, AdapterSource(AdapterSource::Power));
  EXPECT_EQ(first->data, (json{{"ac_connected", true}, {"battery_percent", 50}}));
  // A 100 ms window covers many 5 ms polls, so silence here means that unchanged readings are not
  // sent again.
  EXPECT_FALSE(run.next(100ms)) << "unchanged readings send nothing";

  // After the first reading only the keys that changed are sent.
  t.write(std::string(kSupply) + "AC/online", "0");
  auto unplugged = run.next();
  ASSERT_TRUE(unplugged);
  EXPECT_EQ(unplugged->data, (json{{"ac_connected", false}}));

  t.write(std::string(kSupply) + "BAT0/capacity", "49");
  auto step = run.next();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->data, (json{{"battery_percent", 49}}));

  t.remove(std::string(kSupply) + "BAT0");
  auto removed = run.next();
  ASSERT_TRUE(removed);
  // Removing the battery directory sends battery_percent as null, not an empty update.
  EXPECT_EQ(removed->data, (json{{"battery_percent", nullptr}}));
}

TEST(NetworkReader, InterfacesAndDefaultRoute) {
  FixtureTree t;
  t.write(std::string(kNet) + "lo/operstate", "unknown\n");
  t.write(std::string(kNet) + "enp3s0/operstate", "down\n");
  t.write(std::string(kNet) + "wlan0/operstate", "up\n");
  t.write(std::string(kNet) + "lo0/operstate", "up\n");       // only "lo" itself is skipped
  t.write(std::string(kNet) + "tun0/operstate", "unknown\n");  // up only for "up"
  t.write(std::string(kNet) + "dorm/operstate", "dormant");
  t.write(std::string(kNet) + "UPPER/operstate", "UP");
  t.mkdir(std::string(kNet) + "noattr");
  t.write(std::string(kNet) + "b\xff/operstate", "up");  // a name that is not UTF-8
  // Only enp3s0 has destination 00000000, so online is true even though that interface is down.
  // wlan0's route is not a default route.
  t.write("proc/net/route",
          "Iface\tDestination\tGateway \tFlags\n"
          "wlan0\t0000A8C0\t00000000\t0001\n"
          "enp3s0\t00000000\t0100A8C0\t0003\n");
  const Event e = network_snapshot_event(read_network_state(t.root()));
  EXPECT_EQ(e.event, "network.snapshot");
  EXPECT_EQ(e.source, AdapterSource(AdapterSource::Network));
  // Comparing the dump pins the sorted key order. lo is dropped, noattr without operstate is down,
  // and "UP" and "dormant" are down. The name that is not UTF-8 is written with a replacement
  // character.
  EXPECT_EQ(dump_json(e.data),
            "{\"interfaces\":{\"UPPER\":{\"up\":false},\"b\xEF\xBF\xBD\":{\"up\":true},\"dorm\":{\"up\":false},"
            R"("enp3s0":{"up":false},"lo0":{"up":true},"noattr":{"up":false},"tun0":{"up":false},)"
            R"("wlan0":{"up":true}},"online":true})");

  FixtureTree empty;
  // An empty tree gives offline and an empty interfaces object.
  EXPECT_EQ(network_snapshot_event(read_network_state(empty.root())).data,
            (json{{"online", false}, {"interfaces", json::object()}}));
}

TEST(NetworkReader, RouteTable) {
  const std::string header = "Iface\tDestination\tGateway\n";
  const struct {
    std::string text;
    bool online;
  } cases[] = {
      {"", false},
      {header, false},
      {header + "eth0\t00000000\t01020304\n", true},
      {header + "eth0\t00000000\t01020304\r\n", true},
      {"Iface Destination\r\neth0 00000000 0\r\n", true},
      {header + "eth0\t00000000\n", false},                          // two fields only
      {header + "eth0\t00000000\t0", true},                          // no final line end
      {header + "eth0\t0000000\t0\n", false},
      {"eth0\t00000000\t0\n", false},                                // the first line is the header
      {header + "eth0  \t  00000000   x\n", true},                   // runs of white space
      {header + std::string(5000, 'x') + "\n" + "e\t00000000\tx\n", true},  // an over-long line is cut, not the end
      {header + "e\xff\t00000000\tx\n", false},                      // not UTF-8
      {header + "a\t00000000\tx\n" + "b\xff\n", true},               // read only up to the default route
  };
  for (const auto& c : cases) {
    FixtureTree t;
    t.write("proc/net/route", c.text);
    EXPECT_EQ(route_table_has_default(t.path("proc/net/route")), c.online) << c.text;
  }
  FixtureTree missing;
  // A missing route file and a FIFO in its place both read as offline.
  EXPECT_FALSE(route_table_has_default(missing.path("proc/net/route")));
  missing.fifo("proc/net/route");
  EXPECT_FALSE(route_table_has_default(missing.path("proc/net/route")));
}

TEST(NetworkAdapter, SendsAtStartThenOnlyChanges) {
  FixtureTree t;
  t.write(std::string(kNet) + "eth0/operstate", "up");
  NetworkAdapter a;
  a.root = t.root();
  a.period = 5ms;
  PollerRun run(a);
  auto first = run.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, (json{{"online", false}, {"interfaces", {{"eth0", {{"up", true}}}}}}));
  EXPECT_FALSE(run.next(100ms));

  // Interfaces changing alone: "interfaces.changed" without online; a
  // change of online: the whole snapshot.
  t.write(std::string(kNet) + "br0/operstate", "down");
  auto added = run.next();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->event, "interfaces.changed");
  // An interfaces.changed event carries the whole current interface map, not just the added br0.
  EXPECT_EQ(added->data, (json{{"interfaces", {{"br0", {{"up", false}}}, {"eth0", {{"up", true}}}}}}));

  t.write("proc/net/route", "h\neth0 00000000 0\n");
  auto online = run.next();
  ASSERT_TRUE(online);
  // A change of online sends a network.snapshot with both keys, here the two interfaces as well.
  EXPECT_EQ(online->event, "network.snapshot");
  EXPECT_EQ(online->data["online"], true);
  EXPECT_EQ(online->data["interfaces"].size(), 2u);

  t.remove(std::string(kNet) + "br0");
  auto removed = run.next();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->event, "interfaces.changed");
  EXPECT_EQ(removed->data, (json{{"interfaces", {{"eth0", {{"up", true}}}}}}));
}

TEST(Pollers, ClosedQueueEndsTheRunWithChannelClosedAndBacksOff) {
  FixtureTree t;
  auto run = [](auto adapter, const std::string& name) {
    auto [tx, rx] = make_bounded<Event>(4);
    // The receiver is closed before the adapter runs, so its first send fails. The expected lines
    // show that failure as "channel closed", a 1000 ms back-off and then shutdown, for both
    // adapters.
    rx.close();
    const auto lines = quarnd::test::supervisor_lines_until_first_backoff(adapter, tx);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "adapter task failed adapter=" + name + " error=\"channel closed\"",
                         "restarting adapter after failure adapter=" + name + " delay_ms=1000",
                         "shutdown requested adapter=" + name}));
  };
  PowerAdapter power;
  power.root = t.root();
  run(power, "power");
  NetworkAdapter network;
  network.root = t.root();
  run(network, "network");
}
