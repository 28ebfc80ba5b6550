/*
 * Sends events from blocking bus threads, separating a send abandoned because stop_fd became
 * readable from a closed channel.
 */
#include "daemon/adapters/dbus_adapters.hpp"

namespace quarnd {

SendOutcome send_from_bus_thread(Sender<Event>& tx, Event ev, int stop_fd) {
  bool stopped = false;
  if (tx.send_blocking(std::move(ev), [&] { return stopped = dbus::fd_readable(stop_fd); })) return SendOutcome::Sent;
  return stopped ? SendOutcome::Stopped : SendOutcome::Closed;
}

}  // namespace quarnd
