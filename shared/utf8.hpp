// UTF-8 helpers shared by the daemon and the client.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// Strict UTF-8 check (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

// What decode_utf8 returns for a malformed sequence.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at `i` and moves `i` past it; a malformed sequence
// (overlong, surrogate, truncated, out of range) gives kInvalidCodePoint and
// moves `i` by one byte.
char32_t decode_utf8(std::string_view s, size_t& i);

// The text with every ill-formed sequence replaced by U+FFFD, one per
// maximal ill-formed subpart (so "\xE2\x82A" gives one U+FFFD and "A", and
// "\xED\xA0\x80" three), as JSON output writes it. Valid text comes back as is.
std::string lossy_utf8(std::string_view s);

// Unicode's White_Space property.
bool is_white_space(char32_t cp);

}  // namespace quarn
