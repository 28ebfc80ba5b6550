#include "daemon/config.hpp"

#include <cstdlib>

#include "shared/glob.hpp"

namespace quarnd {

bool env_var(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (!v || !quarn::is_valid_utf8(v)) return false;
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

std::string expand_config_path(std::string_view text) {
  std::string v;
  if (text.size() >= 10 && text.substr(0, 10) == "~/.config/" && env_var("XDG_CONFIG_HOME", v))
    return join_path(v, text.substr(10));
  if (text.size() >= 2 && text.substr(0, 2) == "~/" && env_var("HOME", v)) return join_path(v, text.substr(2));
  return std::string(text);
}

std::string resolve_socket_path(const Config& config) {
  if (!config.daemon.socket_path.empty()) return expand_config_path(config.daemon.socket_path);
  std::string base = "/tmp";
  env_var("XDG_RUNTIME_DIR", base);
  return join_path(join_path(base, "quarn"), "quarnd.sock");
}

// Placeholder until the TOML reader lands: defaults only.
quarn::Result<Config> parse_config(std::string_view) { return Config{}; }
quarn::Result<Config> load_config() { return Config{}; }

}  // namespace quarnd
