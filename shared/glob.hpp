// Event-name rules shared by the daemon and the client: event-name globs,
// emitter namespaces and the companion-tool names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/utf8.hpp"

namespace quarn {

// Dot-segment glob over event names, byte by byte: "*" within one segment,
// "**" across segments (none included), "?" one byte other than "."; a
// pattern ending in ".**" also matches its bare prefix.
bool glob_match(std::string_view pattern, std::string_view name);
// The matcher without the ".**" bare-prefix shortcut.
bool glob_match_inner(std::string_view pattern, std::string_view name);

// True when `name` begins with "quarn." + domain + ".".
bool in_source_domain(std::string_view domain, std::string_view name);

// True for exactly one of the thirteen companion-tool names.
bool is_named_source(std::string_view text);

}  // namespace quarn
