// The IPC server of a real quarnd, spoken to over its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <regex>
#include <thread>

#include "tests/support/cli_runner.hpp"
#include "tests/support/daemon_fixture.hpp"

using namespace quarn::test;

namespace {

json params_of(const char* text) { return json::parse(text); }

// A connection subscribed to the event stream; the acknowledgement is read.
std::unique_ptr<IpcClient> subscribe(const std::string& socket, const json& params = nullptr) {
  auto c = std::make_unique<IpcClient>(socket);
  if (!c->connected()) return nullptr;
  auto ack = c->request("events.subscribe", params, "s");
  if (!ack || *ack != json{{"id", "s"}, {"result", {{"subscribed", true}}}}) return nullptr;
  return c;
}

// Stream events up to and including the first one named `last`.
std::vector<json> events_until(IpcClient& stream, const std::string& last, std::chrono::milliseconds timeout = 10s) {
  std::vector<json> seen;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = stream.read_line(1s);
    if (!line) continue;
    seen.push_back(json::parse(*line));
    if (seen.back()["event"] == last) return seen;
  }
  ADD_FAILURE() << "event " << last << " never arrived";
  return seen;
}

size_t count_named(const std::vector<json>& events, const std::string& name) {
  size_t n = 0;
  for (const auto& e : events) n += e["event"] == name;
  return n;
}

std::string error_of(const std::optional<json>& reply) {
  if (!reply || !reply->contains("error")) return "<no error>";
  return (*reply)["error"].get<std::string>();
}

bool call_ok(IpcClient& c, const std::string& method) {
  auto reply = c.request(method);
  return reply && reply->contains("result");
}

class IpcDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write_config("[events]\ndedup_window_ms = 60000\n");
    ASSERT_TRUE(daemon.start()) << daemon.process().out() << daemon.process().err();
  }
  std::optional<json> call(const std::string& method, const json& params = nullptr, const std::string& id = "1") {
    IpcClient c(home.socket_path());
    return c.request(method, params, id);
  }
  TempHome home;
  Daemon daemon{home};
};

}  // namespace

TEST_F(IpcDaemon, LineFramingAndTheEnvelope) {
  IpcClient c(home.socket_path());
  ASSERT_TRUE(c.connected());
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"{\"id\":\"1\",\"method\":\"ping\"}\n", R"({"id":"1","result":{"ok":true}})"},
      {"{\"id\":\"2\",\"method\":\"ping\"}\r\n", R"({"id":"2","result":{"ok":true}})"},
      // Blank lines (any Unicode white space) get no reply.
      {"\n \t\xC2\xA0\n\r\n{\"id\":\"3\",\"method\":\"ping\"}\n", R"({"id":"3","result":{"ok":true}})"},
      {"[\"9\",\"ping\"]\n", R"({"id":"9","result":{"ok":true}})"},
      {"{\"id\":\"1\",\"method\":\"ping\",\"source\":\"x\",\"data\":[1,2]}\n", R"({"id":"1","result":{"ok":true}})"},
      {"{\"id\":1,\"method\":\"ping\"}\n",
       R"({"id":"?","error":"parse error: invalid type: integer `1`, expected a string at line 1 column 7"})"},
      {"{\"method\":\"ping\"}\n", R"({"id":"?","error":"parse error: missing field `id` at line 1 column 17"})"},
      {"{\"id\":\"1\"}\n", R"({"id":"?","error":"parse error: missing field `method` at line 1 column 10"})"},
      {"{\"id\":\"1\",\"method\":\"ping\"} x\n",
       R"({"id":"?","error":"parse error: trailing characters at line 1 column 28"})"},
      {"{\"id\":\"4\",\"method\":\"Ping\"}\n", R"({"id":"4","error":"unknown method"})"},
      {"{\"id\":\"5\",\"method\":\"STATE.GET\"}\n", R"({"id":"5","error":"unknown method"})"},
      {"{\"id\":\"6\",\"method\":\"events.subscribe \"}\n", R"({"id":"6","error":"unknown method"})"},
  };
  for (const auto& [request, reply] : exchanges) {
    ASSERT_TRUE(c.send_raw(request));
    EXPECT_EQ(c.read_line(), reply) << request;
  }
  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.send_raw("{\"id\":\"a\",\"method\":\"ping\"}\n{\"id\":\"b\",\"method\":\"nope\"}\n"));
  EXPECT_EQ(c.read_line(), R"({"id":"a","result":{"ok":true}})");
  EXPECT_EQ(c.read_line(), R"({"id":"b","error":"unknown method"})");
  // The last request needs no line end when the client closes its side.
  ASSERT_TRUE(c.send_raw("{\"id\":\"last\",\"method\":\"ping\"}"));
  ASSERT_TRUE(c.shutdown_write());
  EXPECT_EQ(c.read_line(), R"({"id":"last","result":{"ok":true}})");
  EXPECT_TRUE(c.wait_closed());
}

TEST_F(IpcDaemon, InvalidUtf8AndOverlongLinesCloseTheConnection) {
  {
    IpcClient c(home.socket_path());
    ASSERT_TRUE(c.send_raw("{\"id\":\"1\",\"method\":\"ping\"}\n{\"id\":\"\xFF\",\"method\":\"ping\"}\n"));
    EXPECT_EQ(c.read_line(), R"({"id":"1","result":{"ok":true}})");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(daemon.process().wait_for_output("stream did not contain valid UTF-8"));
  }
  {
    IpcClient c(home.socket_path());
    std::string big(1024 * 1024 + 16, 'a');
    c.send_raw(big);  // may fail part-way once the daemon has closed
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(daemon.process().wait_for_output("request line longer than 1048576 bytes"));
  }
  auto out = daemon.process().out();
  EXPECT_NE(out.find("WARN quarnd::ipc: ipc connection failed"), std::string::npos) << out;
  // The daemon serves the next client as usual.
  EXPECT_EQ(call("ping"), (json{{"id", "1"}, {"result", {{"ok", true}}}}));
}

