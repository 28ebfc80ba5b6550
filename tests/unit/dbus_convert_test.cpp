// D-Bus values and signals read from hand-built messages: the JSON
// conversion, and what the adapters make of well- and ill-formed signals.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "daemon/adapters/dbus.hpp"
#include "daemon/adapters/dbus_adapters.hpp"
#include "daemon/adapters/power.hpp"

namespace quarnd {
namespace {

using dbus::Message;

// A peer connection over a socketpair: enough to build and seal messages
// without any bus.
class Builder {
 public:
  // The constructor gives one end of a socketpair to a fresh sd_bus connection and keeps the other
  // end as the peer. The bus is never attached to a broker, so the test can create and seal
  // messages without a running D-Bus daemon.
  Builder() {
    int sv[2];
    // Every setup step uses EXPECT rather than ASSERT, because ASSERT cannot return from a
    // constructor. If a step fails, it is reported and the later calls still run on whatever state
    // is left.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The peer end stays open for as long as the Builder lives, so the connection always has
    // another side. The destructor closes it.
    peer_ = sv[1];
    sd_bus* b = nullptr;
    EXPECT_GE(sd_bus_new(&b), 0);
    bus_.reset(b);
    // The same descriptor serves as both input and output for the connection, and sd_bus_start is
    // then called on it directly.
    EXPECT_GE(sd_bus_set_fd(b, sv[0], sv[0]), 0);
    EXPECT_GE(sd_bus_start(b), 0);
  }
  ~Builder() { ::close(peer_); }

  // Creates a signal on this builder's connection and wraps it in a Message. The body is empty
  // until the test appends to it.
  Message signal(const char* path, const char* iface, const char* member) {
    sd_bus_message* m = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(bus_.get(), &m, path, iface, member), 0);
    return Message(m);
  }
  // Seals and rewinds for reading.
  static void seal(const Message& m) {
    // A message must be sealed before it can be read. Here the cookie is 1 and the timeout 0,
    // since the message is never sent.
    ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
    // Rewinding with true moves the read cursor to the first top-level value. Without it, reads
    // would begin wherever appending left the message.
    ASSERT_GE(sd_bus_message_rewind(m.get(), true), 0);
  }

 private:
  dbus::Bus bus_;
  int peer_ = -1;
};

// Appends one value of each basic type, then a series of containers. The test reads them back in
// order and checks that every D-Bus type maps to the expected JSON value and JSON kind.
TEST(DbusValueToJson, EachTypeAndContainer) {
  Builder b;
  auto m = b.signal("/t", "t.T", "S");
  // Each signature character is matched with the argument at the same position. The "g" value is
  // the text "a{sv}" as a signature, not a container. The "h" value is descriptor 0.
  ASSERT_GE(sd_bus_message_append(m.get(), "ybnqiuxtdsogh", 200, 1, -3, 65535, -70000, 4000000000u,
                                  std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 2.5,
                                  "text", "/a/b", "a{sv}", 0),
            0);
  // The first count in each container append is the element count. Here "ay" holds three bytes: 1,
  // 2 and 255.
  ASSERT_GE(sd_bus_message_append(m.get(), "ay", 3, 1, 2, 255), 0);
  // A dictionary with q keys. 7 maps to a variant holding the string "seven", and 65535 maps to a
  // variant holding false. The expected JSON turns both keys into the strings "7" and "65535".
  ASSERT_GE(sd_bus_message_append(m.get(), "a{qv}", 2, 7, "s", "seven", 65535, "b", 0), 0);
  ASSERT_GE(sd_bus_message_append(m.get(), "a{sv}", 0), 0);
  ASSERT_GE(sd_bus_message_append(m.get(), "as", 0), 0);
  // A struct (isv) becomes a JSON array. Its variant holds a struct (ub) of 5 and true, which
  // becomes the inner array [5, true].
  ASSERT_GE(sd_bus_message_append(m.get(), "(isv)", -1, "x", "(ub)", 5, 1), 0);
  // A variant whose content is another variant, whose content is the int 42. Both wrappers are
  // dropped and only 42 remains.
  ASSERT_GE(sd_bus_message_append(m.get(), "v", "v", "v", "i", 42), 0);
  // A dictionary nested in a dictionary. The innermost variant holds "ad" of 0.5 and -1.0, giving
  // {"org.x": {"K": [0.5, -1.0]}}.
  ASSERT_GE(sd_bus_message_append(m.get(), "a{sa{sv}}", 1, "org.x", 1, "K", "ad", 2, 0.5, -1.0), 0);
  // A boolean dictionary key becomes the string "true" in the JSON object.
  ASSERT_GE(sd_bus_message_append(m.get(), "a{bs}", 1, 1, "yes"), 0);
  Builder::seal(m);

  // These are the twelve basic values from y to g. The descriptor is not in the list, so after the
  // loop the cursor rests on the "h" value.
  json want = json::array({200, true, -3, 65535, -70000, 4000000000u, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<uint64_t>::max(), 2.5, "text", "/a/b", "a{sv}"});
  // Each call reads one complete value and moves the cursor past it. The comparison is therefore
  // strictly by position.
  for (size_t i = 0; i < want.size(); ++i) {
    auto v = dbus::dbus_value_to_json(m.get());
    ASSERT_TRUE(v.ok()) << i << ": " << v.error().message;
    EXPECT_EQ(*v, want[i]) << "value " << i;
  }
  // t above the signed range stays an unsigned number, not a wrapped negative.
  {
    // Restarts from the first value, so the t value can be reached again and checked for its exact
    // kind, not just its numeric equality.
    sd_bus_message_rewind(m.get(), true);
    // Skipping seven values (y, b, n, q, i, u and x) leaves the cursor on t.
    for (int i = 0; i < 7; ++i) dbus::skip_value(m.get());
    auto t = dbus::dbus_value_to_json(m.get());
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->is_number_unsigned());
    EXPECT_EQ(t->dump(), "18446744073709551615");
    // Four more skips (d, s, o and g) bring the total to 7 + 1 + 4 = 12. The cursor is back on
    // "h", exactly where the first loop stopped.
    for (int i = 0; i < 4; ++i) dbus::skip_value(m.get());
  }
  // The fd is a number (its value in this process is not fixed).
  auto fd = dbus::dbus_value_to_json(m.get());
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(fd->is_number_integer());

