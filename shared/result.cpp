/*
 * Builds chains of error messages. Each context call moves the current message to the front of
 * causes and takes the outer text as the new message, so causes run from the nearest inner message
 * down to the root. Report prints the message first and then the causes.
 */
#include "shared/result.hpp"

#include <cstdio>
#include <system_error>

namespace quarn {

// The const overload wraps a copy and leaves the original unchanged.
Error Error::context(std::string outer) const& {
  Error e = *this;
  return std::move(e).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  causes.insert(causes.begin(), std::move(message));
  message = std::move(outer);
  return std::move(*this);
}

std::string Error::os_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

Error Error::os(int errnum) { return Error(os_text(errnum)); }

namespace {
// Continuation lines of a multi-line cause keep the cause's indentation.
void append_indented(std::string& out, const std::string& text, const std::string& first_prefix,
                     const std::string& cont_prefix) {
  out += first_prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += cont_prefix;
  }
  out += '\n';
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + message + "\n";
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    append_indented(out, causes[0], "    ", "    ");
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    char idx[32];
    // With several causes, each gets its index right-aligned in five columns, e.g. "    0: ". That
    // is seven characters, the same width as the continuation indent.
    std::snprintf(idx, sizeof idx, "%5zu: ", i);
    append_indented(out, causes[i], idx, "       ");
  }
  return out;
}

}  // namespace quarn
