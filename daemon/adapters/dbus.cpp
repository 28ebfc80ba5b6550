/*
 * Wraps sd-bus for blocking adapter threads: opening a connection and driving its handshake,
 * building match rules and method calls, reading headers and strings, converting message values
 * into JSON, tracking which unique name owns a well-known name, and pulling messages one at a
 * time. Every wait goes through wait_bus, which polls the connection's descriptor beside an
 * optional stop descriptor, so a stop that becomes readable ends any wait. AdapterStream wraps
 * next_message: it logs failures, pauses before the next attempt, and hands back an empty Message
 * when stopped, timed out or disconnected. OwnerTracker's subscribe comes before query, so an
 * owner change after the answer still arrives as a signal.
 */
#include "daemon/adapters/dbus.hpp"

#include "daemon/log.hpp"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quarnd::dbus {

namespace {

using Clock = std::chrono::steady_clock;

// sd-bus takes timeouts in microseconds: 2000 ms becomes 2,000,000.
uint64_t to_usec(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1000; }

// Same clock and unit as the absolute deadline sd_bus_get_timeout reports, so wait_bus can
// subtract one from the other.
uint64_t monotonic_usec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// "unix:path=" with the bytes D-Bus addresses do not allow escaped.
std::string unix_path_address(const std::string& path) {
  static const char* hex = "0123456789abcdef";
  std::string out = "unix:path=";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-_/.\\*", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// An empty variable counts as unset; the session bus falls back to $XDG_RUNTIME_DIR/bus and fails
// when that is unset too.
quarn::Result<std::string> bus_address(BusType type) {
  if (type == BusType::System) {
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return std::string(env && *env ? env : "unix:path=/run/dbus/system_bus_socket");
  }
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env && *env) return std::string(env);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return quarn::Error("no session bus: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are unset");
  return unix_path_address(std::string(runtime) + "/bus");
}

enum class Wait { Ready, Stopped, TimedOut, Failed };

// Waits until the connection has work (its fd's events, or its own timeout
// for a pending reply), `stop_fd` is readable, or `max_ms` passes (-1: no
// bound of our own).
Wait wait_bus(sd_bus* bus, int stop_fd, int max_ms) {
  int fd = sd_bus_get_fd(bus);
  int events = sd_bus_get_events(bus);
  if (fd < 0 || events < 0) return Wait::Failed;
  uint64_t until = UINT64_MAX;
  int timeout = max_ms;
  // The connection's own deadline, such as a pending call's timeout, can shorten the wait; 250,400
  // µs left rounds up to 251 ms, so poll does not wake just before it.
  if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
    uint64_t now = monotonic_usec();
    int bus_ms = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, INT32_MAX));
    // The shorter bound wins; with max_ms negative only the bus bounds the wait, and with neither,
    // timeout stays -1 and poll waits until an event.
    if (timeout < 0 || bus_ms < timeout) timeout = bus_ms;
  }
  pollfd p[2] = {{fd, static_cast<short>(events), 0}, {stop_fd, POLLIN, 0}};
  // With no stop descriptor, only the bus descriptor is polled.
  int r = poll(p, stop_fd >= 0 ? 2 : 1, timeout);
  // An interrupted poll counts as Ready, so the caller just processes and waits again.
  if (r < 0) return errno == EINTR ? Wait::Ready : Wait::Failed;
  if (stop_fd >= 0 && (p[1].revents & POLLIN)) return Wait::Stopped;
  // TimedOut only when the bound in force was our own; a zero return caused by the bus's shorter
  // deadline is Ready, so sd_bus_process can handle that timeout.
  if (r == 0 && timeout == max_ms && max_ms >= 0) return Wait::TimedOut;
  return Wait::Ready;
}

// Returning 0 leaves matched signals unhandled, so sd_bus_process hands them to the caller; the
// matches only make the bus deliver them.
int noop_match(sd_bus_message*, void*, sd_bus_error*) { return 0; }

// Converts one value recursively, spending a budget of `left` (starting at `max`) on every value
// and dictionary entry; only the first failure is kept, so the error names the innermost cause
// while outer levels just return false.
struct Converter {
  sd_bus_message* m;
  size_t max;
  size_t left;
  std::optional<quarn::Error> failure;

  bool fail(std::string what, int r) {
    if (!failure) failure = errno_error(r).context(std::move(what));
    return false;
  }

  // An a{sv} with one entry costs four: the array, the entry, the variant and the value inside it.
  bool count() {
    if (left == 0) {
      if (!failure) failure = quarn::Error("value too large to convert: more than " + std::to_string(max) + " values");
      return false;
    }
    --left;
    return true;
  }

