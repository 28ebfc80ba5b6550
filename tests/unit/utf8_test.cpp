#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/event.hpp"
#include "shared/utf8.hpp"

namespace {

// Each row: text, the code points decoded from it (kInvalidCodePoint for a
// malformed byte, which is skipped alone).
TEST(Utf8, DecodesValidTextAndSkipsMalformedBytesOneByOne) {
  const char32_t bad = quarn::kInvalidCodePoint;
  const std::vector<std::pair<std::string, std::vector<char32_t>>> rows = {
      {"a", {U'a'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE3\x80\x80", {0x3000}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xC0\xA0", {bad, bad}},              // overlong space
      {"\xED\xA0\x80", {bad, bad, bad}},      // surrogate
      {"\xE3\x80", {bad, bad}},               // truncated
      {"\xF4\x90\x80\x80", {bad, bad, bad, bad}},  // above U+10FFFF
      {"\xFFx", {bad, U'x'}},
  };
  for (const auto& [text, expected] : rows) {
    std::vector<char32_t> got;
    for (size_t i = 0; i < text.size();) got.push_back(quarn::decode_utf8(text, i));
    EXPECT_EQ(got, expected) << text;
    std::string round;
    for (char32_t cp : got)
      if (cp != bad) quarn::append_utf8(round, cp);
    if (quarn::is_valid_utf8(text)) {
      EXPECT_EQ(round, text);
    }
  }
}

// One U+FFFD per maximal ill-formed subpart, the same text the JSON writer
// produces for the same bytes.
TEST(Utf8, LossyTextReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82" "A", r + "A"},                     // truncated three-byte sequence: one
      {"\xE2\x82", r},                            // truncated at the end
      {"\xF0\x9F\x98", r},                        // three of four bytes
      {"\xC0\xAF", r + r},                        // overlong lead never starts a sequence
      {"\xE0\x80\x80", r + r + r},                // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\x80\x80", r + r},                        // lone continuation bytes
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // a broken sequence before a good one
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, expected] : rows) {
    EXPECT_EQ(quarn::lossy_utf8(in), expected) << testing::PrintToString(in);
    EXPECT_EQ(quarnd::dump_json(in), quarnd::dump_json(quarnd::json(expected))) << testing::PrintToString(in);
  }
}

// The escaper at the edges of each range it escapes.
TEST(Utf8, PrintableEscapesControlsAndBidiOverridesOnly) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\x1B[2J", "\\u001b[2J"},
      {"\x1F\x20\x7E\x7F", "\\u001f ~\\u007f"},
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u009b\\u009f\xC2\xA0"},
      {"\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF", "\xE2\x80\xA9\\u202a\\u202e\xE2\x80\xAF"},
      {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA", "\xE2\x81\xA5\\u2066\\u2069\xE2\x81\xAA"},
      {"\x9B\xC2", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a lone C1 byte is no character
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& [in, expected] : rows) EXPECT_EQ(quarn::printable(in), expected) << testing::PrintToString(in);
}

TEST(Utf8, WhiteSpaceIsUnicodesProperty) {
  for (char32_t cp : std::vector<char32_t>{0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                      0x3000})
    EXPECT_TRUE(quarn::is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  for (char32_t cp : std::vector<char32_t>{0x00, 0x08, 0x0E, 0x1F, 0x21, 0x180E, 0x200B, 0xFEFF, 0xFFFFFFFF})
    EXPECT_FALSE(quarn::is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
}

}  // namespace
