#include "daemon/log.hpp"

#include "shared/glob.hpp"
#include "shared/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sys/time.h>
#include <vector>

namespace quarnd::log {

namespace {

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

struct State {
  std::vector<Directive> directives;  // target directives, longest target first
  Level default_level = Level::Off;
  bool color = true;
  bool installed = false;
};

State g_state;
std::atomic<bool> g_installed{false};
std::mutex g_write_mutex;

std::optional<Level> parse_level(std::string_view w) {
  std::string s(w);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "off") return Level::Off;
  if (s == "error") return Level::Error;
  if (s == "warn") return Level::Warn;
  if (s == "info") return Level::Info;
  if (s == "debug") return Level::Debug;
  if (s == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '.' || c == '-';
  });
}

// Every target quarnd logs under lies in one of two namespaces: its own
// components ("quarnd::...") and the scripts ("quarn.lua"). A directive whose
// target no such name begins with matches no record at all.
bool names_known_target(std::string_view t) {
  constexpr std::string_view kComponents = "quarnd::";
  constexpr std::string_view kScripts = "quarn.lua";
  return kComponents.substr(0, t.size()) == t || t.substr(0, kComponents.size()) == kComponents ||
         kScripts.substr(0, t.size()) == t;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Parses the directive list; returns false when no directive was valid.
bool parse(std::string_view text, State& st, std::string* notices) {
  bool any = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    std::string reason;       // the directive is skipped
    std::string reason_kept;  // kept, but it cannot enable anything
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lv = parse_level(item)) {
        st.default_level = *lv;
        any = true;
      } else if (valid_target(item)) {
        st.directives.push_back({std::string(item), Level::Trace});
        any = true;
        if (!names_known_target(item))
          reason_kept = "names no level (off, error, warn, info, debug, trace) and no target quarnd logs under, "
                        "so it matches no log line";
      } else {
        reason = "invalid target name";
      }
    } else {
      std::string_view target = trim(item.substr(0, eq));
      std::string_view lvl = trim(item.substr(eq + 1));
      auto lv = parse_level(lvl);
      if (!valid_target(target)) {
        reason = "invalid target name";
      } else if (!lv) {
        reason = "invalid level name \"" + std::string(lvl) + "\"";
      } else {
        st.directives.push_back({std::string(target), *lv});
        any = true;
        if (!names_known_target(target))
          reason_kept = "names no target quarnd logs under, so it matches no log line";
      }
    }
    if (notices) {
      if (!reason.empty()) *notices += "ignoring log directive \"" + std::string(item) + "\": " + reason + "\n";
      if (!reason_kept.empty()) *notices += "log directive \"" + std::string(item) + "\" " + reason_kept + "\n";
    }
    if (comma == text.size()) break;
  }
  // Longest target first so that the most specific directive wins; a later
  // directive for the same target overrides an earlier one.
  std::stable_sort(st.directives.begin(), st.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // A directive list that went wrong and leaves every record off says so:
  // otherwise the daemon would run silent with nothing to tell why.
  const bool enables_some = st.default_level != Level::Off ||
                            std::any_of(st.directives.begin(), st.directives.end(), [](const Directive& d) {
                              return d.level != Level::Off && names_known_target(d.target);
                            });
  if (notices && !notices->empty() && !enables_some)
    *notices += "log_level \"" + std::string(text) + "\" enables no log line: quarnd logs nothing\n";
  return any;
}

Level lookup(const State& st, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : st.directives) {
    if (target.substr(0, d.target.size()) == d.target) {
      if (!best || d.target.size() > best->target.size()) best = &d;
      else if (d.target.size() == best->target.size()) best = &d;  // later wins
    }
  }
  return best ? best->level : st.default_level;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "  OFF";
  }
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\t' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// A message or a field value longer than this is cut (at a character
// boundary, ending in "…"): one record stays one readable line whatever a
// script hands over.
constexpr size_t kMaxLoggedValueBytes = 16 * 1024;

// Appends a message or field value: line breaks (and, quoted, the quote,
// the backslash and the tab) in their short escapes; other control
// characters as \u escapes and invalid UTF-8 as U+FFFD, so that no record
// can carry a terminal escape sequence or split into two lines.
void append_text(std::string& out, std::string_view v, bool quoted) {
  std::string clipped;
  if (v.size() > kMaxLoggedValueBytes) {
    clipped = quarn::clip_utf8(v, kMaxLoggedValueBytes);
    v = clipped;
  }
  if (quoted) out += '"';
  size_t plain = 0;  // start of the run not yet copied
  auto flush_to = [&](size_t end) {
    quarn::append_printable(out, v.substr(plain, end - plain));
  };
  for (size_t i = 0; i < v.size(); ++i) {
    const char* esc = nullptr;
    switch (v[i]) {
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '"': esc = quoted ? "\\\"" : nullptr; break;
      case '\\': esc = quoted ? "\\\\" : nullptr; break;
      case '\t': esc = quoted ? "\\t" : nullptr; break;
      default: break;
    }
    if (!esc) continue;
    flush_to(i);
    out += esc;
    plain = i + 1;
  }
  flush_to(v.size());
  if (quoted) out += '"';
}

// NO_COLOR turns colour off only with a non-empty, valid UTF-8 value.
bool no_color_set() {
  const char* v = std::getenv("NO_COLOR");
  return v && *v && quarn::is_valid_utf8(v);
}

}  // namespace

Level level_for(std::string_view directives, std::string_view target, std::string* notices) {
  State st;
  if (!parse(directives, st, notices)) return Level::Off;
  return lookup(st, target);
}

std::string install(std::string_view directives) {
  State st;
  std::string notices;
  bool any = parse(directives, st, &notices);
  if (!any) {
    st.directives.clear();
    st.default_level = Level::Off;
  }
  st.color = !no_color_set();
  if (!notices.empty()) {
    std::fputs(notices.c_str(), stderr);
    std::fflush(stderr);
  }
  g_state = std::move(st);
  g_installed.store(true, std::memory_order_release);
  return notices;
}

bool enabled(Level level, std::string_view target) {
  if (!g_installed.load(std::memory_order_acquire)) return false;
  Level max = lookup(g_state, target);
  return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(max);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  const bool color = g_state.color;
  std::string line;
  line.reserve(128);
  if (color) line += "\x1b[2m";
  line += ts;
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += level_color(level);
  line += level_name(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += "\x1b[2m";
  line += target;
  line += ':';
  if (color) line += "\x1b[0m";
  line += ' ';
  append_text(line, message, false);
  for (const auto& f : fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    line += f.key;
    if (color) line += "\x1b[0m";
    line += '=';
    append_text(line, f.value, needs_quotes(f.value));
  }
  line += '\n';
  std::lock_guard lk(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void flush() {
  std::lock_guard lk(g_write_mutex);
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace quarnd::log