  // A basic value as JSON; `as_key` writes it as text.
  bool basic(char type, json& out) {
    // sd-bus writes into storage matching the type: an int for 'b' and 'h', a pointer into the
    // message for 's', 'o' and 'g'.
    union {
      uint8_t y;
      int b;
      int16_t n;
      uint16_t q;
      int32_t i;
      uint32_t u;
      int64_t x;
      uint64_t t;
      double d;
      int h;
      const char* s;
    } v{};
    int r = sd_bus_message_read_basic(m, type, &v);
    if (r < 0) return fail("failed to read a D-Bus value", r);
    // Zero means no value was left where one was expected, which is treated as a malformed
    // message.
    if (r == 0) return fail("failed to read a D-Bus value", -EBADMSG);
    switch (type) {
      case 'y': out = v.y; break;
      case 'b': out = v.b != 0; break;
      case 'n': out = v.n; break;
      case 'q': out = v.q; break;
      case 'i': out = v.i; break;
      case 'u': out = v.u; break;
      case 'x': out = v.x; break;
      case 't': out = v.t; break;
      case 'd': out = v.d; break;
      case 'h': out = v.h; break;
      case 's':
      case 'o':
      // Copied, since the pointer lives only as long as the message.
      case 'g': out = std::string(v.s); break;
      default: return fail("unknown D-Bus type", -EBADMSG);
    }
    return true;
  }

  // JSON object keys must be text: a string key stays as it is, a number key 7 becomes "7".
  static std::string key_text(const json& k) { return k.is_string() ? k.get<std::string>() : k.dump(); }

  bool value(json& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return fail("failed to read a D-Bus value", r);
    // Zero means the current container has no further value.
    if (r == 0) return fail("failed to read a D-Bus value", -ENXIO);
    if (!count()) return false;
    switch (type) {
      case SD_BUS_TYPE_VARIANT:
        if ((r = sd_bus_message_enter_container(m, type, contents)) <= 0) return fail("failed to enter a variant", r ? r : -EBADMSG);
        if (!value(out)) return false;
        if ((r = sd_bus_message_exit_container(m)) < 0) return fail("failed to leave a variant", r);
        return true;
      case SD_BUS_TYPE_ARRAY: {
        // For an a{sv}, contents is "{sv}" and the entry signature used for every entry is "sv".
        const bool dict = contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN;
        // Copied: the signature points into the message and the entry
        // signature is needed for every element.
        std::string entry = dict ? std::string(contents + 1, std::strlen(contents) - 2) : std::string();
        if ((r = sd_bus_message_enter_container(m, type, contents)) <= 0) return fail("failed to enter an array", r ? r : -EBADMSG);
        out = dict ? json::object() : json::array();
        for (;;) {
          if (dict) {
            r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry.c_str());
            if (r < 0) return fail("failed to enter a dictionary entry", r);
            // Zero from entering an entry means the array is exhausted.
            if (r == 0) break;
            if (!count()) return false;
            json key, val;
            if (!basic(entry[0], key) || !value(val)) return false;
            if ((r = sd_bus_message_exit_container(m)) < 0) return fail("failed to leave a dictionary entry", r);
            // A repeated key keeps its last value.
            out[key_text(key)] = std::move(val);
          } else {
            // false checks only the end of the current container, not the whole message.
            r = sd_bus_message_at_end(m, false);
            if (r < 0) return fail("failed to read an array", r);
            if (r > 0) break;
            json val;
            if (!value(val)) return false;
            out.push_back(std::move(val));
          }
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return fail("failed to leave an array", r);
        return true;
      }
      // Structures and bare dictionary entries become JSON arrays of their members in order: (si)
      // reads as ["a", 1].
      case SD_BUS_TYPE_STRUCT:
      case SD_BUS_TYPE_DICT_ENTRY: {
        if ((r = sd_bus_message_enter_container(m, type, contents)) <= 0) return fail("failed to enter a structure", r ? r : -EBADMSG);
        out = json::array();
        for (;;) {
          r = sd_bus_message_at_end(m, false);
          if (r < 0) return fail("failed to read a structure", r);
          if (r > 0) break;
          json val;
          if (!value(val)) return false;
          out.push_back(std::move(val));
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return fail("failed to leave a structure", r);
        return true;
      }
      default:
        return basic(type, out);
    }
  }
};

}  // namespace

// sd-bus returns negative errno values; both signs give the same error, so -EIO and EIO are alike.
quarn::Error errno_error(int r) { return quarn::Error::os(r < 0 ? -r : r); }

