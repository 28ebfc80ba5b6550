#include "daemon/adapters/udev.hpp"

#include <libudev.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <string_view>
#include <unordered_map>

#include "daemon/core/memory.hpp"
#include "daemon/log.hpp"
#include "shared/utf8.hpp"

namespace quarnd {
namespace {

constexpr const char* kTarget = "quarnd::adapters::udev";

// Properties the events read (DEVPATH_OLD tells a move's former path, the
// serial which device of a model it is).
constexpr const char* kProperties[] = {
    "ID_MODEL",          "NAME",           "ID_INPUT_KEYBOARD", "ID_INPUT_MOUSE",    "ID_INPUT_JOYSTICK",
    "ID_INPUT_TOUCHPAD", "ID_INPUT_TABLET", "ID_USB_CLASS",      "ID_USB_INTERFACES", "ID_VENDOR",
    "ID_VENDOR_ID",      "ID_MODEL_ID",    "DEVPATH_OLD",       "ID_SERIAL_SHORT",
};

struct UdevUnref {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

// libudev reports failures through errno or a negative result.
quarn::Error udev_error(int result_or_zero) {
  int e = result_or_zero < 0 ? -result_or_zero : errno;
  return quarn::Error::os(e ? e : ENOMEM);
}

std::optional<std::string> opt(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

const std::string* property(const DeviceFields& d, const char* key) {
  auto it = d.properties.find(key);
  return it == d.properties.end() ? nullptr : &it->second;
}

json text_or_null(const DeviceFields& d, const char* key) {
  const std::string* v = property(d, key);
  return v ? json(quarn::lossy_utf8(*v)) : json(nullptr);
}

// True only for the single character "1".
bool flag(const DeviceFields& d, const char* key) {
  const std::string* v = property(d, key);
  return v && *v == "1";
}

std::string lossy_or(const std::optional<std::string>& v, const char* fallback) {
  return v ? quarn::lossy_utf8(*v) : std::string(fallback);
}

// A subsystem name reaches libudev as a C string: an embedded NUL would
// silently shorten it.
quarn::Status check_subsystem(const std::string& s) {
  if (s.find('\0') != std::string::npos) return quarn::Error::os(EINVAL);
  return {};
}

// Scans the devices of `subsystems` and calls `each` with every device that
// can be opened, in libudev's order.
template <class Each>
quarn::Status scan_devices(const std::vector<std::string>& subsystems, Each each) {
  UdevPtr<udev> u(udev_new());
  if (!u) return udev_error(0);
  UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
  if (!en) return udev_error(0);
  for (const auto& s : subsystems) {
    if (auto ok = check_subsystem(s); !ok.ok()) return ok;
    if (int r = udev_enumerate_add_match_subsystem(en.get(), s.c_str()); r < 0) return udev_error(r);
  }
  if (int r = udev_enumerate_scan_devices(en.get()); r < 0) return udev_error(r);
  for (udev_list_entry* e = udev_enumerate_get_list_entry(en.get()); e; e = udev_list_entry_get_next(e)) {
    const char* path = udev_list_entry_get_name(e);
    if (!path) continue;
    UdevPtr<udev_device> d(udev_device_new_from_syspath(u.get(), path));
    if (!d) continue;  // gone since the scan
    each(read_device(d.get()));
  }
  return {};
}

// The loop's view of the present devices: sysfs path -> the event data last
// seen for it, so that a removal found by a resync can be reported with what
// the device was.
using KnownDevices = std::unordered_map<std::string, GroupedDevice>;

KnownDevices as_known(const std::vector<GroupedDevice>& list) {
  KnownDevices known;
  for (const auto& d : list) known.insert_or_assign(d.data.value("id", ""), d);
  return known;
}

void note_device(KnownDevices& known, const DeviceFields& fields, const GroupedDevice& device) {
  const std::string id = device.data.value("id", "");
  const std::string action = device.data.value("action", "");
  if (action == "remove") {
    known.erase(id);
    return;
  }
  if (action == "move") {
    if (const std::string* old = property(fields, "DEVPATH_OLD"))
      known.erase("/sys" + quarn::lossy_utf8(*old));
  }
  known.insert_or_assign(id, device);
}

// Whether two reports under one path are of the same device: the same
// vendor, product and serial number. Another one there is a new plug.
bool same_device(const GroupedDevice& a, const GroupedDevice& b) {
  auto key = [](const GroupedDevice& d, const char* k) {
    auto it = d.data.find(k);
    return it != d.data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return key(a, "vendor_id") == key(b, "vendor_id") && key(a, "product_id") == key(b, "product_id") &&
         a.serial == b.serial;
}

// What a resync found changed, in the order udev itself reports it: the
// removals deepest path first, the additions parents first. Another device
// under a known path is both.
std::vector<GroupedDevice> resync_changes(const KnownDevices& known, const KnownDevices& present) {
  std::vector<GroupedDevice> gone, added;
  for (const auto& [id, d] : known)
    if (auto p = present.find(id); p == present.end() || !same_device(d, p->second)) gone.push_back(d);
  for (const auto& [id, d] : present)
    if (auto k = known.find(id); k == known.end() || !same_device(k->second, d)) added.push_back(d);
  auto id_of = [](const GroupedDevice& d) { return d.data.value("id", ""); };
  std::sort(gone.begin(), gone.end(), [&](const auto& a, const auto& b) { return id_of(a) > id_of(b); });
  std::sort(added.begin(), added.end(), [&](const auto& a, const auto& b) { return id_of(a) < id_of(b); });
  for (auto& d : gone) d.data["action"] = "remove";
  for (auto& d : added) d.data["action"] = "add";
  gone.insert(gone.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return gone;
}

}  // namespace

DeviceFields read_device(udev_device* d) {
  DeviceFields f;
  f.action = opt(udev_device_get_action(d));
  f.syspath = opt(udev_device_get_syspath(d));
  f.subsystem = opt(udev_device_get_subsystem(d));
  // The node as its DEVNAME property (which libudev has already put under
  // /dev/ when relative), not udev_device_get_devnode: that one asserts, and
  // so aborts the process, on a name it does not take for a path under /dev/
  // (outside it, or with a component longer than NAME_MAX), and a message
  // can name any.
  f.devnode = opt(udev_device_get_property_value(d, "DEVNAME"));
  f.sysname = opt(udev_device_get_sysname(d));
  f.devtype = opt(udev_device_get_devtype(d));
  for (const char* key : kProperties)
    if (const char* v = udev_device_get_property_value(d, key)) f.properties.emplace(key, v);
  return f;
}

bool udev_message_has_empty_tags(std::span<const uint8_t> message) {
  std::string_view all(reinterpret_cast<const char*>(message.data()), message.size());
  std::string_view props;
  // udev's own messages: "libudev\0", then the magic, the header's size and
  // the properties' offset (host order) among other fields; libudev reads
  // the properties from that offset to the end. A kernel message: its
  // "action@devpath" string, then the properties.
  constexpr size_t kOffsetAt = 16, kHeaderSize = 40;
  if (all.size() >= kHeaderSize && all.starts_with(std::string_view("libudev\0", 8))) {
    uint32_t offset;
    std::memcpy(&offset, message.data() + kOffsetAt, sizeof offset);
    if (offset > all.size()) return false;  // libudev refuses it itself
    props = all.substr(offset);
  } else {
    const size_t nul = all.find('\0');
    if (nul == std::string_view::npos) return false;
    props = all.substr(nul + 1);
  }
  while (!props.empty()) {
    const size_t end = props.find('\0');
    const std::string_view entry = props.substr(0, end);
    props = end == std::string_view::npos ? std::string_view() : props.substr(end + 1);
    for (std::string_view key : {std::string_view("TAGS="), std::string_view("CURRENT_TAGS=")})
      if (entry.starts_with(key) && entry.find_first_not_of(':', key.size()) == std::string_view::npos) return true;
  }
  return false;
}

UdevPeek drop_udev_message_with_empty_tags(int fd) {
  // libudev receives into 8 KiB and refuses a longer message: so much is
  // enough to look at.
  std::array<uint8_t, 8192> buf;
  ssize_t n;
  do n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ENOBUFS) return UdevPeek::Overrun;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return UdevPeek::Empty;
  if (n <= 0 || !udev_message_has_empty_tags({buf.data(), static_cast<size_t>(n)})) return UdevPeek::Readable;
  // A datagram is taken whole, whatever the size read of it.
  while (::recv(fd, buf.data(), 1, MSG_DONTWAIT | MSG_TRUNC) < 0 && errno == EINTR) {
  }
  return UdevPeek::Dropped;
}

json device_keys(const DeviceFields& d) {
  return json{
      {"id_input_keyboard", flag(d, "ID_INPUT_KEYBOARD")},
      {"id_input_mouse", flag(d, "ID_INPUT_MOUSE")},
      {"id_input_joystick", flag(d, "ID_INPUT_JOYSTICK")},
      {"id_input_touchpad", flag(d, "ID_INPUT_TOUCHPAD")},
      {"id_input_tablet", flag(d, "ID_INPUT_TABLET")},
      {"id_usb_class", text_or_null(d, "ID_USB_CLASS")},
      {"id_usb_interfaces", text_or_null(d, "ID_USB_INTERFACES")},
      {"id_vendor", text_or_null(d, "ID_VENDOR")},
      {"id_model", text_or_null(d, "ID_MODEL")},
      {"vendor_id", text_or_null(d, "ID_VENDOR_ID")},
      {"product_id", text_or_null(d, "ID_MODEL_ID")},
  };
}

bool is_usb_device(const DeviceFields& d) { return d.devtype && *d.devtype == "usb_device"; }

std::string serial_of(const DeviceFields& d) {
  const std::string* serial = property(d, "ID_SERIAL_SHORT");
  return serial ? quarn::lossy_utf8(*serial) : std::string();
}

GroupedDevice grouped_device(const DeviceFields& d) { return GroupedDevice{device_event_data(d), is_usb_device(d), serial_of(d)}; }

json device_event_data(const DeviceFields& d) {
  std::string name;
  if (const std::string* model = property(d, "ID_MODEL"))
    name = quarn::lossy_utf8(*model);
  else if (const std::string* n = property(d, "NAME"))
    name = quarn::lossy_utf8(*n);
  else
    name = lossy_or(d.devnode, "unknown");
  json data = device_keys(d);
  data["action"] = lossy_or(d.action, "change");
  data["id"] = lossy_or(d.syspath, "");
  data["name"] = std::move(name);
  data["subsystem"] = lossy_or(d.subsystem, "unknown");
  return data;
}

Event device_event(const DeviceFields& d) { return new_event("udev.change", AdapterSource::Udev, device_event_data(d)); }

EnumeratedDevice enumerated_device(const DeviceFields& d) {
  EnumeratedDevice e;
  e.id = lossy_or(d.syspath, "");
  if (const std::string* model = property(d, "ID_MODEL"))
    e.name = quarn::lossy_utf8(*model);
  else if (const std::string* n = property(d, "NAME"))
    e.name = quarn::lossy_utf8(*n);
  else if (d.sysname && quarn::is_valid_utf8(*d.sysname))
    e.name = *d.sysname;
  else
    e.name = "unknown";
  e.subsystem = lossy_or(d.subsystem, "unknown");
  e.keys = device_keys(d);
  e.usb_device = is_usb_device(d);
  e.serial = serial_of(d);
  return e;
}

std::vector<GroupedDevice> enumerated_listing(const std::vector<EnumeratedDevice>& devices) {
  std::vector<GroupedDevice> listed;
  listed.reserve(devices.size());
  for (const auto& d : devices) {
    json data = d.keys.is_object() ? d.keys : json::object();
    data["action"] = "add";
    data["id"] = d.id;
    data["name"] = d.name;
    data["subsystem"] = d.subsystem;
    listed.push_back(GroupedDevice{std::move(data), d.usb_device, d.serial});
  }
  return listed;
}

std::vector<json> enumerate_announcements(const std::vector<EnumeratedDevice>& devices) {
  std::vector<json> out;
  for (auto& g : group_listing(enumerated_listing(devices))) out.push_back(std::move(g.data));
  return out;
}

std::vector<EnumeratedDevice> held_test_listing() {
  const char* path = std::getenv("QUARND_TEST_UDEV_LISTING");
  if (path == nullptr || *path == '\0') return {};
  log::info(kTarget, "udev listing held", {{"file", path}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    if (in) {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<EnumeratedDevice> out;
  const json listed = json::parse(text, nullptr, false);
  if (!listed.is_array()) return out;
  for (const json& d : listed) {
    if (!d.is_object()) continue;
    EnumeratedDevice e;
    e.id = d.value("id", "");
    e.name = d.value("name", "unknown");
    e.subsystem = d.value("subsystem", "unknown");
    if (auto keys = d.find("keys"); keys != d.end() && keys->is_object()) e.keys = *keys;
    e.usb_device = d.value("usb_device", false);
    e.serial = d.value("serial", "");
    out.push_back(std::move(e));
  }
  return out;
}

quarn::Result<std::vector<EnumeratedDevice>> enumerate_devices(const std::vector<std::string>& subsystems) {
  std::vector<EnumeratedDevice> out;
  auto scanned = scan_devices(subsystems, [&](const DeviceFields& f) { out.push_back(enumerated_device(f)); });
  if (!scanned.ok()) return std::move(scanned).error();
  return out;
}

quarn::Result<std::vector<GroupedDevice>> list_present_devices(const std::vector<std::string>& subsystems) {
  std::vector<GroupedDevice> out;
  auto scanned = scan_devices(subsystems, [&](DeviceFields f) {
    f.action = "add";
    out.push_back(grouped_device(f));
  });
  if (!scanned.ok()) return std::move(scanned).error();
  return out;
}

asio::awaitable<quarn::Status> UdevAdapter::run(Sender<Event> raw_tx) {
  log::debug(kTarget, "udev adapter started");
  BlockingLoop loop = [adapter = *this, tx = std::move(raw_tx)](const StopSignal& stop) mutable {
    return udev_monitor_loop(adapter, tx, stop);
  };
  quarn::Status result = co_await run_blocking_loop("quarnd-udev", std::move(loop));
  co_return result;
}

struct UdevMonitor {
  UdevPtr<udev> context;
  UdevPtr<udev_monitor> monitor;
  int fd = -1;
};

quarn::Result<std::shared_ptr<UdevMonitor>> open_udev_monitor(const std::vector<std::string>& subsystems,
                                                             int receive_buffer_bytes) {
  auto m = std::make_shared<UdevMonitor>();
  m->context.reset(udev_new());
  if (!m->context) return udev_error(0);
  errno = 0;
  m->monitor.reset(udev_monitor_new_from_netlink(m->context.get(), "udev"));
  if (!m->monitor) return udev_error(0);
  for (const auto& s : subsystems) {
    if (auto ok = check_subsystem(s); !ok.ok()) return std::move(ok).error();
    if (int r = udev_monitor_filter_add_match_subsystem_devtype(m->monitor.get(), s.c_str(), nullptr); r < 0)
      return udev_error(r);
  }
  if (receive_buffer_bytes > 0) {
    if (int r = udev_monitor_set_receive_buffer_size(m->monitor.get(), receive_buffer_bytes); r < 0)
      log::debug(kTarget, "cannot set the udev monitor's receive buffer", {{"error", quarn::Error::os_text(-r)}});
  }
  if (int r = udev_monitor_enable_receiving(m->monitor.get()); r < 0) return udev_error(r);
  m->fd = udev_monitor_get_fd(m->monitor.get());
  if (m->fd < 0) return udev_error(m->fd);
  return m;
}

namespace {

// The monitor thread's state between wake-ups: the devices it knows, the
// USB groups still held, and how the last burst of messages went.
class MonitorLoop {
 public:
  using Clock = DeviceGroups::Clock;

  MonitorLoop(const UdevAdapter& adapter, Sender<Event>& raw_tx, const StopSignal& stop)
      : adapter_(adapter),
        lister_(adapter.list_devices ? adapter.list_devices : DeviceLister(list_present_devices)),
        raw_tx_(raw_tx),
        stop_(stop),
        groups_(adapter.group_quiet, adapter.group_max_hold),
        last_message_(Clock::now()) {}

  // What the loop knows at its start: the listing start-up announced, or
  // one made silently now. A resync after an overrun reports only the
  // difference with it, and the removal of a device listed is grouped.
  void seed(const std::vector<GroupedDevice>& listed) {
    groups_.seed(listed);
    known_ = as_known(listed);
    listed_ = true;
  }
  void seed() {
    auto listed = lister_(adapter_.subsystems);
    if (!listed) {
      log::debug(kTarget, "udev device list failed", {{"error", listed.error().message}});
      return;
    }
    seed(listed.value());
  }

  // The wait until the next held group is due, or the quiet second after a
  // burst, or none (-1): an idle monitor never wakes, but once after a burst.
  int timeout_ms() const {
    int ms = burst_ended_ ? ms_until(last_message_ + kQuiet) : -1;
    if (auto due = groups_.next_due()) ms = ms < 0 ? ms_until(*due) : std::min(ms, ms_until(*due));
    return ms;
  }

  // Sends the groups whose hold is over. False once the queue is closed or
  // the loop is told to stop, as for every step that sends.
  bool release_due() {
    groups_.release_due(Clock::now(), ready_);
    return send_ready();
  }

  // Woken with nothing to read: once a burst is followed by a quiet second,
  // the memory it used is settled. The devices it left present, and their
  // groups, were noted among thousands that are gone, each keeping a page in
  // use; copied afresh they are packed together, and the pages go back to
  // the system.
  void settle_if_quiet() {
    if (!burst_ended_ || Clock::now() - last_message_ < kQuiet) return;
    known_ = KnownDevices(known_.begin(), known_.end());
    groups_.compact();
    release_free_memory();
    burst_ended_ = false;
  }

  // Reads every message queued on the monitor, skipping those udev itself
  // would misread. Sets `overrun` when the kernel dropped messages (what is
  // still queued is good).
  bool drain(const UdevMonitor& m, bool& overrun) {
    last_message_ = Clock::now();
    for (;;) {
      bool empty = false;
      switch (drop_udev_message_with_empty_tags(m.fd)) {
        case UdevPeek::Readable:
          break;
        case UdevPeek::Empty:
          empty = true;
          break;
        case UdevPeek::Dropped:
          log::debug(kTarget, "udev message with an empty tag list skipped");
          continue;
        case UdevPeek::Overrun:
          overrun = true;
          continue;
      }
      if (empty) break;
      errno = 0;
      UdevPtr<udev_device> d(udev_monitor_receive_device(m.monitor.get()));
      if (!d) {
        if (errno == ENOBUFS) {
          overrun = true;
          continue;
        }
        break;
      }
      if (!take(read_device(d.get()))) return false;
    }
    end_burst_if_large();
    return true;
  }

  // After an overrun, lists the devices afresh and sends what changed
  // meanwhile as udev would have.
  bool resync() {
    log::warn(kTarget, "udev monitor overrun, resynchronising");
    auto listed = lister_(adapter_.subsystems);
    if (!listed) {
      log::debug(kTarget, "udev device list failed", {{"error", listed.error().message}});
      return true;
    }
    KnownDevices present = as_known(listed.value());
    for (auto& device : resync_changes(known_, present)) groups_.take(std::move(device), Clock::now(), ready_);
    known_ = std::move(present);
    listed_ = true;
    return send_ready();
  }

 private:
  static constexpr std::chrono::milliseconds kQuiet{1000};
  // Messages handled since this thread's cache was last handed back.
  static constexpr size_t kFlushAfter = 256;

  static int ms_until(Clock::time_point t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kQuiet.count()));
  }

  bool take(const DeviceFields& fields) {
    GroupedDevice device = grouped_device(fields);
    const std::string id = device.data.value("id", "");
    const std::string action = device.data.value("action", "");
    // The monitor opens before the start-up listing, so what it queued
    // meanwhile overlaps the listing: a device plugged while it was listed
    // comes again with its "add", and one unplugged before the listing
    // reached it comes with its unbinds and removes, about a device never
    // told. Neither is news. Nor is an "add" replayed later for a present
    // device (udevadm trigger): one plug is one connection. Without a
    // listing of its own the loop cannot tell, and passes everything.
    auto known = known_.find(id);
    if (action == "add" && known != known_.end()) {
      if (same_device(known->second, device)) {
        note_device(known_, fields, device);
        return true;
      }
      // Another device where a known one was (its removal lost to an
      // overrun, or never sent): the one before has gone, with everything
      // below it, and this one is new.
      withdraw(id);
      known = known_.end();
    }
    if (listed_ && known == known_.end() && action != "add" && action != "move") return true;
    note_device(known_, fields, device);
    groups_.take(std::move(device), Clock::now(), ready_);
    ++since_flush_;
    return send_ready();
  }

  // Tells the known device at `id` and those below it gone, deepest first,
  // as udev would have.
  void withdraw(const std::string& id) {
    std::vector<std::string> gone;
    for (const auto& [path, d] : known_)
      if (path == id || (path.starts_with(id) && path[id.size()] == '/')) gone.push_back(path);
    std::sort(gone.begin(), gone.end(), std::greater<>());
    for (const auto& path : gone) {
      auto it = known_.find(path);
      GroupedDevice d = std::move(it->second);
      known_.erase(it);
      d.data["action"] = "remove";
      groups_.take(std::move(d), Clock::now(), ready_);
    }
  }

  // Drained after a burst: this thread's cache of freed blocks goes back
  // before it sleeps, perhaps for hours.
  void end_burst_if_large() {
    if (since_flush_ < kFlushAfter) return;
    release_thread_cache();
    since_flush_ = 0;
    burst_ended_ = true;
  }

  bool send_ready() {
    bool open = true;
    for (auto& data : ready_)
      if (open)
        open = raw_tx_.send_blocking(new_event("udev.change", AdapterSource::Udev, std::move(data)), stop_.predicate());
    ready_.clear();
    return open;
  }

  const UdevAdapter& adapter_;
  const DeviceLister lister_;
  Sender<Event>& raw_tx_;
  const StopSignal& stop_;
  KnownDevices known_;
  // Whether `known_` comes from a listing (else a failed one left it
  // partial, and a device it lacks may be one present all along).
  bool listed_ = false;
  DeviceGroups groups_;
  std::vector<json> ready_;
  size_t since_flush_ = 0;
  bool burst_ended_ = false;
  Clock::time_point last_message_;
};

}  // namespace

quarn::Status udev_monitor_loop(const UdevAdapter& adapter, Sender<Event>& raw_tx, const StopSignal& stop) {
  // The first run reads from the monitor start-up opened before its
  // listing: what it has received since is reported against that listing.
  std::shared_ptr<UdevMonitor> handed;
  std::vector<GroupedDevice> listed;
  if (adapter.handed) {
    std::lock_guard lock(adapter.handed->lock);
    handed = std::move(adapter.handed->monitor);
    listed = std::move(adapter.handed->listed);
    adapter.handed->listed.clear();
  }
  MonitorLoop loop(adapter, raw_tx, stop);
  if (!handed) {
    auto opened = open_udev_monitor(adapter.subsystems, adapter.receive_buffer_bytes);
    if (!opened) return std::move(opened).error();
    handed = std::move(opened).value();
    loop.seed();
  } else {
    loop.seed(listed);
    listed = {};
  }
  const UdevMonitor& monitor = *handed;
  const auto queue_gone = stop.raise_when_receiver_gone(raw_tx);
  // The loop ends on its stop signal, raised when the run goes or the
  // raw-event queue closes.
  for (;;) {
    auto woke = wait_readable(monitor.fd, stop, loop.timeout_ms());
    if (!woke) return std::move(woke).error();
    if (*woke == Wake::Stopped) return {};
    if (*woke == Wake::TimedOut) {
      if (!loop.release_due()) return {};
      loop.settle_if_quiet();
      continue;
    }
    // What came by now counts before a held group is told: a wake that comes
    // late (a loaded machine) still finds the members that came in time.
    bool overrun = false;
    if (!loop.drain(monitor, overrun)) return {};
    if (overrun && !loop.resync()) return {};
    if (!loop.release_due()) return {};
  }
}

}  // namespace quarnd
