// Dispatch of a parsed command line: one handler per command.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/args.hpp"
#include "shared/result.hpp"

namespace quarn::cli {

// The emit DATA value: the parsed JSON, or the parser's message when the text
// is not JSON.
Result<nlohmann::json> parse_emit_data(const std::string& text);

// The usage error for an emit whose DATA is not JSON, which is refused before
// anything is sent; nothing for every other command line.
std::optional<ParseExit> refuse_emit_data(const Cli& cli);

// The params object of an emit request.
nlohmann::json emit_params(const Emit& emit);
// True when the text's arrays and objects nest deeper than the client writes out.
bool nested_too_deeply(std::string_view text);

Status run_command(const std::filesystem::path& socket, const Cli& cli);

}  // namespace quarn::cli