bool fd_readable(int fd) {
  // A negative descriptor means no stop was given and is never readable.
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// The handshake is driven here rather than waited for, so it is bounded by `limit` and ended by
// `stop_fd`.
quarn::Result<Bus> open_bus(BusType type, std::chrono::milliseconds limit, int stop_fd) {
  auto address = bus_address(type);
  if (!address) return std::move(address).error();
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return errno_error(r);
  Bus bus(raw);
  if ((r = sd_bus_set_address(raw, address->c_str())) < 0) return errno_error(r);
  if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return errno_error(r);
  // Calls made without a timeout of their own get `limit`, the same bound the handshake gets
  // below.
  if ((r = sd_bus_set_method_call_timeout(raw, to_usec(limit))) < 0) return errno_error(r);
  if ((r = sd_bus_start(raw)) < 0) return errno_error(r);

  const auto deadline = Clock::now() + limit;
  for (;;) {
    r = sd_bus_is_ready(raw);
    if (r > 0) return bus;
    if (r < 0) return errno_error(r);
    r = sd_bus_process(raw, nullptr);
    if (r < 0) return errno_error(r);
    // Processing did some work, so readiness is checked again before waiting.
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The deadline is checked only once processing has nothing left to do, so a handshake that is
    // progressing is not cut short.
    if (left <= 0) return quarn::Error("timed out waiting for the bus handshake");
    switch (wait_bus(raw, stop_fd, static_cast<int>(left))) {
      case Wait::Stopped: return quarn::Error("stopped while waiting for the bus handshake");
      // Wait::Failed comes from poll or from the connection's own getters; EIO stands in when
      // errno was not set.
      case Wait::Failed: return errno_error(errno ? errno : EIO);
      // Both loop back, where the deadline check decides whether to go on.
      case Wait::TimedOut:
      case Wait::Ready: break;
    }
  }
}

// Empty fields are left out: ("org.bluez", "org.freedesktop.DBus.Properties", "PropertiesChanged")
// gives
// type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'.
std::string signal_rule(std::string_view sender, std::string_view interface, std::string_view member,
                        std::string_view path, std::string_view arg0) {
  std::string rule = "type='signal'";
  auto add = [&](const char* key, std::string_view v) {
    if (v.empty()) return;
    rule += ',';
    rule += key;
    rule += "='";
    rule += v;
    rule += '\'';
  };
  add("sender", sender);
  add("interface", interface);
  add("member", member);
  add("path", path);
  add("arg0", arg0);
  return rule;
}

quarn::Status add_match(sd_bus* bus, const std::string& rule) {
  // A null slot makes the match floating: it lasts as long as the connection.
  int r = sd_bus_add_match(bus, nullptr, rule.c_str(), noop_match, nullptr);
  if (r < 0) return errno_error(r).context("the bus refused the match rule " + rule);
  return {};
}

quarn::Result<Message> new_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                const char* member) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, destination, path, interface, member);
  if (r < 0) return errno_error(r);
  return Message(m);
}

// The bus's error message is preferred, then its error name, then the errno.
quarn::Error bus_error_value(const sd_bus_error& e, int r) {
  if (e.message && *e.message) return quarn::Error(e.message);
  if (e.name && *e.name) return quarn::Error(e.name);
  return errno_error(r);
}

quarn::Result<Message> call(sd_bus* bus, sd_bus_message* m, std::chrono::milliseconds limit) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus, m, to_usec(limit), &err, &reply);
  if (r < 0) {
    quarn::Error e = bus_error_value(err, r);
    // Freed on the success path too, since sd_bus_call may fill it either way.
    sd_bus_error_free(&err);
    return e;
  }
  sd_bus_error_free(&err);
  return Message(reply);
}

bool is_local_disconnect(sd_bus_message* m) {
  // sd-bus queues this local signal itself when the connection drops.
  return sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0;
}

