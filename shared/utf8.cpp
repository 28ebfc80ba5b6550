/*
 * Checks, decodes, encodes and sanitizes UTF-8. is_valid_utf8 and lossy_utf8 scan bytes directly,
 * while append_printable walks code points through decode_utf8 and escapes terminal controls with
 * append_unicode_escape. clip_utf8 shortens by bytes without splitting a character. lossy_utf8
 * replaces each maximal bad subpart, but decode_utf8 rejects a malformed sequence one byte at a
 * time.
 */
#include "shared/utf8.hpp"

#include <cstring>

#include <cstdint>

namespace quarn {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, the common case, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      // A set high bit in any of the eight bytes stops the fast path; that word is then handled
      // byte by byte, and the fast path resumes on the next outer pass.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      len = 3, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Example: C0 80 decodes to 0 with len 2, below 0x80, so this overlong NUL fails; ED A0 80
    // gives 0xD800, a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Example: U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_terminal_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_unicode_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void append_printable(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t cp = decode_utf8(s, i);
    // decode_utf8 moved i by one byte, so each bad byte gets its own U+FFFD.
    if (cp == kInvalidCodePoint) {
      out += "\xEF\xBF\xBD";
    } else if (is_terminal_control(cp)) {
      append_unicode_escape(out, cp);
    } else {
      // The original bytes are copied, so the character is not re-encoded.
      out.append(s.substr(at, i - at));
    }
  }
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_printable(out, s);
  return out;
}

std::string clip_utf8(std::string_view s, size_t max_bytes) {
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (s.size() <= max_bytes) return std::string(s);
  // Example: 10 bytes with max_bytes 6 gives keep 3, since the ellipsis takes three bytes, so the
  // result stays within 6 bytes.
  size_t keep = max_bytes >= kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  // Back up over continuation bytes so that no character is cut in two.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  std::string out(s.substr(0, keep));
  out += kEllipsis;
  return out;
}

char32_t decode_utf8(std::string_view s, size_t& i) {
  // i must be below s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    ++i;
    return kInvalidCodePoint;
  }
  // A sequence cut short by the end of s moves i by one, so the caller meets each remaining byte
  // in turn.
  if (i + len > s.size()) {
    ++i;
    return kInvalidCodePoint;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kInvalidCodePoint;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by len: the smallest code point that needs that many bytes, so any shorter encoding
  // counts as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalidCodePoint;
  }
  i += len;
  return cp;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 8);
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the sequence the lead byte starts and the range its second
    // byte must lie in (which rules out overlongs, surrogates and code
    // points past U+10FFFF).
    size_t len = 0;
    // lo and hi bound only the second byte; the third and fourth must lie in 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      len = 3;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a well-formed sequence, so each gets its
      // own replacement.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      // Example: F0 80 has len 4, but 80 is below lo 0x90, so the loop breaks at k 1 and F0 alone
      // is replaced.
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
    }
    if (k == len)
      out.append(s.substr(i, len));
    else
      out += kReplacement;  // the lead byte and the continuation bytes that fitted
    // k counts the lead and the accepted continuation bytes, so the byte that broke the run is
    // read again as a possible lead.
    i += k;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace quarn
