#include "daemon/core/event.hpp"

#include "shared/clock.hpp"

namespace quarnd {

namespace {
constexpr std::string_view kSourceNames[] = {
    "hyprland", "udev", "power", "network", "system", "bluetooth", "terminal",
    "git",      "filesystem", "systemd", "podman", "remote", "app",
};

// Text that needs no escaping: printable ASCII without '"' and '\\'.
bool plain_text(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  return true;
}
}  // namespace

void append_json(std::string& out, const json& v) {
  // Straight into `out`, without a temporary string per value.
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            json::error_handler_t::replace);
  writer.dump(v, false, false, 0);
}

void append_json_string(std::string& out, std::string_view s) {
  if (plain_text(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  append_json(out, json(std::string(s)));
}

std::string_view adapter_source_name(AdapterSource::Kind k) { return kSourceNames[k]; }

json adapter_source_to_json(const AdapterSource& s) {
  if (s.kind == AdapterSource::App) return json{{"app", s.app}};
  return std::string(kSourceNames[s.kind]);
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

std::string dump_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string text_of(const json& data, const char* key, std::string_view def) {
  if (data.is_object()) {
    auto it = data.find(key);
    if (it != data.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(def);
}

void write_event_json(const Event& e, std::string& out) {
  out += "{\"event\":";
  append_json_string(out, e.event);
  out += ",\"timestamp\":";
  out += std::to_string(e.timestamp);
  out += ",\"source\":";
  if (e.source.kind == AdapterSource::App) {
    out += "{\"app\":";
    append_json_string(out, e.source.app);
    out += '}';
  } else {
    out += '"';
    out += kSourceNames[e.source.kind];
    out += '"';
  }
  out += ",\"data\":";
  append_json(out, e.data);
  out += '}';
}

}  // namespace quarnd
