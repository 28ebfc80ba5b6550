#include "cli/events.hpp"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "cli/ipc_client.hpp"
#include "cli/output.hpp"
#include "shared/glob.hpp"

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

// The subscription is made before the replay is asked for, so an event
// published in between reaches the stream as well as the replay. The stream
// therefore begins with a repeat of the replay's newest matching events;
// this finds how many, as the longest tail of the replay that the stream
// starts with. Stream events are held back only while they could still be
// such a repeat.
class SeamFilter {
 public:
  explicit SeamFilter(std::vector<json> replayed) : replayed_(std::move(replayed)) {
    for (size_t j = 0; j < replayed_.size(); ++j) candidates_.push_back(j);
  }

  // Takes the next stream event; returns the events now safe to print.
  std::vector<json> push(json event) {
    if (done_) return {std::move(event)};
    const size_t m = held_.size();
    std::vector<size_t> still;
    for (size_t j : candidates_) {
      if (j + m < replayed_.size() && replayed_[j + m] == event) {
        if (j + m + 1 == replayed_.size()) {
          if (!best_complete_ || j < *best_complete_) best_complete_ = j;
        } else {
          still.push_back(j);
        }
      }
    }
    candidates_.swap(still);
    held_.push_back(std::move(event));
    if (candidates_.empty()) return release();
    return {};
  }

  // The stream ended while events were held back.
  std::vector<json> finish() { return done_ ? std::vector<json>{} : release(); }

 private:
  std::vector<json> release() {
    done_ = true;
    size_t skip = best_complete_ ? replayed_.size() - *best_complete_ : 0;
    std::vector<json> out;
    for (size_t i = skip; i < held_.size(); ++i) out.push_back(std::move(held_[i]));
    held_.clear();
    return out;
  }

  std::vector<json> replayed_;  // replayed events the stream's filter lets through
  std::vector<size_t> candidates_;
  std::optional<size_t> best_complete_;
  std::vector<json> held_;
  bool done_ = false;
};

}  // namespace

Status run_event_stream(const std::filesystem::path& socket, const std::optional<std::string>& pattern, bool as_json,
                        const std::optional<std::string>& fields, std::optional<uint64_t> since) {
  auto fd = connect_socket(socket);
  if (!fd) return std::move(fd).error();
  json params = json::object();
  params["filter"] = pattern ? json(*pattern) : json(nullptr);
  if (auto st = write_all(fd->get(), request_line("events.subscribe", params)); !st) return st;

  // The acknowledgement is awaited as any reply is; the stream then runs
  // for as long as the user wants it.
  LineReader reader(fd->get(), reply_time_limit());
  auto ack = reader.next_line();
  if (!ack) return std::move(ack).error();
  if (!ack->has_value()) return Error("daemon closed connection during subscribe");
  if (auto st = reply_result(**ack); !st) return std::move(st).error();
  reader.unbounded();

  std::optional<SeamFilter> seam;
  if (since) {
    // The product wraps for since above 2^64/1000; the daemon then gets a
    // smaller window. Left as it is.
    auto replay = send_request(socket, "events.replay", json{{"since_ms", *since * 1000}});
    if (!replay) return std::move(replay).error();
    std::vector<json> matching;
    if (replay->is_array()) {
      // The daemon replays every kept event; only those the pattern matches
      // are shown, as the stream shows only those.
      for (const auto& event : *replay) {
        const auto* name = event.is_object() && event.contains("event") ? &event["event"] : nullptr;
        if (pattern && !(name && name->is_string() && glob_match(*pattern, name->get_ref<const std::string&>())))
          continue;
        if (!show(event, as_json, fields)) return {};
        matching.push_back(event);
      }
    }
    seam.emplace(std::move(matching));
  }

  // Events held back at the seam are shown before the stream's end is
  // reported, whether it ends quietly or with an error.
  auto end_stream = [&](Status outcome) -> Status {
    if (seam)
      for (const auto& e : seam->finish())
        if (!show(e, as_json, fields)) break;
    return outcome;
  };
  for (;;) {
    auto line = reader.next_line();
    if (!line) return end_stream(std::move(line).error());
    // Only the user ends a stream (an interrupt, or closing what reads our
    // output); the daemon ending it means events were lost or will be: its
    // shutdown, or this client fell too far behind and was dropped.
    if (!line->has_value()) return end_stream(Error("the daemon closed the event stream"));
    auto event = parse_json(**line);
    if (!event) return end_stream(std::move(event).error());
    if (seam) {
      for (const auto& e : seam->push(std::move(*event)))
        if (!show(e, as_json, fields)) return {};
    } else if (!show(*event, as_json, fields)) {
      return {};
    }
  }
}

}  // namespace quarn::cli
