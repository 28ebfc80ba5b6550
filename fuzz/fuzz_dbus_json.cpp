// D-Bus values to JSON. The input drives the building of a message: its
// first byte is the value cap (0 to 255: the daemon's own cap works the
// same way, but reaching it takes messages of 100,000 values, which would
// slow the search a thousandfold), the rest is read as a sequence of
// choices (which type comes next, how many elements an array has) and of
// the values' own bytes. Strings, object paths and signatures that sd-bus
// refuses are replaced by a fixed valid one, so every input builds a
// message; types are kept within D-Bus's nesting and signature limits, and
// arrays stop growing once a value has cost more than the cap (it cannot
// cost more than "past the cap").
//
// Alongside the message the target builds the JSON each value should
// become (bytes, integers, doubles and booleans as they are; strings as
// their text; dictionaries as objects keyed by the key's text, the last of
// equal keys winning; arrays and structures as arrays; variants as their
// content) and counts the values the conversion costs (every value, every
// dictionary entry and the variant around a value each count one; a
// dictionary key is part of its entry).
//
// Checked for every top-level value, read in order from the sealed message:
// - within the cap the conversion succeeds and gives exactly that JSON (a
//   file descriptor: some integer); past it, it fails and says so;
// - what it gives is valid JSON: written out (which fails on invalid
//   UTF-8) and read back, with no more JSON values than the cap;
// - once every value is read, one more conversion fails.
#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/adapters/dbus.hpp"

using nlohmann::json;

namespace {

constexpr int kMaxDepth = 20;           // containers inside one another (D-Bus allows 32 of each kind)
constexpr size_t kMaxSignature = 200;   // D-Bus allows 255
constexpr size_t kMaxTopValues = 8;
// File descriptors in one message: a bus passes a handful at most (the
// reference bus daemon 16), while an array built here could ask for more
// than the process may open. An input past it is refused.
constexpr size_t kMaxFds = 16;
const char kBasics[] = "ybnqiuxtdsogh";  // 'h' last: never a dictionary key here (its number is not fixed)

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  template <class T>
  T raw() {
    uint8_t b[sizeof(T)] = {};
    for (auto& x : b) x = byte();
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  std::string text() {
    size_t len = byte() % 24;
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(byte()));
    return s;
  }
};

// A connection that never talks to anyone: enough to build and seal
// messages.
struct Peer {
  sd_bus* bus = nullptr;
  int other = -1;
  int devnull = -1;
  Peer() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
    other = sv[1];
    if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, sv[0], sv[0]) < 0 || sd_bus_start(bus) < 0) fail("sd-bus peer");
    devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) fail("/dev/null");
  }
};

// The end of the single complete type starting at `at`.
size_t type_end(const std::string& sig, size_t at) {
  switch (sig[at]) {
    case 'a':
      return type_end(sig, at + 1);
    case '(':
    case '{': {
      size_t i = at + 1;
      while (sig[i] != ')' && sig[i] != '}') i = type_end(sig, i);
      return i + 1;
    }
    default:
      return at + 1;
  }
}

std::string gen_type(Input& in, int depth) {
  const uint8_t b = in.byte();
  const uint8_t pick = depth >= kMaxDepth ? b % 13 : b % 20;
  if (pick < 13) return std::string(1, kBasics[pick]);
  switch (pick) {
    case 13:
    case 14:
      return "a" + gen_type(in, depth + 1);
    case 15:
      return std::string("a{") + kBasics[in.byte() % 12] + gen_type(in, depth + 1) + "}";
    case 16:
    case 17: {
      std::string s = "(";
      for (int i = 0, n = 1 + in.byte() % 4; i < n; ++i) s += gen_type(in, depth + 1);
      return s + ")";
    }
    default:
      return "v";
  }
}

