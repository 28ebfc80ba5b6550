// An asio context served by one named thread of its own.
#pragma once

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>

namespace quarnd {

// Starts a detached thread named `name` (at most 15 characters) that runs
// the returned context until the process ends: a work guard keeps it
// waiting while there is nothing to do. The context must outlive the
// thread, so callers keep it for the life of the process. Throws what
// starting a thread throws.
inline std::unique_ptr<asio::io_context> start_context_thread(const char* name) {
  auto ctx = std::make_unique<asio::io_context>(1);
  std::thread([c = ctx.get(), name] {
    pthread_setname_np(pthread_self(), name);
    auto work = asio::make_work_guard(*c);
    c->run();
  }).detach();
  return ctx;
}

}  // namespace quarnd
