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

// Characters a terminal acts on or that change how a line reads: the C0
// controls, DEL, the C1 controls (U+0080-U+009F: the 8-bit forms of CSI,
// OSC and ST among them) and the bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069), which can make a line show text
// in another order than it holds.
bool is_terminal_control(char32_t cp);

// Appends "\u" and the four lower-case hexadecimal digits of a code point
// of the Basic Multilingual Plane.
void append_unicode_escape(std::string& out, char32_t cp);

// Appends `s` made safe for a terminal or a log line: every
// is_terminal_control character becomes a \u escape ("\u001b", "\u202e"),
// and each byte that is not part of valid UTF-8 becomes U+FFFD. Everything
// else is copied as it is.
void append_printable(std::string& out, std::string_view s);
std::string printable(std::string_view s);

// `s` when it fits in `max_bytes`; otherwise its longest prefix that ends on a
// character boundary and leaves room for a closing "…", followed by "…".
std::string clip_utf8(std::string_view s, size_t max_bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t cp);

}  // namespace quarn