TEST_F(IpcDaemon, EmitRoadsAndTheirRefusals) {
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  IpcClient c(home.socket_path());
  const json emitted = {{"id", "1"}, {"result", {{"emitted", true}}}};
  for (const char* p : {
           R"({"event":"quarn.test.plain"})",
           R"({"event":"quarn.test.null","data":null})",
           R"({"source":"terminal","kind":"command","data":{"cmd":"ls"}})",
           R"({"source":5,"event":"quarn.test.direct"})",
           R"({"source":"zorin","kind":"quarn.zorin.build","data":{"n":1}})",
           // Duplicate suppression applies to git, never to terminal.
           R"({"source":"git","kind":"commit","data":{"sha":"abc"}})",
           R"({"source":"git","kind":"commit","data":{"sha":"abc"}})",
           R"({"source":"terminal","kind":"cd","data":{"dir":"/"}})",
           R"({"source":"terminal","kind":"cd","data":{"dir":"/"}})",
       }) {
    EXPECT_EQ(c.request("emit", params_of(p)), emitted) << p;
  }
  const std::vector<std::pair<json, std::string>> refusals = {
      {nullptr, "missing event name"},
      {json::object(), "missing event name"},
      {params_of(R"({"event":7})"), "missing event name"},
      {params_of(R"({"source":"udev","kind":"x"})"), "source 'udev' is not externally injectable"},
      {params_of(R"({"source":"system","kind":"x"})"), "source 'system' is not externally injectable"},
      {params_of(R"({"source":"Terminal","kind":"x"})"), "source 'Terminal' is not externally injectable"},
      {params_of(R"({"source":"udev"})"), "source 'udev' is not externally injectable"},
      {params_of(R"({"source":"terminal"})"), "missing kind for sourced emit"},
      {params_of(R"({"source":"zorin","kind":"quarn.pelto.x"})"),
       "event 'quarn.pelto.x' is not in the 'zorin' namespace (must start with 'quarn.zorin.')"},
  };
  for (const auto& [params, error] : refusals) EXPECT_EQ(error_of(c.request("emit", params)), error) << params;
  // Sourced emits pass the normalizer pump: they keep their order among
  // themselves, not against direct ones. The end marker takes that road, so
  // every event above has been published before it.
  EXPECT_EQ(c.request("emit", params_of(R"({"source":"terminal","kind":"end"})")), emitted);

  auto events = events_until(*stream, "quarn.terminal.end");
  auto find = [&](const std::string& name) {
    for (const auto& e : events)
      if (e["event"] == name) return e;
    return json();
  };
  EXPECT_EQ(find("quarn.test.plain")["source"], "system");
  EXPECT_EQ(find("quarn.test.plain")["data"], json::object());
  EXPECT_TRUE(find("quarn.test.null")["data"].is_null());
  EXPECT_EQ(find("quarn.test.null").size(), 4u);
  EXPECT_EQ(find("quarn.terminal.command")["source"], "terminal");
  EXPECT_EQ(find("quarn.terminal.command")["data"], (json{{"cmd", "ls"}}));
  EXPECT_EQ(find("quarn.test.direct")["source"], "system");
  EXPECT_EQ(find("quarn.zorin.build")["source"], (json{{"app", "zorin"}}));
  EXPECT_EQ(count_named(events, "quarn.git.commit"), 1u);
  EXPECT_EQ(count_named(events, "quarn.terminal.cd"), 2u);
  // Refused emits publish nothing.
  EXPECT_EQ(count_named(events, "quarn.pelto.x") + count_named(events, "x"), 0u);
}

