/*
 * Runs `podman events --format json` as a child with stdout piped and stderr discarded, reads its
 * output line by line and sends each record that maps to an event onto the raw-event queue.
 * podman_line_event handles one line: it drops blank and unparseable lines and leaves the mapping
 * to podman_record_event. The run loop ends only by returning an error: a spawn failure, a read
 * error, podman's exit or a closed queue. The read-error, exit and closed-queue paths kill the
 * child and wait for it before returning.
 */
#include "daemon/adapters/podman.hpp"

#include <signal.h>

#include <asio/this_coro.hpp>
#include <cerrno>

#include "daemon/adapters/line_reader.hpp"
#include "daemon/adapters/podman_record.hpp"
#include "daemon/log.hpp"
#include "daemon/process.hpp"
#include "shared/utf8.hpp"

namespace quarnd {

namespace {

constexpr const char* kTarget = "quarnd::adapters::podman";

// An empty line counts as blank. Decoding whole code points lets non-ASCII white space count too.
// The loop has no increment of its own, so it relies on decode_utf8 moving i forward.
bool blank(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    char32_t cp = quarn::decode_utf8(line, i);
    if (!quarn::is_white_space(cp)) return false;
  }
  return true;
}

// Kills the child, with its process group, and waits for it to be reaped;
// cancellable (the Child's drop then leaves the reaping to the background
// reaper).
asio::awaitable<void> stop_child(proc::Child& child) {
  if (child.send_signal(SIGKILL)) co_await child.async_wait();
}

asio::awaitable<void> exited(proc::ChildRef child) { co_await proc::wait_exit(std::move(child)); }

}  // namespace

std::optional<Event> podman_line_event(const std::string& line) {
  // Blank lines are dropped before parsing, so they never reach the parse-failure log.
  if (blank(line)) return std::nullopt;
  json record;
  try {
    record = json::parse(line);
  } catch (const json::exception& e) {
    // Not only syntax errors: a number too large for a double (1e999) is
    // out_of_range.
    log::debug(kTarget, std::string("podman events: skipping unparseable line: ") + e.what());
    return std::nullopt;
  }
  // Records that are not a container's start, died or health_status give nullopt there.
  return podman_record_event(record);
}

asio::awaitable<quarn::Status> PodmanAdapter::run(Sender<Event> raw_tx) {
  log::info(kTarget, "podman adapter starting");
  proc::Command cmd{{"podman", "events", "--format", "json"}};
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Null;
  cmd.adapter_child = true;
  // The spawn's errno lands here, so a missing binary (ENOENT) is logged at info and given its own
  // message; both cases still end the run with an error.
  int errnum = 0;
  auto started = proc::spawn(cmd, &errnum);
  if (!started) {
    if (errnum == ENOENT) {
      log::info(kTarget, "podman binary not found; will retry on backoff");
      co_return quarn::Error("podman binary not found: " + started.error().message);
    }
    co_return quarn::Error("failed to spawn podman events: " + started.error().message);
  }
  proc::Child child = std::move(*started);
  auto out = child.take_stdout();
  if (!out) co_return quarn::Error("podman events: child had no stdout");
  // The pipe's descriptor is released into the stream descriptor, which owns it from here on.
  LineReader reader(asio::posix::stream_descriptor(co_await asio::this_coro::executor, out.release()));
  // The run ends when podman itself exits, whoever else holds the pipe.
  reader.end_with_writer([state = child.state()] { return exited(state); }, proc::kExitDrain);
  for (;;) {
    auto item = co_await reader.next();
    if (!item) {
      // The message is copied out before the await on stop_child.
      std::string e = item.error().message;
      co_await stop_child(child);
      co_return quarn::Error("podman events read error: " + e);
    }
    if (item->kind == LineReader::Kind::End) {
      // Even after podman's exit, the child is still signalled and awaited so that it is reaped
      // before returning.
      co_await stop_child(child);
      co_return quarn::Error("podman events exited");
    }
    if (item->kind == LineReader::Kind::Skipped) {
      // An over-long line is only logged; reading goes on with the next line.
      log::warn(kTarget, "podman events: skipping line longer than " + std::to_string(kLineCap) + " bytes");
      continue;
    }
    auto ev = podman_line_event(item->line);
    if (!ev) continue;
    const bool sent = co_await raw_tx.send_async(std::move(*ev));
    // send_async gives false once the queue is closed.
    if (!sent) {
      co_await stop_child(child);
      co_return quarn::Error("podman adapter: downstream channel closed");
    }
  }
}

}  // namespace quarnd
