/*
 * Tests glob_match in two ways: against a table of edge cases, and against a slow backtracking
 * reference on random inputs. It also tests the shared helpers in_source_domain, is_named_source,
 * expand_home and now_ms. In these rules a single "*" matches a run of bytes without a dot, "**"
 * matches any run, "?" matches one byte that is not a dot, and a pattern ending in ".**" also
 * matches its bare prefix. The edge-case table is checked against both glob_match and the
 * reference, and the random test checks the public and the inner entry points separately.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "shared/clock.hpp"
#include "shared/glob.hpp"
#include "shared/paths.hpp"

using quarn::expand_home;
using quarn::glob_match;
using quarn::in_source_domain;
using quarn::is_named_source;

namespace {

// The matching rules written as plain backtracking recursion, step by step.
// Exponential and deeply recursive: only for comparing on short inputs.
bool reference_inner(std::string_view p, std::string_view n) {
  // An empty pattern matches only an empty name, so "" vs "a" is false.
  if (p.empty()) return n.empty();
  // A pair of stars at the front crosses dots; each further whole pair is folded into it.
  if (p[0] == '*' && p.size() >= 2 && p[1] == '*') {
    size_t i = 2;
    while (i + 1 < p.size() && p[i] == '*' && p[i + 1] == '*') i += 2;
    std::string_view rest = p.substr(i);
    // Trailing "**" matches whatever is left, dots included.
    if (rest.empty()) return true;
    // k runs up to n.size() inclusive, so the rest is also tried against the empty remainder.
    for (size_t k = 0; k <= n.size(); ++k)
      if (reference_inner(rest, n.substr(k))) return true;
    return false;
  }
  // A single star first matches nothing, then takes one byte at a time and gives up at the first
  // dot or at the end, so it never spans a dot.
  if (p[0] == '*') {
    std::string_view rest = p.substr(1);
    if (reference_inner(rest, n)) return true;
    for (size_t k = 0;; ++k) {
      if (k >= n.size() || n[k] == '.') return false;
      if (reference_inner(rest, n.substr(k + 1))) return true;
    }
  }
  // Whatever is left is a "?" or a literal byte, and each needs one byte of the name.
  if (n.empty()) return false;
  if (p[0] == '?') return n[0] != '.' && reference_inner(p.substr(1), n.substr(1));
  // Literal bytes compare exactly: case matters, and brackets, braces and backslashes have no
  // special meaning.
  return p[0] == n[0] && reference_inner(p.substr(1), n.substr(1));
}

// A ".**" suffix also matches the bare prefix or the prefix followed by a dot. For "quarn.**",
// "quarn" matches but "quarnd.x" fails both this check and the inner rules. For "*.**" the prefix
// is the literal "*".
bool reference(std::string_view p, std::string_view n) {
  if (p.size() >= 3 && p.substr(p.size() - 3) == ".**") {
    std::string prefix(p.substr(0, p.size() - 3));
    if (n == prefix) return true;
    if (n.size() > prefix.size() && n.substr(0, prefix.size()) == prefix && n[prefix.size()] == '.') return true;
  }
  return reference_inner(p, n);
}

// Saves HOME on construction and restores it on destruction, or unsets it if it was unset, so the
// HOME changes in ExpandHome do not outlast the test.
class HomeGuard {
 public:
  HomeGuard() {
    if (const char* h = std::getenv("HOME")) old_ = h;
  }
  ~HomeGuard() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Stays empty when HOME was unset at construction.
  std::optional<std::string> old_;
};

struct GlobCase {
  const char* pattern;
  const char* name;
  bool expected;
};

const GlobCase kGlobCases[] = {
    {"quarn.device.*", "quarn.device.connected", true},
    {"quarn.device.*", "quarn.device", false},
    {"quarn.device.**", "quarn.device", true},
    {"quarn.device.**", "quarn.device.connected", true},
    {"quarn.device.**", "quarn.device.usb.added", true},
    {"quarn.device.**", "quarn.devices", false},
    {"quarn.monitor.**", "quarn.monitor.connected", true},
    {"quarn.**", "quarn", true},
    {"quarn.**", "quarn.a.b.c", true},
    {"quarn.**", "quarnd.x", false},
    {"**", "", true},
    {"**", "a.b.c", true},
    {"*", "", true},
    {"*", "abc", true},
    {"*", "a.b", false},
    {"", "", true},
    {"", "a", false},
    // Star, dot, two stars: the bare prefix is the literal "*".
    {"*.**", "a.", true},
    {"*.**", "a.b.c", true},
    {"*.**", "a", false},
    {"*.**", "*", true},
    {"a.?", "a..", false},
    {"a.?", "a.b", true},
    {"a.?", "a.bc", false},
    {"a.***.b", "a.x.y.b", true},
    {"a.**.b", "a.x.y.b", true},
    {"a.***.b", "a..b", true},
    {"a.***", "a", false},
    {"a.***", "a.", true},
    {"a.**", "a", true},
    {"quarn.Device.*", "quarn.device.x", false},
    {"quarn.device.*", "quarn.Device.x", false},
    {"[a]{b}\\", "[a]{b}\\", true},
    {"a*b", "axxb", true},
    {"a*b", "ax.b", false},
    {"a**b", "ax.b", true},
    {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaa", false},
    {"?", "é", false},
    {"??", "é", true},
    {"quarn.*.connected", "quarn.device.connected", true},
    {"quarn.*.connected", "quarn.a.b.connected", false},
};

}  // namespace

// Each case must give the same answer from glob_match and from the reference, so the table also
// checks the reference itself.
TEST(Glob, EdgeCaseTable) {
  for (const auto& c : kGlobCases) {
    EXPECT_EQ(glob_match(c.pattern, c.name), c.expected) << '"' << c.pattern << "\" vs \"" << c.name << '"';
    EXPECT_EQ(reference(c.pattern, c.name), c.expected) << "reference: " << c.pattern << " vs " << c.name;
  }
}

// Random patterns and names over a small alphabet, so that stars, dots and
// "?" meet in every arrangement, checked against the plain recursion.
TEST(Glob, AgreesWithReferenceOnRandomInputs) {
  // A fixed seed makes every run draw the same inputs, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  const char pattern_alphabet[] = {'a', 'b', '.', '*', '?'};
  // Names carry literal stars but no "?", so a star in a pattern must also handle meeting a star
  // byte.
  const char name_alphabet[] = {'a', 'b', '.', '*'};
  auto random_text = [&](const char* alphabet, size_t alphabet_size, size_t max_len) {
    // The length is drawn uniformly from 0 to max_len inclusive, so empty strings occur.
    std::string s(std::uniform_int_distribution<size_t>(0, max_len)(rng), ' ');
    for (auto& ch : s) ch = alphabet[std::uniform_int_distribution<size_t>(0, alphabet_size - 1)(rng)];
    return s;
  };
  int matches = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string p = random_text(pattern_alphabet, sizeof pattern_alphabet, 8);
    // One pattern in four gets the ".**" suffix, which exercises the bare-prefix rule.
    if (i % 4 == 0) p += ".**";  // the bare-prefix shortcut
    std::string n = random_text(name_alphabet, sizeof name_alphabet, 9);
    bool expected = reference(p, n);
    matches += expected;
    ASSERT_EQ(glob_match(p, n), expected) << '"' << p << "\" vs \"" << n << '"';
    // The inner functions are compared without the suffix rule, so a difference in the core
    // matching is not hidden by the shortcut.
    ASSERT_EQ(quarn::glob_match_inner(p, n), reference_inner(p, n)) << '"' << p << "\" vs \"" << n << '"';
  }
  // Both outcomes are well represented, so the comparison means something.
  EXPECT_GT(matches, 10000);
  // The bounds only require both outcomes to show up in a useful share of the 200000 cases.
  EXPECT_LT(matches, 190000);
}

// Huge and adversarial patterns finish and use no deep recursion.
TEST(Glob, LongAndAdversarialPatterns) {
  // 100000 stars fold into "**", which matches any name; the reference is not run on inputs this
  // size.
  std::string stars(100000, '*');
  EXPECT_TRUE(glob_match(stars, "a.b.c"));
  std::string alternating;
  for (int i = 0; i < 5000; ++i) alternating += "*a";
  // The pattern needs at least 5000 "a" bytes and a final "b", and the name has only 2000 "a"
  // bytes. The 5000-byte name below matches with every star empty.
  EXPECT_FALSE(glob_match(alternating + "b", std::string(2000, 'a')));
  EXPECT_TRUE(glob_match(alternating, std::string(5000, 'a')));
  std::string long_name(100000, 'x');
  EXPECT_TRUE(glob_match("**x", long_name));
  // A single star cannot reach a dot that the name lacks.
  EXPECT_FALSE(glob_match("*.x", long_name));
}

// True only for names that start with "quarn.zorin.", even with nothing after the final dot.
TEST(SharedHelpers, InSourceDomain) {
  EXPECT_TRUE(in_source_domain("zorin", "quarn.zorin.build.done"));
  EXPECT_TRUE(in_source_domain("zorin", "quarn.zorin."));
  EXPECT_FALSE(in_source_domain("zorin", "quarn.zorin"));
  EXPECT_FALSE(in_source_domain("zorin", "quarn."));
  EXPECT_FALSE(in_source_domain("zorin", "zorin"));
  EXPECT_FALSE(in_source_domain("zorin", "quarn.pelto.x"));
  EXPECT_FALSE(in_source_domain("zorin", "quarn.zorinx.y"));
  EXPECT_FALSE(in_source_domain("zorin", "xquarn.zorin.y"));
}

// Matching is exact: an upper-case first letter, surrounding spaces or extra letters all fail.
TEST(SharedHelpers, IsNamedSource) {
  for (const char* name : {"zorin", "pelto", "mavik", "tuska", "ferno", "ludra", "kesti", "vinta", "gorsk", "nelva",
                           "quibo", "sarth", "dyrel"}) {
    EXPECT_TRUE(is_named_source(name)) << name;
    std::string upper = name;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    EXPECT_FALSE(is_named_source(upper)) << upper;
    EXPECT_FALSE(is_named_source(std::string(" ") + name)) << name;
    EXPECT_FALSE(is_named_source(std::string(name) + " ")) << name;
  }
  for (const char* other : {"terminal", "git", "system", "", "zorinx"}) EXPECT_FALSE(is_named_source(other)) << other;
}

// expand_home changes only a leading "~" that is alone or followed by "/". A trailing slash on
// HOME is not doubled. "~//etc/x" gives "/etc/x". An unset or non-UTF-8 HOME leaves the input as
// it is, and an empty HOME drops the "~/".
TEST(SharedHelpers, ExpandHome) {
  HomeGuard guard;
  struct Case {
    const char* home;  // nullptr: unset
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/h", "~", "/h"},
      {"/h", "~/a/b", "/h/a/b"},
      {"/h", "~/", "/h/"},
      {"/h", "~//etc/x", "/etc/x"},
      {"/h", "~a", "~a"},
      {"/h", "a/~/b", "a/~/b"},
      {"/h", "", ""},
      {"/h/", "~/a", "/h/a"},
      {"/h/", "~/", "/h/"},
      {nullptr, "~", "~"},
      {nullptr, "~/a", "~/a"},
      {"", "~", ""},
      {"", "~/a", "a"},
      {"", "~/", ""},
      {"/h\xff", "~/a", "~/a"},  // not UTF-8: treated as unset
  };
  for (const auto& c : cases) {
    // HOME is set before each call because expand_home reads the live environment.
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(expand_home(c.in), c.out) << (c.home ? c.home : "<unset>") << " / " << c.in;
  }
}

TEST(SharedHelpers, NowMsFollowsTheWallClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  uint64_t t = quarn::now_ms();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // now_ms must fall between two millisecond readings of the system clock taken around it.
  EXPECT_GE(t, static_cast<uint64_t>(before));
  EXPECT_LE(t, static_cast<uint64_t>(after));
}
