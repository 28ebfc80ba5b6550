// udev netlink messages, through the path the udev adapter reads them:
// libudev's monitor receives the message and parses it into a device, the
// adapter reads the device's fields and maps them to "udev.change" data.
//
// The fuzzer runs in a network namespace of its own (it needs root), where
// each input is sent on the uevent netlink family to the udev group, as
// udev sends a processed device, and received by a libudev monitor. An
// input whose first byte is even is the message's property block
// ("KEY=value" entries, each ended by a NUL) behind a well-formed header;
// one whose first byte is odd is the whole message, header included.
//
// Checked for every message:
// - it makes at most one device;
// - the device's action, subsystem and the properties the events use are
//   the message's (the last entry of a repeated key; a value with a control
//   character may end there, as libudev cuts some of them);
// - the event data has its fifteen keys: texts that are valid UTF-8 (the
//   received bytes with invalid sequences replaced), the five input flags
//   true exactly for a property "1", the six USB/vendor texts null exactly
//   when the property is absent; and it can be written as JSON.
#include <arpa/inet.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/adapters/udev.hpp"
#include "shared/utf8.hpp"
#include "tests/support/uevent_inject.hpp"

using quarnd::json;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

struct Wire {
  int sender = -1;
  udev* u = nullptr;
  udev_monitor* monitor = nullptr;

  Wire() {
    if (::unshare(CLONE_NEWNET) != 0) fail("the udev target needs a network namespace of its own (run as root)");
    sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    if (sender < 0 || ::bind(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("uevent socket");
    u = udev_new();
    monitor = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
    if (!monitor || udev_monitor_enable_receiving(monitor) < 0) fail("libudev monitor");
  }

  void send(const std::string& msg) {
    if (!quarn::test::send_uevent(sender, msg)) fail("sendmsg", std::strerror(errno));
  }
};


// The last value of each key of a property block.
std::map<std::string, std::string> entries(std::string_view block) {
  std::map<std::string, std::string> out;
  while (!block.empty()) {
    size_t end = block.find('\0');
    std::string_view entry = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return out;
}

constexpr char kControl[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";

constexpr const char* kUsedProperties[] = {
    "ID_MODEL",         "NAME",           "ID_INPUT_KEYBOARD", "ID_INPUT_MOUSE", "ID_INPUT_JOYSTICK",
    "ID_INPUT_TOUCHPAD", "ID_INPUT_TABLET", "ID_USB_CLASS",      "ID_USB_INTERFACES", "ID_VENDOR",
    "ID_VENDOR_ID",     "ID_MODEL_ID",    "DEVPATH_OLD",
};

void check_data(const quarnd::DeviceFields& f, const json& d) {
  if (!d.is_object() || d.size() != 15) fail("fifteen keys", d.dump(-1, ' ', false, json::error_handler_t::replace));
  try {
    (void)d.dump();
  } catch (const json::exception& e) {
    fail("the data can be written as JSON", e.what());
  }
  for (const char* key : {"action", "id", "name", "subsystem"})
    if (!d[key].is_string() || !quarn::is_valid_utf8(d[key].get<std::string>())) fail("a UTF-8 text", key);
  const std::pair<const char*, const char*> flags[] = {{"id_input_keyboard", "ID_INPUT_KEYBOARD"},
                                                       {"id_input_mouse", "ID_INPUT_MOUSE"},
                                                       {"id_input_joystick", "ID_INPUT_JOYSTICK"},
                                                       {"id_input_touchpad", "ID_INPUT_TOUCHPAD"},
                                                       {"id_input_tablet", "ID_INPUT_TABLET"}};
  for (auto [key, prop] : flags) {
    auto it = f.properties.find(prop);
    if (d[key] != json(it != f.properties.end() && it->second == "1")) fail("a flag is true exactly for \"1\"", key);
  }
  const std::pair<const char*, const char*> texts[] = {{"id_usb_class", "ID_USB_CLASS"},
                                                       {"id_usb_interfaces", "ID_USB_INTERFACES"},
                                                       {"id_vendor", "ID_VENDOR"},
                                                       {"id_model", "ID_MODEL"},
                                                       {"vendor_id", "ID_VENDOR_ID"},
                                                       {"product_id", "ID_MODEL_ID"}};
  for (auto [key, prop] : texts) {
    auto it = f.properties.find(prop);
    if (it == f.properties.end() ? !d[key].is_null() : d[key] != json(quarn::lossy_utf8(it->second)))
      fail("a text is the property, or null without it", key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Wire wire;
  if (size == 0 || size > 4096) return -1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool whole = data[0] & 1;
  if (whole && rest.empty()) return -1;  // netlink sends no empty message
  const std::string message = whole ? std::string(rest) : quarn::test::udev_message(rest);
  wire.send(message);

  // As the adapter's loop does: a message with an empty tag list is taken
  // off before libudev reads it (reading one crashes libudev), and only
  // such a message is.
  const bool empty_tags =
      quarnd::udev_message_has_empty_tags({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
  const auto peek = quarnd::drop_udev_message_with_empty_tags(udev_monitor_get_fd(wire.monitor));
  if ((peek == quarnd::UdevPeek::Dropped) != empty_tags)
    fail("exactly a message with an empty tag list is dropped");
  if (empty_tags) return 0;
  udev_device* d = udev_monitor_receive_device(wire.monitor);
  if (!d) return 0;
  udev_device* again = udev_monitor_receive_device(wire.monitor);
  if (again) {
    udev_device_unref(again);
    udev_device_unref(d);
    fail("one message makes at most one device");
  }
  quarnd::DeviceFields f = quarnd::read_device(d);
  udev_device_unref(d);

  if (!whole) {
    auto sent = entries(rest);
    auto check = [&](const std::optional<std::string>& got, const char* key) {
      auto it = sent.find(key);
      // libudev cuts some values at a control character (a subsystem at
      // its first newline): such a value may end right before one.
      if (it != sent.end() && got && got->size() < it->second.size() &&
          it->second.compare(0, got->size(), *got) == 0 &&
          std::string_view(kControl).find(it->second[got->size()]) != std::string_view::npos)
        return;
      if (it == sent.end() ? !got : got && *got == it->second) return;
      fail("the device's value is the message's",
           std::string(key) + ": got " + (got ? "\"" + *got + "\"" : "none") + ", sent " +
               (it == sent.end() ? "none" : "\"" + it->second + "\""));
    };
    check(f.action, "ACTION");
    check(f.subsystem, "SUBSYSTEM");
    for (const char* key : kUsedProperties) {
      auto it = f.properties.find(key);
      check(it == f.properties.end() ? std::nullopt : std::optional<std::string>(it->second), key);
    }
  }
  json event_data = quarnd::device_event_data(f);
  check_data(f, event_data);
  quarnd::Event ev = quarnd::device_event(f);
  if (ev.event != "udev.change" || ev.data != event_data) fail("the event carries the data");
  return 0;
}