// Pipelined emits are handed to the engine in batches; every other reply
// still comes in request order, and the events keep theirs.
TEST_F(IpcDaemon, PipelinedEmitsAmongOtherRequestsKeepTheirOrder) {
  auto stream = subscribe(home.socket_path(), json{{"filter", "quarn.pipe.*"}});
  ASSERT_TRUE(stream);
  IpcClient c(home.socket_path());
  // Ids that need escaping come back as they were sent.
  const std::vector<std::string> odd_ids = {"q\"uote", "back\\slash", "tab\there", "\xC3\xBC\xE2\x82\xAC", "ctl\x01"};
  std::string wire;
  std::vector<json> want;
  constexpr int kEmits = 3000;
  for (int i = 0; i < kEmits; ++i) {
    std::string id = i % 500 == 7 ? odd_ids[static_cast<size_t>(i / 500) % odd_ids.size()] : "e" + std::to_string(i);
    json request = {{"id", id}, {"method", "emit"}, {"params", {{"event", "quarn.pipe.n"}, {"data", {{"i", i}}}}}};
    wire += request.dump() + "\n";
    want.push_back({{"id", id}, {"result", {{"emitted", true}}}});
    if (i % 100 == 50) {
      wire += "{\"id\":\"p" + std::to_string(i) + "\",\"method\":\"ping\"}\n";
      want.push_back({{"id", "p" + std::to_string(i)}, {"result", {{"ok", true}}}});
    }
    if (i % 700 == 3) {
      wire += "{\"id\":\"bad" + std::to_string(i) + "\",\"method\":\"emit\",\"params\":{\"data\":1}}\n";
      want.push_back({{"id", "bad" + std::to_string(i)}, {"error", "missing event name"}});
    }
  }
  // Written, answered and streamed at once, as a pipelining client would.
  std::vector<json> events;
  std::thread stream_reader([&] {
    for (int i = 0; i < kEmits; ++i) {
      auto line = stream->read_line(10s);
      if (!line) return;
      events.push_back(json::parse(*line)["data"]["i"]);
    }
  });
  std::thread writer([&] { EXPECT_TRUE(c.send_raw(wire)); });
  std::vector<json> replies;
  for (size_t k = 0; k < want.size(); ++k) {
    auto line = c.read_line(10s);
    if (!line) break;
    replies.push_back(json::parse(*line));
  }
  writer.join();
  stream_reader.join();
  ASSERT_EQ(replies.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(replies[k], want[k]) << "reply " << k;
  ASSERT_EQ(events.size(), static_cast<size_t>(kEmits));
  for (int i = 0; i < kEmits; ++i) ASSERT_EQ(events[static_cast<size_t>(i)], i);
}

TEST_F(IpcDaemon, StateMethods) {
  // The Lua runtime's first load reports the missing init script.
  const json init_missing =
      json::parse(R"([{"builtin":false,"last_error":null,"name":"init","status":"not_found","store":{}}])");
  json modules;
  for (int i = 0; i < 200 && (modules = (*call("modules.list"))["result"]) != init_missing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto dump = call("state.dump");
  ASSERT_TRUE(dump && (*dump)["result"].is_object());
  EXPECT_EQ(call("state.get", params_of(R"({"key":""})")), dump);
  EXPECT_EQ(call("state.get"), dump);
  EXPECT_EQ(call("state.get", params_of(R"({"key":5})")), dump);
  EXPECT_TRUE((*call("state.get", params_of(R"({"key":"power.ac_connected"})")))["result"].is_boolean());
  EXPECT_EQ(call("state.get", params_of(R"({"key":"active_window"})"), "3"), (json{{"id", "3"}, {"result", nullptr}}));
  for (const char* key : {"devices.connected.0", "profile.active.x", "power.", "power..ac_connected", "nothing", "."})
    EXPECT_EQ(error_of(call("state.get", json{{"key", key}})), "state path not found") << key;

  EXPECT_EQ(modules, init_missing);
  EXPECT_EQ((*call("workflows.list"))["result"], json::array());
  EXPECT_EQ((*call("profile.list"))["result"], (*dump)["result"]["profile"]);
  // The reload answers with its duration, the module list and ok, in that
  // key order.
  IpcClient c(home.socket_path());
  ASSERT_TRUE(c.send_raw("{\"id\":\"r\",\"method\":\"modules.reload\"}\n"));
  auto line = c.read_line(30s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(\{"id":"r","result":\{"duration_ms":\d+,"modules":\[.*\],"ok":true\}\})")))
      << *line;
  // The module statuses of this reload reach the state engine apart from the
  // reply, so the list in it may predate them; modules.list catches up.
  for (int i = 0; i < 200 && (modules = (*call("modules.list"))["result"]) != init_missing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(modules, init_missing);
}

TEST_F(IpcDaemon, ProfileActivation) {
  auto stream = subscribe(home.socket_path(), json{{"filter", "quarn.profile.*"}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(call("profile.activate", json{{"name", "work"}}), (json{{"id", "1"}, {"result", {{"active", "work"}}}}));
  auto events = events_until(*stream, "quarn.profile.activated");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"], (json{{"name", "work"}}));
  EXPECT_EQ(events.back()["source"], "system");
  bool switched = false;
  for (int i = 0; i < 100 && !switched; ++i) {
    switched = call("state.get", json{{"key", "profile.active"}}) == json{{"id", "1"}, {"result", "work"}};
    if (!switched) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(switched);
  EXPECT_EQ(call("profile.activate", json{{"name", ""}}), (json{{"id", "1"}, {"result", {{"active", ""}}}}));
  EXPECT_EQ(error_of(call("profile.activate", json{{"name", 7}})), "missing profile name");
  EXPECT_EQ(error_of(call("profile.activate")), "missing profile name");
}

TEST_F(IpcDaemon, ReplaySinceATime) {
  auto stream = subscribe(home.socket_path(), json{{"filter", "quarn.test.replayed"}});
  ASSERT_TRUE(stream);
  ASSERT_EQ(call("emit", json{{"event", "quarn.test.replayed"}, {"data", {{"n", 1}}}})->value("result", json()),
            (json{{"emitted", true}}));
  events_until(*stream, "quarn.test.replayed");
  // Published, so in the history once the history task has taken it.
  json found;
  for (int i = 0; i < 100 && found.is_null(); ++i) {
    auto replay = call("events.replay", json{{"since_ms", 60000}});
    ASSERT_TRUE(replay && (*replay)["result"].is_array());
    for (const auto& e : (*replay)["result"])
      if (e["event"] == "quarn.test.replayed") found = e;
    if (found.is_null()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(found.is_null());
  EXPECT_EQ(found["data"], (json{{"n", 1}}));
  EXPECT_EQ(found["source"], "system");
  EXPECT_TRUE(found["timestamp"].is_number_unsigned());
  // The reply's objects keep their keys sorted.
  IpcClient c(home.socket_path());
  c.send_raw(R"({"id":"r","method":"events.replay","params":{"since_ms":60000}})"
             "\n");
  auto line = c.read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_search(*line, std::regex(R"(\{"data":\{"n":1\},"event":"quarn.test.replayed","source":"system","timestamp":\d+\})")))
      << *line;

  // A cut-off of "now" (since_ms 0, negative, fractional or missing) leaves
  // out what was published earlier.
  std::this_thread::sleep_for(5ms);
  for (json p : {json{{"since_ms", -5}}, json{{"since_ms", 1.5}}, json{{"since_ms", 0}}, json(nullptr)}) {
    auto replay = call("events.replay", p);
    ASSERT_TRUE(replay && (*replay)["result"].is_array()) << p;
    EXPECT_EQ(count_named((*replay)["result"].get<std::vector<json>>(), "quarn.test.replayed"), 0u) << p;
  }
}

// Every stream, filtered or not, gets the same bytes for an event, and
// "events.replay" writes the same data text in its object form.
TEST_F(IpcDaemon, StreamLinesAndReplayObjectsAreExactBytes) {
  auto filtered = subscribe(home.socket_path(), json{{"filter", "quarn.test.bytes.*"}});
  auto all = subscribe(home.socket_path());
  ASSERT_TRUE(filtered && all);
  struct Case {
    const char* data_in;   // as emitted
    const char* data_out;  // as written back
  };
  const Case cases[] = {
      {R"({"n":{"z":1,"y":{}},"b":[1,-2,1.5,true,null],"a":"caf\u00e9 \"q\" \\ \u0001"})",
       "{\"a\":\"caf\xc3\xa9 \\\"q\\\" \\\\ \\u0001\",\"b\":[1,-2,1.5,true,null],\"n\":{\"y\":{},\"z\":1}}"},
      {R"([18446744073709551615,-9223372036854775808,0.1,"\ud83d\ude00"])",
       "[18446744073709551615,-9223372036854775808,0.1,\"\xf0\x9f\x98\x80\"]"},
      {"null", "null"},
  };
  IpcClient emitter(home.socket_path());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "quarn.test.bytes." + std::to_string(i);
    ASSERT_TRUE(emitter.send_raw(R"({"id":"e","method":"emit","params":{"event":")" + name + R"(","data":)" +
                                 cases[i].data_in + "}}\n"));
    auto reply = emitter.read_line();
    ASSERT_TRUE(reply && reply->find(R"("result")") != std::string::npos) << reply.value_or("no reply");
  }
  std::vector<std::string> stamps;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].data_in);
    const std::string name = "quarn.test.bytes." + std::to_string(i);
    auto line = filtered->read_line();
    ASSERT_TRUE(line);
    const std::string head = R"({"event":")" + name + R"(","timestamp":)";
    ASSERT_EQ(line->rfind(head, 0), 0u) << *line;
    const std::string stamp = line->substr(head.size(), line->find(',', head.size()) - head.size());
    stamps.push_back(stamp);
    EXPECT_EQ(*line, head + stamp + R"(,"source":"system","data":)" + cases[i].data_out + "}");
    std::optional<std::string> other;
    do other = all->read_line();
    while (other && other->find(R"("event":")" + name + '"') == std::string::npos);
    EXPECT_EQ(other, line);
  }
  IpcClient c(home.socket_path());
  ASSERT_TRUE(c.send_raw(R"({"id":"r","method":"events.replay","params":{"since_ms":60000}})"
                         "\n"));
  auto replay = c.read_line();
  ASSERT_TRUE(replay);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string object = std::string(R"({"data":)") + cases[i].data_out + R"(,"event":"quarn.test.bytes.)" +
                               std::to_string(i) + R"(","source":"system","timestamp":)" + stamps[i] + "}";
    EXPECT_NE(replay->find(object), std::string::npos) << object << "\nin " << *replay;
  }
}

