// The sysfs network poller: interface up flags from /sys/class/net and the
// presence of an IPv4 default route in /proc/net/route, sent as
// "network.snapshot" at start and on change, every 5 s.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

namespace quarnd {

struct NetworkSnapshot {
  std::map<std::string, bool> interfaces;  // name -> up, ordered by bytes
  bool online = false;
  bool operator==(const NetworkSnapshot&) const = default;
};

// True when a line of the IPv4 routing table after its header has at least
// three fields and the destination field is "00000000". The file is read up
// to the first such line; false when it cannot be read or a line before the
// match is not valid UTF-8.
bool route_table_has_default(const std::string& path);

// Reads <root>/sys/class/net and <root>/proc/net/route; never fails.
NetworkSnapshot read_network_state(const std::string& root = "/");

json interfaces_to_json(const std::map<std::string, bool>& interfaces);
Event network_snapshot_event(const NetworkSnapshot& s);

// What a network adapter sends for a new reading: the whole snapshot
// ("network.snapshot", which the normalizer turns into connected or
// disconnected) when online changed or nothing was sent yet (`last` null),
// else the interfaces alone ("interfaces.changed", quarn.network.changed).
Event network_change_event(const NetworkSnapshot* last, const NetworkSnapshot& now);

struct NetworkAdapter : AdapterHooks {
  // Where sysfs and procfs are looked for, and the polling period: set by tests.
  std::string root = "/";
  std::chrono::milliseconds period{5000};

  std::string_view name() const { return "network"; }
  // Ends only with "channel closed" (or by cancellation at shutdown).
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

}  // namespace quarnd