// Builds one value of the complete type at sig[at] into `m`, its expected
// JSON into `want` (a discarded value for a file descriptor) and adds what
// it costs to `cost`. False when sd-bus refuses (a fault of this target).
struct Build {
  sd_bus_message* m;
  Input& in;
  const Peer& peer;
  size_t& fds;             // descriptors in the message so far
  const size_t cap;
  bool too_many_fds = false;
  size_t cost = 0;

  static std::string key_text(const json& k) { return k.is_string() ? k.get<std::string>() : k.dump(); }

  bool basic(char type, json& want) {
    int r = 0;
    switch (type) {
      case 'y': { auto v = in.raw<uint8_t>(); r = sd_bus_message_append_basic(m, type, &v); want = v; break; }
      case 'b': { auto v = in.raw<int>(); r = sd_bus_message_append_basic(m, type, &v); want = v != 0; break; }
      case 'n': { auto v = in.raw<int16_t>(); r = sd_bus_message_append_basic(m, type, &v); want = v; break; }
      case 'q': { auto v = in.raw<uint16_t>(); r = sd_bus_message_append_basic(m, type, &v); want = v; break; }
      case 'i': { auto v = in.raw<int32_t>(); r = sd_bus_message_append_basic(m, type, &v); want = v; break; }
      case 'u': { auto v = in.raw<uint32_t>(); r = sd_bus_message_append_basic(m, type, &v); want = v; break; }
      case 'x': { auto v = in.raw<int64_t>(); r = sd_bus_message_append_basic(m, type, &v); want = v; break; }
      case 't': { auto v = in.raw<uint64_t>(); r = sd_bus_message_append_basic(m, type, &v); want = v; break; }
      case 'd': { auto v = in.raw<double>(); r = sd_bus_message_append_basic(m, type, &v); want = v; break; }
      case 'h':
        if (++fds > kMaxFds) {
          too_many_fds = true;
          return false;
        }
        r = sd_bus_message_append_basic(m, type, &peer.devnull);
        want = json(json::value_t::discarded);
        break;
      case 's':
      case 'o':
      case 'g': {
        std::string s = in.text();
        s = s.substr(0, s.find('\0'));
        r = sd_bus_message_append_basic(m, type, s.c_str());
        if (r < 0) {
          s = type == 's' ? "x" : type == 'o' ? "/" : "";
          r = sd_bus_message_append_basic(m, type, s.c_str());
        }
        want = s;
        break;
      }
      default:
        return false;
    }
    return r >= 0;
  }

  bool value(const std::string& sig, size_t at, int depth, json& want) {
    ++cost;
    const size_t end = type_end(sig, at);
    switch (sig[at]) {
      case 'a': {
        const std::string contents = sig.substr(at + 1, end - at - 1);
        if (sd_bus_message_open_container(m, 'a', contents.c_str()) < 0) return false;
        const uint8_t b = in.byte();
        // A few, now and then up to 31; none once past the cap.
        const size_t n = cost > cap ? 0 : b < 240 ? b % 6 : 16 + (b - 240);
        const bool dict = contents[0] == '{';
        want = dict ? json::object() : json::array();
        for (size_t i = 0; i < n; ++i) {
          if (dict) {
            ++cost;
            const std::string entry = contents.substr(1, contents.size() - 2);
            if (sd_bus_message_open_container(m, 'e', entry.c_str()) < 0) return false;
            json key, val;
            if (!basic(entry[0], key) || !value(entry, 1, depth + 1, val)) return false;
            if (sd_bus_message_close_container(m) < 0) return false;
            want[key_text(key)] = std::move(val);
          } else {
            json val;
            if (!value(contents, 0, depth + 1, val)) return false;
            want.push_back(std::move(val));
          }
        }
        return sd_bus_message_close_container(m) >= 0;
      }
      case '(': {
        const std::string contents = sig.substr(at + 1, end - at - 2);
        if (sd_bus_message_open_container(m, 'r', contents.c_str()) < 0) return false;
        want = json::array();
        for (size_t i = 0; i < contents.size(); i = type_end(contents, i)) {
          json val;
          if (!value(contents, i, depth + 1, val)) return false;
          want.push_back(std::move(val));
        }
        return sd_bus_message_close_container(m) >= 0;
      }
      case 'v': {
        std::string inner = gen_type(in, depth + 1);
        if (inner.size() > kMaxSignature) inner = "s";
        if (sd_bus_message_open_container(m, 'v', inner.c_str()) < 0) return false;
        if (!value(inner, 0, depth + 1, want)) return false;
        return sd_bus_message_close_container(m) >= 0;
      }
      default:
        return basic(sig[at], want);
    }
  }
};