  // The expected JSON for the eight containers, in the order they were appended after the basic
  // values.
  const json containers[] = {
      json::array({1, 2, 255}),
      json{{"7", "seven"}, {"65535", false}},
      json::object(),  // an empty dictionary is an object, never []
      json::array(),
      json::array({-1, "x", json::array({5, true})}),
      42,  // nested variants unwrap at any depth
      json{{"org.x", {{"K", {0.5, -1.0}}}}},
      json{{"true", "yes"}},
  };
  for (const auto& expect : containers) {
    auto v = dbus::dbus_value_to_json(m.get());
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(*v, expect);
    // nlohmann::json counts 5 and 5.0 as equal. Comparing the dumps as well catches a number of
    // the wrong kind, or an empty object that came out as [].
    EXPECT_EQ(v->dump(), expect.dump());
  }
  // Every appended value has now been read. A further read returns an error rather than a null
  // value.
  EXPECT_FALSE(dbus::dbus_value_to_json(m.get()).ok()) << "nothing left to read";
}

// The conversion counts every value it produces and stops with a "too large" error once the count
// passes the cap. The cap defaults to one value and can be set per call with another.
TEST(DbusValueToJson, ConversionPastTheCapFails) {
  Builder b;
  auto m = b.signal("/t", "t.T", "S");
  // Opens an array of bytes directly, since 120000 elements are too many to pass as arguments to a
  // single append call.
  ASSERT_GE(sd_bus_message_open_container(m.get(), 'a', "y"), 0);
  // Each element is appended with its own call. The argument points to a byte holding 1.
  for (int i = 0; i < 120000; ++i) ASSERT_GE(sd_bus_message_append_basic(m.get(), 'y', "\x01"), 0);
  ASSERT_GE(sd_bus_message_close_container(m.get()), 0);
  // A second top-level value follows the large array, so a later read with a small cap has
  // something to work on.
  ASSERT_GE(sd_bus_message_append(m.get(), "ai", 3, 1, 2, 3), 0);
  Builder::seal(m);

  // With the default cap, the 120000-byte array alone is too large. The test only checks that the
  // error message names the reason.
  auto big = dbus::dbus_value_to_json(m.get());
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message.find("too large"), std::string::npos) << big.error().message;

  // The same array under a larger cap converts; a small one fails on the
  // three-element array (four values with the array itself).
  sd_bus_message_rewind(m.get(), true);
  // A failed conversion leaves the cursor at an unknown point, hence the rewind above. Under a cap
  // of 200000, the array and its 120000 bytes, 120001 values in all, fit and convert.
  auto whole = dbus::dbus_value_to_json(m.get(), 200000);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 120000u);
  // The cursor now rests on "ai". The array plus its three integers makes four values, which is
  // more than a cap of 3.
  EXPECT_FALSE(dbus::dbus_value_to_json(m.get(), 3).ok());
}

// The address comes only from a final path segment that begins with "dev_". Its underscores become
// colons. The result is empty when there is no such segment, when it is empty after the prefix, or
// when another segment follows it.
TEST(DeviceAddressFromPath, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF"},
      {"/org/bluez/hci0/dev_aa_bb", "aa:bb"},
      {"/org/bluez/hci0", ""},
      {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/sep1", ""},
      {"/org/bluez/hci0/dev_AA_BB/fd0", ""},
      {"dev_12", "12"},
      {"/x/dev_", ""},
      {"/x/dev", ""},
      {"", ""},
  };
  // Structured binding copies each pair of pointers. The path is streamed so that a failure names
  // the input that caused it.
  for (auto [path, want] : cases) EXPECT_EQ(device_address_from_path(path), want) << path;
}

// Checks that upower_normalized maps UPower's property names to snake_case keys, that it always
// yields the full set of keys, and that any value of the wrong JSON kind becomes null.
TEST(UpowerNormalized, TypesAndNulls) {
  // Percentage is given as the integer 57 but is expected back as a floating-point 57.0. State is
  // given as unsigned 2u and is expected as 2.
  auto n = upower_normalized(json{{"Percentage", 57}, {"TimeToEmpty", 5400}, {"State", 2u}, {"IsPresent", true}});
  EXPECT_TRUE(n["percentage"].is_number_float());
  EXPECT_EQ(n["percentage"].dump(), "57.0");
  EXPECT_EQ(n["time_to_empty"], 5400);
  EXPECT_EQ(n["state"], 2);
  EXPECT_EQ(n["is_present"], true);
  // The four keys given plus the eight that stay null make 12 keys. The output has all of them
  // even when the input lacks most.
  EXPECT_EQ(n.size(), 12u);
  for (const char* k : {"time_to_full", "battery_type", "online", "native_path", "model", "vendor", "serial",
                        "update_time"})
    EXPECT_TRUE(n[k].is_null()) << k;

  // Values of the wrong kind read as null: a float where an integer is
  // wanted, a negative unsigned, a string percentage, a number for a text.
  auto bad = upower_normalized(
      json{{"State", 2.0}, {"Type", -1}, {"Percentage", "57"}, {"TimeToFull", 1.5}, {"Model", 3}, {"Online", 1}});
  // Each of these inputs has the wrong kind for its key. For example, -1 is negative where an
  // unsigned type is wanted, and the integer 1 is not a boolean for online.
  for (const char* k : {"state", "battery_type", "percentage", "time_to_full", "model", "online"})
    EXPECT_TRUE(bad[k].is_null()) << k;
  // An empty input still gives the full key set, with every value null.
  EXPECT_TRUE(upower_normalized(json::object())["percentage"].is_null());
}

