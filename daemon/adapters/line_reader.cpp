#include "daemon/adapters/line_reader.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "shared/utf8.hpp"

namespace quarnd {

using quarn::Error;
using quarn::Result;

LineReader::LineReader(asio::posix::stream_descriptor stream, size_t cap)
    : stream_(std::move(stream)), cap_(cap), buf_(kLineReadBuffer) {}

Result<LineReader::Item> LineReader::finish_line() {
  if (!quarn::is_valid_utf8(partial_)) return Error("stream did not contain valid UTF-8");
  Item item{Kind::Line, std::move(partial_)};
  partial_.clear();
  return item;
}

asio::awaitable<Result<LineReader::Item>> LineReader::next() {
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.data() + start_;
      size_t avail = end_ - start_;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', avail));
      size_t chunk = nl ? static_cast<size_t>(nl - begin) : avail;
      start_ += nl ? chunk + 1 : chunk;
      if (skipping_) {
        if (nl) {
          skipping_ = false;
          co_return Item{Kind::Skipped, {}};
        }
        continue;
      }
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
    start_ = end_ = 0;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    end_ = n;
    if (ec == asio::error::eof) {
      eof_ = true;
      if (skipping_) {
        skipping_ = false;
        co_return Item{Kind::Skipped, {}};
      }
      if (!partial_.empty()) co_return finish_line();  // an unterminated last line keeps its "\r"
      continue;
    }
    if (ec) co_return Error::os(ec.value());
  }
}

}  // namespace quarnd
