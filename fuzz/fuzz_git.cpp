// What the git adapter reads of git's output: `git status --porcelain=v2
// --branch` (dirty or clean, the "# branch.ab" ahead/behind header) and
// `git rev-list --left-right --count` style counts. The input holds the two
// outputs separated by a NUL byte (git prints none in them).
//
// Checked against plain readings written here:
// - dirty exactly when a line that is not a "#" header has a character
//   that is not white space (invalid UTF-8 replaced; one "\r" before each
//   "\n" ignored);
// - the counts are those of the last "# branch.ab " header when it is
//   exactly "+A -B" with A and B decimal within 32 bits; a header that is
//   not is kept as the bad one; the counts written back as git writes them
//   read the same;
// - parse_ahead_behind takes two white-space separated decimal counts, each
//   with at most one "+", each within 32 bits (anything after them
//   ignored), and gives exactly their values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/adapters/git.hpp"
#include "shared/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\ntext: \"%.*s\"\n%s\n", what, static_cast<int>(text.size()),
               text.data(), detail.c_str());
  std::abort();
}

std::vector<char32_t> code_points(std::string_view valid) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < valid.size();) out.push_back(quarn::decode_utf8(valid, i));
  return out;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::pair<uint32_t, uint32_t>> plain_counts(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (words.size() < 2) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    size_t j = i;
    while (j < text.size() && !ascii_space(text[j])) ++j;
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  uint32_t v[2];
  for (int k = 0; k < 2; ++k) {
    std::string_view w = words[k];
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : w) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > UINT32_MAX) return std::nullopt;
    }
    v[k] = static_cast<uint32_t>(n);
  }
  return std::pair{v[0], v[1]};
}

std::optional<std::pair<uint32_t, uint32_t>> plain_header(std::string_view rest) {
  uint64_t v[2];
  for (int k = 0; k < 2; ++k) {
    if (rest.empty() || rest[0] != (k == 0 ? '+' : '-')) return std::nullopt;
    rest.remove_prefix(1);
    size_t n = 0;
    v[k] = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      v[k] = v[k] * 10 + static_cast<uint64_t>(rest[n] - '0');
      if (v[k] > UINT32_MAX) return std::nullopt;
      ++n;
    }
    if (n == 0) return std::nullopt;
    rest.remove_prefix(n);
    if (k == 0) {
      if (rest.empty() || rest[0] != ' ') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return std::nullopt;
  return std::pair{static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view status = input.substr(0, nul);
  const std::string_view counts_part = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const quarnd::PorcelainStatus st = quarnd::parse_porcelain_status(status);
  bool dirty = false;
  std::optional<std::pair<uint32_t, uint32_t>> ab;
  std::optional<std::string> bad;
  for (std::string_view rest = status; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '#') {
      if (line.substr(0, 12) == "# branch.ab ") {
        ab = plain_header(line.substr(12));
        if (!ab) bad = std::string(line);
      }
      continue;
    }
    for (char32_t c : code_points(quarn::lossy_utf8(line))) dirty = dirty || !quarn::is_white_space(c);
  }
  if (st.dirty != dirty) fail("dirty exactly for a listed entry", status);
  if (st.ahead_behind != ab) fail("the counts of the last branch.ab header", status);
  if (st.bad_counts != bad) fail("a header that is no counts is kept", status);
  if (ab) {
    const std::string back = "# branch.ab +" + std::to_string(ab->first) + " -" + std::to_string(ab->second) + "\n";
    if (quarnd::parse_porcelain_status(back).ahead_behind != ab) fail("the counts read back", back);
  }

  const std::string counts_text = quarn::lossy_utf8(counts_part);
  const auto counts = quarnd::parse_ahead_behind(counts_text);
  if (counts != plain_counts(counts_text))
    fail("two 32-bit counts, or none", counts_text,
         counts ? std::to_string(counts->first) + " " + std::to_string(counts->second) : "none");
  return 0;
}
