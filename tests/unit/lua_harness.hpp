// Drives the real Lua runtime thread through its queues, with the real state
// engine's handlers applied from a test thread: events are taken from the
// event queue and state commands from the command queue, and everything the
// engine publishes on its bus is recorded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/state.hpp"
#include "daemon/core/state_command.hpp"
#include "daemon/core/state_engine.hpp"
#include "daemon/log.hpp"
#include "daemon/lua/runtime.hpp"
#include "shared/glob.hpp"

namespace quarnd::testing {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;

// A temporary directory, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qlXXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& rel) const { return path + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    auto p = std::filesystem::path(file(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

// Sends standard output (the log) into a file while alive; shows it on
// standard error when the test failed.
class LogCapture {
 public:
  LogCapture() {
    ::setenv("NO_COLOR", "1", 1);
    log::install("debug");
    std::fflush(stdout);
    char tmpl[] = "/tmp/qlogXXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(fd_);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "---- captured log ----\n%s\n", text().c_str());
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits until a line holds every one of the parts.
  bool wait_line(std::initializer_list<std::string> parts, std::chrono::milliseconds timeout = kWait) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (!find_line(parts).empty()) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  std::string find_line(std::initializer_list<std::string> parts) const {
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      bool hit = true;
      for (const auto& p : parts) hit = hit && line.find(p) != std::string::npos;
      if (hit) return line;
      start = end + 1;
    }
    return {};
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return pred();
}

class EngineHarness {
 public:
  explicit EngineHarness(const Config& config)
      : state(make_state()), bus_(make_bus<PublishedEvent>(4096)), bus_rx_(bus_.subscribe()) {
    auto [cmd_tx, cmd_rx] = make_unbounded<StateCommand>();
    auto [ev_tx, ev_rx] = make_unbounded<Event>();
    cmd_rx_ = std::move(cmd_rx);
    ev_rx_ = std::move(ev_rx);
    events_ = ev_tx;
    waker_ = std::make_shared<Waker>();
    cmd_rx_.set_waker(waker_);
    ev_rx_.set_waker(waker_);
    auto started = start_lua_runtime(config, state, cmd_tx);
    if (!started) throw std::runtime_error(started.error().message);
    lua = std::move(started.value());
    engine_ = std::make_unique<StateEngine>(state, lua.commands, bus_, make_subscription_counter());
    thread_ = std::thread([this] { run(); });
  }

  ~EngineHarness() {
    stop_lua_runtime(lua);
    stop_ = true;
    waker_->notify();
    thread_.join();
  }

  // As an IPC emit without a source would.
  void emit(const std::string& name, json data = json::object()) {
    events_.send(new_event(name, AdapterSource::System, std::move(data)));
  }

  // The first published event (at or after index `from`) that satisfies pred.
  std::optional<Event> wait_event(const std::function<bool(const Event&)>& pred, size_t from = 0,
                                  std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(m_);
    std::optional<Event> found;
    cv_.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < published_.size(); ++i)
        if (pred(published_[i])) {
          found = published_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<Event> wait_event(const std::string& name, size_t from = 0, std::chrono::milliseconds timeout = kWait) {
    return wait_event([&](const Event& e) { return e.event == name; }, from, timeout);
  }
  size_t published_count() {
    std::lock_guard lk(m_);
    return published_.size();
  }
  std::vector<Event> published(const std::string& name, size_t from = 0) {
    std::lock_guard lk(m_);
    std::vector<Event> out;
    for (size_t i = from; i < published_.size(); ++i)
      if (published_[i].event == name) out.push_back(published_[i]);
    return out;
  }
  std::vector<StateCommand> commands() {
    std::lock_guard lk(m_);
    return commands_;
  }
  std::vector<Subscription> subscriptions() {
    std::lock_guard lk(m_);
    return engine_->subscriptions().entries();
  }
  WatchTable watches() {
    std::lock_guard lk(m_);
    return engine_->watches();
  }
  std::vector<DeviceRule> device_rules() {
    std::lock_guard lk(m_);
    return engine_->device_rules();
  }

  // Emits "test.ping" every 50 ms until init.lua's handler answers "test.pong".
  bool ready() {
    size_t from = published_count();
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      emit("test.ping");
      if (wait_event("test.pong", from, 50ms)) return true;
    }
    return false;
  }

  // The module entry of the state tree, if any.
  std::optional<ModuleInfo> module(const std::string& name) {
    std::shared_lock lk(state->lock);
    for (const auto& m : state->state.modules)
      if (m.name == name) return m;
    return std::nullopt;
  }
  bool wait_module_status(const std::string& name, ModuleStatus status) {
    return wait_until([&] {
      auto m = module(name);
      return m && m->status == status;
    });
  }

  quarn::Status reload() { return request_lua_reload_blocking(lua); }

  StateHandle state;
  LuaHandle lua;

 private:
  // Commands first, then one event: every command sent before an event was
  // sent is applied before that event.
  void run() {
    while (!stop_) {
      // A command may publish too (a profile switch).
      auto take_published = [&] {
        std::shared_ptr<const PublishedEvent> item;
        while (bus_rx_.try_recv(item).kind == BusRecv::Item) published_.push_back(*item);
      };
      StateCommand c;
      while (cmd_rx_.try_recv(c) == Poll::Ready) {
        {
          std::lock_guard lk(m_);
          commands_.push_back(c);
          engine_->handle_command(std::move(c));
          take_published();
        }
        cv_.notify_all();
      }
      Event e;
      if (ev_rx_.try_recv(e) == Poll::Ready) {
        {
          std::lock_guard lk(m_);
          engine_->handle_event(std::move(e));
          take_published();
        }
        cv_.notify_all();
        continue;
      }
      waker_->wait_blocking_for(50ms);
    }
  }

  BusSender<PublishedEvent> bus_;
  BusReceiver<PublishedEvent> bus_rx_;
  std::unique_ptr<StateEngine> engine_;
  Receiver<StateCommand> cmd_rx_;
  Receiver<Event> ev_rx_;
  Sender<Event> events_;
  std::shared_ptr<Waker> waker_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> published_;
  std::vector<StateCommand> commands_;
};

// A configuration whose Lua files live in `dir` (builtin modules off).
inline Config lua_config(const TempDir& dir) {
  Config c;
  c.lua.entry_point = dir.file("init.lua");
  c.lua.module_path = dir.file("modules");
  c.modules.builtin = false;
  return c;
}

// The answer to ping, for EngineHarness::ready().
inline constexpr const char* kPingPong = "quarn.on('test.ping', function() quarn.emit('test.pong') end)\n";

}  // namespace quarnd::testing
