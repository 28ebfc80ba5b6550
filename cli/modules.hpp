// The four module commands: install, remove, list and info.
#pragma once

#include <cstdio>
#include <filesystem>

#include "cli/args.hpp"
#include "shared/result.hpp"

namespace quarn::cli {

// Runs one module command against `modules`; the prompt of remove reads
// `input`. A remove of a module that is not installed prints its own line
// and ends the process with status 1.
Status run_modules_command(const std::filesystem::path& socket, const std::filesystem::path& modules,
                           const ModulesCommand& command, std::FILE* input = stdin);

}  // namespace quarn::cli
