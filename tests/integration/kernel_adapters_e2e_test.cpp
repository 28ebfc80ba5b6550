// The power and network adapters in the real daemon, each given a private
// view of the machine: a network namespace with a veth link, and a mount
// namespace with a power-supply fixture over /sys/class/power_supply.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <thread>

#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;

namespace {

bool have(const char* program) { return ::access(program, X_OK) == 0; }

// Reads stream lines until one names `event`; its data.
std::optional<json> wait_event(IpcClient& stream, const std::string& event, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = stream.read_line(200ms);
    if (!line) continue;
    auto j = json::parse(*line, nullptr, false);
    if (j.is_object() && j.value("event", "") == event) return j["data"];
  }
  return std::nullopt;
}

std::optional<json> state_at(const TempHome& home, const std::string& key) {
  IpcClient c(home.socket_path());
  auto r = c.request("state.get", {{"key", key}});
  if (!r || !r->contains("result")) return std::nullopt;
  return (*r)["result"];
}

std::optional<json> health_adapters(const TempHome& home) {
  IpcClient c(home.socket_path());
  auto r = c.request("health");
  if (!r || !r->contains("result")) return std::nullopt;
  return (*r)["result"]["adapters"];
}

bool can_fake_power_supplies() {
  return ::geteuid() == 0 && have("/usr/bin/unshare") && std::filesystem::is_directory("/sys/class/power_supply");
}

// The daemon with only the power adapter, polling (no system bus) the
// power-supply tree `fix` mounted over /sys/class/power_supply; null when
// it did not start.
std::unique_ptr<Process> start_power_poller(TempHome& home, const std::string& fix) {
  home.write_config_with_adapters({{"power", "poll_interval_secs = 0\n"}});
  auto daemon = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                               "mount --bind \"$1\" /sys/class/power_supply && exec \"$2\"", "sh", fix, QUARND_BINARY},
      home.env({{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}}));
  if (daemon->wait_for_output("ipc server listening", 15s)) return daemon;
  ADD_FAILURE() << daemon->out() << daemon->err();
  return nullptr;
}

// Reads the power state until the poller's first reading (a battery level)
// is in it, for about 5 s; the last value read.
std::optional<json> first_power_reading(const TempHome& home) {
  std::optional<json> power;
  for (int i = 0; i < 100; ++i) {
    power = state_at(home, "power");
    if (power && (*power)["battery_percent"] != nullptr) break;
    std::this_thread::sleep_for(50ms);
  }
  return power;
}

bool can_make_network_namespaces() {
  return ::geteuid() == 0 && have("/usr/bin/unshare") && have("/usr/bin/nsenter") && have("/usr/sbin/ip");
}

// quarnd in a network namespace of its own holding two veth pairs, both up:
// a0-a1 (10.9.0.2/24 on a0) carrying the default route via 10.9.0.1, and
// b0-b1.
std::unique_ptr<Process> daemon_in_network_namespace(const TempHome& home) {
  return std::make_unique<Process>(
      std::vector<std::string>{
          "/usr/bin/unshare", "-n", "--", "/bin/sh", "-c",
          "ip=/usr/sbin/ip; $ip link add a0 type veth peer name a1 && $ip link set a1 up && "
          "$ip link set a0 up && $ip addr add 10.9.0.2/24 dev a0 && $ip route add default via 10.9.0.1 && "
          "$ip link add b0 type veth peer name b1 && $ip link set b1 up && $ip link set b0 up && exec \"$0\"",
          QUARND_BINARY},
      home.env());
}

// Reads the network state until it equals `want` (or about `timeout` has
// passed); the last value read.
std::optional<json> network_state_when(const TempHome& home, const json& want, std::chrono::milliseconds timeout) {
  std::optional<json> network = state_at(home, "network");
  for (auto waited = 0ms; waited < timeout && network != want; waited += 50ms) {
    std::this_thread::sleep_for(50ms);
    network = state_at(home, "network");
  }
  return network;
}