bool same(const json& want, const json& got) {
  if (want.is_discarded()) return got.is_number_integer();
  if (want.is_number_float() && std::isnan(want.get<double>()))
    return got.is_number_float() && std::isnan(got.get<double>());
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
      if (!same(want[i], got[i])) return false;
    return true;
  }
  if (want.is_object()) {
    if (!got.is_object() || got.size() != want.size()) return false;
    for (auto it = want.begin(); it != want.end(); ++it) {
      auto found = got.find(it.key());
      if (found == got.end() || !same(it.value(), *found)) return false;
    }
    return true;
  }
  if (want.type() != got.type()) {
    // The conversion gives small unsigned types as unsigned numbers and
    // signed ones as signed: the same number either way.
    if (want.is_number_integer() && got.is_number_integer()) return want == got;
    return false;
  }
  return want == got;
}

size_t json_values(const json& v) {
  size_t n = 1;
  if (v.is_array() || v.is_object())
    for (const auto& item : v) n += json_values(item);
  return n;
}

std::string show(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer peer;
  Input in{data, size};
  const size_t cap = in.byte();

  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(peer.bus, &raw, "/f", "f.F", "S") < 0) fail("new signal");
  quarnd::dbus::Message m(raw);
  std::vector<json> wants;
  std::vector<size_t> costs;
  size_t fds = 0;
  while (in.n > 0 && wants.size() < kMaxTopValues) {
    std::string sig = gen_type(in, 0);
    if (sig.size() > kMaxSignature) sig = "u";
    Build b{m.get(), in, peer, fds, cap};
    json want;
    if (!b.value(sig, 0, 0, want)) {
      if (b.too_many_fds) return -1;
      fail("sd-bus builds the value", sig);
    }
    wants.push_back(std::move(want));
    costs.push_back(b.cost);
  }
  // A message sd-bus will not seal (past one of its own limits) never
  // reaches the converter.
  if (sd_bus_message_seal(m.get(), 1, 0) < 0) return -1;
  if (sd_bus_message_rewind(m.get(), true) < 0) fail("rewind");

  for (size_t i = 0; i < wants.size(); ++i) {
    auto got = quarnd::dbus::dbus_value_to_json(m.get(), cap);
    if (costs[i] > cap) {
      if (got.ok()) fail("past the cap the conversion fails", show(*got));
      if (got.error().message.find("too large") == std::string::npos) fail("the failure says why", got.error().message);
      return 0;  // the read position is somewhere inside the value now
    }
    if (!got.ok()) fail("within the cap the conversion succeeds", got.error().message + "\nwanted " + show(wants[i]));
    if (!same(wants[i], *got)) fail("the value converts as built", show(*got) + "\nwanted " + show(wants[i]));
    std::string text;
    try {
      text = got->dump();
    } catch (const json::exception& e) {
      fail("the result can be written as JSON", e.what());
    }
    json back = json::parse(text, nullptr, false);
    if (back.is_discarded()) fail("the result reads back as JSON", text);
    if (json_values(*got) > cap) fail("no more JSON values than the cap", text);
  }
  if (quarnd::dbus::dbus_value_to_json(m.get(), cap).ok()) fail("nothing is left after the last value");
  return 0;
}
