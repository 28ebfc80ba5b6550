/*
 * Checks how device rules pick a label for device data given as JSON, and how text is lowercased
 * for comparing. The condition table puts each single match table into its own one-rule list, so
 * that the label shows whether that table alone passed. The other tests cover which rule wins when
 * several are given, and the lowercasing itself: accented, Cyrillic and Greek letters, word-final
 * sigma and bytes that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "daemon/core/device_rules.hpp"

using namespace quarnd;
using json = nlohmann::json;

namespace {

// Builds a rule from a label and its match tables. The strings and tables are moved in, so callers
// can pass temporaries.
DeviceRule rule(std::string label, std::vector<DeviceMatch> matches) { return DeviceRule{std::move(label), std::move(matches)}; }

// One row of the condition table. `what` is printed when the row fails, `data` is parsed as JSON,
// and `matches` says whether the one-rule list should return "hit".
struct Case {
  const char* what;
  DeviceMatch match;
  const char* data;
  bool matches;
};

}  // namespace

TEST(DeviceRules, ConditionTable) {
  const Case cases[] = {
      {"name ignores case", {.name = "keyboard"}, R"({"name":"KeyBoard"})", true},
      {"name differs", {.name = "keyboard"}, R"({"name":"mouse"})", false},
      {"empty rule value matches a missing key", {.vendor = ""}, R"({})", true},
      {"non-text value reads as empty", {.vendor_id = "1"}, R"({"vendor_id":1})", false},
      {"vendor_id and product_id", {.vendor_id = "046D", .product_id = "C31C"},
       R"({"vendor_id":"046d","product_id":"c31c"})", true},
      {"subsystem", {.subsystem = "USB"}, R"({"subsystem":"usb"})", true},
      {"name_contains over name and vendor", {.name_contains = "example corp"},
       R"({"name":"Compact Keyboard","vendor":"Example Corp"})", true},
      {"name_contains spanning the joining space", {.name_contains = "keyboard example"},
       R"({"name":"Compact Keyboard","vendor":"Example Corp"})", true},
      {"name_contains absent", {.name_contains = "mouse"}, R"({"name":"Compact Keyboard"})", false},
      {"empty name_contains always holds", {.name_contains = ""}, R"("not an object")", true},
      {"id_input false matches a missing key", {.id_input_keyboard = false}, R"({})", true},
      {"id_input true needs the key", {.id_input_keyboard = true}, R"({})", false},
      {"top-level boolean", {.id_input_mouse = true}, R"({"id_input_mouse":true})", true},
      {"top-level text is not a boolean", {.id_input_mouse = true}, R"({"id_input_mouse":"1"})", false},
      {"usb class plain", {.id_usb_class = "09"}, R"({"id_usb_class":"09"})", true},
      {"usb class with 0x", {.id_usb_class = "09"}, R"({"id_usb_class":"0x09"})", true},
      {"usb class 9 is not 09", {.id_usb_class = "09"}, R"({"id_usb_class":"9"})", false},
      {"hub with a second code", {.usb_hub = true}, R"({"id_usb_interfaces":":090000:0e0100:"})", true},
      {"hub code alone", {.usb_hub = true}, R"({"id_usb_interfaces":":090000:"})", false},
      {"second code alone", {.usb_hub = true}, R"({"id_usb_interfaces":":0e0100:"})", false},
      {"hub codes ignore case", {.usb_hub = true}, R"({"id_usb_interfaces":":090200:0E0100:"})", true},
      {"Cyrillic capitals match small letters", {.vendor = "ЛОГИТЕК"}, R"({"vendor":"логитек"})", true},
      {"Greek final sigma", {.name = "ΟΔΥΣΣΕΥΣ"}, R"({"name":"οδυσσευς"})", true},
      {"Greek sigma inside a word stays medial", {.name = "ΟΔΥΣΣΕΥΣ"}, R"({"name":"οδυςςευς"})", false},
      // udev keeps these properties inside data.raw, as text.
      {"raw keyboard \"1\"", {.id_input_keyboard = true}, R"({"raw":{"id_input_keyboard":"1"}})", true},
      {"raw mouse \"true\"", {.id_input_mouse = true}, R"({"raw":{"id_input_mouse":"true"}})", true},
      {"raw tablet \"0\"", {.id_input_tablet = true}, R"({"raw":{"id_input_tablet":"0"}})", false},
      {"raw tablet \"0\" matches false", {.id_input_tablet = false}, R"({"raw":{"id_input_tablet":"0"}})", true},
      {"raw boolean", {.id_input_keyboard = true}, R"({"raw":{"id_input_keyboard":true}})", true},
      {"top-level false wins over raw", {.id_input_keyboard = true},
       R"({"id_input_keyboard":false,"raw":{"id_input_keyboard":"1"}})", false},
      {"top-level non-boolean wins over raw", {.id_input_keyboard = true},
       R"({"id_input_keyboard":"1","raw":{"id_input_keyboard":"1"}})", false},
      {"raw usb class", {.id_usb_class = "09"}, R"({"raw":{"id_usb_class":"09"}})", true},
      {"top-level usb class wins", {.id_usb_class = "09"}, R"({"id_usb_class":"03","raw":{"id_usb_class":"09"}})",
       false},
      {"raw usb interfaces", {.usb_hub = true}, R"({"raw":{"id_usb_interfaces":":090000:0e0100:"}})", true},
      {"raw that is not an object", {.id_input_keyboard = true}, R"({"raw":"id_input_keyboard=1"})", false},
      {"other keys are not read from raw", {.name = "kbd"}, R"({"raw":{"name":"kbd"}})", false},
  };
  // Each case gets a fresh list holding only the rule "hit". A result of "unknown" therefore means
  // that this case's match table failed on its own, with no other rule involved.
  for (const auto& c : cases) {
    std::vector<DeviceRule> rules = {rule("hit", {c.match})};
    EXPECT_EQ(match_device_rules(rules, json::parse(c.data)), c.matches ? "hit" : "unknown") << c.what;
  }
}

TEST(DeviceRules, RuleOrderAndMatchTables) {
  json data = json::parse(R"({"name":"Compact Keyboard","vendor":"Example Corp","subsystem":"input"})");
  // An empty rule list gives "unknown" whatever the data holds.
  EXPECT_EQ(match_device_rules({}, data), "unknown");
  // A rule without match tables never matches, even empty data.
  EXPECT_EQ(match_device_rules({rule("empty", {})}, json::object()), "unknown");
  // The first matching rule wins.
  std::vector<DeviceRule> two = {rule("first", {{.subsystem = "input"}}), rule("second", {{.vendor = "example corp"}})};
  // Both rules match this data: "input" equals the subsystem, and "example corp" equals the vendor
  // when case is ignored. The result shows that the earlier rule in the vector is returned.
  EXPECT_EQ(match_device_rules(two, data), "first");
  // Every match table of a rule must pass.
  std::vector<DeviceRule> all = {rule("both", {{.subsystem = "input"}, {.vendor = "other"}}),
                                 rule("fallback", {{.name_contains = "keyboard"}})};
  // "both" fails because its second table wants vendor "other" and the data has "Example Corp".
  // The search goes on to "fallback", whose "keyboard" is found in "Compact Keyboard" once case is
  // ignored.
  EXPECT_EQ(match_device_rules(all, data), "fallback");
}

TEST(DeviceRules, UnicodeLower) {
  struct L {
    const char* in;
    const char* out;
  };
  // The sigma rows show when a capital sigma becomes final ς. In "ΣΑΣ" the first Σ has no cased
  // letter before it, so it becomes σ. The last Σ follows Α and ends the word, so it becomes ς. In
  // "ΑΣ'Β" the apostrophe does not end the word, so σ stays medial.
  const L cases[] = {
      {"ABC xyz", "abc xyz"},
      {"ÀÉÎ", "àéî"},
      {"ДЖУЛ", "джул"},
      {"İstanbul", "i\xCC\x87stanbul"},  // i + combining dot above
      {"ΣΑΣ", "σας"},                    // medial, then final sigma
      {"Σ", "σ"},                        // no cased letter before: not final
      {"ΑΣ ΒΣ.", "ας βς."},
      {"ΑΣ'Β", "ασ'β"},  // the apostrophe does not end the word
      {"ẞ", "ß"},
      {"\xFF" "A", "\xFF" "a"},  // invalid bytes pass through
  };
  // The input is streamed with each failure, so a failing row can be found without knowing its
  // index.
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}
