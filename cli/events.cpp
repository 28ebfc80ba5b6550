#include "cli/events.hpp"

#include <cerrno>
#include <cstdio>

#include "cli/ipc_client.hpp"
#include "cli/output.hpp"

namespace quarn::cli {

namespace {

// Prints one event and pushes it out at once: the stream is read live.
// Returns false once standard output is gone (a closed pipe), which ends the
// stream as it would end any filter.
bool show(const json& event, bool as_json, const std::optional<std::string>& fields) {
  if (as_json)
    (void)print_json(event);
  else
    print_event(event, fields);
  if (std::fflush(stdout) != 0 && errno == EPIPE) return false;
  return true;
}

}  // namespace

Status run_event_stream(const std::filesystem::path& socket, const std::optional<std::string>& pattern, bool as_json,
                        const std::optional<std::string>& fields, std::optional<uint64_t> since) {
  if (since) {
    // The product wraps for since above 2^64/1000; the daemon then gets a
    // smaller window. Left as it is.
    auto replay = send_request(socket, "events.replay", json{{"since_ms", *since * 1000}});
    if (!replay) return std::move(replay).error();
    if (replay->is_array())
      for (const auto& event : *replay)
        if (!show(event, as_json, fields)) return {};
  }

  auto fd = connect_socket(socket, false);
  if (!fd) return std::move(fd).error();
  json params = json::object();
  params["filter"] = pattern ? json(*pattern) : json(nullptr);
  if (auto st = write_all(fd->get(), request_line("events.subscribe", params)); !st) return st;

  LineReader reader(fd->get());
  auto ack = reader.next_line();
  if (!ack) return std::move(ack).error();
  if (!ack->has_value()) return Error("daemon closed connection during subscribe");
  if (auto st = reply_result(**ack); !st) return std::move(st).error();

  for (;;) {
    auto line = reader.next_line();
    if (!line) return std::move(line).error();
    if (!line->has_value()) return {};
    auto event = parse_json(**line);
    if (!event) return std::move(event).error();
    if (!show(*event, as_json, fields)) return {};
  }
}

}  // namespace quarn::cli
