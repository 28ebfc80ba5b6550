// The compositor's event socket: bytes as the compositor adapter reads
// them, through the line reader (over a pipe, with a cap picked by the
// input's first byte), the line-to-raw-event step and the normalizer's
// mapping of each line to at most one quarn.* event (without its duplicate
// filter, so that every line is seen).
//
// Checked:
// - the reader gives exactly the lines of the input: every "\n"-ended piece
//   and a last piece without one, a "\r" before the "\n" removed; a piece
//   longer than the cap is skipped (wherever it falls across reads) and
//   reading goes on; each invalid UTF-8 sequence of a line reads as U+FFFD
//   and the reading goes on;
// - each line's raw event keeps the whole line, split at its first ">>"
//   into kind and data ("unknown" and the whole line without one);
// - mapping a line never throws and gives at most one event, with the raw
//   event's timestamp and source and a quarn.* name; only a line that
//   switches workspaces, right after a line that switched to the same one,
//   gives nothing (so a fresh mapper always answers the first line); the
//   event is one line of valid JSON on a stream.
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/adapters/hyprland.hpp"
#include "daemon/adapters/line_reader.hpp"
#include "daemon/core/normalizer.hpp"
#include "shared/utf8.hpp"

using quarnd::Event;
using quarnd::json;
using quarnd::LineReader;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// What the reader yields: a line, "skipped", or an error that ends it
// (which the input alone never causes).
struct Item {
  enum Kind { Line, Skipped, Error } kind;
  std::string line;
  bool operator==(const Item& o) const { return kind == o.kind && line == o.line; }
};

std::string show(const std::vector<Item>& items) {
  std::string out;
  for (const auto& i : items)
    out += i.kind == Item::Line ? "line \"" + i.line + "\"\n" : i.kind == Item::Skipped ? "skipped\n" : "error\n";
  return out;
}

// The lines of `input` as the reader's contract describes them.
std::vector<Item> expected_items(std::string_view input, size_t cap) {
  std::vector<Item> out;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view piece = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (piece.size() > cap) {
      out.push_back({Item::Skipped, {}});
      continue;
    }
    if (nl != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.push_back({Item::Line, quarn::lossy_utf8(piece)});
  }
  return out;
}

std::vector<Item> read_items(std::string_view input, size_t cap) {
  static asio::io_context io;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe");
  // The whole input fits in the pipe (at most 64 KiB): written before
  // reading, then the end of the stream.
  if (::fcntl(p[1], F_SETPIPE_SZ, 1 << 16) < 0 && input.size() > 4096) fail("pipe size");
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(p[1], input.data() + off, input.size() - off);
    if (n <= 0) fail("write");
    off += static_cast<size_t>(n);
  }
  ::close(p[1]);
  std::vector<Item> out;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader reader(asio::posix::stream_descriptor(io, p[0]), cap);
        for (;;) {
          auto item = co_await reader.next();
          if (!item.ok()) {
            out.push_back({Item::Error, {}});
            co_return;
          }
          if (item->kind == LineReader::Kind::End) co_return;
          if (item->kind == LineReader::Kind::Skipped)
            out.push_back({Item::Skipped, {}});
          else
            out.push_back({Item::Line, std::move(item->line)});
        }
      },
      [](std::exception_ptr e) {
        if (e) fail("the reader does not throw");
      });
  io.run();
  return out;
}

bool switches_workspace(const std::string& kind) {
  return kind == "workspace" || kind == "workspacev2" || kind == "focusedmon";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return -1;
  // Small caps make skipping common; 255 reads with the adapter's own.
  const size_t cap = data[0] == 255 ? quarnd::kLineCap : 1 + data[0] % 96;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<Item> items = read_items(input, cap);
  std::vector<Item> want = expected_items(input, cap);
  if (items != want) fail("the reader gives the input's lines", show(items) + "wanted\n" + show(want));

  quarnd::Normalizer normalizer(0);
  uint64_t timestamp = 1000;
  bool first = true;
  for (const auto& item : items) {
    if (item.kind != Item::Line) continue;
    Event raw = quarnd::hyprland_line_event(item.line);
    raw.timestamp = ++timestamp;
    const std::string& kind = raw.data["kind"].get_ref<const std::string&>();
    const std::string& payload = raw.data["data"].get_ref<const std::string&>();
    if (raw.event != "hyprland.event" || raw.data["raw"] != item.line || raw.data.size() != 3)
      fail("the raw event keeps the line", item.line);
    const size_t sep = item.line.find(">>");
    if (sep == std::string::npos ? kind != "unknown" || payload != item.line
                                 : kind + ">>" + payload != item.line || kind.find(">>") != std::string::npos)
      fail("kind and data split at the first \">>\"", item.line);

    const std::string kind_copy = kind;
    const Event before = raw;
    std::optional<Event> ev;
    try {
      std::vector<Event> out = quarnd::normalize_event(normalizer, std::move(raw));
      if (out.size() > 1) fail("a line gives at most one event", item.line);
      if (!out.empty()) ev = std::move(out[0]);
    } catch (...) {
      fail("mapping a line never throws", item.line);
    }
    if (!ev) {
      if (first || !switches_workspace(kind_copy)) fail("only a repeated workspace switch gives nothing", item.line);
    } else {
      if (ev->timestamp != before.timestamp || !(ev->source == before.source))
        fail("the event keeps the line's time and source", item.line);
      if (ev->event.compare(0, 6, "quarn.") != 0) fail("a quarn.* name", ev->event);
      std::string text;
      quarnd::write_event_json(*ev, text);
      if (text.find('\n') != std::string::npos || json::parse(text, nullptr, false).is_discarded())
        fail("the event is one line of JSON", text);
    }
    first = false;
  }
  return 0;
}
