// A small layer over sd-bus shared by the D-Bus adapters, the start-up probes
// and the Lua Bluetooth calls. Every connection is private (never the shared
// per-thread default ones) and belongs to the one thread that opened it.
// Nothing here waits on a peer without a bound: handshakes, match rules and
// calls all carry a limit, and the message stream also wakes on a stop fd.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/event.hpp"
#include "shared/result.hpp"

namespace quarnd::dbus {

using json = nlohmann::json;

// Handshakes, AddMatch and the adapters' own calls.
inline constexpr std::chrono::milliseconds kPeerLimit{5000};
// Method calls that ask a service to act (connect a device, power, scan).
inline constexpr std::chrono::milliseconds kActionLimit{25000};
// A conversion that would produce more values than this fails: messages may
// reach 128 MiB and every value costs far more as JSON.
inline constexpr size_t kMaxJsonValues = 100000;

// Closes without flushing: a flush waits for a bus that may never read again.
struct BusCloser {
  void operator()(sd_bus* b) const noexcept { sd_bus_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* s) const noexcept { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

enum class BusType { System, Session };

// An sd-bus error number (negative) as an error value.
quarn::Error errno_error(int r);

// Opens a private connection to the system or session bus (the addresses in
// DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS when set) and waits for
// the handshake to finish: at most `limit`, and only until `stop_fd` (an
// eventfd, -1 for none) becomes readable. Method calls on it default to
// `limit` too.
quarn::Result<Bus> open_bus(BusType type, std::chrono::milliseconds limit = kPeerLimit, int stop_fd = -1);

// "type='signal',sender='…',interface='…',member='…'" (with arg0 when given).
std::string signal_rule(std::string_view sender, std::string_view interface, std::string_view member,
                        std::string_view path = {}, std::string_view arg0 = {});

// Adds a match rule and waits for the bus to accept it (the connection's call
// limit). Messages that match are handed out by next_message in order; the
// rule stays for the life of the connection.
quarn::Status add_match(sd_bus* bus, const std::string& rule);

// A new method call message.
quarn::Result<Message> new_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                const char* member);

// Sends `call` and waits at most `limit` for its reply. Messages that arrive
// meanwhile stay queued, in order, for next_message. An error reply is an
// error whose message is the reply's error text.
quarn::Result<Message> call(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds limit);

// One item of a connection's ordered incoming stream.
struct StreamItem {
  enum Kind {
    Msg,      // `msg` holds the next message
    Stopped,  // the stop fd became readable
    Ended,    // the connection is closed (the bus went away)
    Failed,   // an error that left the connection open; `error` says which
    TimedOut, // `max_wait_ms` passed without a message
  } kind;
  Message msg;
  quarn::Error error;
};

// Processes the connection until a message arrives that no callback took,
// the connection ends, `stop_fd` becomes readable, or `max_wait_ms` passed
// (negative: no bound). After Failed, the next call first waits for the bus
// to have something for us, so a persistent error does not spin.
StreamItem next_message(sd_bus* bus, int stop_fd, bool wait_first = false, int max_wait_ms = -1);

// An adapter's reading loop over next_message: each call gives the next
// message, or an empty Message once the run is stopped or the bus is gone. A
// failed read is logged at DEBUG as "<what> stream error: <e>" under `target`
// and the next read first waits for the bus.
class AdapterStream {
 public:
  AdapterStream(sd_bus* bus, int stop_fd, const char* target, const char* what)
      : bus_(bus), stop_fd_(stop_fd), target_(target), what_(what) {}
  Message next();
  // As next(), but gives up after `max_wait_ms` (negative: no bound); an
  // empty Message then comes with `timed_out` set.
  Message next(int max_wait_ms, bool& timed_out);

 private:
  sd_bus* bus_;
  int stop_fd_;
  const char* target_;
  const char* what_;
  bool wait_first_ = false;
};

// True when `m` is the local Disconnected signal sd-bus makes up when the
// connection drops.
bool is_local_disconnect(sd_bus_message* m);

// The header fields of a message, each "" when absent.
struct Header {
  uint8_t type = 0;
  std::string sender, path, interface, member;
};
Header read_header(sd_bus_message* m);

// Follows the unique name that currently owns a well-known bus name. The
// owner is taken from GetNameOwner once the rules are in, then only from
// NameOwnerChanged signals sent by the bus itself (sender and interface
// org.freedesktop.DBus, arg0 the name): any client can send a look-alike
// straight to our connection.
class OwnerTracker {
 public:
  explicit OwnerTracker(std::string name) : name_(std::move(name)) {}
  // Adds the NameOwnerChanged rule; call before the service's own rules are
  // read and before query().
  quarn::Status subscribe(sd_bus* bus);
  // GetNameOwner; no owner (or a failed call) leaves the owner empty.
  void query(sd_bus* bus);
  // True when `m` is the bus's NameOwnerChanged for our name; the owner is
  // then updated. `changed` tells whether a new non-empty owner appeared.
  bool observe(sd_bus_message* m, bool* new_owner = nullptr);
  // True for a signal whose sender is the current owner.
  bool from_owner(const Header& h) const;
  const std::string& owner() const { return owner_; }

 private:
  std::string name_;
  std::string owner_;
};

// Reads one complete value at the message's read position and converts it:
// booleans to booleans; bytes, integers of any width, doubles and fds to
// numbers (t stays unsigned above the signed range); strings, object paths
// and signatures to strings; dictionaries to objects keyed by the key's
// text (numbers in decimal); other arrays and structs to arrays; variants to
// their content, at any depth. Fails on a read error and past
// kMaxJsonValues values.
quarn::Result<json> dbus_value_to_json(sd_bus_message* m, size_t max_values = kMaxJsonValues);

// A member of a value already read as JSON.
inline const json* member(const json& obj, const char* key) { return json_member(obj, key); }

// Reads a basic value of type `t` ("s", "o"...) into text; an error when the
// next value has another type.
quarn::Result<std::string> read_string(sd_bus_message* m, char type = 's');

// Skips the rest of the current container; true on success.
bool skip_value(sd_bus_message* m);

// The unique error text of an sd_bus_error, falling back to the errno text.
quarn::Error bus_error_value(const sd_bus_error& e, int r);

// True once `fd` is readable (an eventfd that was written).
bool fd_readable(int fd);

}  // namespace quarnd::dbus