// Stop is checked before every processing step, so a raised stop wins over queued messages.
StreamItem next_message(sd_bus* bus, int stop_fd, bool wait_first, int max_wait_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(max_wait_ms);
  if (wait_first) {
    // After an error: give the bus up to 100 ms to have something new, so a
    // persistent error costs a few wake-ups a second, not a busy loop.
    if (wait_bus(bus, stop_fd, 100) == Wait::Stopped) return {StreamItem::Stopped, {}, {}};
  }
  for (;;) {
    if (fd_readable(stop_fd)) return {StreamItem::Stopped, {}, {}};
    sd_bus_message* raw = nullptr;
    int r = sd_bus_process(bus, &raw);
    Message m(raw);
    if (r < 0) {
      // Connection loss ends the stream rather than failing it, so the caller can tell a closed
      // bus from an error worth retrying.
      if (r == -ENOTCONN || r == -ECONNRESET || sd_bus_is_open(bus) <= 0) return {StreamItem::Ended, {}, {}};
      return {StreamItem::Failed, {}, errno_error(r)};
    }
    if (m) {
      if (is_local_disconnect(m.get())) return {StreamItem::Ended, {}, {}};
      return {StreamItem::Msg, std::move(m), {}};
    }
    // Work was done without a message to hand over, such as a reply or internal bookkeeping, so
    // process again.
    if (r > 0) continue;
    int wait_ms = -1;
    if (max_wait_ms >= 0) {
      // Rounded up, so 0.3 ms left waits 1 ms; left is zero or less only once the deadline has
      // truly passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {StreamItem::TimedOut, {}, {}};
      wait_ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    switch (wait_bus(bus, stop_fd, wait_ms)) {
      case Wait::Stopped: return {StreamItem::Stopped, {}, {}};
      case Wait::Failed:
        // A failed wait on a connection that is no longer open counts as its end.
        if (sd_bus_is_open(bus) <= 0) return {StreamItem::Ended, {}, {}};
        return {StreamItem::Failed, {}, errno_error(errno ? errno : EIO)};
      default: break;
    }
  }
}

// Fields absent from the message become empty strings.
Header read_header(sd_bus_message* m) {
  Header h;
  sd_bus_message_get_type(m, &h.type);
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  h.sender = text(sd_bus_message_get_sender(m));
  h.path = text(sd_bus_message_get_path(m));
  h.interface = text(sd_bus_message_get_interface(m));
  h.member = text(sd_bus_message_get_member(m));
  return h;
}

quarn::Result<std::string> read_string(sd_bus_message* m, char type) {
  const char* s = nullptr;
  int r = sd_bus_message_read_basic(m, type, &s);
  if (r < 0) return errno_error(r).context("failed to read the message body");
  // Zero means the body has no further argument.
  if (r == 0) return quarn::Error("failed to read the message body: no more arguments");
  return std::string(s);
}

// With null types, sd-bus skips the next complete value, containers included.
bool skip_value(sd_bus_message* m) { return sd_bus_message_skip(m, nullptr) >= 0; }

quarn::Status OwnerTracker::subscribe(sd_bus* bus) {
  // arg0 restricts the match to changes of name_, so the bus sends no others.
  return add_match(bus, signal_rule("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                    "/org/freedesktop/DBus", name_));
}

void OwnerTracker::query(sd_bus* bus) {
  // Cleared first, so any failure below leaves the name without an owner; failures are not
  // reported.
  owner_.clear();
  auto m = new_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
  if (!m) return;
  if (sd_bus_message_append(m->get(), "s", name_.c_str()) < 0) return;
  auto reply = call(bus, m->get(), kPeerLimit);
  if (!reply) return;
  auto owner = read_string(reply->get());
  if (owner) owner_ = std::move(*owner);
}

// Returns true for every NameOwnerChanged sent by the bus daemon, even one for another name or one
// that cannot be read, so the caller consumes it; *new_owner is true only when the name gained an
// owner.
bool OwnerTracker::observe(sd_bus_message* m, bool* new_owner) {
  if (new_owner) *new_owner = false;
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged") <= 0) return false;
  const char* sender = sd_bus_message_get_sender(m);
  // Only the bus daemon itself may announce owner changes.
  if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return false;
  const char *name = nullptr, *old_owner = nullptr, *owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &owner) < 0) return true;
  if (name_ != name) return true;
  // An empty owner means the name was released.
  owner_ = owner;
  if (new_owner) *new_owner = !owner_.empty();
  return true;
}

bool OwnerTracker::from_owner(const Header& h) const {
  // With no owner known, no signal counts.
  return h.type == SD_BUS_MESSAGE_SIGNAL && !owner_.empty() && h.sender == owner_;
}

quarn::Result<json> dbus_value_to_json(sd_bus_message* m, size_t max_values) {
  // The budget starts full: max and left are both max_values.
  Converter c{m, max_values, max_values, std::nullopt};
  json out;
  if (!c.value(out)) return c.failure ? std::move(*c.failure) : quarn::Error("failed to read a D-Bus value");
  return out;
}

Message AdapterStream::next() {
  bool timed_out = false;
  // No bound, so the result is empty only when stopped or ended.
  return next(-1, timed_out);
}

Message AdapterStream::next(int max_wait_ms, bool& timed_out) {
  timed_out = false;
  for (;;) {
    StreamItem item = next_message(bus_, stop_fd_, wait_first_, max_wait_ms);
    // Only the first attempt after a failure pauses.
    wait_first_ = false;
    switch (item.kind) {
      case StreamItem::TimedOut:
        // timed_out separates a spent bound from a stop or an end, which also return an empty
        // Message.
        timed_out = true;
        return {};
      case StreamItem::Stopped:
      case StreamItem::Ended:
        return {};
      case StreamItem::Failed:
        quarnd::log::debug(target_, std::string(what_) + " stream error: " + item.error.message);
        // Failures are logged and retried rather than returned, with a pause before the next
        // attempt.
        wait_first_ = true;
        continue;
      case StreamItem::Msg:
        return std::move(item.msg);
    }
  }
}

}  // namespace quarnd::dbus