TEST_F(IpcDaemon, SubscribeWithAFilter) {
  IpcClient stream(home.socket_path());
  ASSERT_TRUE(stream.send_raw(R"({"id":"5","method":"events.subscribe","params":{"filter":"quarn.device.*"}})"
                              "\n"));
  EXPECT_EQ(stream.read_line(), R"({"id":"5","result":{"subscribed":true}})");
  // Lines sent after the subscription are never answered.
  ASSERT_TRUE(stream.send_raw("{\"id\":\"p\",\"method\":\"ping\"}\n"));
  auto all = subscribe(home.socket_path(), json{{"filter", 5}});
  ASSERT_TRUE(all);
  for (const char* name : {"quarn.other.x", "quarn.device.added", "quarn.device.deep.nested", "quarn.device.zz"})
    EXPECT_TRUE(call("emit", json{{"event", name}, {"data", {{"k", "v"}}}})->contains("result"));

  auto line = stream.read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(
      *line, std::regex(R"(\{"event":"quarn\.device\.added","timestamp":\d+,"source":"system","data":\{"k":"v"\}\})")))
      << *line;
  EXPECT_EQ(json::parse(*stream.read_line())["event"], "quarn.device.zz");
  // A filter that is not a text streams everything.
  auto everything = events_until(*all, "quarn.device.zz");
  EXPECT_EQ(count_named(everything, "quarn.other.x"), 1u);
  EXPECT_EQ(count_named(everything, "quarn.device.deep.nested"), 1u);
}

// The descriptors a process holds open.
size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Stream clients that go away (killed, interrupted, or closing their
// sending side) are let go at once, though no event matches their filter;
// one that sends something after subscribing is not.
TEST_F(IpcDaemon, StreamClientsThatLeaveAreLetGoAtOnce) {
  const pid_t pid = daemon.process().pid();
  auto kept = subscribe(home.socket_path(), json{{"filter", "quarn.test.kept"}});
  ASSERT_TRUE(kept);
  auto chatty = subscribe(home.socket_path(), json{{"filter", "quarn.test.kept"}});
  ASSERT_TRUE(chatty);
  ASSERT_TRUE(chatty->send_raw("{\"id\":\"2\",\"method\":\"ping\"}\nnot even json\n"));
  ASSERT_TRUE(call("ping"));
  // Once the ping's connection is gone too.
  size_t before = open_descriptors(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const size_t now = open_descriptors(pid);
    if (now == before) break;
    before = now;
  }

  std::vector<std::unique_ptr<IpcClient>> streams;
  for (int i = 0; i < 95; ++i) {
    streams.push_back(subscribe(home.socket_path(), json{{"filter", "quarn.never.*"}}));
    ASSERT_TRUE(streams.back());
  }
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < 5; ++i)
    clients.push_back(std::make_unique<Process>(std::vector<std::string>{QUARN_BINARY, "events", "quarn.never.*"},
                                                home.env()));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors(pid) < before + 100 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(open_descriptors(pid), before + 100);

  // Some say they are done, the rest are gone at once, as a killed client is.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(streams[i]->shutdown_write());
  for (auto& c : clients) c->signal(SIGKILL);
  streams.clear();
  const auto left = std::chrono::steady_clock::now();
  size_t open = open_descriptors(pid);
  while (open > before && std::chrono::steady_clock::now() - left < 1s) {
    std::this_thread::sleep_for(10ms);
    open = open_descriptors(pid);
  }
  EXPECT_LE(open, before) << "within a second of 100 stream clients leaving";

  // The streams that stayed go on, the one that talked included.
  ASSERT_TRUE(call("emit", json{{"event", "quarn.test.kept"}})->contains("result"));
  EXPECT_EQ(count_named(events_until(*kept, "quarn.test.kept"), "quarn.test.kept"), 1u);
  EXPECT_EQ(count_named(events_until(*chatty, "quarn.test.kept"), "quarn.test.kept"), 1u);
  // Noticed while waiting, not at a write.
  auto out = daemon.process().out();
  EXPECT_EQ(out.find("failed to write event stream line"), std::string::npos) << out;
}

