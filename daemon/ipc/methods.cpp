#include "daemon/ipc/methods.hpp"

#include <array>
#include <shared_mutex>
#include <string_view>

#include "daemon/core/state.hpp"
#include "daemon/core/state_command.hpp"
#include "daemon/ipc/health.hpp"
#include "daemon/lua/runtime.hpp"
#include "shared/clock.hpp"
#include "shared/glob.hpp"

namespace quarnd {
namespace {

using MethodResult = quarn::Result<json>;
// Handlers may take what they keep out of `params`.
using Handler = asio::awaitable<MethodResult> (*)(IpcServer&, json& params);

// A member of params that a handler may take; params that are not an object
// have no members.
json* mutable_param(json& params, const char* name) { return const_cast<json*>(json_member(params, name)); }

const json* string_param(const json& params, const char* name) {
  const json* v = json_member(params, name);
  return v && v->is_string() ? v : nullptr;
}

// One top-level member of the state snapshot; only that section is serialised.
json snapshot_member(const IpcServer& server, const char* name, json fallback) {
  std::shared_lock lk(server.state_handle->lock);
  auto member = state_value_at(server.state_handle->state, name);
  return member && *member ? std::move(**member) : fallback;
}

asio::awaitable<MethodResult> ping(IpcServer&, json&) { co_return json{{"ok", true}}; }

asio::awaitable<MethodResult> emit(IpcServer& server, json& params) {
  const json* source_text = string_param(params, "source");
  if (!source_text) {
    // Direct road: straight to the state engine, as a system event.
    json* name = mutable_param(params, "event");
    if (!name || !name->is_string()) co_return quarn::Error("missing event name");
    if (auto refused = refuse_long_event_name(name->get_ref<const std::string&>())) co_return quarn::Error(*refused);
    // Both are taken out of the request, not copied.
    json* data = mutable_param(params, "data");
    Event event = direct_emit_event({std::move(name->get_ref<std::string&>()), data ? std::move(*data) : json::object()});
    if (!server.event_sender.send(std::move(event))) co_return quarn::Error("emit channel closed");
    co_return direct_emit_result();
  }
  json data = json::object();
  if (json* data_member = mutable_param(params, "data")) data = std::move(*data_member);

  // Sourced road: through the normalizer, like the companion tools' events.
  std::string s = source_text->get<std::string>();
  AdapterSource source;
  if (s == "terminal") {
    source = AdapterSource::Terminal;
  } else if (s == "git") {
    source = AdapterSource::Git;
  } else if (s == "remote") {
    source = AdapterSource::Remote;
  } else if (quarn::is_named_source(s)) {
    source = AdapterSource::make_app(s);
  } else {
    co_return quarn::Error("source '" + s + "' is not externally injectable");
  }
  const json* kind_member = string_param(params, "kind");
  if (!kind_member) co_return quarn::Error("missing kind for sourced emit");
  std::string kind = kind_member->get<std::string>();
  if (source.kind == AdapterSource::App && !quarn::in_source_domain(s, kind))
    co_return quarn::Error("event '" + kind + "' is not in the '" + s + "' namespace (must start with 'quarn." + s +
                           ".')");
  if (auto refused = refuse_long_event_name(kind)) co_return quarn::Error(*refused);
  Event raw{std::move(kind), quarn::now_ms(), std::move(source), std::move(data)};
  if (!co_await server.raw_event_sender.send_async(std::move(raw))) co_return quarn::Error("raw channel closed");
  co_return json{{"emitted", true}};
}

asio::awaitable<MethodResult> health(IpcServer& server, json&) { co_return health_report(server); }

asio::awaitable<MethodResult> state_get(IpcServer& server, json& params) {
  const json* key_member = string_param(params, "key");
  std::string key = key_member ? key_member->get<std::string>() : "";
  std::optional<json> value;
  {
    std::shared_lock lk(server.state_handle->lock);
    auto found = state_value_at(server.state_handle->state, key);
    if (found) value = std::move(*found);
  }
  if (!value) co_return quarn::Error("state path not found");
  co_return std::move(*value);
}

asio::awaitable<MethodResult> state_dump(IpcServer& server, json&) {
  co_return snapshot_state(server.state_handle);
}

asio::awaitable<MethodResult> modules_list(IpcServer& server, json&) {
  co_return snapshot_member(server, "modules", json::array());
}

asio::awaitable<MethodResult> workflows_list(IpcServer& server, json&) {
  co_return snapshot_member(server, "workflows", json::array());
}

asio::awaitable<MethodResult> profile_list(IpcServer& server, json&) {
  co_return snapshot_member(server, "profile", json::object());
}

// Written as text from the kept events: the history keeps large events
// compact, and the reply is not made a tree of them again.
std::string events_replay(IpcServer& server, const json& params) {
  return history_json(replay_entries(server, params));
}

asio::awaitable<MethodResult> modules_reload(IpcServer& server, json&) {
  auto started = std::chrono::steady_clock::now();
  auto [reply_tx, reply_rx] = make_oneshot<ReloadOutcome>();
  auto& commands = server.lua_handle.commands;
  if (!commands || !commands.send(luacmd::Reload{std::move(reply_tx)}))
    co_return quarn::Error("lua runtime channel closed");
  auto answer = co_await await_reload_answer(reply_rx, "lua runtime did not answer the reload");
  if (!answer) co_return std::move(answer).error();
  if (auto st = reload_status(*answer); !st) co_return std::move(st).error();
  // The runtime answers once it has sent the module statuses; the engine
  // may not have applied them yet.
  co_await commands_applied(server.command_sender);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  json modules = snapshot_member(server, "modules", json::array());
  co_return json{{"ok", true}, {"duration_ms", static_cast<uint64_t>(took.count())}, {"modules", std::move(modules)}};
}

asio::awaitable<MethodResult> profile_activate(IpcServer& server, json& params) {
  const json* name_member = string_param(params, "name");
  if (!name_member) co_return quarn::Error("missing profile name");
  std::string name = name_member->get<std::string>();
  // The engine applies the switch and publishes "quarn.profile.activated".
  // The reply waits until it has, so that a request sent after it (a
  // "profile.list", a "state.get") sees the profile active.
  send_set_profile(server.command_sender, name);
  co_await commands_applied(server.command_sender);
  co_return json{{"active", name}};
}

// A method whose result is written as JSON text and cannot fail.
using TextHandler = std::string (*)(IpcServer&, const json& params);

struct Method {
  std::string_view name;
  Handler handler;
  TextHandler text = nullptr;
};

// "events.subscribe" is served by the connection itself.
constexpr std::array<Method, 11> kMethods{{
    {"ping", ping},
    {"emit", emit},
    {"health", health},
    {"state.get", state_get},
    {"state.dump", state_dump},
    {"modules.list", modules_list},
    {"modules.reload", modules_reload},
    {"profile.list", profile_list},
    {"profile.activate", profile_activate},
    {"workflows.list", workflows_list},
    {"events.replay", nullptr, events_replay},
}};

}  // namespace

std::vector<HistoryEntry> replay_entries(const IpcServer& server, const json& params) {
  uint64_t since_ms = non_negative_integer(json_member(params, "since_ms")).value_or(0);
  uint64_t now = quarn::now_ms();
  uint64_t cutoff = since_ms >= now ? 0 : now - since_ms;
  if (!server.event_history) return {};
  return server.event_history->since(cutoff);
}

std::optional<std::string> refuse_long_event_name(std::string_view name) {
  if (name.size() <= kMaxEventNameBytes) return std::nullopt;
  return "event name longer than " + std::to_string(kMaxEventNameBytes) + " bytes";
}

std::optional<std::string> refuse_long_filter(std::string_view filter) {
  if (filter.size() <= kMaxFilterBytes) return std::nullopt;
  return "filter longer than " + std::to_string(kMaxFilterBytes) + " bytes";
}

Event direct_emit_event(EmitParts parts) {
  return new_event(std::move(parts.event), AdapterSource::System, std::move(parts.data));
}

json direct_emit_result() { return json{{"emitted", true}}; }

asio::awaitable<IpcResponse> dispatch_ipc_request(IpcServer& server, IpcRequest request) {
  IpcResponse response;
  response.id = std::move(request.id);
  // A direct emit read in parts goes through its method like any other.
  if (request.emit) request.params = emit_params_json(std::move(*request.emit));
  for (const Method& m : kMethods) {
    if (m.name != request.method) continue;
    if (m.text) {
      response.result_text = m.text(server, request.params);
      co_return response;
    }
    MethodResult r = co_await m.handler(server, request.params);
    if (r) {
      response.result = std::move(r).value();
    } else {
      response.error = r.error().message;
    }
    co_return response;
  }
  response.error = "unknown method";
  co_return response;
}

}  // namespace quarnd
