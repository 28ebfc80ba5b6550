/*
 * Polls network state from sysfs and procfs. read_network_state lists each interface but loopback
 * with its operstate, then checks the routing table for a default route. run hands that reader,
 * the period and network_change_event to run_poller.
 */
#include "daemon/adapters/network.hpp"

#include "daemon/adapters/poller.hpp"
#include "daemon/adapters/sysfs.hpp"
#include "daemon/log.hpp"
#include "shared/utf8.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::network";

// Whether a routing-table line (valid UTF-8) has at least three fields
// separated by runs of white space and a destination (second field) of 0.0.0.0.
bool is_default_route_line(std::string_view line) {
  std::string_view fields[3];
  size_t count = 0, i = 0, start = 0;
  bool in_field = false;
  // decode_utf8 advances i by one code point, which is why at is taken first. A field closes at
  // white space or at the end of the line, so "eth0\t00000000\t0102A8C0" yields three fields and
  // the scan stops.
  while (count < 3) {
    const size_t at = i;
    const bool space = i < line.size() && quarn::is_white_space(quarn::decode_utf8(line, i));
    const bool end = at == line.size();
    if (in_field && (space || end)) {
      fields[count++] = line.substr(start, at - start);
      in_field = false;
    } else if (!in_field && !space && !end) {
      start = at;
      in_field = true;
    }
    if (end) break;
  }
  return count == 3 && fields[1] == "00000000";
}

}  // namespace

bool route_table_has_default(const std::string& path) {
  bool header = true, found = false;
  sysfs::scan_lines(path, [&](std::string_view line) {
    // Returning false ends the scan. An invalid line ends it with found still false, the header
    // line is passed over, and the first default route stops it with found true.
    if (!quarn::is_valid_utf8(line)) return false;
    if (header) {
      header = false;
      return true;
    }
    found = is_default_route_line(line);
    return !found;
  });
  return found;
}

NetworkSnapshot read_network_state(const std::string& root) {
  NetworkSnapshot snap;
  const std::string dir = sysfs::under_root(root, "/sys/class/net");
  for (const std::string& entry : sysfs::list_dir(dir)) {
    if (entry == "lo") continue;
    // Anything but the text "up" counts as down.
    const bool up = sysfs::read_text_attribute(dir + "/" + entry + "/operstate") == "up";
    snap.interfaces[quarn::lossy_utf8(entry)] = up;
  }
  snap.online = route_table_has_default(sysfs::under_root(root, "/proc/net/route"));
  return snap;
}

json interfaces_to_json(const std::map<std::string, bool>& interfaces) {
  json out = json::object();
  for (const auto& [name, up] : interfaces) out[name] = json{{"up", up}};
  return out;
}

Event network_snapshot_event(const NetworkSnapshot& s) {
  return new_event("network.snapshot", AdapterSource::Network,
                   json{{"online", s.online}, {"interfaces", interfaces_to_json(s.interfaces)}});
}

Event network_change_event(const NetworkSnapshot* last, const NetworkSnapshot& now) {
  // Interfaces are not compared here, so an unchanged reading passed in still yields
  // "interfaces.changed".
  if (!last || last->online != now.online) return network_snapshot_event(now);
  return new_event("interfaces.changed", AdapterSource::Network, json{{"interfaces", interfaces_to_json(now.interfaces)}});
}

asio::awaitable<quarn::Status> NetworkAdapter::run(Sender<Event> raw_tx) {
  log::debug(kTarget, "network adapter started");
  return run_poller(std::move(raw_tx), period, [root = root] { return read_network_state(root); },
                    network_change_event);
}

}  // namespace quarnd
