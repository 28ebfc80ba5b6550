/*
 * Reads directory variables from the environment and builds paths from them: env_var accepts only
 * set values that are valid UTF-8, join_path puts one slash between parts, and expand_home and
 * user_config_dir are built on both.
 */
#include "shared/paths.hpp"

#include <cstdlib>

#include "shared/utf8.hpp"

namespace quarn {

bool env_var(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  // An unset variable and one holding invalid UTF-8 both return false and leave out untouched.
  if (!v || !is_valid_utf8(v)) return false;
  out = v;
  return true;
}

std::string join_path(std::string_view base, std::string_view component) {
  if (!component.empty() && component.front() == '/') return std::string(component);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

std::string expand_home(std::string_view path) {
  std::string home;
  if (!env_var("HOME", home)) return std::string(path);
  if (path == "~") return home;
  if (path.size() >= 2 && path.substr(0, 2) == "~/") return join_path(home, path.substr(2));
  return std::string(path);
}

std::optional<std::string> user_config_dir(ConfigDirReading reading) {
  std::string base;
  if (reading == ConfigDirReading::AnySet) {
    if (env_var("XDG_CONFIG_HOME", base)) return join_path(base, "quarn");
    if (env_var("HOME", base)) return join_path(base, ".config/quarn");
    return std::nullopt;
  }
  // Strict reads getenv directly without the UTF-8 check, so an XDG_CONFIG_HOME of "cfg" falls
  // through to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    return join_path(xdg, "quarn");
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return join_path(home, ".config/quarn");
  return std::nullopt;
}

}  // namespace quarn
