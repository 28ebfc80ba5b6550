/*
 * Writes JSON values and event lines as compact text and maps adapter sources to their written
 * names. append_json writes objects, arrays, integers, booleans, null and plain ASCII strings
 * itself, and hands escaped strings, floats and any other value to the library's serializer with
 * invalid UTF-8 replaced. Objects iterate in sorted key order, so its output follows the same key
 * order as dump_json. write_event_json is the head from append_event_line_head, then the data and
 * a closing brace.
 */
#include "daemon/core/event.hpp"

#include "shared/clock.hpp"

namespace quarnd {

namespace {
// Indexed by AdapterSource::Kind, so this order must follow the enumerators; the App entry is
// "app".
constexpr std::string_view kSourceNames[] = {
    "hyprland", "udev", "power", "network", "system", "bluetooth", "terminal",
    "git",      "filesystem", "systemd", "podman", "remote", "app",
};

// Text that needs no escaping: printable ASCII without '"' and '\\'.
bool plain_text(std::string_view s) {
  // Read as unsigned, so every byte of 0x80 or more fails the test and goes to the library path.
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  return true;
}
}  // namespace

namespace {
// Everything the direct path below does not write itself (escapes, non-ASCII
// texts, floats), as the JSON library writes it, straight into `out`.
void append_json_by_library(std::string& out, const json& v) {
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing; the indent character
  // is never used because dump runs without pretty printing and without forcing ASCII.
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            json::error_handler_t::replace);
  writer.dump(v, false, false, 0);
}
}  // namespace

void append_json(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json(out, item);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      append_json_string(out, v.get_ref<const json::string_t&>());
      return;
    case json::value_t::number_integer:
      // std::to_string gives the same digits the library writes for integers.
      out += std::to_string(v.get<int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::null:
      out += "null";
      return;
    default:
      append_json_by_library(out, v);
      return;
  }
}

void append_json_string(std::string& out, std::string_view s) {
  if (plain_text(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  append_json_by_library(out, json(std::string(s)));
}

// No bounds check: k must be one of the enumerators.
std::string_view adapter_source_name(AdapterSource::Kind k) { return kSourceNames[k]; }

json adapter_source_to_json(const AdapterSource& s) {
  // An app source is the object {"app": name}; every other source is its name as a JSON string, so
  // Udev gives "udev".
  if (s.kind == AdapterSource::App) return json{{"app", s.app}};
  return std::string(kSourceNames[s.kind]);
}

void append_source_json(std::string& out, const AdapterSource& s) {
  if (s.kind == AdapterSource::App) {
    out += "{\"app\":";
    append_json_string(out, s.app);
    out += '}';
  } else {
    // The table's names are plain lower-case ASCII and need no escaping.
    out += '"';
    out += kSourceNames[s.kind];
    out += '"';
  }
}

Event new_event(std::string name, AdapterSource source, json data) {
  return Event{std::move(name), quarn::now_ms(), std::move(source), std::move(data)};
}

json event_to_json(const Event& e) {
  json o = json::object();
  o["event"] = e.event;
  o["timestamp"] = e.timestamp;
  o["source"] = adapter_source_to_json(e.source);
  o["data"] = e.data;
  return o;
}

// An indent of -1 means compact output with no spaces or line breaks.
std::string dump_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string text_of(const json& data, const char* key, std::string_view def) {
  const json* v = json_member(data, key);
  // A value that is not a string, such as 5, gives def rather than "5".
  return v && v->is_string() ? v->get<std::string>() : std::string(def);
}

void append_event_line_head(std::string& out, std::string_view name, uint64_t timestamp,
                            const AdapterSource& source) {
  // Keys come in the fixed order event, timestamp, source, data, not sorted as in event_to_json.
  out += "{\"event\":";
  append_json_string(out, name);
  out += ",\"timestamp\":";
  out += std::to_string(timestamp);
  out += ",\"source\":";
  append_source_json(out, source);
  out += ",\"data\":";
}

void write_event_json(const Event& e, std::string& out) {
  append_event_line_head(out, e.event, e.timestamp, e.source);
  append_json(out, e.data);
  out += '}';
}

}  // namespace quarnd
