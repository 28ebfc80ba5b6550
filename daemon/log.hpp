// Structured logging: one flushed line per record on standard output with
// time, level, target, message and key=value fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace quarnd::log {

enum class Level : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view key;
  std::string value;
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  template <class N, class = std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>>>
  Field(std::string_view k, N n) : key(k), value(std::to_string(n)) {}
  Field(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
};

// Builds the global filter from a comma-separated directive list (lenient:
// a bad directive is skipped with a notice on standard error; no valid
// directive at all means no records). Reads NO_COLOR. Returns the notices
// written, for tests.
std::string install(std::string_view directives);

// Same filter rules without installing anything: the level enabled for `target`.
Level level_for(std::string_view directives, std::string_view target, std::string* notices = nullptr);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Error, t)) write(Level::Error, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Warn, t)) write(Level::Warn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Info, t)) write(Level::Info, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug, t)) write(Level::Debug, t, m, f);
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace, t)) write(Level::Trace, t, m, f);
}

// Flushes standard output and standard error (before a fast exit).
void flush();

}  // namespace quarnd::log
