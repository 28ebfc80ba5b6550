/*
 * Turns the compositor adapter's raw events into quarn.* events: map takes one socket line at a
 * time, and state turns a connection's snapshot into the events the compositor's own lines would
 * have given. Both keep two things between calls: the workspace the last switch line named, so
 * that the later lines of one switch give nothing, and the names of the monitors reported
 * connected, so that a snapshot can announce the ones that are gone. split_compositor_fields cuts
 * a line's comma payload into named fields, and every event built carries the raw event's
 * timestamp and source.
 */
#include "daemon/core/compositor_lines.hpp"

#include <algorithm>
#include <initializer_list>

namespace quarnd {

namespace {

Event make(const Event& raw, std::string name, json data) {
  return Event{std::move(name), raw.timestamp, raw.source, std::move(data)};
}

}  // namespace

// Example: "a,b,c,d" with n=3 gives "a", "b", "c,d"; "a" with n=3 gives "a", "", "" because the
// loop stops at the first field that has no comma after it; n=0 gives an empty vector.
std::vector<std::string> split_compositor_fields(std::string_view payload, size_t n) {
  std::vector<std::string> fields(n);
  std::string_view rest = payload;
  for (size_t i = 0; i < n; ++i) {
    // The last field takes all that is left, so a window title that contains commas stays whole.
    if (i + 1 == n) {
      fields[i] = std::string(rest);
      break;
    }
    size_t comma = rest.find(',');
    fields[i] = std::string(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return fields;
}

std::optional<Event> CompositorLines::map(Event&& raw) {
  const std::string kind = text_of(raw.data, "kind", "unknown");
  const std::string payload = text_of(raw.data, "data", "");
  // Every line but focusedmonv2 ends the switch in progress; the switch lines
  // below start or continue one.
  std::optional<std::string> before = std::move(switched_to_);
  // Cleared at once so that any line which returns below ends the switch; only focusedmonv2 puts
  // it back.
  switched_to_.reset();

  // Fills the keys in order from the payload's fields, and the raw data is not kept:
  // closewindow>>abc gives {"address": "abc"}.
  auto named = [&](const char* name, std::initializer_list<const char*> keys) {
    auto fields = split_compositor_fields(payload, keys.size());
    json d = json::object();
    size_t i = 0;
    for (const char* k : keys) d[k] = std::move(fields[i++]);
    return make(raw, name, std::move(d));
  };
  // The adapter's keys stay; "workspace" carries the name so that the state
  // update can set the active workspace.
  auto switch_to = [&](std::string workspace) -> std::optional<Event> {
    // Example: workspace>>2 records "2" and publishes; a following workspacev2>>5,2 finds "2" in
    // before and gives nothing, yet records "2" again, so a third line naming it is dropped too.
    const bool same = before && *before == workspace;
    switched_to_ = workspace;
    if (same) return std::nullopt;
    // Moves the raw data out, since raw is not read after this; if that data is no object, no
    // "workspace" key is added.
    json d = std::move(raw.data);
    if (d.is_object()) d["workspace"] = std::move(workspace);
    return make(raw, "quarn.workspace.changed", std::move(d));
  };

  if (kind == "workspace") return switch_to(payload);
  // Field 1 of "ID,NAME" or "MONITOR,NAME" is the name; splitting into only two fields keeps any
  // commas in it.
  if (kind == "workspacev2" || kind == "focusedmon") return switch_to(split_compositor_fields(payload, 2)[1]);
  // Puts the switch back and then matches no later test, so the line still ends at the generic
  // "quarn.hyprland.event" below.
  if (kind == "focusedmonv2") switched_to_ = std::move(before);
  if (kind == "openwindow") return named("quarn.window.opened", {"address", "workspace", "class", "title"});
  if (kind == "movewindow") return named("quarn.window.moved", {"address", "workspace"});
  if (kind == "closewindow") return named("quarn.window.closed", {"address"});
  // Unlike activewindowv2, which keeps only the address, this passes the adapter's data through
  // unchanged under the new name.
  if (kind == "activewindow") return make(raw, "quarn.window.focus.changed", std::move(raw.data));
  if (kind == "activewindowv2") return named("quarn.window.focused", {"address"});
  if (kind == "monitoradded") {
    // Each name is kept once, so a repeated monitoradded for a known monitor does not grow the
    // list.
    if (std::find(monitors_.begin(), monitors_.end(), payload) == monitors_.end()) monitors_.push_back(payload);
    // The adapter adds the monitor's mode as the compositor reports it now.
    Event ev = named("quarn.monitor.connected", {"name"});
    for (const char* key : {"resolution", "position"})
      if (const json* v = json_member(raw.data, key); v && v->is_string()) ev.data[key] = *v;
    return ev;
  }
  if (kind == "monitorremoved") {
    // Removes every entry with the name; an unknown name leaves the list as it was but still
    // publishes.
    std::erase(monitors_, payload);
    return named("quarn.monitor.disconnected", {"name"});
  }
  if (kind == "createworkspace") return named("quarn.workspace.created", {"workspace"});
  if (kind == "destroyworkspace") return named("quarn.workspace.destroyed", {"workspace"});
  // Any other kind, including "unknown" when the data has no text kind, keeps the raw data under
  // the generic name.
  return make(raw, "quarn.hyprland.event", std::move(raw.data));
}

void CompositorLines::state(Event&& raw, std::vector<Event>& out) {
  // A snapshot ends the switch, so a later workspace line naming the same workspace is published.
  switched_to_.reset();
  const json& data = raw.data;
  if (!data.is_object()) return;
  // Entries with no text name are skipped: they neither count as present nor give a connected
  // event.
  if (auto it = data.find("monitors"); it != data.end() && it->is_array()) {
    std::vector<std::string> now;
    std::vector<const json*> entries;
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      auto name = m.find("name");
      if (name == m.end() || !name->is_string()) continue;
      now.push_back(name->get<std::string>());
      entries.push_back(&m);
    }
    // Disconnections go out first; e.g. known {DP-1, HDMI-A-1} and a snapshot of [DP-1] give
    // disconnected HDMI-A-1, then connected DP-1.
    for (const auto& old : monitors_)
      if (std::find(now.begin(), now.end(), old) == now.end())
        out.push_back(make(raw, "quarn.monitor.disconnected", json{{"name", old}}));
    // Every monitor in the snapshot is announced, already known ones too, with only its text
    // values among the three keys.
    for (const json* m : entries) {
      json d = json::object();
      for (const char* key : {"name", "resolution", "position"})
        if (auto v = m->find(key); v != m->end() && v->is_string()) d[key] = *v;
      out.push_back(make(raw, "quarn.monitor.connected", std::move(d)));
    }
    // Without a "monitors" array this is not reached and the known list stays as it was.
    monitors_ = std::move(now);
  }
  if (auto it = data.find("workspace"); it != data.end() && it->is_string()) {
    const std::string& name = it->get_ref<const std::string&>();
    // The same keys a workspace>>NAME line has once map's switch adds "workspace", so subscribers
    // cannot tell the two apart.
    json d = json::object();
    d["data"] = name;
    d["kind"] = "workspace";
    d["raw"] = "workspace>>" + name;
    d["workspace"] = name;
    out.push_back(make(raw, "quarn.workspace.changed", std::move(d)));
  }
  // A "" window (none) still gives "quarn.window.focused", with an empty address.
  if (auto it = data.find("window"); it != data.end() && it->is_string())
    out.push_back(make(raw, "quarn.window.focused", json{{"address", *it}}));
}

}  // namespace quarnd
