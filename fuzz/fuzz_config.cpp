// The configuration reader on arbitrary document text.
//
// parse_config must return a Config or an error for any bytes. An error is
// the reader's five-line message: "TOML parse error at line L, column C",
// the gutter, the offending line, the carets, the reason; the line named is
// one of the document's lines. Every text of a Config read is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/config.hpp"
#include "shared/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view message) {
  std::fprintf(stderr, "invariant broken: %s\n--- document\n%.*s\n--- message\n%.*s\n", what,
               static_cast<int>(text.size()), text.data(), static_cast<int>(message.size()), message.data());
  std::abort();
}

size_t read_number(std::string_view s, size_t& i) {
  size_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < (size_t{1} << 40)) v = v * 10 + static_cast<size_t>(s[i++] - '0');
  return v;
}

void check_error(std::string_view text, const std::string& msg) {
  constexpr std::string_view kHead = "TOML parse error at line ";
  if (msg.compare(0, kHead.size(), kHead) != 0) fail("error starts with its place", text, msg);
  size_t newlines = 0;
  for (char c : msg) newlines += c == '\n';
  if (newlines != 4) fail("error has five lines", text, msg);
  size_t i = kHead.size();
  size_t line_no = read_number(msg, i);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (line_no < 1 || line_no > lines) fail("error line is a line of the document", text, msg);
  if (msg.compare(i, 9, ", column ") != 0) fail("error names a column", text, msg);
  // The third line shows that line of the document.
  size_t l3 = msg.find('\n', msg.find('\n') + 1) + 1;
  std::string prefix = std::to_string(line_no) + " | ";
  if (msg.compare(l3, prefix.size(), prefix) != 0) fail("error shows the line", text, msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quarnd::parse_config(text);
  if (!config) {
    check_error(text, config.error().message);
    return 0;
  }
  // TOML documents are UTF-8, and so is every text taken from one.
  const quarnd::Config& c = *config;
  for (const std::string* t : {&c.daemon.log_level, &c.daemon.socket_path, &c.lua.entry_point, &c.lua.module_path,
                               &c.notifications.default_urgency, &c.notifications.notify_send_path})
    if (!quarn::is_valid_utf8(*t)) fail("config text is UTF-8", text, *t);
  for (const auto* list : {&c.modules.disable, &c.adapters.udev.subsystems, &c.adapters.filesystem.roots,
                           &c.adapters.git.roots, &c.adapters.systemd.units})
    for (const auto& t : *list)
      if (!quarn::is_valid_utf8(t)) fail("config list text is UTF-8", text, t);
  return 0;
}
