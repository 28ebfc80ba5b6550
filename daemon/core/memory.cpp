#include "daemon/core/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/core/waker.hpp"

namespace quarnd {

namespace {
// The daemon runs on jemalloc (looked up here, since tests and benchmarks
// link this code without it), which has its own calls for that; else the C
// library's.
using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
Mallctl jemalloc_ctl() {
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return mallctl;
}
}  // namespace

void release_thread_cache() {
  if (auto mallctl = jemalloc_ctl()) mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

void release_free_memory() {
  auto mallctl = jemalloc_ctl();
  if (mallctl) {
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    // "arena.4096.purge": every arena (4096 is jemalloc's MALLCTL_ARENAS_ALL).
    if (mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0) return;
  }
  malloc_trim(0);
}

asio::awaitable<void> wait_releasing(Waker& waker, BurstEnd& burst, const std::function<void(bool over)>& release,
                                     std::chrono::milliseconds quiet) {
  using namespace asio::experimental::awaitable_operators;
  const auto drain = burst.drained();
  if (drain == BurstEnd::Drain::Nothing) {
    co_await waker.wait();
    co_return;
  }
  if (drain == BurstEnd::Drain::Release) release(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
  // A notify that races the timer and loses is not lost: the caller polls
  // its sources again before it waits.
  auto first = co_await (waker.wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    burst.quiet();
    release(true);
  }
}

}  // namespace quarnd
