// podman's event records: the input is what `podman events --format json`
// writes, one record a line, and each line (that the line reader would
// hand on: valid UTF-8) goes through the adapter's line step.
//
// Checked for every line: the step never throws and gives at most one
// event; a line that is not one JSON object gives nothing; a record gives
// exactly the event its fields call for:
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

// The event a parsed record calls for: name and data.
std::optional<std::pair<std::string, json>> expected(const json& record) {
  const json* type = member(&record, "Type");
  const json* action = member(&record, "Action");
  if (!type || *type != "container" || !action || !action->is_string()) return std::nullopt;
  const json* actor = object(&record, "Actor");
  const json* attrs = object(actor, "Attributes");
  json data{{"id", text(actor, "ID")}, {"name", text(attrs, "name")}};
  if (*action == "died") return std::pair{std::string("container.stopped"), data};
  if (*action == "start") {
    data["image"] = text(attrs, "image");
    return std::pair{std::string("container.started"), data};
  }
  if (*action == "health_status") {
    data["health"] = text(attrs, "health_status");
    return std::pair{std::string("container.health_status"), data};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string line(input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (!quarn::is_valid_utf8(line)) continue;  // the line reader ends the stream there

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
