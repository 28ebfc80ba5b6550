// Runs one coroutine to its end on a private io_context, for tests of
// asynchronous code.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace quarn_test {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

template <class T>
T run_coro(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, store_result(std::move(aw), &out), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

}  // namespace quarn_test