// A filter or an event name past its limit is refused with a clear error,
// and a stream's filter is tested on the streams' own thread: while long
// filters meet long names, a ping on another connection is answered at once.
TEST_F(IpcDaemon, LongFiltersAndNamesAreRefusedAndPingsStayQuick) {
  const std::string long_filter = "**" + std::string(40 * 1024, 'a') + "b";
  const std::string long_name = "quarn." + std::string(40 * 1024, 'a');
  {
    IpcClient c(home.socket_path());
    EXPECT_EQ(error_of(c.request("events.subscribe", json{{"filter", long_filter}}, "s")),
              "filter longer than 256 bytes");
    // Refused, the connection serves requests as before.
    EXPECT_EQ(c.request("ping"), (json{{"id", "1"}, {"result", {{"ok", true}}}}));
  }
  EXPECT_EQ(error_of(call("emit", json{{"event", long_name}})), "event name longer than 1024 bytes");
  EXPECT_EQ(error_of(call("emit", json{{"source", "zorin"}, {"kind", "quarn.zorin." + long_name}})),
            "event name longer than 1024 bytes");
  // At the limits, both are taken.
  const std::string filter = "**" + std::string(253, 'a') + "b";
  const std::string name = "quarn." + std::string(1017, 'a') + "b";
  ASSERT_EQ(filter.size(), 256u);
  ASSERT_EQ(name.size(), 1024u);
  std::vector<std::unique_ptr<IpcClient>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(subscribe(home.socket_path(), json{{"filter", filter}}));
    ASSERT_TRUE(streams.back());
  }
  EXPECT_EQ(call("emit", json{{"event", name}}), (json{{"id", "1"}, {"result", {{"emitted", true}}}}));
  for (auto& s : streams) {
    auto line = s->read_line(5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["event"], name);
  }

  // The recipe: streams with the longest filters, and a client sending long
  // names as fast as it can, the refused ones too.
  std::atomic<bool> done{false};
  std::thread flood([&] {
    IpcClient emitter(home.socket_path());
    const std::string at_limit = json{{"id", "e"}, {"method", "emit"}, {"params", {{"event", name}}}}.dump() + "\n";
    const std::string too_long =
        json{{"id", "e"}, {"method", "emit"}, {"params", {{"event", long_name}}}}.dump() + "\n";
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (!done && std::chrono::steady_clock::now() < until) {
      std::string batch;
      for (int i = 0; i < 16; ++i) batch += i % 2 ? too_long : at_limit;
      if (!emitter.send_raw(batch)) return;
      for (int i = 0; i < 16; ++i)
        if (!emitter.read_line(5s)) return;
    }
  });
  std::vector<std::chrono::milliseconds> took;
  IpcClient pinger(home.socket_path());
  for (int i = 0; i < 40; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = pinger.request("ping", nullptr, std::to_string(i));
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    ASSERT_TRUE(reply && reply->contains("result"));
    std::this_thread::sleep_for(25ms);
  }
  done = true;
  flood.join();
  // Under the load of a busy machine a ping now and then waits for the CPU
  // alone; the daemon answers nearly all at once and none late.
  std::string all;
  size_t quick = 0;
  for (auto t : took) {
    all += std::to_string(t.count()) + " ";
    quick += t < 100ms;
    EXPECT_LT(t, 1s) << all;
  }
  EXPECT_GE(quick, took.size() * 9 / 10) << "pings within 100 ms, of " << took.size() << ": " << all;
}

// The resident memory of a process, in KiB.
size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// "events.replay" writes its reply as the client reads it: clients that ask
// for a large replay and never read hold no copy of it, and pings are
// answered meanwhile.
TEST_F(IpcDaemon, ReplayToClientsThatDoNotReadHoldsNoCopy) {
  const pid_t pid = daemon.process().pid();
  IpcClient emitter(home.socket_path());
  // The history full: 1000 events of 8 KB, sent 100 to a write.
  const std::string pad(8 * 1024, 'x');
  for (int base = 0; base < 1000; base += 100) {
    std::string batch;
    for (int i = base; i < base + 100; ++i)
      batch += json{{"id", "e"}, {"method", "emit"}, {"params", {{"event", "quarn.test.big"}, {"data", {{"i", i}, {"pad", pad}}}}}}
                   .dump() +
               "\n";
    ASSERT_TRUE(emitter.send_raw(batch));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(emitter.read_line(10s));
  }
  const std::string replay_request = R"({"id":"r","method":"events.replay","params":{"since_ms":3600000}})"
                                     "\n";
  // One replay read whole, so that the allocator has seen one before.
  {
    IpcClient reader(home.socket_path());
    ASSERT_TRUE(reader.send_raw(replay_request));
    auto line = reader.read_line(30s);
    ASSERT_TRUE(line);
    EXPECT_EQ(count_named(json::parse(*line)["result"].get<std::vector<json>>(), "quarn.test.big"), 1000u);
  }
  ASSERT_TRUE(call("ping"));
  const size_t before = rss_kib(pid);
  std::vector<std::unique_ptr<IpcClient>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<IpcClient>(home.socket_path()));
    ASSERT_TRUE(idle.back()->send_raw(replay_request));
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(call("ping"), (json{{"id", "1"}, {"result", {{"ok", true}}}}));
    std::this_thread::sleep_for(50ms);
  }
  // Each reply is about 8 MB; twelve held would be 96 MB.
  const size_t after = rss_kib(pid);
  EXPECT_LT(after, before + 30 * 1024) << "RSS " << before << " KiB before, " << after << " KiB after";
  // A client that reads at last gets the whole reply.
  auto line = idle.front()->read_line(30s);
  ASSERT_TRUE(line);
  auto reply = json::parse(*line);
  EXPECT_EQ(reply["id"], "r");
  EXPECT_EQ(count_named(reply["result"].get<std::vector<json>>(), "quarn.test.big"), 1000u);
}

// Unterminated request lines of all connections share one budget; a line
// that would take more is refused with its connection, and the others are
// served.
TEST(IpcLimits, UnterminatedLinesShareABudget) {
  TempHome home;
  home.write_config();
  Daemon daemon(home, {{"QUARND_TEST_PENDING_LINE_BYTES", std::to_string(512 * 1024)}});
  ASSERT_TRUE(daemon.start()) << daemon.process().out();
  const std::string head = R"({"id":"1","method":"emit","params":{"event":"quarn.test.long","data":")";
  const std::string pad(400 * 1024, 'x');
  IpcClient first(home.socket_path());
  ASSERT_TRUE(first.send_raw(head + pad));
  IpcClient second(home.socket_path());
  ASSERT_TRUE(call_ok(second, "ping"));
  // Closed while it sends, or once it has sent all.
  (void)second.send_raw(head + pad);
  EXPECT_TRUE(second.wait_closed());
  EXPECT_TRUE(daemon.process().wait_for_output("unterminated request lines of all connections exceed 524288 bytes"));
  // The first line, finished, is served; its share is free again.
  ASSERT_TRUE(first.send_raw("\"}}\n"));
  auto reply = first.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply), (json{{"id", "1"}, {"result", {{"emitted", true}}}}));
  IpcClient third(home.socket_path());
  ASSERT_TRUE(third.send_raw(head + pad + "\"}}\n"));
  reply = third.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply), (json{{"id", "1"}, {"result", {{"emitted", true}}}}));
}

