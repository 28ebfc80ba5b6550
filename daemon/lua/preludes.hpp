// The Lua texts compiled into the daemon (daemon/lua/preludes/*.lua).
#pragma once

#include <string_view>
#include <vector>

namespace quarnd::lua {

struct PreludeSource {
  std::string_view name;  // the file name without ".lua"
  std::string_view text;
};

// Every embedded text (generated at build time).
const std::vector<PreludeSource>& prelude_sources();

// The text of one embedded file; empty when there is none of that name.
std::string_view prelude_source(std::string_view name);

}  // namespace quarnd::lua
