#include "shared/glob.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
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

// Follows star tokens that can match the empty run.
void close_over_stars(const std::vector<Token>& toks, std::vector<uint8_t>& set) {
  for (size_t i = 0; i < toks.size(); ++i) {
    if (set[i] && (toks[i].kind == Tok::Star || toks[i].kind == Tok::DoubleStar)) set[i + 1] = 1;
  }
}

}  // namespace

// Simulates the pattern as a set of positions over the name: time is
// O(|pattern| x |name|), the stack stays constant whatever the star count.
bool glob_match_inner(std::string_view pattern, std::string_view name) {
  if (pattern.find_first_of("*?") == std::string_view::npos) return pattern == name;

  thread_local std::vector<Token> toks;
  thread_local std::vector<uint8_t> cur, next;
  tokenize(pattern, toks);
  const size_t n = toks.size();
  cur.assign(n + 1, 0);
  next.assign(n + 1, 0);
  cur[0] = 1;
  close_over_stars(toks, cur);

  for (char b : name) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!cur[i]) continue;
      const Token& t = toks[i];
      switch (t.kind) {
        case Tok::Lit:
          if (b == t.c) next[i + 1] = 1, any = true;
          break;
        case Tok::One:
          if (b != '.') next[i + 1] = 1, any = true;
          break;
        case Tok::Star:
          if (b != '.') next[i] = 1, any = true;
          break;
        case Tok::DoubleStar:
          next[i] = 1, any = true;
          break;
      }
    }
    if (!any) return false;
    close_over_stars(toks, next);
    cur.swap(next);
  }
  return cur[n] != 0;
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

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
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
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string expand_home(std::string_view path) {
  const char* home_c = std::getenv("HOME");
  if (!home_c || !is_valid_utf8(home_c)) return std::string(path);
  std::string home = home_c;
  if (path == "~") return home;
  if (path.size() >= 2 && path.substr(0, 2) == "~/") {
    std::string_view rest = path.substr(2);
    if (!rest.empty() && rest.front() == '/') return std::string(rest);
    std::string out = home;
    if (!out.empty() && out.back() != '/') out += '/';
    out += rest;
    return out;
  }
  return std::string(path);
}

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace quarn