// Past the cap on connections a client is refused with a clear error, the
// warning comes once however many are refused, and a connection that ends
// makes room.
TEST(IpcLimits, ConnectionsPastTheCapAreRefused) {
  TempHome home;
  home.write_config();
  Daemon daemon(home, {{"QUARND_TEST_IPC_CONNECTIONS", "8"}});
  ASSERT_TRUE(daemon.start()) << daemon.process().out();
  std::vector<std::unique_ptr<IpcClient>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<IpcClient>(home.socket_path()));
    ASSERT_TRUE(call_ok(*held.back(), "ping"));
  }
  // Streams count as well.
  for (int i = 0; i < 2; ++i) {
    held.push_back(subscribe(home.socket_path()));
    ASSERT_TRUE(held.back());
  }
  const std::string refusal = "too many connections to quarnd (at most 8 at a time)";
  for (int i = 0; i < 5; ++i) {
    IpcClient c(home.socket_path());
    EXPECT_EQ(c.request("ping"), (json{{"id", "?"}, {"error", refusal}}));
  }
  auto cli = run_quarn(home, {"ping"});
  EXPECT_EQ(cli.status, 1);
  EXPECT_EQ(cli.err, "Error: " + refusal + "\n");
  ASSERT_TRUE(daemon.process().wait_for_output("ipc connection refused: too many connections"));
  auto out = daemon.process().out();
  EXPECT_NE(out.find("limit=8 refused=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("too many connections"), out.rfind("too many connections")) << out;
  // One leaves: the next is served.
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    IpcClient c(home.socket_path());
    served = c.request("ping") == json{{"id", "1"}, {"result", {{"ok", true}}}};
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// Emits `events` events of `name` (with a pad) on one connection, `per_write`
// per write, reading each write's replies before the next; `each_500` runs
// after every 500.
static void emit_in_writes(IpcClient& emitter, const std::string& name, int events, int per_write, const std::string& pad,
                    const std::function<void(int)>& each_500 = nullptr) {
  for (int base = 0; base < events; base += per_write) {
    std::string batch;
    const int end = std::min(events, base + per_write);
    for (int i = base; i < end; ++i)
      batch += json{{"id", std::to_string(i)}, {"method", "emit"},
                    {"params", {{"event", name}, {"data", {{"i", i}, {"pad", pad}}}}}}
                   .dump() +
               "\n";
    ASSERT_TRUE(emitter.send_raw(batch));
    for (int i = base; i < end; ++i) ASSERT_TRUE(emitter.read_line(10s)) << "reply " << i;
    if (each_500 && end % 500 == 0) each_500(end);
  }
}

// A slow stream client is cut off and a prompt one keeps everything, whether
// the emits come in batches (published by the state engine's thread) or one
// at a time (published by the emitting connection itself while the engine is
// idle, and written at once to the idle streams).
static void slow_client_is_dropped_while_fast_keeps_all(TempHome& home, Daemon& daemon, int events, int per_write) {
  auto slow = subscribe(home.socket_path(), json{{"filter", "quarn.load.**"}});
  auto fast = subscribe(home.socket_path(), json{{"filter", "quarn.load.**"}});
  ASSERT_TRUE(slow && fast);

  // The fast client reads everything as it comes.
  std::atomic<size_t> fast_seen{0};
  std::atomic<bool> fast_got_end{false};
  std::atomic<bool> in_order{true};
  std::thread reader([&] {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fast_got_end && std::chrono::steady_clock::now() < deadline) {
      auto line = fast->read_line(1s);
      if (!line) continue;
      if (line->find("quarn.load.end") != std::string::npos) {
        fast_got_end = true;
        continue;
      }
      if (json::parse(*line)["data"]["i"] != fast_seen.load()) in_order = false;
      ++fast_seen;
    }
  });

  // Far more events than the slow client's socket buffers and the bus's 2048 can hold.
  const std::string pad(200, 'x');
  IpcClient emitter(home.socket_path());
  emit_in_writes(emitter, "quarn.load.n", events, per_write, pad, [&](int sent) {
    // Keep the fast client well inside the bus's 2048 events however loaded
    // the machine is; only the slow one may fall behind.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fast_seen < static_cast<size_t>(sent) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(emitter.request("emit", json{{"event", "quarn.load.end"}}));
  reader.join();
  EXPECT_TRUE(fast_got_end);
  EXPECT_EQ(fast_seen.load(), static_cast<size_t>(events));
  EXPECT_TRUE(in_order);

  // The slow client gets what was already written to it, then the end.
  size_t slow_seen = 0;
  bool closed = false;
  for (;;) {
    auto line = slow->read_line(5s);
    if (!line) {
      closed = slow->wait_closed(1s);
      break;
    }
    ++slow_seen;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(slow_seen, static_cast<size_t>(events));
  EXPECT_TRUE(daemon.process().wait_for_output("error=\"channel lagged by "));
  EXPECT_NE(daemon.process().out().find("ipc connection failed"), std::string::npos);
}

TEST_F(IpcDaemon, SlowStreamClientIsDisconnectedWhileOthersKeepReceiving) {
  slow_client_is_dropped_while_fast_keeps_all(home, daemon, 20000, 500);
}

TEST_F(IpcDaemon, SlowStreamClientAmongLoneEmitsIsDisconnectedWhileOthersKeepReceiving) {
  slow_client_is_dropped_while_fast_keeps_all(home, daemon, 6000, 1);
}

// Lone emits reach every stream whole and in order: a stream that reads
// nothing for a while (the daemon's writes to it fill its socket, and what
// is left waits for the stream's own task) and a prompt one, first alone and
// then while another connection keeps the state engine busy, so that the
// lone emits take both roads to the bus.
TEST_F(IpcDaemon, LoneEmitsReachEveryStreamWholeAndInOrder) {
  auto prompt = subscribe(home.socket_path(), json{{"filter", "quarn.test.lone"}});
  auto late = subscribe(home.socket_path(), json{{"filter", "quarn.test.lone"}});
  ASSERT_TRUE(prompt && late);
  constexpr int kLone = 1500;
  // Before this many, `late` reads nothing: about 800 KiB, more than a
  // socket holds, yet far inside the bus's 2048 events.
  constexpr int kLateFrom = 400;
  std::atomic<int> sent{0};
  std::atomic<bool> stop_flood{false};

  std::atomic<int> late_read{0};
  auto read_all = [](IpcClient& stream, std::vector<int64_t>& got, std::atomic<int>* count) {
    while (got.size() < static_cast<size_t>(kLone)) {
      auto line = stream.read_line(10s);
      if (!line) return;
      got.push_back(json::parse(*line)["data"]["i"].get<int64_t>());
      if (count) ++*count;
    }
  };
  std::vector<int64_t> got_prompt, got_late;
  std::thread prompt_reader([&] { read_all(*prompt, got_prompt, nullptr); });
  std::thread late_reader([&] {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sent < kLateFrom && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    read_all(*late, got_late, &late_read);
  });
  const std::string pad(2000, 'p');
  // Large events while `late` is not reading, small ones after, when the
  // flood shares the bus with them.
  auto lone = [&](int i) {
    return json{{"id", std::to_string(i)}, {"method", "emit"},
                {"params", {{"event", "quarn.test.lone"}, {"data", {{"i", i}, {"pad", i < kLateFrom ? pad : ""}}}}}}
               .dump() +
           "\n";
  };
  IpcClient emitter(home.socket_path());
  // One at a time, each after the reply to the one before.
  for (int i = 0; i < kLateFrom; ++i) {
    ASSERT_TRUE(emitter.send_raw(lone(i)));
    auto reply = emitter.read_line(10s);
    ASSERT_TRUE(reply && reply->find("result") != std::string::npos) << reply.value_or("no reply");
    ++sent;
  }
  // Then, once `late` has caught up (a client that is still behind when
  // the flood starts falls behind the bus, and is rightly cut off), one write
  // each, back to back, while the engine is flooded: a write may find the
  // events of the one before still queued for the engine.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (late_read < kLateFrom && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::thread flood([&] {
    IpcClient c(home.socket_path());
    while (!stop_flood) emit_in_writes(c, "quarn.test.flood", 500, 500, "");
  });
  std::thread replies([&] {
    for (int i = kLateFrom; i < kLone; ++i)
      if (!emitter.read_line(10s)) return;
  });
  for (int i = kLateFrom; i < kLone; ++i) {
    ASSERT_TRUE(emitter.send_raw(lone(i)));
    ++sent;
  }
  replies.join();
  prompt_reader.join();
  late_reader.join();
  stop_flood = true;
  flood.join();
  std::vector<int64_t> expected(kLone);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got_prompt, expected) << got_prompt.size() << " events; " << daemon.process().out();
  EXPECT_EQ(got_late, expected) << got_late.size() << " events; " << daemon.process().out();
}

TEST_F(IpcDaemon, HealthReport) {
  // Wait for the Lua runtime's first load to report the missing init script.
  for (int i = 0; i < 200 && (*call("modules.list"))["result"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  IpcClient c(home.socket_path());
  ASSERT_TRUE(c.send_raw("{\"id\":\"h\",\"method\":\"health\"}\n"));
  auto line = c.read_line();
  ASSERT_TRUE(line);
  std::vector<size_t> at;
  for (const char* key : {"\"id\":", "\"result\":", "\"adapters\":", "\"api_version\":", "\"modules\":", "\"ok\":",
                          "\"pid\":", "\"recent_errors\":", "\"socket\":", "\"subscriptions\":", "\"uptime_ms\":",
                          "\"version\":"}) {
    at.push_back(line->find(key));
    ASSERT_NE(at.back(), std::string::npos) << key << " in " << *line;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << *line;
  json h = json::parse(*line)["result"];
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(h["adapters"], json::object());
  EXPECT_EQ(h["api_version"], "1.2.0");
  EXPECT_EQ(h["version"], "0.7.0");
  EXPECT_EQ(h["modules"],
            json::parse(R"([{"builtin":false,"last_error":null,"name":"init","status":"not_found","store":{}}])"));
  EXPECT_EQ(h["recent_errors"], json::array());
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["pid"], daemon.process().pid());
  EXPECT_EQ(h["socket"], home.socket_path());
  EXPECT_EQ(h["subscriptions"], 0u);  // stream clients are not counted
  EXPECT_TRUE(h["uptime_ms"].is_number_unsigned());
  std::this_thread::sleep_for(20ms);
  auto later = call("health");
  EXPECT_GT((*later)["result"]["uptime_ms"].get<uint64_t>(), h["uptime_ms"].get<uint64_t>());
}

// ---------------------------------------------------------------------------
// The socket's file system side.

namespace {

// A socket file left behind at `path` (bound, then closed).
void leave_stale_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST(IpcSocket, PrivateDirectoryAndSocketEvenUnderAnOpenUmask) {
  TempHome home;
  home.write_config();
  Process p({"/bin/sh", "-c", "umask 000; exec \"$0\"", QUARND_BINARY}, home.env());
  ASSERT_TRUE(p.wait_for_output("ipc server listening")) << p.out() << p.err();
  EXPECT_NE(p.out().find("socket=" + home.socket_path()), std::string::npos) << p.out();
  EXPECT_EQ(mode_of(home.run() + "/quarn"), 0700u);
  EXPECT_EQ(mode_of(home.socket_path()), 0600u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // The socket file stays after the daemon has ended.
  EXPECT_TRUE(std::filesystem::exists(home.socket_path()));
}

TEST(IpcSocket, StaleSocketIsReplaced) {
  TempHome home;
  home.write_config();
  std::filesystem::create_directories(home.run() + "/quarn");
  ::chmod((home.run() + "/quarn").c_str(), 0700);
  leave_stale_socket(home.socket_path());
  Daemon d(home);
  ASSERT_TRUE(d.start()) << d.process().out();
  IpcClient c(home.socket_path());
  EXPECT_EQ(c.request("ping"), (json{{"id", "1"}, {"result", {{"ok", true}}}}));
}

// SIGTERM while a client streams: the daemon shuts down in order, accepts
// nothing more, and the stream is closed when the daemon exits.
TEST(IpcSocket, SignalWhileStreaming) {
  TempHome home;
  home.write_config();
  Daemon d(home);
  ASSERT_TRUE(d.start()) << d.process().out();
  auto stream = subscribe(home.socket_path());
  ASSERT_TRUE(stream);
  d.process().signal(SIGTERM);
  auto status = d.process().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << d.process().err();
  EXPECT_NE(d.process().out().find("INFO quarnd: shutdown signal received"), std::string::npos) << d.process().out();
  EXPECT_TRUE(stream->wait_closed());
  EXPECT_FALSE(IpcClient(home.socket_path()).connected());
  EXPECT_TRUE(std::filesystem::exists(home.socket_path()));
}

// Whatever is wrong with the place of the socket, the server fails: the
// daemon logs it, shuts down in order and exits with status 1.
TEST(IpcSocket, UnusablePlacesEndTheDaemonWithStatusOne) {
  struct Case {
    const char* what;
    std::function<void(TempHome&)> prepare;
    std::string error;
    std::string failure = "ipc server failed";
  };
  const std::vector<Case> cases = {
      // Checked before anything is made in it, long before the server.
      {"default directory writable by others",
       [](TempHome& h) {
         std::filesystem::create_directories(h.run() + "/quarn");
         ::chmod((h.run() + "/quarn").c_str(), 0777);
       },
       "writable by no one else", "refusing to start"},
      {"regular file at the socket path",
       [](TempHome& h) { h.write_file("run/quarn/quarnd.sock", "keep me"); },
       "exists and is not a socket"},
      {"directory at the socket path",
       [](TempHome& h) { std::filesystem::create_directories(h.socket_path()); },
       "exists and is not a socket"},
      {"dangling symbolic link at the socket path",
       [](TempHome& h) {
         std::filesystem::create_directories(h.run() + "/quarn");
         ::chmod((h.run() + "/quarn").c_str(), 0700);
         std::filesystem::create_symlink(h.root() + "/nowhere", h.socket_path());
       },
       "Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write_config();
    c.prepare(home);
    Process p({QUARND_BINARY}, home.env());
    auto status = p.wait(15s);
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(*status, 1) << c.what << "\n" << p.out() << p.err();
    EXPECT_NE(p.out().find("ERROR quarnd: " + c.failure), std::string::npos) << c.what << "\n" << p.out();
    EXPECT_NE(p.out().find(c.error), std::string::npos) << c.what << "\n" << p.out();
    EXPECT_NE(p.err().find(c.failure == "refusing to start" ? "Error: refusing to use socket directory"
                                                            : "Error: " + c.failure),
              std::string::npos)
        << c.what << "\n" << p.err();
  }
  // The file that was in the way is left alone.
  TempHome home;
  home.write_config();
  home.write_file("run/quarn/quarnd.sock", "keep me");
  Process p({QUARND_BINARY}, home.env());
  p.wait(15s);
  EXPECT_TRUE(std::filesystem::is_regular_file(home.socket_path()));
}

TEST(IpcSocket, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and python3 to run a client under another uid";
  TempHome home;
  home.write_config();
  Daemon d(home);
  ASSERT_TRUE(d.start()) << d.process().out();
  // Open the path to everyone, so only the credential check stands in the way.
  for (auto dir : {home.root(), home.run(), home.run() + "/quarn"}) ::chmod(dir.c_str(), 0755);
  ::chmod(home.socket_path().c_str(), 0666);
  const std::string client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(10)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "  s.sendall(b'{\"id\":\"1\",\"method\":\"ping\"}\\n')\n"
      "  print(repr(s.recv(4096)))\n"
      "except OSError as e:\n"
      "  print('closed', e)\n";
  auto r = run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                        "-c", client, home.socket_path()},
                       home.env());
  if (r.status != 0 && r.err.find("setpriv") != std::string::npos) GTEST_SKIP() << "setpriv failed: " << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("result"), std::string::npos) << r.out;
  EXPECT_TRUE(d.process().wait_for_output("peer belongs to another user")) << d.process().out();
  EXPECT_NE(d.process().out().find("peer_uid=65534"), std::string::npos);
  // The daemon's own user is still served.
  IpcClient c(home.socket_path());
  EXPECT_EQ(c.request("ping"), (json{{"id", "1"}, {"result", {{"ok", true}}}}));
}

// With the cap lifted, holding connections until descriptors run out: the
// accept loop says so once (not at every retry), and serves again once
// descriptors are free.
TEST(IpcSocket, RunningOutOfDescriptorsIsSurvived) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit not available";
  TempHome home;
  home.write_config();
  Process p({"/usr/bin/prlimit", "--nofile=64", QUARND_BINARY}, home.env({{"QUARND_TEST_IPC_CONNECTIONS", "1000"}}));
  ASSERT_TRUE(p.wait_for_output("ipc server listening")) << p.out() << p.err();
  // Hold connections until the daemon cannot accept any more.
  std::vector<std::unique_ptr<IpcClient>> held;
  for (int i = 0; i < 100 && p.out().find("retrying") == std::string::npos; ++i) {
    held.push_back(std::make_unique<IpcClient>(home.socket_path()));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(p.wait_for_output("accepting an ipc connection failed; retrying")) << p.out();
  EXPECT_NE(p.out().find("Too many open files (os error 24)"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("failures=1"), std::string::npos) << p.out();
  // A second and more of clients knocking: still the one line.
  for (int i = 0; i < 15; ++i) {
    held.push_back(std::make_unique<IpcClient>(home.socket_path()));
    std::this_thread::sleep_for(100ms);
  }
  const std::string out = p.out();
  EXPECT_EQ(out.find("retrying"), out.rfind("retrying")) << out;
  held.clear();
  // Once descriptors are free again the daemon accepts and answers.
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    IpcClient c(home.socket_path());
    auto reply = c.request("ping");
    answered = reply && reply->contains("result");
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered) << p.out() << p.err();
  EXPECT_TRUE(p.running());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// Under the cap a low descriptor limit sets, clients are refused before the
// daemon runs out: accepting never fails, and the daemon keeps descriptors
// of its own.
TEST(IpcSocket, TheCapKeepsDescriptorsForTheDaemon) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit not available";
  TempHome home;
  home.write_config();
  home.write_file("cfg/quarn/init.lua", "quarn.on('quarn.test.*', function() end)\n");
  Process p({"/usr/bin/prlimit", "--nofile=64", QUARND_BINARY}, home.env());
  ASSERT_TRUE(p.wait_for_output("ipc server listening")) << p.out() << p.err();
  std::vector<std::unique_ptr<IpcClient>> held;
  for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<IpcClient>(home.socket_path()));
  IpcClient refused(home.socket_path());
  EXPECT_EQ(refused.request("ping"),
            (json{{"id", "?"}, {"error", "too many connections to quarnd (at most 32 at a time)"}}));
  EXPECT_TRUE(p.wait_for_output("ipc connection refused: too many connections"));
  // The daemon can still open what it needs: a reload reads the scripts.
  held.erase(held.begin());
  std::optional<json> reload;
  for (int i = 0; i < 100; ++i) {
    IpcClient c(home.socket_path());
    reload = c.request("modules.reload", json::object());
    if (reload && !reload->contains("error")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(reload);
  EXPECT_TRUE(reload->contains("result")) << *reload;
  EXPECT_EQ(p.out().find("retrying"), std::string::npos) << p.out();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}
