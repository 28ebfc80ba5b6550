// The daemon's configuration file (quarnd.toml) and the paths derived from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/paths.hpp"
#include "shared/result.hpp"

namespace quarnd {

struct DaemonConfig {
  std::string log_level = "info";
  std::string socket_path;  // empty: the default path
};

struct LuaConfig {
  std::string entry_point = "~/.config/quarn/init.lua";
  std::string module_path = "~/.config/quarn/modules";
};

struct ModulesConfig {
  bool builtin = true;
  std::vector<std::string> disable;
};

struct AdapterToggle {
  bool enabled = true;
};

struct UdevConfig {
  bool enabled = true;
  std::vector<std::string> subsystems = {"usb", "input", "drm", "power_supply"};
};

struct PowerConfig {
  bool enabled = true;
  uint64_t poll_interval_secs = 30;
};

struct RootsConfig {
  bool enabled = true;
  std::vector<std::string> roots;
};

struct SystemdConfig {
  bool enabled = true;
  std::vector<std::string> units;
};

struct AdaptersConfig {
  AdapterToggle hyprland;
  UdevConfig udev;
  PowerConfig power;
  AdapterToggle network;
  AdapterToggle bluetooth;
  RootsConfig filesystem;
  SystemdConfig systemd;
  AdapterToggle podman;
  RootsConfig git;
};

struct NotificationsConfig {
  int64_t default_timeout_ms = 3000;
  std::string default_urgency = "normal";
  std::string notify_send_path = "notify-send";
};

struct EventsConfig {
  uint64_t dedup_window_ms = 100;
};

struct Config {
  DaemonConfig daemon;
  LuaConfig lua;
  ModulesConfig modules;
  AdaptersConfig adapters;
  NotificationsConfig notifications;
  EventsConfig events;
};

// Finds and reads quarnd.toml ($XDG_CONFIG_HOME/quarn, else ~/.config/quarn).
// A missing file means defaults; an unreadable or malformed one is an error.
quarn::Result<Config> load_config();

// Parses document text (the file's content) into a Config.
quarn::Result<Config> parse_config(std::string_view text);

// "~/.config/..." under XDG_CONFIG_HOME, "~/..." under HOME, else unchanged.
std::string expand_config_path(std::string_view text);

// The IPC socket path: socket_path expanded, else $XDG_RUNTIME_DIR (or /tmp)/quarn/quarnd.sock.
std::string resolve_socket_path(const Config& config);

// The configuration file: quarnd.toml in the user's configuration directory.
std::string config_file_path();

using quarn::env_var;
using quarn::join_path;

}  // namespace quarnd
