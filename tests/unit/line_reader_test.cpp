/*
 * Checks how LineReader splits a byte stream into lines. read_all writes the input into a pipe
 * from a second thread and reads it back with a LineReader in a coroutine on one io_context. It
 * turns each result into a string, so a whole run compares as a vector. Framing covers line ends,
 * carriage returns, unterminated tails, reads that span buffers and UTF-8 repair. The cap test
 * covers overlong lines that are skipped while reading goes on.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon/adapters/line_reader.hpp"

using quarnd::LineReader;

namespace {

// Feeds `input` through a pipe (from a thread, so inputs larger than the pipe
// work) and collects what the reader yields: lines as they are, "<skipped>",
// "<error: ...>" (which ends the read) and nothing for the end.
std::vector<std::string> read_all(const std::string& input, size_t cap = quarnd::kLineCap) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The writer runs on its own thread because a blocking write larger than the pipe buffer would
  // stall before io.run starts draining the read end. Closing its end is what lets the reader
  // reach End.
  std::thread writer([fd = p[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  asio::io_context io;
  std::vector<std::string> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The reader owns the read end of the pipe. cap is the longest line kept: a line exactly
        // at the cap is returned and one byte more makes it a skipped marker.
        LineReader reader(asio::posix::stream_descriptor(io, p[0]), cap);
        for (;;) {
          auto item = co_await reader.next();
          if (!item.ok()) {
            out.push_back("<error: " + item.error().message + ">");
            co_return;
          }
          if (item->kind == LineReader::Kind::End) co_return;
          out.push_back(item->kind == LineReader::Kind::Skipped ? "<skipped>" : item->line);
        }
      },
      [](std::exception_ptr e) {
        // Rethrows anything that escapes the coroutine, so it leaves io.run and fails the test
        // instead of being dropped.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // The writer is joined only after io.run returns, so its thread is finished before the collected
  // results go back to the caller.
  writer.join();
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(LineReader, Framing) {
  std::string long_line(20000, 'x');
  std::string straddle = std::string(8190, 'a') + "\r\n" + "tail\n";  // "\r" ends one buffer, "\n" starts the next
  struct Case {
    std::string name, input;
    Lines want;
  } cases[] = {
      {"plain", "a>>b\nc\n", {"a>>b", "c"}},
      {"empty lines count", "\n\nx\n", {"", "", "x"}},
      {"crlf loses both", "a\r\nb\rc\r\n", {"a", "b\rc"}},
      {"only one cr removed", "a\r\r\n", {"a\r"}},
      {"unterminated last line", "a\nlast", {"a", "last"}},
      {"unterminated keeps its cr", "a\r", {"a\r"}},
      {"nothing", "", {}},
      {"across reads", long_line + "\nnext\n", {long_line, "next"}},
      {"cr and lf in two reads", straddle, {std::string(8190, 'a'), "tail"}},
      {"invalid utf-8 is replaced, reading goes on", "ok\n\xff\xfe\nnext\n", {"ok", "\uFFFD\uFFFD", "next"}},
      {"one replacement per ill-formed sequence", "a\xe2\x82z\xed\xa0\x80\n", {"a\uFFFDz\uFFFD\uFFFD\uFFFD"}},
      {"invalid unterminated last line", "x\xc3", {"x\uFFFD"}},
      {"valid multibyte", "h\xc3\xa9llo \xe2\x82\xac\n", {"h\xc3\xa9llo \xe2\x82\xac"}},
  };
  for (auto& c : cases) EXPECT_EQ(read_all(c.input), c.want) << c.name;
}

TEST(LineReader, OverTheCapIsSkippedAndReadingGoesOn) {
  struct Case {
    std::string name, input;
    size_t cap;
    Lines want;
  } cases[] = {
      {"at the cap", std::string(10, 'a') + "\nb\n", 10, {std::string(10, 'a'), "b"}},
      {"one over", std::string(11, 'a') + "\nb\n", 10, {"<skipped>", "b"}},
      {"over across buffers", std::string(20000, 'a') + "\nb\n", 100, {"<skipped>", "b"}},
      {"over and unterminated", "a\n" + std::string(20000, 'z'), 100, {"a", "<skipped>"}},
      {"invalid bytes in a skipped line do not matter", std::string(200, '\xff') + "\nok\n", 100, {"<skipped>", "ok"}},
  };
  for (auto& c : cases) EXPECT_EQ(read_all(c.input, c.cap), c.want) << c.name;

  // The real cap: a line of 1 MiB + 1 byte (spanning many buffers) is dropped.
  std::string big(quarnd::kLineCap + 1, 'q');
  // kLineCap + 1 bytes is one byte past the real cap. The whole line, spread over many reads,
  // becomes one skipped marker, and the following line is still read.
  EXPECT_EQ(read_all("first\n" + big + "\nafter\n"), (Lines{"first", "<skipped>", "after"}));
}