// ac_connected is true only when some device has Type 1 and Online true. battery_percent is the
// display device's Percentage, rounded half away from zero and clamped to the range 0 to 100. It
// is null when the device is not present or the value is missing or not finite.
TEST(UpowerSnapshot, Figures) {
  const json ac_on{{"Type", 1u}, {"Online", true}};
  const json ac_off{{"Type", 1u}, {"Online", false}};
  const json online_not_ac{{"Type", 2u}, {"Online", true}};
  // Builds a display-device object with only the two properties the snapshot looks at.
  auto display = [](json pct, bool present) { return json{{"Percentage", pct}, {"IsPresent", present}}; };
  struct Case {
    std::vector<json> devices;
    json display;
    bool ac;
    json percent;
  } cases[] = {
      {{}, display(20.5, true), false, 21},  // no line power; 20.5 rounds half away
      {{ac_on}, display(15.0, true), true, 15},
      {{ac_off, online_not_ac}, display(15.0, true), false, 15},
      {{ac_off, ac_on}, display(std::nan(""), true), true, nullptr},
      {{}, display(150.0, true), false, 100},
      {{}, display(-3.0, true), false, 0},
      {{}, display(80.0, false), false, nullptr},
      {{}, json::object(), false, nullptr},
      {{}, display(std::numeric_limits<double>::infinity(), true), false, nullptr},
  };
  // Taking the cases one by one: 20.5 rounds to 21, 150.0 clamps to 100, and -3.0 clamps to 0.
  // NaN, infinity, an absent battery and an empty object each give a null percent.
  for (const auto& c : cases) {
    // A device with Type 2 that is online does not count as line power, so the third case reports
    // no AC.
    auto s = upower_snapshot(c.devices, c.display);
    EXPECT_EQ(s["ac_connected"], c.ac) << c.display.dump();
    EXPECT_EQ(s["battery_percent"], c.percent) << c.display.dump();
  }
}

// Readings one after another: only the values that changed since they were
// last published go out, so the AC and battery events describe changes.
TEST(UpowerChanges, OnlyWhatChangedIsPublished) {
  // power_changes keeps this object as its memory of what was last sent. It starts out null, so
  // every field of the first reading is new.
  json published;
  const struct {
    json reading;
    json want;
  } steps[] = {
      {{{"ac_connected", true}, {"battery_percent", 80}}, {{"ac_connected", true}, {"battery_percent", 80}}},
      {{{"ac_connected", true}, {"battery_percent", 80}}, json::object()},
      {{{"ac_connected", false}, {"battery_percent", 80}}, {{"ac_connected", false}}},
      {{{"ac_connected", false}, {"battery_percent", 79}}, {{"battery_percent", 79}}},
      {{{"ac_connected", false}, {"battery_percent", 78}}, {{"battery_percent", 78}}},
      // The battery taken out: null once, then nothing more.
      {{{"ac_connected", false}, {"battery_percent", nullptr}}, {{"battery_percent", nullptr}}},
      {{{"ac_connected", false}, {"battery_percent", nullptr}}, json::object()},
      {{{"ac_connected", true}, {"battery_percent", 78}}, {{"ac_connected", true}, {"battery_percent", 78}}},
  };
  // Each call returns only the fields that differ from published and records them there. A null
  // percent is sent once as a change, then left out while it stays null.
  for (const auto& st : steps) EXPECT_EQ(power_changes(st.reading, published), st.want) << st.reading.dump();
  // After the last step, published holds the final reading in full. The updates within
  // power_changes are what build it.
  EXPECT_EQ(published, (json{{"ac_connected", true}, {"battery_percent", 78}}));
}

