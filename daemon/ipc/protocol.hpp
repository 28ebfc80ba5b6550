// The IPC wire forms: the request line reader and the reply writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/result.hpp"

namespace quarnd {

using json = nlohmann::json;

// What a direct emit (method "emit", a string "event" and no string
// "source" among the params) carries: the reader takes both straight out of
// the line instead of building the params object.
struct EmitParts {
  std::string event;
  json data;  // an empty object when the params have no "data"
};

struct IpcRequest {
  std::string id;
  std::string method;
  json params;  // null when absent, and for a direct emit
  std::optional<EmitParts> emit;  // set for a direct emit
};

// The params object a direct emit was read from (its other members, which
// nothing reads, left out).
json emit_params_json(EmitParts parts);

struct IpcResponse {
  std::string id;
  std::optional<json> result;
  std::optional<std::string> error;
  // A result already written as JSON text (in place of `result`): a large
  // one is not built as a tree first.
  std::optional<std::string> result_text;

  static IpcResponse ok(std::string id, json result) {
    return {std::move(id), std::move(result), std::nullopt, std::nullopt};
  }
  static IpcResponse fail(std::string id, std::string error) {
    return {std::move(id), std::nullopt, std::move(error), std::nullopt};
  }
};

// Nesting allowed in a request, the request object or array itself counting as one.
inline constexpr int kMaxRequestDepth = 127;

// Decodes one request line (valid UTF-8, without its line end). The error
// message is the reader's description followed by " at line L column C",
// without the "parse error: " prefix the reply adds.
quarn::Result<IpcRequest> decode_ipc_request(std::string_view line);

// Appends {"id":...,"result":...} or {"id":...,"error":...}, compact.
void write_ipc_response(const IpcResponse& response, std::string& out);

// The same for a success whose result is already JSON text.
void write_ipc_result_text(std::string_view id, std::string_view result_text, std::string& out);

// True for a line made only of Unicode White_Space characters (or nothing).
bool is_blank_line(std::string_view line);

}  // namespace quarnd
