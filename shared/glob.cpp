#include "shared/glob.hpp"

#include "shared/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace quarn {

namespace {

enum class Tok : uint8_t { Lit, One, Star, DoubleStar };

struct Token {
  Tok kind;
  char c;
};

// A run of two or more stars crosses segments; a run of odd length is a
// double star followed by a single star, which matches exactly what the
// double star alone matches, so every run of two or more becomes one token.
void tokenize(std::string_view p, std::vector<Token>& out) {
  out.clear();
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      out.push_back({j - i >= 2 ? Tok::DoubleStar : Tok::Star, '*'});
      i = j;
    } else {
      out.push_back({p[i] == '?' ? Tok::One : Tok::Lit, p[i]});
      ++i;
    }
  }
}

// The live pattern positions while walking the name: a list plus a stamp per
// position, so adding is O(1) without duplicates and only live positions cost
// time (a literal stretch keeps one position alive, not the whole pattern).
struct PositionSet {
  std::vector<uint32_t> live;
  std::vector<uint32_t> stamp;  // == generation: in `live`
  uint32_t generation = 0;

  void reset(size_t positions) {
    live.clear();
    if (stamp.size() < positions || generation == UINT32_MAX) {
      stamp.assign(std::max(stamp.size(), positions), 0);
      generation = 0;
    }
    ++generation;
  }
  // Adds `i` and, since a star may match the empty run, the position after it.
  void add(const std::vector<Token>& toks, uint32_t i) {
    for (;;) {
      if (stamp[i] == generation) return;
      stamp[i] = generation;
      live.push_back(i);
      if (i == toks.size() || (toks[i].kind != Tok::Star && toks[i].kind != Tok::DoubleStar)) return;
      ++i;
    }
  }
};

}  // namespace

// Simulates the pattern as a set of positions over the name: time is at most
// O(|pattern| x |name|), the stack stays constant whatever the star count.
bool glob_match_inner(std::string_view pattern, std::string_view name) {
  // The literal stretch before the first wildcard must match byte for byte.
  // (A plain loop: find_first_of calls memchr once per pattern byte.)
  size_t first_wild = 0;
  while (first_wild < pattern.size() && pattern[first_wild] != '*' && pattern[first_wild] != '?') ++first_wild;
  if (first_wild == pattern.size()) return pattern == name;
  if (name.substr(0, first_wild) != pattern.substr(0, first_wild)) return false;
  pattern.remove_prefix(first_wild);
  name.remove_prefix(first_wild);
  // The common tails: one segment, or anything.
  if (pattern == "*") return name.find('.') == std::string_view::npos;
  if (pattern == "**") return true;

  thread_local std::vector<Token> toks;
  thread_local PositionSet sets[2];
  tokenize(pattern, toks);
  const uint32_t end = static_cast<uint32_t>(toks.size());
  PositionSet* cur = &sets[0];
  PositionSet* next = &sets[1];
  cur->reset(end + 1);
  cur->add(toks, 0);

  for (char b : name) {
    next->reset(end + 1);
    for (uint32_t i : cur->live) {
      if (i == end) continue;
      const Token& t = toks[i];
      switch (t.kind) {
        case Tok::Lit:
          if (b == t.c) next->add(toks, i + 1);
          break;
        case Tok::One:
          if (b != '.') next->add(toks, i + 1);
          break;
        case Tok::Star:
          if (b != '.') next->add(toks, i);
          break;
        case Tok::DoubleStar:
          next->add(toks, i);
          break;
      }
    }
    if (next->live.empty()) return false;
    std::swap(cur, next);
  }
  return cur->stamp[end] == cur->generation;
}

bool glob_match(std::string_view pattern, std::string_view name) {
  if (pattern.size() >= 3 && pattern.substr(pattern.size() - 3) == ".**") {
    std::string_view prefix = pattern.substr(0, pattern.size() - 3);
    if (name == prefix) return true;
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix && name[prefix.size()] == '.')
      return true;
  }
  return glob_match_inner(pattern, name);
}

bool in_source_domain(std::string_view domain, std::string_view name) {
  constexpr std::string_view kQuarn = "quarn.";
  if (name.size() < kQuarn.size() + domain.size() + 1) return false;
  return name.substr(0, kQuarn.size()) == kQuarn && name.substr(kQuarn.size(), domain.size()) == domain &&
         name[kQuarn.size() + domain.size()] == '.';
}

bool is_named_source(std::string_view text) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "zorin", "pelto", "mavik", "tuska", "ferno", "ludra", "kesti",
      "vinta", "gorsk", "nelva", "quibo", "sarth", "dyrel"};
  for (auto n : kNames)
    if (n == text) return true;
  return false;
}

}  // namespace quarn
