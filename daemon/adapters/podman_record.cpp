#include "daemon/adapters/podman_record.hpp"

#include "shared/utf8.hpp"

namespace quarnd {

namespace {

// The text of obj[key] when obj is an object holding a string there.
std::string text_member(const json* obj, const char* key) {
  if (!obj || !obj->is_object()) return "unknown";
  auto it = obj->find(key);
  return it != obj->end() && it->is_string() ? it->get<std::string>() : "unknown";
}

const json* object_member(const json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it != obj->end() && it->is_object() ? &*it : nullptr;
}

bool blank(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    char32_t cp = quarn::decode_utf8(line, i);
    if (!quarn::is_white_space(cp)) return false;
  }
  return true;
}

// Where a record keeps the container's "ID", and its name, image and
// "health_status".
struct Fields {
  const json* id_in;
  const json* rest_in;
  const char* name_key;
  const char* image_key;
};

}  // namespace

std::optional<Event> podman_record_event(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto type = record.find("Type");
  if (type == record.end() || !type->is_string() || type->get_ref<const std::string&>() != "container")
    return std::nullopt;
  // A record with "Action" is in the Action/Actor shape; podman's own records
  // name the action "Status" and keep everything at the top level (their
  // "Attributes" are the container's labels, never its name or image).
  Fields f;
  auto action_it = record.find("Action");
  if (action_it != record.end()) {
    const json* actor = object_member(&record, "Actor");
    f = {actor, object_member(actor, "Attributes"), "name", "image"};
  } else {
    action_it = record.find("Status");
    f = {&record, &record, "Name", "Image"};
  }
  if (action_it == record.end() || !action_it->is_string()) return std::nullopt;
  const std::string& action = action_it->get_ref<const std::string&>();
  json data = json::object();
  data["id"] = text_member(f.id_in, "ID");
  data["name"] = text_member(f.rest_in, f.name_key);
  // Only "died" says that a container stopped: "stop" and "kill" precede it,
  // and a container that exits by itself gives "died" alone.
  if (action == "died") return new_event("container.stopped", AdapterSource::Podman, std::move(data));
  if (action == "start") {
    data["image"] = text_member(f.rest_in, f.image_key);
    return new_event("container.started", AdapterSource::Podman, std::move(data));
  }
  if (action == "health_status") {
    // The status as podman recorded it with this check; podman 4.3 records
    // the status the container had when the check began.
    data["health"] = text_member(f.rest_in, "health_status");
    return new_event("container.health_status", AdapterSource::Podman, std::move(data));
  }
  return std::nullopt;
}

std::optional<Event> podman_line_event(std::string_view line, std::string* parse_error) {
  if (blank(line)) return std::nullopt;
  json record;
  try {
    record = json::parse(line);
  } catch (const json::exception& e) {
    if (parse_error) *parse_error = e.what();
    return std::nullopt;
  }
  return podman_record_event(record);
}

}  // namespace quarnd
