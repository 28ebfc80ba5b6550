/*
 * Turns daemon results into text for the terminal and writes it to standard output. Every string
 * taken from the daemon passes through quarn::printable or escape_terminal_controls before it is
 * shown, so names, keys, messages and JSON dumps cannot pass control sequences to the terminal.
 * The readers string_or, unsigned_or_zero and member accept any JSON shape and fall back to a
 * placeholder, zero or null, so a malformed reply yields a report with "?" in it rather than a
 * failure. The format functions build whole strings, and the print functions hand them to
 * write_out.
 */
#include "cli/output.hpp"
#include "shared/utf8.hpp"

#include <cstdio>
#include <ctime>
#include <set>

namespace quarn::cli {

namespace {

// Counts characters as bytes that are not UTF-8 continuation bytes (10xxxxxx), so "✓" counts as
// one, not three. Text already at or past the width is returned unchanged.
std::string pad(const std::string& s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// Text forms show names, keys and messages from the daemon through
// quarn::printable: an event name or a state key holding escape sequences
// must not retitle or clear the user's terminal.
std::string string_or(const json& obj, const char* key, const char* fallback) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_string()) return quarn::printable(it->get_ref<const std::string&>());
  return fallback;
}

// Negative integers are left out, so get<uint64_t> never receives a negative value to wrap around.
bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

uint64_t unsigned_or_zero(const json& obj, const char* key) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && is_non_negative_integer(*it)) return it->get<uint64_t>();
  return 0;
}

// The pointer points into obj and is valid only while obj lives unchanged. It is null for a
// non-object or a missing key.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Arrays give an index line per element and objects a key line per member, with each child
// indented two more spaces. Scalars print as compact JSON. An empty array or object prints
// nothing.
void tree(std::string& out, const json& value, size_t indent) {
  std::string lead(indent, ' ');
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      out += lead + "[" + std::to_string(i) + "]\n";
      tree(out, value[i], indent + 2);
    }
  } else if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      out += lead + quarn::printable(key) + "\n";
      tree(out, child, indent + 2);
    }
  } else {
    out += lead + compact(value) + "\n";
  }
}

}  // namespace