// upower_event_from returns an optional event and sets err when the body cannot be parsed. Each
// block builds one signal and checks either the event or the error.
TEST(UpowerSignals, EventsAndParseErrors) {
  Builder b;
  // The lambda seals the message before handing it to the parser, because an unsealed message
  // cannot be read.
  auto event = [&](Message& m, std::optional<quarn::Error>& err) {
    Builder::seal(m);
    return upower_event_from(m.get(), err);
  };
  {
    auto m = b.signal("/org/freedesktop/UPower", "org.freedesktop.UPower", "DeviceAdded");
    // DeviceAdded carries one object path. It becomes the event's device_path.
    sd_bus_message_append(m.get(), "o", "/org/freedesktop/UPower/devices/bat0");
    std::optional<quarn::Error> err;
    auto ev = event(m, err);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "power.device.added");
    EXPECT_EQ(ev->source, AdapterSource::Power);
    EXPECT_EQ(ev->data, (json{{"device_path", "/org/freedesktop/UPower/devices/bat0"}}));
  }
  {
    // An argument that is not an object path is a parse error, no event.
    auto m = b.signal("/org/freedesktop/UPower", "org.freedesktop.UPower", "DeviceRemoved");
    // The same text sent as "s" instead of "o" fails the type check. The result is no event and a
    // set error.
    sd_bus_message_append(m.get(), "s", "/not/a/path/type");
    std::optional<quarn::Error> err;
    EXPECT_FALSE(event(m, err));
    EXPECT_TRUE(err);
  }
  {
    // A PropertiesChanged signal on a device path with the UPower.Device interface becomes
    // power.device.changed. Its data carries the path, the properties, the invalidated names and a
    // normalized view.
    auto m = b.signal("/org/freedesktop/UPower/devices/bat0", "org.freedesktop.DBus.Properties", "PropertiesChanged");
    sd_bus_message_append(m.get(), "sa{sv}as", "org.freedesktop.UPower.Device", 2, "Percentage", "d", 57.0,
                          "TimeToEmpty", "x", int64_t{5400}, 1, "Energy");
    std::optional<quarn::Error> err;
    auto ev = event(m, err);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "power.device.changed");
    EXPECT_EQ(ev->data["path"], "/org/freedesktop/UPower/devices/bat0");
    // TimeToEmpty was sent as an int64 5400. It keeps its integer value in properties and appears
    // unchanged in the normalized view.
    EXPECT_EQ(ev->data["properties"], (json{{"Percentage", 57.0}, {"TimeToEmpty", 5400}}));
    EXPECT_EQ(ev->data["invalidated"], json::array({"Energy"}));
    EXPECT_EQ(ev->data["normalized"]["percentage"], 57.0);
    EXPECT_EQ(ev->data["normalized"]["time_to_empty"], 5400);
  }
  {
    // The daemon object's own properties: a generic signal event.
    auto m = b.signal("/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The changed interface here is UPower itself, not a device. The signal gets only the generic
    // event, with its interface, member and path, and none of its values.
    sd_bus_message_append(m.get(), "sa{sv}as", "org.freedesktop.UPower", 1, "OnBattery", "b", 1, 0);
    std::optional<quarn::Error> err;
    auto ev = event(m, err);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "power.upower.signal");
    // The data names the Properties interface, not the UPower interface given in the body. It is
    // the signal's own header interface.
    EXPECT_EQ(ev->data, (json{{"interface", "org.freedesktop.DBus.Properties"},
                              {"member", "PropertiesChanged"},
                              {"path", "/org/freedesktop/UPower"}}));
  }
  {
    // Properties too large to convert: {} and all-null normalized; the
    // invalidated names are still read.
    auto m = b.signal("/d", "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // Builds a body by hand whose single property holds 100001 bytes. The conversion of the
    // properties then goes past its cap.
    sd_bus_message_append(m.get(), "s", "org.freedesktop.UPower.Device");
    sd_bus_message_open_container(m.get(), 'a', "{sv}");
    sd_bus_message_open_container(m.get(), 'e', "sv");
    sd_bus_message_append(m.get(), "s", "Blob");
    sd_bus_message_open_container(m.get(), 'v', "ay");
    sd_bus_message_open_container(m.get(), 'a', "y");
    // Each byte counts as one value, so the properties dictionary is larger than the default cap
    // allows.
    for (int i = 0; i < 100001; ++i) sd_bus_message_append_basic(m.get(), 'y', "\x02");
    // Closes the byte array, the variant, the dictionary entry and the dictionary, in that order,
    // so the "as" can follow at the top level.
    for (int i = 0; i < 4; ++i) sd_bus_message_close_container(m.get());
    // The invalidated list is read after the properties fail to convert. This shows that the
    // parser moves past the oversized value instead of stopping.
    sd_bus_message_append(m.get(), "as", 1, "X");
    std::optional<quarn::Error> err;
    auto ev = event(m, err);
    ASSERT_TRUE(ev) << (err ? err->message : "");
    EXPECT_EQ(ev->data["properties"], json::object());
    EXPECT_EQ(ev->data["invalidated"], json::array({"X"}));
    EXPECT_TRUE(ev->data["normalized"]["percentage"].is_null());
  }
  {
    // A PropertiesChanged with the wrong body is a parse error.
    auto m = b.signal("/d", "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The body has only the interface name, with no dictionary or list after it. Reading the rest
    // fails, so there is no event and an error is set.
    sd_bus_message_append(m.get(), "s", "org.freedesktop.UPower.Device");
    std::optional<quarn::Error> err;
    EXPECT_FALSE(event(m, err));
    EXPECT_TRUE(err);
  }
}

// Each case seeds a fresh BluetoothDevices with what was already known, feeds it one signal, and
// compares the full list of events with the expected one. Order matters.
TEST(BluetoothSignals, Table) {
  Builder b;
  using Build = std::function<void(sd_bus_message*)>;
  // The address 11:22:33:44:55:66 that the cases expect comes from this path's final segment.
  const char* dev = "/org/bluez/hci0/dev_11_22_33_44_55_66";
  // A device the run already knows, from the device list or earlier signals.
  auto known = [&](json props) { return json{{dev, {{"org.bluez.Device1", std::move(props)}}}}; };
  // Known as paired and not connected, so a removal is reported and a Paired value of true is not
  // news.
  const json paired_phone = known({{"Name", "Phone"}, {"Paired", true}, {"Connected", false}});
  // Known only from a scan, and unpaired. A Paired value of true is then a new pairing, and its
  // removal is silent.
  const json found_phone = known({{"Alias", "Phone"}, {"Paired", false}});
  struct Case {
    const char* what;
    json devices;  // what the run knew before the signal (a GetManagedObjects answer)
    const char* path;
    const char* iface;
    const char* member;
    Build body;
    json want;  // the events: [{"event", "data"}...]
  };
  // Builds an InterfacesAdded body for path p with only the Device1 interface, holding n
  // properties taken from the variadic arguments.
  auto added = [](const char* p, int n, auto... props) {
    return [=](sd_bus_message* m) {
      sd_bus_message_append(m, "o", p);
      sd_bus_message_open_container(m, 'a', "{sa{sv}}");
      sd_bus_message_open_container(m, 'e', "sa{sv}");
      sd_bus_message_append(m, "s", "org.bluez.Device1");
      sd_bus_message_append(m, "a{sv}", n, props...);
      sd_bus_message_close_container(m);
      sd_bus_message_close_container(m);
    };
  };
  // Builds a PropertiesChanged body for Device1 with n properties. The trailing 0 is an empty
  // invalidated list.
  auto changed = [](int n, auto... props) {
    return [=](sd_bus_message* m) { sd_bus_message_append(m, "sa{sv}as", "org.bluez.Device1", n, props..., 0); };
  };
  // Shapes one expected event the same way the loop shapes the events it gets, so whole lists can
  // be compared.
  auto ev = [](const char* name, json data) { return json{{"event", name}, {"data", std::move(data)}}; };
  // The empty array that a case expects when the signal yields no events.
  const json none = json::array();
  const Case cases[] = {
      {"adapter only", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       [](sd_bus_message* m) {
         // An object that carries only Adapter1, with no Device1 interface, adds no device and
         // yields no event.
         sd_bus_message_append(m, "oa{sa{sv}}", "/org/bluez/hci0", 1, "org.bluez.Adapter1", 1, "Powered", "b", 1);
       },
       none},
      {"found by a scan, not paired", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       added(dev, 3, "Alias", "s", "11-22-33-44-55-66", "Paired", "b", 0, "RSSI", "n", -70), none},
      {"added without Paired", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       added(dev, 1, "Alias", "s", "Headset"), none},
      {"paired: alias, no name, no address", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       added(dev, 2, "Alias", "s", "Headset", "Paired", "b", 1),
       {ev("bluetooth.device.added", {{"path", dev},
                                      {"address", "11:22:33:44:55:66"},
                                      {"name", "Headset"},
                                      {"properties", {{"Alias", "Headset"}, {"Paired", true}}}})}},
      {"paired: neither name nor alias", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       added(dev, 2, "Address", "s", "AA:BB", "Paired", "b", 1),
       {ev("bluetooth.device.added",
           {{"path", dev}, {"address", "AA:BB"}, {"name", "unknown"}, {"properties", {{"Address", "AA:BB"}, {"Paired", true}}}})}},
      {"paired: name not a string, alias a string", nullptr, "/", "org.freedesktop.DBus.ObjectManager",
       "InterfacesAdded", added(dev, 3, "Name", "u", 7u, "Alias", "s", "A", "Paired", "b", 1),
       {ev("bluetooth.device.added", {{"path", dev},
                                      {"address", "11:22:33:44:55:66"},
                                      {"name", "unknown"},
                                      {"properties", {{"Name", 7}, {"Alias", "A"}, {"Paired", true}}}})}},
      {"added outside /org/bluez/", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       added("/org/bluezz/hci0/dev_11", 1, "Paired", "b", 1), none},
      {"added for /org/bluez itself", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       added("/org/bluez", 1, "Paired", "b", 1), none},
      {"added with a wrong signature", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
       [](sd_bus_message* m) { sd_bus_message_append(m, "s", "/org/bluez/hci0/dev_11"); }, none},
      {"paired device removed among others", paired_phone, "/", "org.freedesktop.DBus.ObjectManager",
       "InterfacesRemoved",
       [=](sd_bus_message* m) {
         // Device1 is one of three interfaces removed and the device was known to be paired, so a
         // single removed event follows. It carries only the path and the address.
         sd_bus_message_append(m, "oas", dev, 3, "org.freedesktop.DBus.Properties", "org.bluez.Device1", "org.bluez.MediaControl1");
       },
       {ev("bluetooth.device.removed", {{"path", dev}, {"address", "11:22:33:44:55:66"}})}},
      {"unpaired device goes out of range", found_phone, "/", "org.freedesktop.DBus.ObjectManager",
       "InterfacesRemoved", [=](sd_bus_message* m) { sd_bus_message_append(m, "oas", dev, 1, "org.bluez.Device1"); },
       none},
      {"unknown device removed", nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
       [=](sd_bus_message* m) { sd_bus_message_append(m, "oas", dev, 1, "org.bluez.Device1"); }, none},
      {"removed, other interfaces only", paired_phone, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
       [=](sd_bus_message* m) { sd_bus_message_append(m, "oas", dev, 1, "org.bluez.MediaControl1"); }, none},
      {"pairing: Paired false to true", found_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       changed(2, "Paired", "b", 1, "Icon", "s", "phone"),
       {ev("bluetooth.device.added", {{"path", dev},
                                      {"address", "11:22:33:44:55:66"},
                                      {"name", "Phone"},
                                      {"properties", {{"Alias", "Phone"}, {"Paired", true}, {"Icon", "phone"}}}})}},
      {"Paired true again", paired_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       changed(1, "Paired", "b", 1), none},
      {"unpairing: Paired true to false", paired_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       changed(1, "Paired", "b", 0), {ev("bluetooth.device.removed", {{"path", dev}, {"address", "11:22:33:44:55:66"}})}},
      {"Paired false on an unpaired device", found_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       changed(1, "Paired", "b", 0), none},
      {"paired and connected at once", found_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       changed(2, "Connected", "b", 1, "Paired", "b", 1),
       {ev("bluetooth.device.added",
           {{"path", dev}, {"address", "11:22:33:44:55:66"}, {"name", "Phone"},
            {"properties", {{"Alias", "Phone"}, {"Paired", true}, {"Connected", true}}}}),
        ev("bluetooth.device.connected", {{"path", dev},
                                          {"address", "11:22:33:44:55:66"},
                                          {"name", "Phone"},
                                          {"properties", {{"Connected", true}, {"Paired", true}}}})}},
      {"connected: the name is the known one", paired_phone, dev, "org.freedesktop.DBus.Properties",
       "PropertiesChanged", changed(1, "Connected", "b", 1),
       {ev("bluetooth.device.connected",
           {{"path", dev}, {"address", "11:22:33:44:55:66"}, {"name", "Phone"}, {"properties", {{"Connected", true}}}})}},
      {"disconnected with another property", paired_phone, dev, "org.freedesktop.DBus.Properties",
       "PropertiesChanged", changed(2, "Connected", "b", 0, "RSSI", "n", -60),
       {ev("bluetooth.device.disconnected", {{"path", dev},
                                             {"address", "11:22:33:44:55:66"},
                                             {"name", "Phone"},
                                             {"properties", {{"Connected", false}, {"RSSI", -60}}}})}},
      {"connected, unknown and not answering", nullptr, "/org/bluez/hci0/dev_AA_BB/fd0",
       "org.freedesktop.DBus.Properties", "PropertiesChanged", changed(1, "Connected", "b", 1),
       {ev("bluetooth.device.connected", {{"path", "/org/bluez/hci0/dev_AA_BB/fd0"},
                                          {"address", ""},
                                          {"name", "unknown"},
                                          {"properties", {{"Connected", true}}}})}},
      {"connected, unknown: asked", nullptr, "/org/bluez/hci0/dev_AS_KE_D0", "org.freedesktop.DBus.Properties",
       "PropertiesChanged", changed(1, "Connected", "b", 1),
       {ev("bluetooth.device.connected", {{"path", "/org/bluez/hci0/dev_AS_KE_D0"},
                                          {"address", "AS:KE:D0"},
                                          {"name", "Asked"},
                                          {"properties", {{"Connected", true}}}})}},
      {"no Connected", paired_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       changed(1, "RSSI", "n", -60), none},
      {"Connected not a boolean", paired_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       changed(1, "Connected", "s", "yes"), none},
      {"Connected for another interface", paired_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       [](sd_bus_message* m) { sd_bus_message_append(m, "sa{sv}as", "org.bluez.Adapter1", 1, "Connected", "b", 1, 0); },
       none},
      {"changed outside /org/bluez/", nullptr, "/org/bluezz/x", "org.freedesktop.DBus.Properties", "PropertiesChanged",
       changed(1, "Connected", "b", 1), none},
      {"changed without invalidated list", paired_phone, dev, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       [](sd_bus_message* m) { sd_bus_message_append(m, "sa{sv}", "org.bluez.Device1", 1, "Connected", "b", 1); },
       none},
  };
  // Stands in for asking the service about a device that is not yet known. Only the dev_AS_KE_D0
  // path gets an answer. The answer gives the name "Asked" but leads to no added event.
  const BluetoothDevices::Ask ask = [](const std::string& path) -> std::optional<json> {
    if (path == "/org/bluez/hci0/dev_AS_KE_D0") return json{{"Name", "Asked"}, {"Paired", true}};
    return std::nullopt;
  };
  // A new BluetoothDevices for each case, so no case sees devices left over from an earlier one.
  for (const auto& c : cases) {
    BluetoothDevices devices;
    // A null devices value seeds nothing, so the case starts with no known devices.
    devices.seed(c.devices);
    auto m = b.signal(c.path, c.iface, c.member);
    c.body(m.get());
    Builder::seal(m);
    json got = json::array();
    // Every event must come from the Bluetooth source. Only the name and data of each event go
    // into the comparison.
    for (const Event& e : devices.on_signal(m.get(), ask)) {
      EXPECT_EQ(e.source, AdapterSource::Bluetooth) << c.what;
      got.push_back({{"event", e.event}, {"data", e.data}});
    }
    // The dump of what came back is printed so that a failing case shows the actual events next to
    // its label.
    EXPECT_EQ(got, c.want) << c.what << ": " << got.dump();
  }
}

// One device through a scan, a pairing, a rename, connections and its
// removal: what each signal leaves known decides the next one's events.
TEST(BluetoothSignals, ADeviceRemembered) {
  // A single BluetoothDevices carries over from signal to signal. What one signal records decides
  // the next signal's events and names.
  Builder b;
  const char* dev = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
  BluetoothDevices devices;
  // Sends one signal with no ask callback and returns each event's name plus its data name. The
  // name part is empty when the event has no name.
  auto send = [&](const char* path, const char* iface, const char* member,
                  const std::function<void(sd_bus_message*)>& body) {
    auto m = b.signal(path, iface, member);
    body(m.get());
    Builder::seal(m);
    std::vector<std::string> names;
    // data.value falls back to an empty string, which is why the removed event below ends with a
    // bare space.
    for (const Event& e : devices.on_signal(m.get())) names.push_back(e.event + " " + e.data.value("name", ""));
    return names;
  };
  using V = std::vector<std::string>;
  // Builds a Device1 PropertiesChanged body with n properties and an empty invalidated list.
  auto props = [&](int n, auto... kv) {
    return [=](sd_bus_message* m) { sd_bus_message_append(m, "sa{sv}as", "org.bluez.Device1", n, kv..., 0); };
  };
  const char* om = "org.freedesktop.DBus.ObjectManager";
  const char* pc = "org.freedesktop.DBus.Properties";
  // Found unpaired by a scan: the device is remembered but reported as nothing.
  EXPECT_EQ(send("/", om, "InterfacesAdded",
                 [&](sd_bus_message* m) {
                   sd_bus_message_append(m, "oa{sa{sv}}", dev, 1, "org.bluez.Device1", 2, "Alias", "s",
                                         "AA-BB-CC-DD-EE-FF", "Paired", "b", 0);
                 }),
            V{});
  EXPECT_EQ(send(dev, pc, "PropertiesChanged", props(2, "Name", "s", "Speaker", "Alias", "s", "Speaker")), V{});
  // Only now does Paired turn true. The added event uses the name "Speaker", set by the earlier
  // PropertiesChanged that itself yielded no event.
  EXPECT_EQ(send(dev, pc, "PropertiesChanged", props(1, "Paired", "b", 1)), V{"bluetooth.device.added Speaker"});
  EXPECT_EQ(send(dev, pc, "PropertiesChanged", props(1, "Connected", "b", 1)), V{"bluetooth.device.connected Speaker"});
  // An invalidated Name falls back to the alias.
  EXPECT_EQ(send(dev, pc, "PropertiesChanged",
                 [](sd_bus_message* m) {
                   // The trailing 1 and "Name" list Name as invalidated. From here on, the alias
                   // "Kitchen" is the name in use.
                   sd_bus_message_append(m, "sa{sv}as", "org.bluez.Device1", 1, "Alias", "s", "Kitchen", 1, "Name");
                 }),
            V{});
  // The disconnected event uses the alias, so the invalidated Name really was dropped from what is
  // known.
  EXPECT_EQ(send(dev, pc, "PropertiesChanged", props(1, "Connected", "b", 0)),
            V{"bluetooth.device.disconnected Kitchen"});
  // The removal of Device1 ends the pairing. The removed event carries no name.
  EXPECT_EQ(send("/", om, "InterfacesRemoved",
                 [&](sd_bus_message* m) { sd_bus_message_append(m, "oas", dev, 1, "org.bluez.Device1"); }),
            V{"bluetooth.device.removed "});
  // The device is no longer held after its removal.
  EXPECT_EQ(devices.size(), 0u);
  // Gone from the table: its removal again gives nothing.
  EXPECT_EQ(send("/", om, "InterfacesRemoved",
                 [&](sd_bus_message* m) { sd_bus_message_append(m, "oas", dev, 1, "org.bluez.Device1"); }),
            V{});
}

// BlueZ going and coming back: the old one's connected devices are
// disconnected, the new one's connected devices connected, and the paired
// devices it adds again at its start are no new pairings.
TEST(BluetoothSignals, AServiceChangeDisconnectsAndKeepsPairings) {
  // Tests that replace gives events for the service going and returning, and that re-added
  // pairings are not treated as new.
  Builder b;
  const std::string dev = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
  const json props{{"Name", "Headset"}, {"Paired", true}, {"Connected", true}};
  BluetoothDevices devices;
  // Seeds a device that is already paired and connected, in the form of a GetManagedObjects
  // answer.
  devices.seed(json{{dev, {{"org.bluez.Device1", props}}}});
  // Each event becomes its name, its data name and its properties dump, so the Connected value
  // shows in the comparison.
  auto names = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.event + " " + e.data.value("name", "") + " " + e.data["properties"].dump());
    return out;
  };
  using V = std::vector<std::string>;
  // replace(nullptr) means the service is gone. The connected device yields one disconnected event
  // with Connected false and no removed event.
  EXPECT_EQ(names(devices.replace(nullptr)), V{"bluetooth.device.disconnected Headset {\"Connected\":false}"});
  // Nothing is held once the service is gone.
  EXPECT_EQ(devices.size(), 0u);
  const json back{{dev, {{"org.bluez.Device1", props}}}};
  // The returning service lists the same device as connected. Only a connected event follows, not
  // an added one.
  EXPECT_EQ(names(devices.replace(&back)), V{"bluetooth.device.connected Headset {\"Connected\":true}"});
  auto m = b.signal("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded");
  // The service re-announces the device as paired when it starts. This is expected to give no
  // events at all.
  sd_bus_message_append(m.get(), "oa{sa{sv}}", dev.c_str(), 1, "org.bluez.Device1", 1, "Paired", "b", 1);
  Builder::seal(m);
  EXPECT_TRUE(devices.on_signal(m.get()).empty());
}

