#include "daemon/core/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

namespace quarnd {

// The daemon runs on jemalloc (looked up here, since tests and benchmarks
// link this code without it), which has its own call for that; else the C
// library's.
void release_free_memory() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  // "arena.4096.purge": every arena (4096 is jemalloc's MALLCTL_ARENAS_ALL).
  if (mallctl && mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0) return;
  malloc_trim(0);
}

}  // namespace quarnd
