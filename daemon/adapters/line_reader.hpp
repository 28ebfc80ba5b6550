// Reads text lines from a descriptor (the compositor's socket, podman's
// output pipe) without blocking a worker thread.
//
// A line ends at "\n"; the "\n" and one "\r" right before it are removed. An
// unterminated last line is still delivered. A line may span many reads of
// the 8192-byte buffer, up to the cap: a longer line is skipped up to its
// "\n" without being buffered, and reading goes on. The bytes come from
// another program (window titles, container attributes are anybody's
// bytes): a line that is not valid UTF-8 is delivered with each ill-formed
// sequence replaced by U+FFFD, and reading goes on.
//
// A reader of a child's output can be told to end with the child
// (end_with_writer): once the child has exited, what the descriptor holds is
// still read, for a short while, and then the stream ends as at end of file,
// even when a process the child left behind keeps its end open.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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

  // Ends the stream once `writer_exited` completes (it is started afresh
  // for every wait on an empty descriptor and must be cancellable), after
  // reading for at most `drain` what the descriptor then holds.
  void end_with_writer(std::function<asio::awaitable<void>()> writer_exited, std::chrono::milliseconds drain);

 private:
  Item finish_line();
  // Fills the buffer with the next bytes: false at the end of the stream.
  asio::awaitable<quarn::Result<bool>> fill();

  asio::posix::stream_descriptor stream_;
  size_t cap_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  std::string partial_;
  bool skipping_ = false;
  bool eof_ = false;
  std::function<asio::awaitable<void>()> writer_exited_;
  std::chrono::milliseconds drain_{0};
  std::optional<std::chrono::steady_clock::time_point> drain_until_;
};

}  // namespace quarnd
