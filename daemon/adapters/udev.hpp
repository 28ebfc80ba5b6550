// The udev adapter: device events after udev has processed them, from
// libudev's "udev" netlink source, restricted to the configured subsystems.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/adapters/blocking_loop.hpp"
#include "daemon/adapters/device_groups.hpp"
#include "daemon/adapters/startup.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/queue.hpp"
#include "shared/result.hpp"

struct udev_device;

namespace quarnd {

// What the adapter reads of one libudev device, as raw bytes.
struct DeviceFields {
  std::optional<std::string> action;
  std::optional<std::string> syspath;
  std::optional<std::string> subsystem;
  std::optional<std::string> devnode;
  std::optional<std::string> sysname;
  std::optional<std::string> devtype;
  std::map<std::string, std::string> properties;  // only those the events use
};

// The fields of a device received from or listed by libudev.
DeviceFields read_device(udev_device* device);

// libudev crashes (a write through a null pointer) when any property is
// read of a device whose message holds a TAGS or CURRENT_TAGS entry that
// names no tag ("TAGS=", "TAGS=:"), which udev itself never sends. True for
// a message, as received from the monitor socket, that holds one.
bool udev_message_has_empty_tags(std::span<const uint8_t> message);

// A look at the next message of the monitor socket before libudev reads
// it: one with an empty tag list (see above) is taken off (Dropped); an
// overrun of the socket, which the look takes the report of, is Overrun;
// no message queued is Empty, and libudev must not read then (a message
// arriving meanwhile would be read unlooked at).
enum class UdevPeek { Readable, Dropped, Overrun, Empty };
UdevPeek drop_udev_message_with_empty_tags(int fd);

// The data of a "udev.change" event: action, id, name, subsystem, the five
// input booleans and the six USB/vendor texts (null when absent).
json device_event_data(const DeviceFields& device);
Event device_event(const DeviceFields& device);
// The five input booleans and the six USB/vendor texts alone.
json device_keys(const DeviceFields& device);
bool is_usb_device(const DeviceFields& device);
// ID_SERIAL_SHORT, empty when the device has none.
std::string serial_of(const DeviceFields& device);
// The device as the groups take it.
GroupedDevice grouped_device(const DeviceFields& device);

// The enumerated devices as the groups take them: each one's data as an
// "add" (action, id, name, subsystem and the input-type and USB keys).
std::vector<GroupedDevice> enumerated_listing(const std::vector<EnumeratedDevice>& devices);

// The start-up announcements: one "udev.enumerate" data per group of the
// enumerated devices (action, id, name, subsystem and the input-type and
// USB keys, a root's members' keys merged into it).
std::vector<json> enumerate_announcements(const std::vector<EnumeratedDevice>& devices);

// One device of the start-up enumeration: named by ID_MODEL, NAME, or its
// kernel name when that is valid UTF-8.
EnumeratedDevice enumerated_device(const DeviceFields& device);

// A test hook, inert unless QUARND_TEST_UDEV_LISTING names a file (only the
// suite sets it): start-up then holds its device listing open after the
// monitor has opened, logging "udev listing held", until that file exists
// (30 s at most), and lists the devices it holds besides the system's: a
// JSON array of {"id", "name", "subsystem", "usb_device", "keys", "serial"}. Devices
// that come or go while it is held are queued on the monitor, as they are
// when they come or go while a real listing runs.
std::vector<EnumeratedDevice> held_test_listing();

// libudev's devices of the given subsystems (all of them for an empty list),
// in its order.
quarn::Result<std::vector<EnumeratedDevice>> enumerate_devices(const std::vector<std::string>& subsystems);

// The "udev.change" data of every present device of the given subsystems,
// as an "add": the loop's view of what exists.
using DeviceLister =
    std::function<quarn::Result<std::vector<GroupedDevice>>(const std::vector<std::string>& subsystems)>;
quarn::Result<std::vector<GroupedDevice>> list_present_devices(const std::vector<std::string>& subsystems);

// A udev monitor socket filtered to a list of subsystems, receiving.
struct UdevMonitor;

// Opens one (all subsystems for an empty list), asking `receive_buffer_bytes`
// for its socket when positive.
quarn::Result<std::shared_ptr<UdevMonitor>> open_udev_monitor(const std::vector<std::string>& subsystems,
                                                             int receive_buffer_bytes);

// What start-up hands the adapter's first run: the monitor it opened before
// it listed the devices, and that listing. The run reads from that monitor,
// so that a device that comes or goes while the devices are listed is
// reported, and knows the listed devices as announced. Taken once.
struct UdevStart {
  std::mutex lock;
  std::shared_ptr<UdevMonitor> monitor;
  std::vector<GroupedDevice> listed;
};

struct UdevAdapter : AdapterHooks {
  std::vector<std::string> subsystems;
  // Receive buffer asked for the monitor socket: a burst larger than it
  // overruns the socket, after which the loop resynchronises.
  int receive_buffer_bytes = 4 * 1024 * 1024;
  // How the loop learns which devices exist; empty means libudev.
  DeviceLister list_devices;
  // How long a USB device's announcement waits for no further member to
  // come, and at most after its first member.
  std::chrono::milliseconds group_quiet{100};
  std::chrono::milliseconds group_max_hold{1000};
  // Set by start-up; a later run (a restart) opens its own monitor and
  // lists the devices silently.
  std::shared_ptr<UdevStart> handed;

  std::string name() const { return "udev"; }
  asio::awaitable<quarn::Status> run(Sender<Event> raw_tx);
};

// The monitor loop; runs on its own thread until the raw-event queue closes
// (success), `stop` is raised (success) or the monitor fails (its error).
quarn::Status udev_monitor_loop(const UdevAdapter& adapter, Sender<Event>& raw_tx, const StopSignal& stop);

}  // namespace quarnd