// Runs that follow one another, each starting from what BlueZ has then:
// the first takes its pairings as they are and tells only connections that
// differ from the start-up listing's; later ones tell every difference. A
// pairing is over only when BlueZ shows the device's adapter without it.
TEST(BluetoothSignals, EachRunStartsFromWhatBluezHasAndTellsTheDifferences) {
  // Devices a, b and c are on hci0 and d is on hci1. The runs show and hide the adapters
  // separately, so a missing adapter can be told apart from a missing device.
  const std::string a = "/org/bluez/hci0/dev_AA_AA_AA_AA_AA_AA", b = "/org/bluez/hci0/dev_BB_BB_BB_BB_BB_BB",
                    c = "/org/bluez/hci0/dev_CC_CC_CC_CC_CC_CC", d = "/org/bluez/hci1/dev_DD_DD_DD_DD_DD_DD";
  auto dev = [](const char* name, bool paired, bool connected) {
    return json{{"org.bluez.Device1", {{"Name", name}, {"Paired", paired}, {"Connected", connected}}}};
  };
  // An object that has only the Adapter1 interface. Listing it shows that the adapter is present.
  const json adapter{{"org.bluez.Adapter1", json::object()}};
  // Each event becomes its name, its data path and its data name, which is enough to tell which
  // device each event concerns.
  auto told = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.event + " " + e.data.value("path", "") + " " + e.data.value("name", ""));
    return out;
  };
  using V = std::vector<std::string>;
  // Starts with nothing held apart from the one connection recorded on the next line.
  BluetoothDevices devices;
  // Records that a was connected in the start-up listing. The first run then says nothing of a,
  // which is still connected.
  devices.note_connected(a, {{"Name", "A"}, {"Paired", true}});  // the start-up listing's
  const struct {
    const char* what;
    json objects;
    V want;
  } runs[] = {
      {"first run: a still connected, b connected since the listing, pairings as they are",
       {{"/org/bluez/hci0", adapter}, {"/org/bluez/hci1", adapter}, {a, dev("A", true, true)},
        {b, dev("B", true, true)}, {d, dev("D", true, false)}},
       {"bluetooth.device.connected " + b + " B"}},
      {"the same again: nothing",
       {{"/org/bluez/hci0", adapter}, {"/org/bluez/hci1", adapter}, {a, dev("A", true, true)},
        {b, dev("B", true, true)}, {d, dev("D", true, false)}},
       {}},
      {"a back unconnected, b gone, c paired; hci1 not shown: d kept",
       {{"/org/bluez/hci0", adapter}, {a, dev("A", true, false)}, {c, dev("C", true, false)}},
       {"bluetooth.device.disconnected " + a + " A", "bluetooth.device.disconnected " + b + " B",
        "bluetooth.device.removed " + b + " ", "bluetooth.device.added " + c + " C"}},
      {"no BlueZ: nothing connected, pairings kept", nullptr, {}},
      {"hci1 shown without d, b paired again and connected",
       {{"/org/bluez/hci0", adapter}, {"/org/bluez/hci1", adapter}, {a, dev("A", true, false)},
        {b, dev("B", true, true)}, {c, dev("C", true, false)}},
       {"bluetooth.device.removed " + d + " ", "bluetooth.device.added " + b + " B",
        "bluetooth.device.connected " + b + " B"}},
  };
  // The runs share one BluetoothDevices, so each run's events depend on all the runs before it. A
  // null objects value stands for BlueZ being absent.
  for (const auto& r : runs)
    EXPECT_EQ(told(devices.resume(r.objects.is_null() ? nullptr : &r.objects)), r.want) << r.what;
}

