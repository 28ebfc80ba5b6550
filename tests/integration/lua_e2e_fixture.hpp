// A running quarnd with real Lua files in a temporary configuration, and a
// client that drives it over the socket and reads its event stream.
//
// Every init.lua written through `init` ends with two handlers: the ping that
// answers with a pong (readiness) and a mark that echoes its data back. A
// subscription registered earlier in the file has reached the state engine
// once the pong arrives, and everything a Lua handler emitted in answer to an
// event has been published once the mark emitted after that event comes back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_fixture.hpp"

namespace quarn::test {

inline constexpr const char* kHarnessLua = R"(
quarn.on('quarn.test.mark', function(e) quarn.emit('quarn.test.marked', e.data) end)
quarn.on('quarn.test.ping', function() quarn.emit('quarn.test.pong', __pong or {}) end)
)";

class LuaE2E : public ::testing::Test {
 protected:
  // init.lua: `body` followed by the harness handlers.
  void init(const std::string& body) { home.write_file("cfg/quarn/init.lua", body + kHarnessLua); }
  void file(const std::string& rel, const std::string& text) { home.write_file("cfg/quarn/" + rel, text); }

  // Starts the daemon, opens the event stream and waits for the pong; returns
  // the pong's data.
  json start() {
    home.write_config_with_adapters(adapters, config_extra);
    EXPECT_TRUE(daemon.start()) << daemon.process().out();
    stream = std::make_unique<IpcClient>(home.socket_path());
    auto ack = stream->request("events.subscribe", json{{"filter", "quarn.**"}});
    EXPECT_TRUE(ack && (*ack)["result"]["subscribed"] == true);
    auto pong = emit_until("quarn.test.ping", json::object(), "quarn.test.pong");
    EXPECT_TRUE(pong) << daemon.process().out();
    return pong ? (*pong)["data"] : json(nullptr);
  }

  std::optional<json> call(const std::string& method, const json& params = nullptr) {
    IpcClient c(home.socket_path());
    return c.request(method, params);
  }
  json result(const std::string& method, const json& params = nullptr) {
    auto reply = call(method, params);
    if (!reply || !reply->contains("result")) {
      ADD_FAILURE() << method << ": " << (reply ? reply->dump() : "no reply");
      return nullptr;
    }
    return (*reply)["result"];
  }
  void emit(const std::string& name, const json& data = json::object()) {
    auto reply = call("emit", json{{"event", name}, {"data", data}});
    ASSERT_TRUE(reply && (*reply)["result"]["emitted"] == true) << name;
  }

  // The next stream event that satisfies `pred`, within `timeout`. Events
  // set aside by emit_until come first.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pending_.empty()) {
      json e = std::move(pending_.front());
      pending_.pop_front();
      if (pred(e)) return e;
    }
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = stream->read_line(100ms);
      if (!line) continue;
      json e = json::parse(*line);
      seen.push_back(e);
      if (pred(e)) return e;
    }
    return std::nullopt;
  }
  std::optional<json> wait_event(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    return wait_for([&](const json& e) { return e["event"] == name; }, timeout);
  }

  // Emits `name` every 50 ms until an event `expect` arrives: for a
  // subscription whose arrival at the engine nothing else tells. Emissions
  // before the answered one may be answered too, later: their answers are
  // read here, up to a mark, and dropped, so that no later wait takes a
  // stale one for its own; the other events read meanwhile are kept for the
  // next waits.
  std::optional<json> emit_until(const std::string& name, const json& data, const std::string& expect,
                                 std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      emit(name, data);
      if (auto e = wait_event(expect, 50ms)) {
        const int id = ++marks_;
        emit("quarn.test.mark", json{{"mark", id}});
        std::deque<json> kept;
        auto echo = wait_for([&](const json& x) {
          if (x["event"] == "quarn.test.marked" && x["data"] == json{{"mark", id}}) return true;
          if (x["event"] != expect) kept.push_back(x);
          return false;
        });
        EXPECT_TRUE(echo) << "mark " << id << " never came back";
        pending_ = std::move(kept);
        return e;
      }
    }
    return std::nullopt;
  }

  // Emits the mark and returns every stream event up to its echo whose name
  // starts with one of `prefixes`, as {"event", "data"} objects.
  json collect_until_mark(const std::vector<std::string>& prefixes) {
    auto got = try_collect_until_mark(prefixes);
    EXPECT_TRUE(got) << "mark " << marks_ << " never came back";
    return got ? *got : json::array();
  }

  // As collect_until_mark, but nullopt when the echo does not come within
  // `timeout` (a delivery the daemon may drop).
  std::optional<json> try_collect_until_mark(const std::vector<std::string>& prefixes,
                                             std::chrono::milliseconds timeout = 10s) {
    const int id = ++marks_;
    emit("quarn.test.mark", json{{"mark", id}});
    json got = json::array();
    auto echo = wait_for([&](const json& e) {
      if (e["event"] == "quarn.test.marked" && e["data"] == json{{"mark", id}}) return true;
      const std::string name = e["event"].get<std::string>();
      for (const auto& p : prefixes)
        if (name.rfind(p, 0) == 0) {
          got.push_back(json{{"event", e["event"]}, {"data", e["data"]}});
          break;
        }
      return false;
    }, timeout);
    if (!echo) return std::nullopt;
    return got;
  }

  // Polls `read` until `done` holds for its value; returns the last value.
  json poll(const std::function<json()>& read, const std::function<bool(const json&)>& done,
            std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    json v = read();
    while (!done(v) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      v = read();
    }
    return v;
  }
  json module_entry(const std::string& name) {
    for (const auto& m : result("modules.list"))
      if (m["name"] == name) return m;
    return nullptr;
  }

  TempHome home;
  std::string config_extra;  // appended to the configuration by start()
  std::map<std::string, std::string> adapters;  // enabled by start(), with their tables' other lines
  Daemon daemon{home};
  std::unique_ptr<IpcClient> stream;
  std::vector<json> seen;  // every stream event read, for failure messages
  int marks_ = 0;
  std::deque<json> pending_;  // read by emit_until, not yet waited for
};

// One stimulus and what it must produce before the next mark: exactly the
// listed events (name and data), in any order.
struct Step {
  std::string event;
  json data;
  json expect;  // array of {"event", "data"}
};

inline json sorted(json events) {
  std::sort(events.begin(), events.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  return events;
}

}  // namespace quarn::test