// The network state of the namespace's links, each "up" as given.
json interfaces(bool a, bool b) {
  return json{{"a0", {{"up", a}}}, {"a1", {{"up", a}}}, {"b0", {{"up", b}}}, {"b1", {{"up", b}}}, {"lo", {{"up", false}}}};
}

}  // namespace

// The network state of a namespace whose links and default route exist
// before the daemon starts; then the route deleted and added again, and a
// link going down while another one carries the route. The route comes
// back with the very data of the first "connected", often within the
// default duplicate window of it on a fast run, which would drop it: the
// window is off here.
TEST(KernelAdaptersE2E, NetworkStateFollowsTheNamespace) {
  if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root, unshare, nsenter and ip";
  TempHome home;
  home.write_config_with_adapters({{"network", ""}}, "[events]\ndedup_window_ms = 0\n");
  auto process = daemon_in_network_namespace(home);
  Process& daemon = *process;
  ASSERT_TRUE(daemon.wait_for_output("ipc server listening", 15s)) << daemon.out() << daemon.err();
  auto adapters = health_adapters(home);
  ASSERT_TRUE(adapters);
  EXPECT_EQ(*adapters, (json{{"rtnetlink-network", "connected"}}));

  auto ifaces = interfaces;
  const json start{{"online", true}, {"interfaces", ifaces(true, true)}};
  EXPECT_EQ(network_state_when(home, start, 5s), start);

  IpcClient stream(home.socket_path());
  auto ack = stream.request("events.subscribe", {{"filter", "quarn.network.**"}});
  ASSERT_TRUE(ack && ack->contains("result"));
  const std::string ns = std::to_string(daemon.pid());
  auto ip = [&](const std::string& args) {
    return run_process({"/bin/sh", "-c", "/usr/bin/nsenter -t " + ns + " -n /usr/sbin/ip " + args}, home.env()).status;
  };
  // The next event of the stream, whatever its name.
  auto next = [&]() -> std::optional<json> {
    auto line = stream.read_line(10s);
    if (!line) return std::nullopt;
    return json::parse(*line, nullptr, false);
  };

  ASSERT_EQ(ip("route del default"), 0);
  auto e = next();
  ASSERT_TRUE(e) << daemon.out();
  EXPECT_EQ((*e)["event"], "quarn.network.disconnected");
  EXPECT_EQ((*e)["data"], (json{{"online", false}, {"interfaces", ifaces(true, true)}}));
  EXPECT_EQ(state_at(home, "network.online"), json(false));

  ASSERT_EQ(ip("route add default via 10.9.0.1"), 0);
  e = next();
  ASSERT_TRUE(e) << daemon.out();
  EXPECT_EQ((*e)["event"], "quarn.network.connected");
  EXPECT_EQ((*e)["data"], start);

  // b1 down takes b0's carrier too; a0 still carries the route: the
  // interfaces change without a connection event.
  ASSERT_EQ(ip("link set b1 down"), 0);
  json last;
  while (last != ifaces(true, false)) {
    e = next();
    ASSERT_TRUE(e) << daemon.out();
    EXPECT_EQ((*e)["event"], "quarn.network.changed") << *e;
    last = (*e)["data"]["interfaces"];
  }
  EXPECT_EQ(state_at(home, "network"), (json{{"online", true}, {"interfaces", ifaces(true, false)}}));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
}

