/*
 * Turns a descriptor's bytes into lines. next() scans the window [start_, end_) of buf_ for a
 * newline, adds each chunk to partial_, and calls fill() only once that window is used up. fill()
 * either awaits one asynchronous read or, after end_with_writer, tries non-blocking reads and
 * races a readability wait against the writer's exit, then drains until a deadline. skipping_ and
 * eof_ carry an over-long line and the end of the stream from one call to the next.
 */
#include "daemon/adapters/line_reader.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "shared/utf8.hpp"

namespace quarnd {

using quarn::Error;
using quarn::Result;

LineReader::LineReader(asio::posix::stream_descriptor stream, size_t cap)
    : stream_(std::move(stream)), cap_(cap), buf_(kLineReadBuffer) {}

void LineReader::end_with_writer(std::function<asio::awaitable<void>()> writer_exited,
                                 std::chrono::milliseconds drain) {
  writer_exited_ = std::move(writer_exited);
  drain_ = drain;
  // Reads are tried first and waited for only on an empty descriptor.
  stream_.non_blocking(true);
}

LineReader::Item LineReader::finish_line() {
  Item item{Kind::Line, quarn::lossy_utf8(partial_)};
  partial_.clear();
  return item;
}

asio::awaitable<Result<bool>> LineReader::fill() {
  using namespace asio::experimental::awaitable_operators;
  // The window is reset because next() calls this only when start_ has reached end_.
  start_ = end_ = 0;
  if (!writer_exited_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    // Cancellation is thrown rather than returned, so a cancelled next() throws operation_aborted.
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    end_ = n;
    if (ec == asio::error::eof) co_return false;
    if (ec) co_return Error::os(ec.value());
    co_return true;
  }
  for (;;) {
    // The deadline bounds the drain, so a process that keeps the write end open cannot hold the
    // stream open for ever.
    if (drain_until_ && std::chrono::steady_clock::now() >= *drain_until_) co_return false;
    asio::error_code ec;
    size_t n = stream_.read_some(asio::buffer(buf_), ec);
    end_ = n;
    if (!ec) co_return true;
    if (ec == asio::error::eof) co_return false;
    if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted)
      co_return Error::os(ec.value());
    if (ec == asio::error::interrupted) continue;
    // Nothing there: after the writer's exit that is the end; before it,
    // wait for bytes or for the exit, whichever comes first.
    if (drain_until_) co_return false;
    auto which = co_await (stream_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                           writer_exited_());
    // Index 1 is the writer's exit. The loop reads again, and the next empty read ends the stream.
    if (which.index() == 1) drain_until_ = std::chrono::steady_clock::now() + drain_;
  }
}

asio::awaitable<Result<LineReader::Item>> LineReader::next() {
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.data() + start_;
      size_t avail = end_ - start_;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', avail));
      // With 10 bytes available and a newline at offset 4, chunk is 4 and start_ moves by 5, past
      // the newline. With no newline, all 10 bytes are taken.
      size_t chunk = nl ? static_cast<size_t>(nl - begin) : avail;
      start_ += nl ? chunk + 1 : chunk;
      if (skipping_) {
        if (nl) {
          skipping_ = false;
          co_return Item{Kind::Skipped, {}};
        }
        continue;
      }
      // The cap counts the line without its newline. An over-long line is dropped at once, and if
      // its end has not arrived, skipping_ throws away the rest up to the newline, so partial_
      // never holds more than cap_ bytes.
      if (partial_.size() + chunk > cap_) {
        partial_.clear();
        if (nl) co_return Item{Kind::Skipped, {}};
        skipping_ = true;
        continue;
      }
      partial_.append(begin, chunk);
      if (nl) {
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        co_return finish_line();
      }
      continue;
    }
    if (eof_) co_return Item{Kind::End, {}};
    auto more = co_await fill();
    if (!more) co_return std::move(more).error();
    if (!*more) {
      eof_ = true;
      // A line cut off by the end of the stream while it was being skipped is still reported once
      // as Skipped.
      if (skipping_) {
        skipping_ = false;
        co_return Item{Kind::Skipped, {}};
      }
      if (!partial_.empty()) co_return finish_line();  // an unterminated last line keeps its "\r"
    }
  }
}

}  // namespace quarnd
