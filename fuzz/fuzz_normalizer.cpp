// The normalizer on arbitrary raw events, one per input line:
//
//   [@<timestamp> ]<source> <kind>[ <data>]
//
// <source> is a source's written name ("udev", "power", ...) or "app:<name>";
// any other word picks a source by its first byte. <data> is JSON when it
// parses as JSON, else the text itself as a JSON string (any bytes). Without
// a timestamp an event comes 1 ms after the one before. A first line
// "window <ms>" sets the duplicate window (100 ms otherwise).
//
// Checked for every raw event: at most two events come out, each with the
// raw event's timestamp and source and, unless the source is the daemon
// itself, a quarn.* name; the copying and the moving entry points agree; the
// duplicate key is the name and the data exactly as dump_json writes it; the
// stream line of each event is one line of valid JSON; and the same raw event
// given again at once is dropped as a duplicate (kept whole for terminal
// events, which are never filtered).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/normalizer.hpp"
#include "shared/utf8.hpp"

using quarnd::AdapterSource;
using quarnd::Event;
using quarnd::json;

namespace {

[[noreturn]] void fail(const char* what, const Event& raw, std::string_view detail) {
  std::string line;
  quarnd::write_event_json(raw, line);
  std::fprintf(stderr, "invariant broken: %s\nraw: %s\n%.*s\n", what, line.c_str(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string_view next_word(std::string_view& rest) {
  size_t sp = rest.find(' ');
  std::string_view word = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return word;
}

uint64_t parse_u64(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // wraps: any value is fine
  }
  return v;
}

AdapterSource parse_source(std::string_view word) {
  if (word.substr(0, 4) == "app:") return AdapterSource::make_app(std::string(word.substr(4)));
  for (int k = 0; k < AdapterSource::App; ++k)
    if (quarnd::adapter_source_name(static_cast<AdapterSource::Kind>(k)) == word)
      return AdapterSource(static_cast<AdapterSource::Kind>(k));
  if (word.empty()) return AdapterSource(AdapterSource::System);
  auto k = static_cast<AdapterSource::Kind>(static_cast<unsigned char>(word[0]) % (AdapterSource::App + 1));
  if (k == AdapterSource::App) return AdapterSource::make_app(std::string(word.substr(1)));
  return AdapterSource(k);
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    quarnd::write_event_json(e, out);
    out += '\n';
  }
  return out;
}

bool same_events(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].event != b[i].event || a[i].timestamp != b[i].timestamp || !(a[i].source == b[i].source) ||
        a[i].data != b[i].data)
      return false;
  }
  return true;
}

void check_outputs(const Event& raw, const std::vector<Event>& out) {
  if (out.size() > 2) fail("at most two events per raw event", raw, describe(out));
  for (const auto& e : out) {
    if (e.timestamp != raw.timestamp) fail("raw timestamp kept", raw, describe(out));
    if (!(e.source == raw.source)) fail("raw source kept", raw, describe(out));
    if (raw.source.kind != AdapterSource::System && e.event.compare(0, 6, "quarn.") != 0)
      fail("a quarn.* name", raw, describe(out));
    std::string key = quarnd::dedup_key(e);
    std::string want = e.event + ":" + quarnd::dump_json(e.data);
    if (key != want) fail("duplicate key is the name and dump_json of the data", raw, key + "\n" + want);
    std::string line;
    quarnd::write_event_json(e, line);
    if (line.find('\n') != std::string::npos || !quarn::is_valid_utf8(line))
      fail("stream line is one UTF-8 line", raw, line);
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 4) fail("stream line is JSON", raw, line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  uint64_t window = 100;
  if (input.substr(0, 7) == "window ") {
    size_t nl = input.find('\n');
    window = parse_u64(input.substr(7, nl == std::string_view::npos ? nl : nl - 7));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  // Twins fed the same events: one through the copying entry point, one
  // through the moving one.
  quarnd::Normalizer copying(window);
  quarnd::Normalizer moving(window);
  uint64_t t = 1000;

  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view rest = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    if (!rest.empty() && rest[0] == '@') {
      t = parse_u64(next_word(rest).substr(1));
    } else {
      ++t;
    }
    Event raw;
    raw.timestamp = t;
    raw.source = parse_source(next_word(rest));
    raw.event = std::string(next_word(rest));
    raw.data = json::parse(rest, nullptr, false);
    if (raw.data.is_discarded()) raw.data = std::string(rest);

    std::vector<Event> out = quarnd::normalize_event(copying, raw);
    check_outputs(raw, out);
    std::vector<Event> moved = quarnd::normalize_event(moving, Event(raw));
    if (!same_events(out, moved)) fail("copying and moving entry points agree", raw, describe(out) + describe(moved));

    // The same raw event again, at the same time.
    std::vector<Event> repeat = quarnd::normalize_event(copying, raw);
    std::vector<Event> repeat_moved = quarnd::normalize_event(moving, Event(raw));
    if (!same_events(repeat, repeat_moved)) fail("entry points agree on a repeat", raw, describe(repeat));
    if (raw.source.kind == AdapterSource::Terminal) {
      if (!same_events(repeat, out)) fail("terminal events are never filtered", raw, describe(repeat));
    } else if (window > 0 && !repeat.empty()) {
      fail("a repeat inside the window is dropped", raw, describe(repeat));
    }
  }
  return 0;
}
