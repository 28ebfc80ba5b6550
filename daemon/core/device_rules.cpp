// Device rule matching and the Unicode lower-casing it compares with.
#include "daemon/core/device_rules.hpp"
#include "daemon/core/event.hpp"
#include "shared/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <optional>

namespace quarnd {

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Lower-casing. The simple mappings come from the C.UTF-8 locale's Unicode
// tables; the two mappings that are not one code point to one code point
// (U+0130 and the word-final capital sigma) are handled here.

locale_t utf8_locale() {
  // Made once, on first use; if C.UTF-8 cannot be made it stays null, and the callers then leave
  // non-ASCII code points unchanged (simple_lower) or count them as uncased (is_cased).
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t simple_lower(char32_t cp) {
  // ASCII is lowered by arithmetic without the locale, e.g. 'A' (0x41) plus 32 gives 'a' (0x61).
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = utf8_locale();
  if (!loc) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  locale_t loc = utf8_locale();
  if (!loc) return false;
  wint_t w = static_cast<wint_t>(cp);
  // Counts as cased any character that is upper or lower case or has a case mapping either way,
  // which is what the final-sigma test asks of its neighbours.
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Characters a word may hold between letters without breaking it (apostrophes,
// word-internal punctuation, combining marks, format characters, modifiers).
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x37A: case 0x384: case 0x385: case 0x387:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (cp >= 0x2B0 && cp <= 0x36F) || (cp >= 0x483 && cp <= 0x489) || (cp >= 0x591 && cp <= 0x5BD) ||
         (cp >= 0x610 && cp <= 0x61A) || (cp >= 0x64B && cp <= 0x65F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Capital sigma becomes final sigma when a cased letter precedes it and none
// follows it (case-ignorable characters skipped on both sides).
bool is_final_sigma(const std::vector<char32_t>& cps, size_t at) {
  // Scans left from the sigma past case-ignorable characters; the first other one decides, and an
  // invalid byte counts as uncased. In "ΟΔΟΣ" the Ο before and nothing after make the sigma final;
  // in "ΣΑ" nothing cased precedes it.
  size_t i = at;
  bool before = false;
  while (i > 0) {
    char32_t c = cps[--i];
    if (c != quarn::kInvalidCodePoint && is_case_ignorable(c)) continue;
    before = c != quarn::kInvalidCodePoint && is_cased(c);
    break;
  }
  if (!before) return false;
  // Then scans right the same way: a cased letter after it means the sigma is inside a word, and
  // reaching the end means it is final.
  for (size_t j = at + 1; j < cps.size(); ++j) {
    char32_t c = cps[j];
    if (c != quarn::kInvalidCodePoint && is_case_ignorable(c)) continue;
    return !(c != quarn::kInvalidCodePoint && is_cased(c));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Values read from the event data.

// udev reports the input-type and USB properties only inside data.raw: a key
// missing at the top level is read from there.
const json* with_raw_fallback(const json& data, std::string_view key, bool& from_raw) {
  from_raw = false;
  // A top-level member wins even when its value has the wrong type; raw is read only when
  // json_member finds nothing at the top level.
  if (const json* v = json_member(data, key)) return v;
  const json* raw = json_member(data, "raw");
  if (!raw) return nullptr;
  from_raw = true;
  return json_member(*raw, key);
}

// A missing or non-text value reads as an empty string, so a rule's value is then compared with
// "".
std::string text_of(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::string text_value(const json& data, std::string_view key) { return text_of(json_member(data, key)); }

std::string udev_text_value(const json& data, std::string_view key) {
  bool from_raw;
  return text_of(with_raw_fallback(data, key, from_raw));
}

bool udev_bool_value(const json& data, std::string_view key) {
  bool from_raw;
  const json* v = with_raw_fallback(data, key, from_raw);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Text "1" or "true" counts only when read from raw, where udev properties are text; a text
  // value at the top level counts as false.
  if (from_raw && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return s == "1" || s == "true";
  }
  return false;
}

bool equal_ignoring_case(const std::string& data_value, const std::string& rule_value) {
  // Both sides are lowered the same way, so a rule value "Logitech" matches "LOGITECH"; an absent
  // data value matches only a rule value that lowers to "".
  return unicode_lower(data_value) == unicode_lower(rule_value);
}

bool is_usb_hub(const std::string& interfaces) {
  std::string s = unicode_lower(interfaces);
  auto has = [&](std::string_view needle) { return s.find(needle) != std::string::npos; };
  // A plain substring search of the lowered list, needing both a hub interface and one of the
  // other listed classes, so ":0E" in the data matches ":0e".
  bool hub = has(":0900") || has(":0902");
  bool other = has(":0e") || has(":0200") || has(":0100") || has(":0801");
  return hub && other;
}

bool match_table_passes(const DeviceMatch& m, const json& data) {
  if (m.vendor_id && !equal_ignoring_case(text_value(data, "vendor_id"), *m.vendor_id)) return false;
  if (m.product_id && !equal_ignoring_case(text_value(data, "product_id"), *m.product_id)) return false;
  if (m.name && !equal_ignoring_case(text_value(data, "name"), *m.name)) return false;
  if (m.vendor && !equal_ignoring_case(text_value(data, "vendor"), *m.vendor)) return false;
  if (m.name_contains) {
    // Searches name and vendor joined by a space, so the needle may span both: name "Mouse" and
    // vendor "Acme" match "mouse acme".
    std::string hay = unicode_lower(text_value(data, "name")) + " " + unicode_lower(text_value(data, "vendor"));
    if (hay.find(unicode_lower(*m.name_contains)) == std::string::npos) return false;
  }
  // A missing flag reads false, so a rule asking for false also matches devices that lack the
  // property.
  if (m.id_input_keyboard && udev_bool_value(data, "id_input_keyboard") != *m.id_input_keyboard) return false;
  if (m.id_input_mouse && udev_bool_value(data, "id_input_mouse") != *m.id_input_mouse) return false;
  if (m.id_input_tablet && udev_bool_value(data, "id_input_tablet") != *m.id_input_tablet) return false;
  if (m.usb_hub && !is_usb_hub(udev_text_value(data, "id_usb_interfaces"))) return false;
  if (m.id_usb_class) {
    std::string have = unicode_lower(udev_text_value(data, "id_usb_class"));
    std::string want = unicode_lower(*m.id_usb_class);
    // The data may carry a 0x prefix: a rule value "03" accepts "03" or "0x03".
    if (have != want && have != "0x" + want) return false;
  }
  if (m.subsystem && !equal_ignoring_case(text_value(data, "subsystem"), *m.subsystem)) return false;
  // Fields left unset in the table are not checked, so a table with none set passes any data.
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Only text with no byte at 0x80 or above takes the byte-by-byte path below, without decoding.
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }

  std::vector<char32_t> cps;
  // Invalid bytes are written back unchanged where they stood, so lowering never drops or replaces
  // them.
  std::vector<unsigned char> invalid_bytes;  // the byte behind each quarn::kInvalidCodePoint, in order
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t cp = quarn::decode_utf8(text, i);
    // decode_utf8 advances i, so the byte at the position where decoding started is the one kept.
    if (cp == quarn::kInvalidCodePoint) invalid_bytes.push_back(static_cast<unsigned char>(text[at]));
    cps.push_back(cp);
  }
  size_t next_invalid = 0;
  // The whole text is decoded before any output so that a sigma can look at the code points on
  // both sides of it.
  for (size_t k = 0; k < cps.size(); ++k) {
    char32_t cp = cps[k];
    if (cp == quarn::kInvalidCodePoint) {
      out += static_cast<char>(invalid_bytes[next_invalid++]);
    } else if (cp == 0x130) {
      // One code point becomes two, so the output can be longer than the input.
      out += "i\xCC\x87";  // i + combining dot above
    } else if (cp == 0x3A3) {
      quarn::append_utf8(out, is_final_sigma(cps, k) ? 0x3C2 : 0x3C3);
    } else {
      quarn::append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

std::string match_device_rules(const std::vector<DeviceRule>& rules, const json& data) {
  for (const auto& rule : rules) {
    // A rule with no match tables never matches; otherwise every table must pass, and the first
    // passing rule in order wins.
    if (rule.matches.empty()) continue;
    bool all = true;
    for (const auto& m : rule.matches)
      if (!match_table_passes(m, data)) {
        all = false;
        break;
      }
    if (all) return rule.device;
  }
  // Returned when no rule matched, as for an empty rule list.
  return "unknown";
}

}  // namespace quarnd
