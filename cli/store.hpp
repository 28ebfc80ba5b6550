// The module store: installed Lua modules, one directory each below the
// modules directory, each described by its "quarn.module.toml" manifest.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/result.hpp"

namespace quarn::cli {

inline constexpr const char* kManifestFile = "quarn.module.toml";
// Prefix of the hidden directories that install and remove work in, beside
// the modules directory.
inline constexpr const char* kStagingPrefix = ".quarn-install-";

struct ModuleManifest {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string source;
  std::string installed_at;

  bool operator==(const ModuleManifest&) const = default;
};

// <config>/quarn/modules.
std::filesystem::path modules_dir();

// A manifest's text: a TOML table with six string keys (others ignored).
Result<ModuleManifest> parse_manifest(std::string_view text);
// The six keys as TOML basic strings, in their fixed order.
std::string serialize_manifest(const ModuleManifest& manifest);
// UTC in the form 2026-12-14T20:00:49.123+00:00 (fraction only when not zero).
std::string format_installed_at(const timespec& ts);

Result<std::filesystem::path> parse_module_source(const std::string& source);
Result<ModuleManifest> install_from_source(const std::string& source, const std::filesystem::path& modules);
Result<ModuleManifest> install_module(const std::filesystem::path& source_dir, const std::string& source,
                                      const std::filesystem::path& modules);
Result<std::filesystem::path> resolve_module_dir(const std::string& name, const std::filesystem::path& modules);
Result<ModuleManifest> read_manifest(const std::filesystem::path& path);
Result<ModuleManifest> module_info(const std::string& name, const std::filesystem::path& modules);
Status remove_module(const std::string& name, const std::filesystem::path& modules);
Result<std::vector<ModuleManifest>> list_installed_modules(const std::filesystem::path& modules);
std::map<std::string, std::string> module_status_map(const nlohmann::json& modules_list);

// One line of `modules list`.
std::string format_module_line(const ModuleManifest& manifest, const std::string& status);

}  // namespace quarn::cli
