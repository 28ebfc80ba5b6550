/*
 * Reads quarnd.toml into a Config and derives the socket and configuration paths. load_config
 * reads the file's bytes and checks that they are UTF-8, then parse_config lets toml++ build a
 * tree, and read_config walks it with nested read_record calls, each given one lambda per known
 * key that writes into a Config field. Type and range errors are thrown as ValueError naming the
 * offending node and are caught in parse_config. Those errors and toml++'s own parse errors are
 * both turned by error_text into one message that shows the line and carets under the fault.
 * Unknown keys are ignored, and absent keys keep the Config defaults.
 */
#include "daemon/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <toml++/toml.h>
#include <utility>

#include "shared/glob.hpp"
#include "shared/paths.hpp"

namespace quarnd {

// The ~/.config/ prefix is tested first, so XDG_CONFIG_HOME takes precedence: with it set to /c,
// "~/.config/quarn/init.lua" joins "/c" and "quarn/init.lua". Without it, the HOME case yields
// "$HOME/.config/quarn/init.lua". With neither variable set, the text is returned unchanged.
std::string expand_config_path(std::string_view text) {
  std::string v;
  if (text.size() >= 10 && text.substr(0, 10) == "~/.config/" && env_var("XDG_CONFIG_HOME", v))
    return join_path(v, text.substr(10));
  if (text.size() >= 2 && text.substr(0, 2) == "~/" && env_var("HOME", v)) return join_path(v, text.substr(2));
  return std::string(text);
}

// base stays "/tmp" when XDG_RUNTIME_DIR is unset; with /run/user/1000 the result is
// /run/user/1000/quarn/quarnd.sock.
std::string resolve_socket_path(const Config& config) {
  if (!config.daemon.socket_path.empty()) return expand_config_path(config.daemon.socket_path);
  std::string base = "/tmp";
  env_var("XDG_RUNTIME_DIR", base);
  return join_path(join_path(base, "quarn"), "quarnd.sock");
}

namespace {

// A value of the wrong type or range: the node it concerns and the reason.
struct ValueError {
  // Points into the parsed document, which parse_config keeps alive until the error has been
  // formatted.
  const toml::node* node;
  std::string reason;
};

// Control characters as escapes (\n, \r, \t, \0, else \u{1b}), so that
// the text stays on one line and prints as it reads.
void append_escaped_controls(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    out += buf;
  } else {
    out += static_cast<char>(c);
  }
}

// Strings are shown quoted with their escapes: string "a\nb".
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  // Quotes and backslashes are escaped first, so a quoted string can't end early in the message.
  for (unsigned char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else append_escaped_controls(out, c);
  }
  out += '"';
  return out;
}

// The reader's descriptions quote what it saw as it was ("saw 'fa<line
// end>'"); escaped, the reason stays the message's last line.
std::string one_line(std::string_view reason) {
  std::string out;
  for (unsigned char c : reason) append_escaped_controls(out, c);
  return out;
}

// Shortest round-trip decimal form, always with a decimal point ("30.0").
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[512];
  // Fixed format without a precision gives the shortest digits that round-trip, and 512 bytes
  // covers the roughly 309 digits of the largest double. If the conversion still fails,
  // std::to_string's six decimals are used. 30 gives "30.0" and 1e20 gives
  // "100000000000000000000.0".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// How a found value is named in type errors.
