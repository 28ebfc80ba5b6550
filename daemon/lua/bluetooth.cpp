// quarn.bluetooth: power, powered, connect, disconnect, scan and devices.
// Every call runs its D-Bus exchange on its own detached thread with its own
// system-bus connection. Actions return at once and only log a failure;
// queries wait for their thread's answer, at most a few seconds, and give nil
// on any failure. No Lua value leaves the Lua thread.
#include <system_error>
#include <thread>
#include <variant>

#include "daemon/adapters/dbus.hpp"
#include "daemon/adapters/dbus_adapters.hpp"
#include "daemon/core/device_facts.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/log.hpp"
#include "daemon/lua/runtime_internal.hpp"

namespace quarnd::lua {

namespace {

// Every call in this file is addressed to this bus name; the three interface names below select
// the adapter, device and property interfaces on its objects.
constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// How long a query holds the Lua thread before it gives nil.
constexpr std::chrono::milliseconds kQueryLimit{5000};

// One entry of the devices answer, filled on the call thread and turned into a Lua table only on
// the Lua thread, so it holds plain values and no Lua references.
struct BluetoothDevice {
  std::string address;
  std::string name;
  bool connected = false;
  bool paired = false;
};


// The adapter with the lowest object path, so that every call with the same
// set of adapters uses the same one.
quarn::Result<std::string> find_bluetooth_adapter(sd_bus* bus) {
  // A failure to list BlueZ's managed objects is passed on unchanged; otherwise the first object
  // carrying the adapter interface is the answer.
  auto objects = bluez_managed_objects(bus);
  if (!objects) return std::move(objects).error();
  for (const auto& [path, interfaces] : objects->items())
    if (dbus::member(interfaces, kAdapter)) return path;
  return quarn::Error("no Bluetooth adapter found");
}

// `on` matters only for Power and Scan, and the address only for Connect and Disconnect.
enum class Action { Power, Connect, Disconnect, Scan };

const char* action_name(Action a) {
  switch (a) {
    case Action::Power: return "power";
    case Action::Connect: return "connect";
    case Action::Disconnect: return "disconnect";
    case Action::Scan: return "scan";
  }
  // Reached only for a value outside the four cases; the text is used only in log lines.
  return "?";
}

// Opens a fresh system-bus connection, finds the adapter, builds one method call for the action
// and waits up to kActionLimit for its reply.
quarn::Status perform(Action action, bool on, const std::string& address) {
  auto opened = dbus::open_bus(dbus::BusType::System, dbus::kPeerLimit);
  if (!opened) return std::move(opened).error();
  sd_bus* bus = opened->get();
  auto adapter = find_bluetooth_adapter(bus);
  if (!adapter) return std::move(adapter).error();
  // Starts as an error so that a case which builds no message makes the check after the switch
  // return instead of sending anything.
  quarn::Result<dbus::Message> m = quarn::Error("");
  switch (action) {
    case Action::Power:
      m = dbus::new_call(bus, kBluez, adapter->c_str(), kProperties, "Set");
      if (m) {
        // Properties.Set takes the interface, the property name and a variant; "b" with 1 or 0
        // writes Powered as a boolean, so on=true appends 1.
        if (int r = sd_bus_message_append(m->get(), "ssv", kAdapter, "Powered", "b", on ? 1 : 0); r < 0)
          return dbus::errno_error(r);
      }
      break;
    case Action::Scan:
      m = dbus::new_call(bus, kBluez, adapter->c_str(), kAdapter, on ? "StartDiscovery" : "StopDiscovery");
      break;
    case Action::Connect:
    case Action::Disconnect: {
      // With adapter path P and address 01:23:45:67:89:AB the loop below gives
      // P/dev_01_23_45_67_89_AB, since colons are not allowed in an object path.
      std::string path = *adapter + "/dev_" + address;
      for (char& c : path)
        if (c == ':') c = '_';
      // Script text becomes part of the path: it must stay one element below
      // the adapter and be a valid object path.
      if (address.find('/') != std::string::npos || !sd_bus_object_path_is_valid(path.c_str()))
        return quarn::Error("invalid device object path: " + path);
      m = dbus::new_call(bus, kBluez, path.c_str(), kDevice, action == Action::Connect ? "Connect" : "Disconnect");
      break;
    }
  }
  if (!m) return std::move(m).error();
  auto reply = dbus::call(bus, m->get(), dbus::kActionLimit);
  // Only success matters: the reply body is never read.
  if (!reply) return std::move(reply).error();
  return {};
}

// Follows the same connection and adapter steps as perform, then reads Powered through
// Properties.Get.
quarn::Result<bool> query_powered() {
  auto opened = dbus::open_bus(dbus::BusType::System, dbus::kPeerLimit);
  if (!opened) return std::move(opened).error();
  sd_bus* bus = opened->get();
  auto adapter = find_bluetooth_adapter(bus);
  if (!adapter) return std::move(adapter).error();
  auto m = dbus::new_call(bus, kBluez, adapter->c_str(), kProperties, "Get");
  if (!m) return std::move(m).error();
  if (int r = sd_bus_message_append(m->get(), "ss", kAdapter, "Powered"); r < 0) return dbus::errno_error(r);
  auto reply = dbus::call(bus, m->get(), dbus::kPeerLimit);
  if (!reply) return std::move(reply).error();
  // The reply must hold exactly one variant; any other signature is an error rather than a guess.
  const char* sig = sd_bus_message_get_signature(reply->get(), true);
  if (!sig || std::string_view(sig) != "v") return quarn::Error("unexpected Get reply");
  auto v = dbus::dbus_value_to_json(reply->get());
  if (!v) return std::move(v).error();
  // A Powered value that is not a boolean reads as false, not as an error.
  return v->is_boolean() && v->get<bool>();
}

// Needs no adapter lookup: every object with the device interface is listed, whichever adapter it
// sits under.
quarn::Result<std::vector<BluetoothDevice>> query_devices() {
  auto opened = dbus::open_bus(dbus::BusType::System, dbus::kPeerLimit);
  if (!opened) return std::move(opened).error();
  auto objects = bluez_managed_objects(opened->get());
  if (!objects) return std::move(objects).error();
  std::vector<BluetoothDevice> list;
  // A missing or non-string Address becomes "unknown", and a missing or non-boolean flag becomes
  // false, so a partly known device is still listed.
  auto text = [](const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string("unknown"); };
  auto flag = [](const json* v) { return v && v->is_boolean() && v->get<bool>(); };
  for (const auto& [path, interfaces] : objects->items()) {
    const json* props = dbus::member(interfaces, kDevice);
    if (!props) continue;
    BluetoothDevice d;
    d.address = text(dbus::member(*props, "Address"));
    d.name = bluez_device_name(*props);
    d.connected = flag(dbus::member(*props, "Connected"));
    d.paired = flag(dbus::member(*props, "Paired"));
    list.push_back(std::move(d));
  }
  return list;
}

// Starts `body` on a detached thread; a thread that cannot start is a Lua error.
template <class F>
void start_call_thread(lua_State* L, F&& body) {
  std::string failure;
  // luaL_error does not return, so it is called only after the catch handler has ended, with the
  // message copied out of the exception first.
  try {
    std::thread(std::forward<F>(body)).detach();
    return;
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  luaL_error(L, "cannot start the Bluetooth call thread: %s", failure.c_str());
}

void start_action(lua_State* L, Action action, bool on, std::string address) {
  // The lambda owns copies of its arguments, so nothing it touches belongs to the Lua state or to
  // the caller's stack once this returns.
  start_call_thread(L, [action, on, address = std::move(address)] {
    try {
      auto done = perform(action, on, address);
      if (!done)
        log::warn(kTarget, std::string("quarn.bluetooth.") + action_name(action) + " failed: " + done.error().message);
    } catch (const std::exception& e) {
      log::error(kTarget, "the Bluetooth action's runtime cannot be built", {{"error", e.what()}});
    } catch (...) {
      log::error(kTarget, "the Bluetooth action's runtime cannot be built", {{"error", "unknown exception"}});
    }
  });
}

// Runs `query` on its own thread and waits for it at most kQueryLimit; the
// answer, or nullopt on failure, time-out or a thread that died.
template <class T>
std::optional<T> run_query(lua_State* L, quarn::Result<T> (*query)()) {
  // The sending end moves into the thread; this thread keeps the receiving end.
  auto [reply, answer] = make_oneshot<quarn::Result<T>>();
  start_call_thread(L, [query, reply = std::move(reply)]() mutable {
    // Preset so that the thread sends an error even when the query throws.
    quarn::Result<T> result = quarn::Error("no result");
    try {
      result = query();
    } catch (const std::exception& e) {
      result = quarn::Error(std::string("the Bluetooth query's runtime cannot be built: ") + e.what());
    } catch (...) {
      result = quarn::Error("the Bluetooth query's runtime cannot be built");
    }
    reply.send(std::move(result));
  });
  bool timed_out = false;
  auto got = answer.recv_blocking_for(kQueryLimit, timed_out);
  // A time-out, a missing answer and a query error all become nullopt; the detached thread is not
  // stopped by a time-out.
  if (!got || !got->ok()) return std::nullopt;
  return std::move(got->value());
}

int l_power(lua_State* L) {
  // lua_toboolean reads nil or a missing argument as false, so power() with no argument turns the
  // adapter off.
  start_action(L, Action::Power, lua_toboolean(L, 1) != 0, "");
  return 0;
}

int l_scan(lua_State* L) {
  start_action(L, Action::Scan, lua_toboolean(L, 1) != 0, "");
  return 0;
}

int l_connect(lua_State* L) {
  // `on` is ignored for this action; the address text is checked for path safety in perform.
  start_action(L, Action::Connect, false, arg_text(L, 1));
  return 0;
}

int l_disconnect(lua_State* L) {
  start_action(L, Action::Disconnect, false, arg_text(L, 1));
  return 0;
}

int l_powered(lua_State* L) {
  // False means the adapter reports itself off; nil means the query failed or took longer than
  // kQueryLimit.
  auto on = run_query<bool>(L, &query_powered);
  if (on)
    lua_pushboolean(L, *on);
  else
    lua_pushnil(L);
  return 1;
}

int l_devices(lua_State* L) {
  auto list = run_query<std::vector<BluetoothDevice>>(L, &query_devices);
  if (!list) {
    lua_pushnil(L);
    return 1;
  }
  // The array part is presized to the device count, and each entry is a table of four fields.
  lua_createtable(L, static_cast<int>(list->size()), 0);
  lua_Integer i = 0;
  for (const auto& d : *list) {
    lua_createtable(L, 0, 4);
    lua_pushlstring(L, d.address.data(), d.address.size());
    lua_setfield(L, -2, "address");
    lua_pushlstring(L, d.name.data(), d.name.size());
    lua_setfield(L, -2, "name");
    lua_pushboolean(L, d.connected);
    lua_setfield(L, -2, "connected");
    lua_pushboolean(L, d.paired);
    lua_setfield(L, -2, "paired");
    // Pops the device table into the list at the next index, counting from 1.
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

}  // namespace

// Every function is wrapped by guarded and bound to rt; the table is stored as quarn.bluetooth.
// quarn_index must not be a negative relative index, because the new table is on top of the stack
// when it is used.
void register_bluetooth_functions(lua_State* L, int quarn_index, LuaRuntime& rt) {
  lua_newtable(L);
  set_native(L, -1, "power", guarded<l_power>, rt);
  set_native(L, -1, "powered", guarded<l_powered>, rt);
  set_native(L, -1, "connect", guarded<l_connect>, rt);
  set_native(L, -1, "disconnect", guarded<l_disconnect>, rt);
  set_native(L, -1, "scan", guarded<l_scan>, rt);
  set_native(L, -1, "devices", guarded<l_devices>, rt);
  lua_setfield(L, quarn_index, "bluetooth");
}

}  // namespace quarnd::lua