// Objects that go and adapters that come, one signal after another: a
// device removed while connected, or whose adapter is removed, is told
// disconnected (and unpaired when paired); an adapter that appears settles
// its devices against what BlueZ lists then, so a pairing BlueZ came back
// without is over and a later pairing of that device is news.
TEST(BluetoothSignals, ObjectsThatGoAndAdaptersThatCome) {
  // A single BluetoothDevices takes every signal in turn. The list callback supplies BlueZ's
  // current objects whenever an adapter appears.
  Builder b;
  const std::string hci0 = "/org/bluez/hci0", hci1 = "/org/bluez/hci1";
  const std::string a = hci0 + "/dev_AA_AA_AA_AA_AA_AA", k = hci0 + "/dev_BB_BB_BB_BB_BB_BB",
                    s = hci1 + "/dev_CC_CC_CC_CC_CC_CC";
  auto dev = [](const char* name, bool paired, bool connected) {
    return json{{"org.bluez.Device1", {{"Name", name}, {"Paired", paired}, {"Connected", connected}}}};
  };
  const json adapter{{"org.bluez.Adapter1", json::object()}};
  BluetoothDevices devices;
  // Starts with BlueZ absent, so the first adapter's devices all count as news.
  devices.resume(nullptr);
  // What BlueZ lists when asked; each step sets it as the service has it.
  json listed = json::object();
  // The callback captures listed by reference, so it always returns the value the current step
  // assigned just before its signal.
  const BluetoothDevices::List list = [&]() -> std::optional<json> { return listed; };
  const char* om = "org.freedesktop.DBus.ObjectManager";
  const char* pc = "org.freedesktop.DBus.Properties";
  // Builds an InterfacesAdded body from JSON. Booleans are sent as "b" and every other value as
  // "s". An empty object for an interface gives an empty property dictionary.
  auto added = [&](const std::string& path, const json& ifaces) {
    auto m = b.signal("/", om, "InterfacesAdded");
    sd_bus_message_append(m.get(), "o", path.c_str());
    sd_bus_message_open_container(m.get(), 'a', "{sa{sv}}");
    for (const auto& [iface, props] : ifaces.items()) {
      sd_bus_message_open_container(m.get(), 'e', "sa{sv}");
      sd_bus_message_append(m.get(), "s", iface.c_str());
      sd_bus_message_open_container(m.get(), 'a', "{sv}");
      for (const auto& [k, v] : props.items()) {
        // Only booleans and strings occur in the steps, so these two branches cover every value
        // the helper is given.
        if (v.is_boolean())
          sd_bus_message_append(m.get(), "{sv}", k.c_str(), "b", static_cast<int>(v.get<bool>()));
        else
          sd_bus_message_append(m.get(), "{sv}", k.c_str(), "s", v.get<std::string>().c_str());
      }
      sd_bus_message_close_container(m.get());
      sd_bus_message_close_container(m.get());
    }
    // Closes the top-level interface dictionary. Each entry's dictionary and entry were closed
    // inside the loop.
    sd_bus_message_close_container(m.get());
    return m;
  };
  // An InterfacesRemoved body naming a single interface. It serves for both devices and adapters.
  auto removed = [&](const std::string& path, const char* iface) {
    auto m = b.signal("/", om, "InterfacesRemoved");
    sd_bus_message_append(m.get(), "oas", path.c_str(), 1, iface);
    return m;
  };
  // A Device1 PropertiesChanged body that sets one boolean property and has an empty invalidated
  // list.
  auto changed = [&](const std::string& path, const char* prop, bool value) {
    auto m = b.signal(path.c_str(), pc, "PropertiesChanged");
    sd_bus_message_append(m.get(), "sa{sv}as", "org.bluez.Device1", 1, prop, "b", static_cast<int>(value), 0);
    return m;
  };
  using V = std::vector<std::string>;
  const struct {
    const char* what;
    json listed;  // BlueZ's objects after the step
    // Each signal is built inside the loop, after listed has been set for that step.
    std::function<Message()> signal;
    V want;
  } steps[] = {
      {"hci0 comes with a and k paired, a connected",
       {{hci0, adapter}, {a, dev("A", true, true)}, {k, dev("K", true, false)}},
       [&] { return added(hci0, adapter); },
       {"bluetooth.device.added " + a, "bluetooth.device.added " + k, "bluetooth.device.connected " + a}},
      {"its devices' own signals after it are no news",
       {{hci0, adapter}, {a, dev("A", true, true)}, {k, dev("K", true, false)}},
       [&] { return added(a, dev("A", true, true)); },
       {}},
      {"k connected", {{hci0, adapter}, {a, dev("A", true, true)}, {k, dev("K", true, true)}},
       [&] { return changed(k, "Connected", true); }, {"bluetooth.device.connected " + k}},
      {"k removed while connected", {{hci0, adapter}, {a, dev("A", true, true)}},
       [&] { return removed(k, "org.bluez.Device1"); },
       {"bluetooth.device.disconnected " + k, "bluetooth.device.removed " + k}},
      {"hci0 pulled without its devices first: a disconnected, its pairing kept", {},
       [&] { return removed(hci0, "org.bluez.Adapter1"); }, {"bluetooth.device.disconnected " + a}},
      {"a connected device comes on hci1", {{hci1, adapter}, {s, dev("S", false, true)}},
       [&] { return added(s, dev("S", false, true)); }, {"bluetooth.device.connected " + s}},
      {"hci0 back without a: unpaired", {{hci0, adapter}, {hci1, adapter}, {s, dev("S", false, true)}},
       [&] { return added(hci0, adapter); }, {"bluetooth.device.removed " + a}},
      {"a paired again is news", {{hci0, adapter}, {hci1, adapter}, {a, dev("A", true, false)}, {s, dev("S", false, true)}},
       [&] { return added(a, dev("A", true, false)); }, {"bluetooth.device.added " + a}},
      {"hci1 gone with its devices first", {{hci0, adapter}, {a, dev("A", true, false)}},
       [&] { return removed(s, "org.bluez.Device1"); }, {"bluetooth.device.disconnected " + s}},
  };
  // The steps run in order against the same BluetoothDevices. Each step checks only the names and
  // paths of the events it produces.
  for (const auto& step : steps) {
    // Sets BlueZ's objects as they stand after this step, before the signal is fed. The list
    // callback then reports the new state.
    listed = step.listed;
    Message m = step.signal();
    Builder::seal(m);
    V got;
    // No ask callback is passed, only the list callback.
    for (const Event& e : devices.on_signal(m.get(), nullptr, list)) got.push_back(e.event + " " + e.data.value("path", ""));
    EXPECT_EQ(got, step.want) << step.what;
  }
}

}  // namespace
}  // namespace quarnd