std::string found_text(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + quote_debug(n.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(n.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array:
      return "sequence";
    default:  // tables, inline tables and every date-time
      return "map";
  }
}

// Every ValueError is caught by parse_config, which formats it against the node's source position.
[[noreturn]] void invalid_type(const toml::node& n, std::string_view expected) {
  throw ValueError{&n, "invalid type: " + found_text(n) + ", expected " + std::string(expected)};
}

void read_bool(const toml::node& n, bool& out) {
  if (auto v = n.as_boolean()) out = v->get();
  else invalid_type(n, "a boolean");
}

void read_string(const toml::node& n, std::string& out) {
  if (auto v = n.as_string()) out = v->get();
  else invalid_type(n, "a string");
}

// A non-integer is a type error, while a negative integer is a value error: -5 gives "invalid
// value: integer `-5`, expected u64".
void read_u64(const toml::node& n, uint64_t& out) {
  auto v = n.as_integer();
  if (!v) invalid_type(n, "u64");
  if (v->get() < 0) throw ValueError{&n, "invalid value: " + found_text(n) + ", expected u64"};
  out = static_cast<uint64_t>(v->get());
}

void read_i64(const toml::node& n, int64_t& out) {
  if (auto v = n.as_integer()) out = v->get();
  else invalid_type(n, "i64");
}

// The list is built in a temporary, so out is replaced only when every element is a string; a
// non-string element throws through read_string.
void read_list(const toml::node& n, std::vector<std::string>& out) {
  auto arr = n.as_array();
  if (!arr) invalid_type(n, "a sequence");
  std::vector<std::string> items;
  items.reserve(arr->size());
  for (const auto& el : *arr) read_string(el, items.emplace_back());
  out = std::move(items);
}

using KeyReader = std::pair<std::string_view, std::function<void(const toml::node&)>>;

// Orders nodes by their starting line, then by column, which is their order in the document.
bool source_before(const toml::node* a, const toml::node* b) {
  const auto& pa = a->source().begin;
  const auto& pb = b->source().begin;
  return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
}

// Reads one record. A table fills keys by name (unknown keys skipped), an
// array fills them by position, a date-time leaves every default; anything
// else is a type error naming the record.
void read_record(const toml::node& n, std::string_view record, const std::vector<KeyReader>& keys) {
  if (auto table = n.as_table()) {
    // Keys in document order, so the first bad value in the file is the one reported.
    std::vector<std::pair<const toml::node*, const KeyReader*>> present;
    // Keys missing from the table are never visited, so their fields keep their defaults.
    for (const auto& key : keys)
      if (auto v = table->get(key.first)) present.emplace_back(v, &key);
    std::stable_sort(present.begin(), present.end(),
                     [](const auto& a, const auto& b) { return source_before(a.first, b.first); });
    for (const auto& [value, key] : present) key->second(*value);
    return;
  }
  if (auto arr = n.as_array()) {
    // Array elements beyond the key count are ignored, and missing ones leave their fields at the
    // defaults: [false] for a toggle sets enabled to false.
    size_t count = std::min(arr->size(), keys.size());
    for (size_t i = 0; i < count; ++i) keys[i].second(*arr->get(i));
    return;
  }
  switch (n.type()) {
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return;
    default:
      invalid_type(n, "struct " + std::string(record));
  }
}

void read_toggle(const toml::node& n, AdapterToggle& c) {
  read_record(n, "AdapterToggle", {{"enabled", [&](const toml::node& v) { read_bool(v, c.enabled); }}});
}

void read_roots(const toml::node& n, RootsConfig& c) {
  read_record(n, "RootsConfig",
              {{"enabled", [&](const toml::node& v) { read_bool(v, c.enabled); }},
               {"roots", [&](const toml::node& v) { read_list(v, c.roots); }}});
}

void read_adapters(const toml::node& n, AdaptersConfig& c) {
  read_record(
      n, "AdaptersConfig",
      {{"hyprland", [&](const toml::node& v) { read_toggle(v, c.hyprland); }},
       {"udev",
        [&](const toml::node& v) {
          read_record(v, "UdevConfig",
                      {{"enabled", [&](const toml::node& x) { read_bool(x, c.udev.enabled); }},
                       {"subsystems", [&](const toml::node& x) { read_list(x, c.udev.subsystems); }}});
        }},
       {"power",
        [&](const toml::node& v) {
          read_record(v, "PowerConfig",
                      {{"enabled", [&](const toml::node& x) { read_bool(x, c.power.enabled); }},
                       {"poll_interval_secs", [&](const toml::node& x) { read_u64(x, c.power.poll_interval_secs); }}});
        }},
       {"network", [&](const toml::node& v) { read_toggle(v, c.network); }},
       {"bluetooth", [&](const toml::node& v) { read_toggle(v, c.bluetooth); }},
       {"filesystem", [&](const toml::node& v) { read_roots(v, c.filesystem); }},
       {"systemd",
        [&](const toml::node& v) {
          read_record(v, "SystemdConfig",
                      {{"enabled", [&](const toml::node& x) { read_bool(x, c.systemd.enabled); }},
                       {"units", [&](const toml::node& x) { read_list(x, c.systemd.units); }}});
        }},
       {"podman", [&](const toml::node& v) { read_toggle(v, c.podman); }},
       {"git", [&](const toml::node& v) { read_roots(v, c.git); }}});
}

void read_config(const toml::node& n, Config& c) {
  read_record(
      n, "Config",
      {{"daemon",
        [&](const toml::node& v) {
          read_record(v, "DaemonConfig",
                      {{"log_level", [&](const toml::node& x) { read_string(x, c.daemon.log_level); }},
                       {"socket_path", [&](const toml::node& x) { read_string(x, c.daemon.socket_path); }}});
        }},
       {"lua",
        [&](const toml::node& v) {
          read_record(v, "LuaConfig",
                      {{"entry_point", [&](const toml::node& x) { read_string(x, c.lua.entry_point); }},
                       {"module_path", [&](const toml::node& x) { read_string(x, c.lua.module_path); }}});
        }},
       {"modules",
        [&](const toml::node& v) {
          read_record(v, "ModulesConfig",
                      {{"builtin", [&](const toml::node& x) { read_bool(x, c.modules.builtin); }},
                       {"disable", [&](const toml::node& x) { read_list(x, c.modules.disable); }}});
        }},
       {"adapters", [&](const toml::node& v) { read_adapters(v, c.adapters); }},
       {"notifications",
        [&](const toml::node& v) {
          read_record(
              v, "NotificationsConfig",
              {{"default_timeout_ms", [&](const toml::node& x) { read_i64(x, c.notifications.default_timeout_ms); }},
               {"default_urgency", [&](const toml::node& x) { read_string(x, c.notifications.default_urgency); }},
               {"notify_send_path",
                [&](const toml::node& x) { read_string(x, c.notifications.notify_send_path); }}});
        }},
       {"events",
        [&](const toml::node& v) {
          read_record(v, "EventsConfig",
                      {{"dedup_window_ms", [&](const toml::node& x) { read_u64(x, c.events.dedup_window_ms); }}});
        }}});
}

// Byte offset of the 1-based character column `column` in `line`.
size_t byte_offset(std::string_view line, size_t column) {
  // Steps one byte per character, then skips UTF-8 continuation bytes (10xxxxxx). For the line
  // "é=1", column 2 is byte offset 2. Column 1 gives 0, and a column past the end gives the line's
  // size.
  size_t pos = 0;
  for (size_t ch = 1; ch < column && pos < line.size(); ++ch) {
    ++pos;
    while (pos < line.size() && (static_cast<unsigned char>(line[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::min(pos, line.size());
}

// The reader's five-line message: position, gutter, the line itself, carets
// under the offending bytes (to the end of the line at most), the reason.
std::string error_text(std::string_view text, const toml::source_region& where, std::string_view reason) {
  // Positions below 1 are raised to 1, so line and column are always usable.
  size_t line_no = std::max<size_t>(where.begin.line, 1);
  size_t column = std::max<size_t>(where.begin.column, 1);
  std::string_view line;
  {
    size_t start = 0;
    // Skips line_no minus one newlines. If the file has fewer lines, start passes the end and line
    // stays empty.
    for (size_t i = 1; i < line_no && start <= text.size(); ++i) {
      size_t nl = text.find('\n', start);
      start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    }
    if (start <= text.size()) {
      size_t nl = text.find('\n', start);
      line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      // A trailing carriage return is dropped so CRLF files print cleanly.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
  }
  size_t from = byte_offset(line, column);
  size_t to = line.size();
  // The end position is used only when it is on the same line and after the start; otherwise the
  // carets run to the end of the line. There is always at least one caret, and a start at column 5
  // with an end at column 8 gives three.
  if (where.end.line == where.begin.line && where.end.column > where.begin.column)
    to = byte_offset(line, where.end.column);
  size_t carets = std::max<size_t>(to > from ? to - from : 0, 1);

  std::string num = std::to_string(line_no);
  std::string gutter(num.size() + 1, ' ');
  std::string out = "TOML parse error at line " + num + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += num + " | " + std::string(line) + "\n";
  // The number column is num.size() plus three characters wide, as is the gutter plus "|" and one
  // space. The column's count of spaces therefore puts the first caret under the character at that
  // column.
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += reason;
  return out;
}

}  // namespace

quarn::Result<Config> parse_config(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    toml::source_region point = e.source();
    // With the end equal to the start, error_text underlines from the error's column to the end of
    // its line, and the description is escaped onto one line.
    point.end = point.begin;
    return quarn::Error(error_text(text, point, one_line(e.description())));
  }
  Config config;
  try {
    read_config(doc, config);
  } catch (const ValueError& e) {
    // Value errors use the node's full source region, so only the offending value is underlined
    // when it fits on one line.
    return quarn::Error(error_text(text, e.node->source(), e.reason));
  }
  return config;
}

std::string config_file_path() {
  // With neither variable set, "~/.config/quarn" stays as it is: a relative
  // path whose first directory is named "~".
  return join_path(quarn::user_config_dir().value_or("~/.config/quarn"), "quarnd.toml");
}

quarn::Result<Config> load_config() {
  std::string path = config_file_path();
  // Anything that keeps us from seeing the file means "no file": defaults.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Config{};

  // A file that stat can see but open can't read, such as one without read permission, is reported
  // as an OS error, not as defaults.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quarn::Error::os(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried and does not count as a failure.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return quarn::Error::os(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The whole file is checked as UTF-8 before toml++ parses it, so byte_offset and the caret line
  // can assume valid sequences.
  if (!quarn::is_valid_utf8(text)) return quarn::Error("stream did not contain valid UTF-8");
  return parse_config(text);
}

}  // namespace quarnd
