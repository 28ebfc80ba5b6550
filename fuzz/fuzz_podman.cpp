// podman's event records: the input is what `podman events --format json`
// writes, one record a line, and each line (that the line reader would
// hand on: invalid UTF-8 replaced) goes through the adapter's line step.
//
// Checked for every line: the step never throws and gives at most one
// event; a line that is not one JSON object gives nothing; a record gives
// exactly the event its fields call for, in podman's own shape
//   {"Type":"container","Status":A,"ID":..,"Name":..,"Image":..,"health_status":..}
// or, for a record with "Action", in the shape
//   {"Type":"container","Action":A,"Actor":{"ID":..,"Attributes":{..}}}
// with A "start" -> container.started {id, name, image}, "died" ->
// container.stopped {id, name}, "health_status" -> container.health_status
// {id, name, health}, every value the record's text or "unknown" where the
// record has no text there; any other record gives nothing. The event is
// one line of valid JSON on a stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/adapters/podman.hpp"
#include "shared/utf8.hpp"

using quarnd::Event;
using quarnd::json;

namespace {

[[noreturn]] void fail(const char* what, std::string_view line, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\nline: %.*s\n%s\n", what, static_cast<int>(line.size()), line.data(),
               detail.c_str());
  std::abort();
}

const json* member(const json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

std::string text(const json* obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "unknown";
}

const json* object(const json* obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

// The event a parsed record calls for: name and data. A record with
// "Action" is in the Action/Actor shape (the container's ID in "Actor", its
// name, image and health in "Actor"."Attributes"); any other record is
// podman's own, with "Status" as the action and "ID", "Name", "Image" and
// "health_status" at the top level.
std::optional<std::pair<std::string, json>> expected(const json& record) {
  const json* type = member(&record, "Type");
  if (!type || *type != "container") return std::nullopt;
  const json* action = member(&record, "Action");
  const json* id_in = &record;
  const json* rest_in = &record;
  const char* name_key = "Name";
  const char* image_key = "Image";
  if (action) {
    id_in = object(&record, "Actor");
    rest_in = object(id_in, "Attributes");
    name_key = "name";
    image_key = "image";
  } else {
    action = member(&record, "Status");
  }
  if (!action || !action->is_string()) return std::nullopt;
  json data{{"id", text(id_in, "ID")}, {"name", text(rest_in, name_key)}};
  if (*action == "died") return std::pair{std::string("container.stopped"), data};
  if (*action == "start") {
    data["image"] = text(rest_in, image_key);
    return std::pair{std::string("container.started"), data};
  }
  if (*action == "health_status") {
    data["health"] = text(rest_in, "health_status");
    return std::pair{std::string("container.health_status"), data};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nl = input.find('\n');
    // The line reader hands each line on with its invalid UTF-8 replaced.
    std::string line = quarn::lossy_utf8(input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    std::optional<Event> ev;
    try {
      ev = quarnd::podman_line_event(line);
    } catch (...) {
      fail("a line never throws", line);
    }
    json record = json::parse(line, nullptr, false);
    auto want = record.is_discarded() ? std::nullopt : expected(record);
    if (ev.has_value() != want.has_value()) fail("an event exactly for a container start, death or health", line);
    if (!ev) continue;
    if (ev->event != want->first || ev->data != want->second)
      fail("the event holds the record's values", line, ev->event + " " + ev->data.dump() + "\nwanted " +
                                                           want->first + " " + want->second.dump());
    if (!(ev->source == quarnd::AdapterSource(quarnd::AdapterSource::Podman))) fail("the podman source", line);
    std::string out;
    quarnd::write_event_json(*ev, out);
    if (out.find('\n') != std::string::npos || json::parse(out, nullptr, false).is_discarded())
      fail("the event is one line of JSON", line, out);
  }
  return 0;
}
