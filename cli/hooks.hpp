// The hook writers: shell scripts that report terminal activity and git
// hooks that report commits and branch switches, both through quarn-emit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "shared/result.hpp"

namespace quarn::cli {

inline constexpr const char* kGitHookMarker = "# quarn-managed-hook";

// The fixed texts of the two shell scripts and of the three git hooks.
std::string shell_hook_sh();
std::string shell_hook_fish();
std::string git_hook_script(const std::string& hook);
// The one line to add to a foreign git hook.
std::string git_hook_suggestion(const std::string& hook);
// True when a line of the hook, white space trimmed, is the marker.
bool is_managed_hook(const std::string& text);

Status install_shell_hooks(const std::optional<std::string>& shell);
Status write_hook_file(const std::filesystem::path& path, const std::string& text);

// Runs git with `args` in the working directory: its trimmed standard
// output, or an error.
Result<std::string> run_git(const std::vector<std::string>& args);
Status install_git_hooks();

Status run_hooks_command(const HooksCommand& command);

}  // namespace quarn::cli