// With the duplicate window on: a route replaced twice in a row, as a
// connection manager does, and a link going down, up and down again, each
// change a separate ip command 20 ms after the last. Each change that comes
// back within the window is still told, and the state ends as the namespace
// does. The window is wider than the default, so that however slowly a busy
// machine runs the commands they stay inside it.
TEST(KernelAdaptersE2E, ChangesThatComeBackWithinTheWindowAreTold) {
  if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root, unshare, nsenter and ip";
  TempHome home;
  home.write_config_with_adapters({{"network", ""}}, "[events]\ndedup_window_ms = 3000\n");
  auto daemon = daemon_in_network_namespace(home);
  ASSERT_TRUE(daemon->wait_for_output("ipc server listening", 15s)) << daemon->out() << daemon->err();
  const json start{{"online", true}, {"interfaces", interfaces(true, true)}};
  ASSERT_EQ(network_state_when(home, start, 5s), start);

  IpcClient stream(home.socket_path());
  auto ack = stream.request("events.subscribe", {{"filter", "quarn.network.**"}});
  ASSERT_TRUE(ack && ack->contains("result"));
  auto in_namespace = [&](const std::string& script) {
    const std::string ns = std::to_string(daemon->pid());
    return run_process({"/usr/bin/nsenter", "-t", ns, "-n", "/bin/sh", "-c", "ip=/usr/sbin/ip; " + script}, home.env())
        .status;
  };
  ASSERT_EQ(in_namespace("$ip route del default && sleep 0.02 && $ip route add default via 10.9.0.1 && sleep 0.02 && "
                         "$ip route del default && sleep 0.02 && $ip route add default via 10.9.0.1"),
            0);
  std::vector<std::string> names;
  while (names.size() < 4) {
    auto line = stream.read_line(5s);
    if (!line) break;
    names.push_back(json::parse(*line)["event"].get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"quarn.network.disconnected", "quarn.network.connected",
                                             "quarn.network.disconnected", "quarn.network.connected"}));
  EXPECT_EQ(state_at(home, "network.online"), json(true));

  ASSERT_EQ(in_namespace("$ip link set b1 down && sleep 0.02 && $ip link set b1 up && sleep 0.02 && "
                         "$ip link set b1 down"),
            0);
  const json down{{"online", true}, {"interfaces", interfaces(true, false)}};
  EXPECT_EQ(network_state_when(home, down, 3s), down);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(10s), 0);
}

