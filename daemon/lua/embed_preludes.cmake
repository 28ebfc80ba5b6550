# Writes OUT: a C++ source with every PRELUDE_DIR/*.lua as a raw string
# literal, named by its file name without the extension.
file(GLOB sources ${PRELUDE_DIR}/*.lua)
list(SORT sources)
set(body "")
foreach(src ${sources})
  get_filename_component(name ${src} NAME_WE)
  file(READ ${src} text)
  string(FIND "${text}" ")quarn_lua\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${src} contains the raw string delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"quarn_lua(${text})quarn_lua\"},\n")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from daemon/lua/preludes/*.lua by embed_preludes.cmake.
#include \"daemon/lua/preludes.hpp\"

namespace quarnd::lua {

const std::vector<PreludeSource>& prelude_sources() {
  static const std::vector<PreludeSource> sources = {
${body}  };
  return sources;
}

}  // namespace quarnd::lua
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
