// What script services cost the Lua thread: quarn.exec and quarn.notify hand
// their child to a thread of its own and return (the figure is the time the
// call holds the Lua thread, not the child's run); quarn.hyprland.dispatch
// makes a whole round trip on the request socket, here against a local
// stand-in that answers "ok" at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "daemon/lua/hyprland.hpp"
#include "daemon/lua/runtime_internal.hpp"

using namespace quarnd;
using Clock = std::chrono::steady_clock;

namespace {

// Percentiles of per-call times, in microseconds, as benchmark counters.
void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

// A Lua runtime with the whole quarn table, driven from this thread.
struct ScriptRuntime {
  asio::io_context io;
  std::unique_ptr<lua::LuaRuntime> rt;
  Receiver<StateCommand> commands;  // the scripts' emits come here too
  Receiver<LuaCommand> lua_commands;

  ScriptRuntime() {
    Config config;
    config.modules.builtin = false;
    config.notifications.notify_send_path = "true";
    auto [cmd_tx, cmd_rx] = make_unbounded<StateCommand>();
    auto [lua_tx, lua_rx] = make_unbounded<LuaCommand>();
    commands = std::move(cmd_rx);
    lua_commands = std::move(lua_rx);
    rt = std::move(lua::new_lua_runtime(io, config, make_state(), cmd_tx, lua_tx,
                                        std::make_shared<RecentErrorRing>())
                       .value());
    if (!lua::register_lua_api(*rt)) std::abort();
  }

  // Times `calls` protected calls of the chunk's function, one at a time.
  std::vector<double> time_calls(const char* chunk, int calls) {
    lua_State* L = rt->L();
    if (luaL_loadstring(L, chunk) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) std::abort();
    std::vector<double> micros;
    micros.reserve(calls);
    for (int i = 0; i < calls; ++i) {
      lua_pushvalue(L, -1);
      auto t0 = Clock::now();
      if (lua_pcall(L, 0, 0, 0) != LUA_OK) std::abort();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      // Let the children of the previous calls finish now and then, so that
      // thousands do not pile up.
      if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lua_pop(L, 1);
    StateCommand c;
    while (commands.try_recv(c) == Poll::Ready) {
    }
    return micros;
  }
};

void BM_ExecCall(benchmark::State& state) {
  ScriptRuntime s;
  std::vector<double> all;
  for (auto _ : state) {
    auto micros = s.time_calls("return function() quarn.exec('true') end", 1000);
    all.insert(all.end(), micros.begin(), micros.end());
  }
  report(state, all);
}
BENCHMARK(BM_ExecCall)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_NotifyCall(benchmark::State& state) {
  ScriptRuntime s;
  std::vector<double> all;
  for (auto _ : state) {
    auto micros = s.time_calls(
        "return function() quarn.notify('battery at 5%', {title = 'power', urgency = 'critical'}) end", 1000);
    all.insert(all.end(), micros.begin(), micros.end());
  }
  report(state, all);
}
BENCHMARK(BM_NotifyCall)->Iterations(2)->Unit(benchmark::kMillisecond);

// Answers every connection's request with "ok" and closes it.
struct OkServer {
  std::string dir;
  int listen_fd = -1;
  int stop[2] = {-1, -1};
  std::thread thread;

  OkServer() {
    char tmpl[] = "/tmp/qhbXXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/hypr/bench");
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "bench", 1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/hypr/bench/.socket.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 128) != 0 ||
        ::pipe2(stop, O_CLOEXEC) != 0)
      std::abort();
    thread = std::thread([this] {
      char buf[4096];
      for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) return;
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        (void)!::read(c, buf, sizeof buf);
        (void)!::send(c, "ok", 2, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~OkServer() {
    (void)!::write(stop[1], "x", 1);
    thread.join();
    ::close(listen_fd);
    std::filesystem::remove_all(dir);
  }
};

void BM_DispatchRoundTrip(benchmark::State& state) {
  OkServer server;
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = lua::hyprland_request("dispatch workspace 2");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!reply || reply.value() != "ok") state.SkipWithError("request failed");
  }
  report(state, micros);
}
BENCHMARK(BM_DispatchRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
