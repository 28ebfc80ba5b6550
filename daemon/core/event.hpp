// The one event record carried on every queue, the bus, the history and the wire.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quarnd {

using json = nlohmann::json;

// Where an event came from. The enumerators' order is the variant number.
struct AdapterSource {
  enum Kind : uint8_t {
    Hyprland,
    Udev,
    Power,
    Network,
    System,
    Bluetooth,
    Terminal,
    Git,
    Filesystem,
    Systemd,
    Podman,
    Remote,
    App,  // a companion tool; `app` holds its name
  };
  Kind kind = System;
  std::string app;

  AdapterSource() = default;
  AdapterSource(Kind k) : kind(k) {}
  static AdapterSource make_app(std::string name) {
    AdapterSource s(App);
    s.app = std::move(name);
    return s;
  }
  bool operator==(const AdapterSource&) const = default;
};

// The lower-case written name of variants 0 to 11 ("app" for the app variant).
std::string_view adapter_source_name(AdapterSource::Kind k);
json adapter_source_to_json(const AdapterSource& s);
// adapter_source_to_json's value as JSON text, appended to `out`.
void append_source_json(std::string& out, const AdapterSource& s);

struct Event {
  std::string event;
  uint64_t timestamp = 0;
  AdapterSource source;
  json data;
};

// Stamps the record with now_ms().
Event new_event(std::string name, AdapterSource source, json data);

// Object value with the keys event, timestamp, source, data (written sorted).
json event_to_json(const Event& e);

// Appends the compact stream line {"event","timestamp","source","data"} in
// that order, without a line end. Invalid UTF-8 is replaced, never thrown on.
void write_event_json(const Event& e, std::string& out);
// The start of that line, up to and with "data": (its value and the closing
// brace are the caller's to append).
void append_event_line_head(std::string& out, std::string_view name, uint64_t timestamp,
                            const AdapterSource& source);

// dump_json's text appended to `out` (plain ASCII texts and integers written
// directly, the rest by the JSON library); a string value's JSON text
// appended.
void append_json(std::string& out, const json& v);
void append_json_string(std::string& out, std::string_view s);

// JSON text of a value as the daemon writes it everywhere: compact, sorted
// keys, invalid UTF-8 replaced by U+FFFD instead of throwing.
std::string dump_json(const json& v);

// A member of a JSON object; nullptr when the value is no object or has no
// such key.
inline const json* json_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The text of a top-level key, or `def` when the data is no object or the
// value is no JSON string.
std::string text_of(const json& data, const char* key, std::string_view def);

// A JSON integer of 0 or more (50.0, -1, null, a text and a missing value
// are none).
inline std::optional<uint64_t> non_negative_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

}  // namespace quarnd
