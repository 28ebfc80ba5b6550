// UTF-8 helpers shared by the daemon and the client.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// Strict UTF-8 check (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quarn
