// Event-name globs: the input is "pattern\nname" (without a "\n", the whole
// input is both).
//
// The matcher is compared with the rules as documented, written as a plain
// table over (pattern position, name position): "*" takes any run of bytes
// other than ".", "**" any run at all, "?" one byte other than ".", every
// other byte itself; stars are read two at a time, so "***" is "**" then
// "*"; a pattern ending in ".**" also matches its bare prefix. Besides:
// a pattern without "*" or "?" matches exactly itself, and every pattern
// matches its own text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shared/glob.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view pattern, std::string_view name) {
  std::fprintf(stderr, "invariant broken: %s\npattern: \"%.*s\"\nname:    \"%.*s\"\n", what,
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(name.size()), name.data());
  std::abort();
}

enum class Step : uint8_t { Byte, AnyOne, Star, AnyRun };

__attribute__((no_sanitize("coverage"))) std::vector<std::pair<Step, char>> steps(std::string_view p) {
  std::vector<std::pair<Step, char>> out;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      out.push_back({Step::AnyRun, 0});
      i += 2;
    } else if (p[i] == '*') {
      out.push_back({Step::Star, 0});
      ++i;
    } else {
      out.push_back({p[i] == '?' ? Step::AnyOne : Step::Byte, p[i]});
      ++i;
    }
  }
  return out;
}

// ok[i][j]: steps i.. match name bytes j.. The table is the oracle, not
// the code under test: it is left out of the coverage the fuzzer follows.
__attribute__((no_sanitize("coverage"))) bool reference_inner(std::string_view pattern, std::string_view name) {
  auto st = steps(pattern);
  const size_t m = st.size(), n = name.size();
  std::vector<uint8_t> ok((m + 1) * (n + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint8_t& { return ok[i * (n + 1) + j]; };
  at(m, n) = 1;
  for (size_t i = m; i-- > 0;) {
    for (size_t j = n + 1; j-- > 0;) {
      const bool more = j < n;
      const char b = more ? name[j] : 0;
      bool r = false;
      switch (st[i].first) {
        case Step::Byte:
          r = more && b == st[i].second && at(i + 1, j + 1);
          break;
        case Step::AnyOne:
          r = more && b != '.' && at(i + 1, j + 1);
          break;
        case Step::Star:
          r = at(i + 1, j) || (more && b != '.' && at(i, j + 1));
          break;
        case Step::AnyRun:
          r = at(i + 1, j) || (more && at(i, j + 1));
          break;
      }
      at(i, j) = r;
    }
  }
  return at(0, 0);
}

bool bare_prefix(std::string_view pattern, std::string_view name) {
  return pattern.size() >= 3 && pattern.substr(pattern.size() - 3) == ".**" &&
         name == pattern.substr(0, pattern.size() - 3);
}

void check_pair(std::string_view pattern, std::string_view name) {
  const bool inner = reference_inner(pattern, name);
  const bool want = inner || bare_prefix(pattern, name);
  const bool got = quarn::glob_match(pattern, name);
  if (got != want) fail(got ? "matches against the rules" : "misses against the rules", pattern, name);
  if (quarn::glob_match_inner(pattern, name) != inner) fail("inner matcher against the rules", pattern, name);
  if (pattern.find_first_of("*?") == std::string_view::npos && got != (pattern == name))
    fail("a pattern without wildcards matches exactly itself", pattern, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view pattern = input.substr(0, nl);
  std::string_view name = nl == std::string_view::npos ? input : input.substr(nl + 1);

  check_pair(pattern, name);
  check_pair(name, pattern);
  if (!quarn::glob_match(pattern, pattern)) fail("a pattern matches its own text", pattern, pattern);

  // "**" matches every name, "*" every name without a dot.
  if (!quarn::glob_match("**", name)) fail("\"**\" matches anything", "**", name);
  if (quarn::glob_match("*", name) != (name.find('.') == std::string_view::npos))
    fail("\"*\" matches one segment", "*", name);
  // "<prefix>.**" matches the bare prefix and everything below it.
  std::string below = std::string(pattern) + ".**";
  if (!quarn::glob_match(below, pattern)) fail("\".**\" matches the bare prefix", below, pattern);
  std::string child = std::string(pattern) + "." + std::string(name);
  if (!quarn::glob_match(below, child)) fail("\".**\" matches below the prefix", below, child);
  return 0;
}