std::string trim(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t next = begin;
    // Decodes from the front one code point at a time, so a multibyte white-space character is
    // removed whole.
    if (!quarn::is_white_space(quarn::decode_utf8(s, next))) break;
    begin = next;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t at = start;
    if (!quarn::is_white_space(quarn::decode_utf8(s, at))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {

std::string clock_time(uint64_t timestamp_ms) {
  // tzset runs once, on the first call, through the static's initialisation, because localtime_r
  // alone need not read the TZ setting.
  static const bool tz_ready = (tzset(), true);
  (void)tz_ready;
  time_t secs = static_cast<time_t>(timestamp_ms / 1000);
  struct tm tm {};
  char buf[32];
  // On failure the fields stay zero, so the time prints as 00:00:00 followed by the milliseconds.
  // For example, 61005 ms gives a seconds value of 61 and a milliseconds part of "005".
  if (localtime_r(&secs, &tm) == nullptr) tm = {};
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03u", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(timestamp_ms % 1000));
  return buf;
}

}  // namespace

namespace {

// The JSON writer escapes only U+0000-U+001F; the other characters a
// terminal acts on (DEL, the C1 controls, the bidirectional overrides: see
// quarn::is_terminal_control) are escaped here, in the written text. They
// only occur inside strings (the text around them is ASCII), where "\u009b"
// reads back as the same character: the result is JSON of the same value.
// The written text is valid UTF-8.
std::string escape_terminal_controls(std::string text) {
  // Fast path: text with none of these bytes holds none of the controls named above, so it is
  // returned without decoding.
  if (text.find_first_of("\x7F\xC2\xE2") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const char32_t cp = quarn::decode_utf8(text, i);
    if (cp >= 0x7F && cp != quarn::kInvalidCodePoint && quarn::is_terminal_control(cp))
      quarn::append_unicode_escape(out, cp);
    else
      out.append(text, at, i - at);
  }
  return out;
}

}  // namespace

std::string compact(const json& value) {
  // error_handler_t::replace turns invalid UTF-8 inside strings into U+FFFD instead of throwing,
  // so the dump never fails on a bad string.
  return escape_terminal_controls(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string format_json(const json& value) {
  return escape_terminal_controls(value.dump(2, ' ', false, json::error_handler_t::replace)) + "\n";
}

std::string format_tree(const json& value, size_t indent) {
  std::string out;
  tree(out, value, indent);
  return out;
}

std::string format_event(const json& event, const std::optional<std::string>& fields) {
  // With fields, only the named top-level members are kept, each name trimmed. Absent names are
  // skipped and a repeated name is written once. For example, " event , data,nope" gives the
  // event's event and data members.
  if (fields) {
    json picked = json::object();
    size_t begin = 0;
    const std::string& f = *fields;
    // The condition begin <= size lets the piece after the last comma be read; after it, begin
    // ends at size + 1.
    while (begin <= f.size()) {
      size_t comma = f.find(',', begin);
      if (comma == std::string::npos) comma = f.size();
      std::string piece = trim(f.substr(begin, comma - begin));
      if (!piece.empty())
        if (const json* m = member(event, piece.c_str())) picked[piece] = *m;
      begin = comma + 1;
    }
    return compact(picked) + "\n";
  }

  // Without fields, the output is one line with the local time, event name and source, plus a
  // second line for any data member. Missing members show as "?", and a missing timestamp shows as
  // time zero.
  std::string line = clock_time(unsigned_or_zero(event, "timestamp")) + "  " + string_or(event, "event", "?") +
                     "  source=" + string_or(event, "source", "?") + "\n";
  if (const json* data = member(event, "data")) line += "  data: " + compact(*data) + "\n";
  return line;
}

std::string format_reload_result(const json& result) {
  std::string out = "reloading lua runtime...\n";
  const json* modules = member(result, "modules");
  // Without a modules array, only the header line is returned.
  if (modules == nullptr || !modules->is_array()) return out;
  for (const auto& m : *modules) {
    std::string name = string_or(m, "name", "?"), status = string_or(m, "status", "?");
    const json* err = member(m, "last_error");
    // A string last_error marks the module as failed and puts its message on an indented line. Any
    // other value counts as success.
    if (err != nullptr && err->is_string())
      out += "  ✗ " + name + "  " + status + "\n      " + quarn::printable(err->get_ref<const std::string&>()) + "\n";
    else
      out += "  ✓ " + name + "  " + status + "\n";
  }
  return out;
}

std::string format_health_report(const json& health) {
  std::string out = "quarn doctor\n";
  const json* ok = member(health, "ok");
  // Only a boolean true counts as running; a missing or non-boolean ok shows as unreachable.
  bool running = ok != nullptr && ok->is_boolean() && ok->get<bool>();
  out += std::string("  daemon     ") + (running ? "✓ running" : "✗ unreachable") + " (pid " +
         std::to_string(unsigned_or_zero(health, "pid")) + ")\n";
  out += "  version    " + string_or(health, "version", "unknown") + "\n";
  // Cut down to whole seconds: 1999 ms shows as 1s.
  out += "  uptime     " + std::to_string(unsigned_or_zero(health, "uptime_ms") / 1000) + "s\n";
  out += "  socket     " + string_or(health, "socket", "?") + "\n";

  if (const json* adapters = member(health, "adapters"); adapters != nullptr && adapters->is_object()) {
    out += "\nadapters\n";
    for (const auto& [name, value] : adapters->items()) out += "  " + pad(quarn::printable(name), 20) + " " + compact(value) + "\n";
  }
  if (const json* modules = member(health, "modules"); modules != nullptr && modules->is_array()) {
    out += "\nmodules\n";
    for (const auto& m : *modules) {
      out += "  " + pad(string_or(m, "name", "?"), 30) + " " + string_or(m, "status", "?") + "\n";
      const json* err = member(m, "last_error");
      if (err != nullptr && err->is_string()) out += "    └ " + quarn::printable(err->get_ref<const std::string&>()) + "\n";
    }
  }
  if (const json* subs = member(health, "subscriptions"); subs != nullptr && is_non_negative_integer(*subs))
    out += "\nsubscriptions  " + std::to_string(subs->get<uint64_t>()) + "\n";
  if (const json* errors = member(health, "recent_errors");
      errors != nullptr && errors->is_array() && !errors->empty()) {
    out += "\nrecent errors (" + std::to_string(errors->size()) + " total)\n";
    size_t shown = 0;
    for (const auto& e : *errors) {
      // The heading gives the total count, but only the first five errors are listed; the check
      // stops the loop at the sixth.
      if (shown++ == 5) break;
      out += "  " + compact(e) + "\n";
    }
  }
  return out;
}

std::string format_doctor_not_running(const std::string& socket) {
  return "quarn doctor\n"
         "  daemon     ✗ not running\n"
         "  socket     " +
         quarn::printable(socket) +
         "  (not found)\n"
         "\n"
         "  start the daemon:   systemctl --user start quarnd\n"
         "  view logs:          journalctl --user -u quarnd -f\n";
}

std::string printable_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    // Each piece between line feeds is escaped on its own, so the line feeds themselves never
    // reach append_printable and stay as line breaks. Text ending in a line feed ends with an
    // empty piece.
    const size_t nl = text.find('\n');
    quarn::append_printable(out, text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

std::string format_error_report(const quarn::Error& error) {
  // The report is built from an escaped copy; the caller's error is left unchanged.
  quarn::Error shown(printable_lines(error.message));
  for (const auto& cause : error.causes) shown.causes.push_back(printable_lines(cause));
  return shown.report();
}

// fwrite's result is ignored; main flushes standard output once before exiting.
void write_out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Always succeeds, because write_out reports no failure.
Status print_json(const json& value) {
  write_out(format_json(value));
  return {};
}

void print_tree(const json& value, size_t indent) { write_out(format_tree(value, indent)); }

void print_event(const json& event, const std::optional<std::string>& fields) {
  write_out(format_event(event, fields));
}

void print_reload_result(const json& result) { write_out(format_reload_result(result)); }

void print_health_report(const json& health) { write_out(format_health_report(health)); }

}  // namespace quarn::cli