// A bridge with a veth port: the port leaving the bridge (`nomaster`), and
// later the bridge deleted with a port in it, are told with the port's
// interface in every event and in the state throughout; only the bridge
// goes. The kernel tells a port's leaving with a bridge-family RTM_DELLINK
// for it, which is not the link's deletion.
TEST(KernelAdaptersE2E, APortLeavingItsBridgeStaysAnInterface) {
  if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root, unshare, nsenter and ip";
  TempHome home;
  home.write_config_with_adapters({{"network", ""}}, "[events]\ndedup_window_ms = 0\n");
  Process daemon({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c",
                  "ip=/usr/sbin/ip; $ip link add br0 type bridge && $ip link add v0 type veth peer name v1 && "
                  "$ip link set v0 master br0 && $ip link set v1 up && $ip link set v0 up && $ip link set br0 up && "
                  "exec \"$0\"",
                  QUARND_BINARY},
                 home.env());
  ASSERT_TRUE(daemon.wait_for_output("ipc server listening", 15s)) << daemon.out() << daemon.err();
  std::optional<json> ifaces;
  for (int i = 0; i < 100; ++i) {
    ifaces = state_at(home, "network.interfaces");
    if (ifaces && ifaces->contains("v0") && ifaces->contains("br0")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ifaces && ifaces->contains("v0") && ifaces->contains("br0")) << (ifaces ? ifaces->dump() : "none");

  IpcClient stream(home.socket_path());
  auto ack = stream.request("events.subscribe", {{"filter", "quarn.network.**"}});
  ASSERT_TRUE(ack && ack->contains("result"));
  const std::string ns = std::to_string(daemon.pid());
  auto in_namespace = [&](const std::string& script) {
    return run_process({"/usr/bin/nsenter", "-t", ns, "-n", "/bin/sh", "-c", "ip=/usr/sbin/ip; " + script}, home.env())
        .status;
  };
  // Every event until one without br0, or until `quiet` passes without one;
  // each must still list both ends of the veth pair.
  auto events_until = [&](bool bridge_gone, std::chrono::milliseconds quiet) {
    std::vector<json> seen;
    for (;;) {
      auto line = stream.read_line(quiet);
      if (!line) break;
      json e = json::parse(*line);
      seen.push_back(e);
      const json& in = e["data"]["interfaces"];
      EXPECT_TRUE(in.contains("v0") && in.contains("v1")) << e;
      if (bridge_gone && !in.contains("br0")) break;
    }
    return seen;
  };
  ASSERT_EQ(in_namespace("$ip link set v0 nomaster"), 0);
  events_until(false, 1500ms);
  ifaces = state_at(home, "network.interfaces");
  ASSERT_TRUE(ifaces);
  EXPECT_TRUE(ifaces->contains("v0") && ifaces->contains("br0")) << *ifaces;

  ASSERT_EQ(in_namespace("$ip link set v0 master br0"), 0);
  events_until(false, 1000ms);
  ASSERT_EQ(in_namespace("$ip link del br0"), 0);
  auto seen = events_until(true, 10s);
  ASSERT_FALSE(seen.empty()) << daemon.out();
  EXPECT_FALSE(seen.back()["data"]["interfaces"].contains("br0")) << seen.back();
  events_until(false, 1000ms);
  ifaces = state_at(home, "network.interfaces");
  ASSERT_TRUE(ifaces);
  EXPECT_TRUE(ifaces->contains("v0") && ifaces->contains("v1") && !ifaces->contains("br0")) << *ifaces;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
}

TEST(KernelAdaptersE2E, PowerSupplyFixtureGivesPowerEventsAndState) {
  if (!can_fake_power_supplies()) GTEST_SKIP() << "needs root, unshare and /sys/class/power_supply";
  TempHome home;
  const std::string fix = home.root() + "/ps";
  home.write_file("ps/AC/type", "Mains\n");
  home.write_file("ps/AC/online", "1\n");
  home.write_file("ps/BAT0/type", "Battery\n");
  home.write_file("ps/BAT0/capacity", "15\n");
  auto started = start_power_poller(home, fix);
  ASSERT_TRUE(started);
  Process& daemon = *started;
  auto adapters = health_adapters(home);
  ASSERT_TRUE(adapters);
  EXPECT_EQ(*adapters, (json{{"power", "connected"}}));

  // The reading at start reaches the state.
  std::optional<json> power = first_power_reading(home);
  ASSERT_TRUE(power);
  EXPECT_EQ((*power)["ac_connected"], true);
  EXPECT_EQ((*power)["battery_percent"], 15);
  EXPECT_EQ((*power)["battery_low"], true);

  // Unplugged: the next poll (5 s) sends the change.
  IpcClient stream(home.socket_path());
  auto ack = stream.request("events.subscribe", {{"filter", "quarn.power.**"}});
  ASSERT_TRUE(ack && ack->contains("result"));
  std::ofstream(fix + "/AC/online") << "0\n";
  auto unplugged = wait_event(stream, "quarn.power.ac.disconnected", 15s);
  ASSERT_TRUE(unplugged) << daemon.out();
  EXPECT_EQ(state_at(home, "power.ac_connected"), json(false));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
}

// A desktop with a game controller: its own battery (scope Device, 15 %) is
// not the machine's; the machine's battery steps down while AC stays, and
// only the battery is published again, not the unchanged plug.
TEST(KernelAdaptersE2E, PowerPollerCountsTheMachinesSuppliesAndSendsOnlyChanges) {
  if (!can_fake_power_supplies()) GTEST_SKIP() << "needs root, unshare and /sys/class/power_supply";
  TempHome home;
  const std::string fix = home.root() + "/ps";
  home.write_file("ps/AC/type", "Mains\n");
  home.write_file("ps/AC/online", "1\n");
  home.write_file("ps/BAT0/type", "Battery\n");
  home.write_file("ps/BAT0/capacity", "50\n");
  home.write_file("ps/BAT0/scope", "System\n");
  home.write_file("ps/ps-controller-battery/type", "Battery\n");
  home.write_file("ps/ps-controller-battery/capacity", "15\n");
  home.write_file("ps/ps-controller-battery/scope", "Device\n");
  auto started = start_power_poller(home, fix);
  ASSERT_TRUE(started);
  Process& daemon = *started;
  std::optional<json> power = first_power_reading(home);
  ASSERT_TRUE(power);
  EXPECT_EQ(*power, (json{{"ac_connected", true}, {"battery_percent", 50}, {"battery_low", false}}));

  IpcClient stream(home.socket_path());
  auto ack = stream.request("events.subscribe", {{"filter", "quarn.power.**"}});
  ASSERT_TRUE(ack && ack->contains("result"));
  std::ofstream(fix + "/BAT0/capacity") << "49\n";
  auto line = stream.read_line(15s);
  ASSERT_TRUE(line) << daemon.out();
  const json e = json::parse(*line);
  EXPECT_EQ(e["event"], "quarn.power.changed");
  EXPECT_EQ(e["data"], (json{{"battery_percent", 49}}));
  EXPECT_EQ(state_at(home, "power"), (json{{"ac_connected", true}, {"battery_percent", 49}, {"battery_low", false}}));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
}

// Without rtnetlink the sysfs poller watches the namespace: an interface
// that appears while the machine stays online is quarn.network.changed, not
// a second quarn.network.connected.
TEST(KernelAdaptersE2E, NetworkPollerTellsInterfaceChangesFromConnections) {
  if (::geteuid() != 0 || !have("/usr/bin/unshare") || !have("/usr/bin/nsenter") || !have("/usr/sbin/ip") ||
      !have("/usr/bin/python3"))
    GTEST_SKIP() << "needs root, unshare, nsenter, ip and python3";
  TempHome home;
  home.write_config_with_adapters({{"network", ""}}, "[events]\ndedup_window_ms = 0\n");
  // The namespace's own sysfs, a link carrying a default route, and no
  // NETLINK_ROUTE sockets for the daemon.
  Process daemon({"/usr/bin/unshare", "-m", "-n", "--", "/bin/sh", "-c",
                  "ip=/usr/sbin/ip; mount -t sysfs sysfs /sys && $ip link add a0 type veth peer name a1 && "
                  "$ip link set a1 up && $ip link set a0 up && $ip addr add 10.9.0.2/24 dev a0 && "
                  "$ip route add default via 10.9.0.1 && exec /usr/bin/python3 \"$0\" \"$1\"",
                  QUARN_SOURCE_DIR "/tests/support/no_route_netlink.py", QUARND_BINARY},
                 home.env());
  ASSERT_TRUE(daemon.wait_for_output("ipc server listening", 15s)) << daemon.out() << daemon.err();
  EXPECT_EQ(health_adapters(home), (json{{"network", "connected"}}));
  std::optional<json> online;
  for (int i = 0; i < 100 && online != json(true); ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    online = state_at(home, "network.online");
  }
  ASSERT_EQ(online, json(true)) << daemon.out();

  IpcClient stream(home.socket_path());
  auto ack = stream.request("events.subscribe", {{"filter", "quarn.network.**"}});
  ASSERT_TRUE(ack && ack->contains("result"));
  const std::string ns = std::to_string(daemon.pid());
  ASSERT_EQ(run_process({"/usr/bin/nsenter", "-t", ns, "-n", "/usr/sbin/ip", "link", "add", "b0", "type", "veth", "peer", "name", "b1"},
                        home.env())
                .status,
            0);
  auto line = stream.read_line(15s);
  ASSERT_TRUE(line) << daemon.out();
  const json e = json::parse(*line);
  EXPECT_EQ(e["event"], "quarn.network.changed") << e;
  EXPECT_TRUE(e["data"]["interfaces"].contains("b0")) << e;
  EXPECT_EQ(state_at(home, "network.online"), json(true));
  EXPECT_TRUE(state_at(home, "network.interfaces")->contains("b0"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
}
