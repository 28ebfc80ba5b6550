// The IPC request reader on arbitrary bytes.
//
// The input is read twice: once whole, as one line of any bytes, and once cut
// into lines the way a connection cuts its stream ("\n" ends a line, a "\r"
// before it is dropped, the unterminated rest is the last line as it is, a
// line that is not UTF-8 ends the connection, blank lines are skipped).
//
// Every decoded request must survive being written again: as an envelope
// object and as an envelope array it decodes to the same id, method and
// params, number kinds included, and the replies built from it are single
// JSON lines that give back what went in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/core/event.hpp"
#include "daemon/ipc/protocol.hpp"
#include "shared/utf8.hpp"

using quarnd::IpcRequest;
using quarnd::IpcResponse;
using quarnd::json;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool ok, const char* what, std::string_view detail) {
  if (!ok) fail(what, detail);
}

// Reads a decimal number at `s[i]`; false when there is none.
bool read_number(std::string_view s, size_t& i, size_t& value) {
  size_t begin = i;
  value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') value = value * 10 + static_cast<size_t>(s[i++] - '0');
  return i > begin && i - begin < 19;
}

// "<description> at line L column C", the place inside the line.
void check_error_place(std::string_view line, const std::string& message) {
  const std::string_view marker = " at line ";
  size_t at = message.rfind(marker);
  check(at != std::string::npos && at > 0, "error message names a place", message);
  size_t i = at + marker.size();
  size_t line_no = 0, column = 0;
  check(read_number(message, i, line_no), "error line number", message);
  check(message.compare(i, 8, " column ") == 0, "error column", message);
  i += 8;
  check(read_number(message, i, column) && i == message.size(), "error column number", message);
  size_t lines = 1;
  for (char c : line) lines += c == '\n';
  check(line_no >= 1 && line_no <= lines, "error line inside the input", message);
  check(column <= line.size(), "error column inside the input", message);
}

// The strict comparison: same text as the daemon writes it, so 1 and 1.0
// (and signed and unsigned kinds that print alike) are told apart.
bool same(const json& a, const json& b) { return quarnd::dump_json(a) == quarnd::dump_json(b); }

// The params as the methods see them: a direct emit is read in parts.
json params_of(const IpcRequest& req) { return req.emit ? quarnd::emit_params_json(*req.emit) : req.params; }

void check_same_request(const IpcRequest& want, std::string_view text) {
  auto again = quarnd::decode_ipc_request(text);
  if (!again) fail("a written request decodes again", std::string(text) + "\n" + again.error().message);
  check(again->id == want.id, "id kept", text);
  check(again->method == want.method, "method kept", text);
  check(again->emit.has_value() == want.emit.has_value(), "direct emit kept", text);
  check(same(params_of(*again), params_of(want)), "params kept", text);
}

void check_reply(const IpcResponse& response) {
  std::string out;
  quarnd::write_ipc_response(response, out);
  // One line of the stream: no line end inside, valid UTF-8 whatever went in.
  check(out.find('\n') == std::string::npos, "reply is one line", out);
  check(quarn::is_valid_utf8(out), "reply is UTF-8", out);
  json parsed = json::parse(out, nullptr, false);
  check(!parsed.is_discarded() && parsed.is_object(), "reply is a JSON object", out);
  check(parsed.size() == 2, "reply has two members", out);
  check(parsed.contains("id") && parsed["id"].is_string(), "reply id", out);
  if (response.result) {
    check(parsed.contains("result"), "reply result", out);
  } else {
    check(parsed.contains("error") && parsed["error"].is_string(), "reply error", out);
  }
}

void check_reply_round_trip(const IpcRequest& req) {
  {
    std::string out;
    quarnd::write_ipc_response(IpcResponse::ok(req.id, params_of(req)), out);
    json parsed = json::parse(out, nullptr, false);
    check(!parsed.is_discarded(), "reply parses", out);
    check(parsed["id"] == req.id, "reply id kept", out);
    check(same(parsed["result"], params_of(req)), "reply result kept", out);
  }
  {
    std::string out;
    quarnd::write_ipc_response(IpcResponse::fail(req.id, req.method), out);
    json parsed = json::parse(out, nullptr, false);
    check(!parsed.is_discarded(), "error reply parses", out);
    check(parsed["error"] == req.method, "error text kept", out);
  }
}

// One line; `utf8` when it is valid UTF-8 (the connection's guarantee).
void check_line(std::string_view line, bool utf8) {
  auto decoded = quarnd::decode_ipc_request(line);
  if (!decoded) {
    check_error_place(line, decoded.error().message);
    check_reply(IpcResponse::fail("?", "parse error: " + decoded.error().message));
    return;
  }
  const IpcRequest& req = decoded.value();
  check(!req.emit || (req.method == "emit" && req.params.is_null()), "only a direct emit is read in parts", line);
  check_reply(IpcResponse::ok(req.id, params_of(req)));
  check_reply(IpcResponse::fail(req.id, req.method));
  if (!utf8) return;  // strings may hold any bytes: written back, they are replaced

  // A direct emit's parts are what a general JSON reading of the whole line
  // finds in its params, the last of repeated members winning. Compared by
  // value: the reader reads "-0" as the float -0.0 where the general
  // reading has the integer 0.
  if (req.emit) {
    json whole = json::parse(line, nullptr, false);
    if (!whole.is_discarded()) {
      const json* params = nullptr;
      if (whole.is_object()) {
        if (auto it = whole.find("params"); it != whole.end()) params = &*it;
      } else if (whole.is_array() && whole.size() == 3) {
        params = &whole[2];
      }
      check(params && params->is_object(), "direct emit has object params", line);
      auto event = params->find("event");
      check(event != params->end() && event->is_string() && *event == req.emit->event, "emit event as read whole",
            line);
      auto data = params->find("data");
      check((data == params->end() ? json::object() : *data) == req.emit->data, "emit data as read whole", line);
      auto source = params->find("source");
      check(source == params->end() || !source->is_string(), "a sourced emit is not direct", line);
    }
  }

  // A reader fed valid UTF-8 hands out valid UTF-8 (escapes included).
  check(quarn::is_valid_utf8(req.id) && quarn::is_valid_utf8(req.method), "decoded strings are UTF-8", line);
  json object = json::object();
  object["id"] = req.id;
  object["method"] = req.method;
  object["params"] = params_of(req);
  check_same_request(req, quarnd::dump_json(object));
  check_same_request(req, quarnd::dump_json(json::array({req.id, req.method, params_of(req)})));
  check_reply_round_trip(req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  check_line(input, quarn::is_valid_utf8(input));
  // Without a line end the connection sees that same line, just checked.
  if (input.find('\n') == std::string_view::npos) return 0;

  size_t start = 0;
  while (start < input.size()) {
    size_t nl = input.find('\n', start);
    bool terminated = nl != std::string_view::npos;
    std::string_view raw = input.substr(start, terminated ? nl + 1 - start : std::string_view::npos);
    start += raw.size();
    if (!quarn::is_valid_utf8(raw)) break;  // the connection ends here
    std::string_view line = raw;
    if (terminated) {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (quarnd::is_blank_line(line)) continue;
    check_line(line, true);
  }
  return 0;
}
