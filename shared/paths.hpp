// Paths both programs work out the same way: environment variables that
// name directories, joining a path to a base, `~` expansion and the user's
// configuration directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// An environment variable that exists and holds valid UTF-8 (empty counts).
bool env_var(const char* name, std::string& out);

// Path join: "/" between unless the base is empty or ends in "/"; an absolute
// component replaces the base.
std::string join_path(std::string_view base, std::string_view component);

// "~" and "~/rest" against $HOME; anything else, and everything while HOME
// is unset, unchanged.
std::string expand_home(std::string_view path);

// How XDG_CONFIG_HOME and HOME are read for the configuration directory.
enum class ConfigDirReading {
  // Each counts when set to valid UTF-8, even an empty value (the daemon's
  // files and the client's watch mode).
  AnySet,
  // XDG_CONFIG_HOME counts only when it is an absolute path, HOME only when
  // it is not empty (the client's modules and hooks directories).
  Strict,
};

// The "quarn" folder of the user's configuration directory: below
// $XDG_CONFIG_HOME, else below $HOME/.config; nullopt when neither variable
// counts, where each caller has a fallback of its own.
std::optional<std::string> user_config_dir(ConfigDirReading reading = ConfigDirReading::AnySet);

}  // namespace quarn
