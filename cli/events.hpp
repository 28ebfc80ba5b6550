// The "events" command: optional replay, then the live stream on a
// connection of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/result.hpp"

namespace quarn::cli {

Status run_event_stream(const std::filesystem::path& socket, const std::optional<std::string>& pattern, bool json,
                        const std::optional<std::string>& fields, std::optional<uint64_t> since);

}  // namespace quarn::cli
