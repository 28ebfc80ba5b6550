// Reads text lines from a descriptor (the compositor's socket, podman's
// output pipe) without blocking a worker thread.
//
// A line ends at "\n"; the "\n" and one "\r" right before it are removed. An
// unterminated last line is still delivered. A line may span many reads of
// the 8192-byte buffer, up to the cap: a longer line is skipped up to its
// "\n" without being buffered, and reading goes on. A line that is not valid
// UTF-8 fails the read with "stream did not contain valid UTF-8".
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "shared/result.hpp"

namespace quarnd {

inline constexpr size_t kLineCap = 1024 * 1024;
inline constexpr size_t kLineReadBuffer = 8192;

class LineReader {
 public:
  enum class Kind { Line, Skipped, End };
  struct Item {
    Kind kind = Kind::End;
    std::string line;  // for Kind::Line
  };

  explicit LineReader(asio::posix::stream_descriptor stream, size_t cap = kLineCap);

  // The next line, an over-long line skipped, or the end of the stream.
  // Cancellable: a cancelled wait throws operation_aborted.
  asio::awaitable<quarn::Result<Item>> next();

  asio::posix::stream_descriptor& stream() { return stream_; }

 private:
  quarn::Result<Item> finish_line();

  asio::posix::stream_descriptor stream_;
  size_t cap_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  std::string partial_;
  bool skipping_ = false;
  bool eof_ = false;
};

}  // namespace quarnd
