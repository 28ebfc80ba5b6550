// Dispatch of a parsed command line: one handler per command.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/args.hpp"
#include "shared/result.hpp"

namespace quarn::cli {

// The emit DATA value: the parsed JSON, or {} when the text was not JSON.
nlohmann::json parse_emit_data(const std::string& text);

// The params object of an emit request.
nlohmann::json emit_params(const Emit& emit);
// True when the text's arrays and objects nest deeper than the client writes out.
bool nested_too_deeply(std::string_view text);

Status run_command(const std::filesystem::path& socket, const Cli& cli);

}  // namespace quarn::cli
