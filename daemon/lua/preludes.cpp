/*
 * Finds an embedded Lua text by name with a linear scan of the generated list.
 */
#include "daemon/lua/preludes.hpp"

namespace quarnd::lua {

std::string_view prelude_source(std::string_view name) {
  for (const auto& p : prelude_sources())
    if (p.name == name) return p.text;
  // An unknown name yields an empty view, not an error.
  return {};
}

}  // namespace quarnd::lua
