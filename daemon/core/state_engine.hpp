// The state engine: applies events to the runtime state, publishes them to
// the bus and to Lua subscriptions, labels devices and reports changes of
// watched state paths.
#pragma once

#include <asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/core/compact_event.hpp"
#include "daemon/core/event.hpp"
#include "daemon/core/lua_command.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/core/state.hpp"
#include "daemon/core/state_command.hpp"

namespace quarnd {

// Number of Lua subscriptions registered with the engine; read by health.
using SubscriptionCounter = std::shared_ptr<std::atomic<uint64_t>>;
inline SubscriptionCounter make_subscription_counter() { return std::make_shared<std::atomic<uint64_t>>(0); }

// ---------------------------------------------------------------------------
// Applying events to the tree. The caller holds the write side of the lock.

void apply_event(RuntimeState& state, const Event& event);
void update_devices(RuntimeState& state, const json& data, bool connected);

// Deep equality as state watches see it: an integer never equals a
// floating-point number; signed and unsigned integers compare by value.
bool json_equal(const json& a, const json& b);

// ---------------------------------------------------------------------------
// Subscriptions and watches, owned by the engine's task.

// A table entry holds exactly what subscribing asked for.
using Subscription = cmd::Subscribe;

// A subscription whose pattern matched an event.
struct SubscriptionMatch {
  uint64_t id = 0;
  bool once = false;
};

// Entries in subscribing order; removal moves the last entry into the hole.
//
// Matching does not test every pattern: each entry is filed under the
// leading whole segments of its pattern that hold no wildcard (its "key",
// ending in "."; empty when the first segment already has one; a pattern
// with no wildcard at all is its own key, with a dot). A pattern can only
// match a name that, followed by a dot, begins with its key, so an event is
// tested only against the entries filed under the empty key, under each
// prefix of its name that ends in a dot, and under the name and a dot; and
// only prefixes as long as some key are looked up. Thousands of
// subscriptions to other corners of the name space then cost an event
// nothing.
class SubscriptionTable {
 public:
  SubscriptionTable() = default;
  // Moves keep the slots' bucket iterators valid; copies would not.
  SubscriptionTable(const SubscriptionTable&) = delete;
  SubscriptionTable& operator=(const SubscriptionTable&) = delete;
  SubscriptionTable(SubscriptionTable&&) = default;
  SubscriptionTable& operator=(SubscriptionTable&&) = default;

  void add(Subscription s);
  bool remove_subscription(uint64_t id);
  std::vector<SubscriptionMatch> matching_subscriptions(std::string_view name) const;
  // The same into `out`, which is cleared first.
  void matching_subscriptions(std::string_view name, std::vector<SubscriptionMatch>& out) const;
  void clear();
  size_t size() const { return entries_.size(); }
  const std::vector<Subscription>& entries() const { return entries_; }

  // The prefix every name a pattern matches begins with, cut back to its
  // last dot (see above); for a pattern without wildcards, the pattern and a
  // dot.
  static std::string pattern_key(std::string_view pattern);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Bucket = std::vector<uint64_t>;  // ids, in no particular order
  using Buckets = std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>>;
  struct Slot {
    size_t position = 0;           // in entries_
    Buckets::iterator bucket;      // stays valid: the bucket lives while it holds ids
    size_t in_bucket = 0;
  };
  void file(uint64_t id, std::string_view pattern, Slot& slot);
  void unfile(const Slot& slot);
  // Whether some key is as long as a prefix of `name` that a lookup asks
  // for; when none is, the name matches nothing and needs no hashing.
  bool may_match(std::string_view name) const;
  void look_up(std::string_view name, std::vector<SubscriptionMatch>& out) const;

  // A handful of patterns are quicker tested than looked up.
  static constexpr size_t kScanBelow = 8;

  std::vector<Subscription> entries_;
  std::unordered_map<uint64_t, Slot> index_;
  Buckets buckets_;
  // How many keys in buckets_ have each length, and the lengths some key
  // has, in order.
  std::vector<uint32_t> key_lengths_;
  std::vector<size_t> present_lengths_;
  // Scratch of one lookup, kept for its capacity.
  mutable std::vector<size_t> candidates_;
  mutable std::string dotted_;
  // The matches of names looked up since the table last changed: events are
  // named alike (most names recur many times a second), and what a name
  // matches changes only with the table. Forgotten whole when it reaches
  // kRememberedNames names, so names that never recur cost only a copy.
  static constexpr size_t kRememberedNames = 512;
  mutable std::unordered_map<std::string, std::vector<SubscriptionMatch>, KeyHash, std::equal_to<>> remembered_;
};

using WatchTable = std::unordered_map<uint64_t, std::string>;

// What the engine publishes in one turn, handed on in one step to the bus
// and one to the Lua queue: each receiver and the Lua thread are woken once
// per turn, not once per event, and the commands of one event (indeed of
// the whole turn) reach Lua back to back.
struct PublishBatch {
  std::vector<std::shared_ptr<const PublishedEvent>> bus;
  std::vector<LuaCommand> lua;
  size_t admitted = 0;  // deliveries counted by the gauge
  std::vector<SubscriptionMatch> matched;  // one event's matches, kept for its capacity
  std::vector<char> admitted_matches;      // which of them were queued for Lua

  // Sends what was gathered, in order, and empties the batch. A closed Lua
  // queue drops the commands (and gives their deliveries back to the gauge).
  void flush(LuaCommandSender& to_lua, BusSender<PublishedEvent>& to_bus, LuaDeliveryGauge* gauge);
};

// Adds the event for the bus and one DeliverEvent per matching subscription;
// once-subscriptions are then removed and dropped on the Lua side.
// With a gauge, deliveries beyond its limits are dropped (and reported); a
// once-subscription whose delivery was dropped stays subscribed.
void publish_event(Event event, SubscriptionTable& subs, PublishBatch& batch, std::atomic<uint64_t>& counter,
                   LuaDeliveryGauge* gauge = nullptr);
// The same, sent at once.
void publish_event(Event event, SubscriptionTable& subs, LuaCommandSender& lua, BusSender<PublishedEvent>& bus,
                   std::atomic<uint64_t>& counter, LuaDeliveryGauge* gauge = nullptr);

// ---------------------------------------------------------------------------
// The engine's per-task state and its two kinds of work, apart from the loop
// so that they can be driven directly.

// The kinds of change an event can make to the tree (defined with
// apply_event).
enum class StateUpdate : uint8_t;
inline constexpr size_t kStateUpdates = 11;

class StateEngine {
 public:
  StateEngine(StateHandle state, LuaCommandSender lua, BusSender<PublishedEvent> bus, SubscriptionCounter counter,
              std::shared_ptr<LuaDeliveryGauge> deliveries = nullptr);

  void handle_event(Event event);
  // Applies and publishes the events in order, handing the publications on
  // once for all of them; `events` is consumed.
  void handle_events(std::vector<Event>& events);
  void handle_command(StateCommand command);
  // Handles the commands in order; emits that follow one another are applied
  // and published as one batch of events. `commands` is consumed.
  void handle_commands(std::vector<StateCommand>& commands);
  // Replaces the events the bus still holds by fresh copies (see
  // BusSender::renew); for the end of a burst.
  void renew_published();

  const SubscriptionTable& subscriptions() const { return subs_; }
  const WatchTable& watches() const { return watches_; }
  const std::vector<DeviceRule>& device_rules() const { return rules_; }

 private:
  void apply_and_publish(Event event);
  void flush();
  void watches_changed();
  // The watched paths that an update of this kind may change, in touched_;
  // false when it can change none of them.
  bool touches_watched(StateUpdate update);
  // The values of the touched paths into `out` (absent: nullopt); false when
  // one could not be read. Caller holds the lock.
  bool read_touched(std::vector<std::optional<json>>& out) const;
  // Publishes "quarn.state.changed.<path>" for every touched path whose value
  // differs between before_ and after_.
  void publish_changes();

  StateHandle state_;
  LuaCommandSender lua_;
  BusSender<PublishedEvent> bus_;
  SubscriptionCounter counter_;
  std::shared_ptr<LuaDeliveryGauge> deliveries_;
  SubscriptionTable subs_;
  PublishBatch batch_;
  WatchTable watches_;
  std::vector<DeviceRule> rules_;
  // The data each connected device was labelled by, by id: a change of a
  // device is matched beside it, so that it is relabelled when what it says
  // changes its label, and not because the rules were replaced since.
  std::unordered_map<std::string, json> labelled_from_;
  // Emits gathered from a batch of commands, kept for its capacity.
  std::vector<Event> emitted_;
  // The watched paths (each once, however many watches share it) in the
  // table's order, with what comparing them needs.
  struct WatchedPath {
    std::string path;
    std::string section;  // the top-level section the path lies in; empty: the whole tree
    std::string event;    // "quarn.state.changed.<path>"
    StateFieldReader read = nullptr;  // for the paths read straight from the tree
  };
  std::vector<WatchedPath> watched_;
  // For each kind of update, the watched paths it may change (indexes into
  // watched_), kept with the watches.
  std::array<std::vector<size_t>, kStateUpdates> touched_by_;
  // Scratch for one event: the paths its update may change, and their values
  // before and after it.
  std::span<const size_t> touched_;
  std::vector<std::optional<json>> before_, after_;
  // The test suite makes the engine fail on an event of this name (wherever
  // its turn runs), to show how the daemon answers a failed core task.
  std::optional<std::string> fail_on_;
};

// Turns of the engine taken by another thread while the engine is idle. A
// connection that has read a few events applies and publishes them itself,
// so that they reach the bus without waking the engine's thread: one thread
// hand-off fewer between an emit and its stream subscribers. The engine's
// loop holds the same lock through each of its own turns, so turns never
// overlap; and since a borrowed turn runs only while both of the engine's
// queues are empty, events keep their order.
class EngineTurns {
 public:
  // Applies and publishes `events` (consumed) and returns true when the
  // engine's loop runs, is not in a turn and has nothing queued; otherwise
  // returns false and leaves `events` alone. A failure of the turn ends the
  // engine's loop with it, as it would have on the engine's thread.
  bool try_run(std::vector<Event>& events) noexcept;

  // For the engine's loop: offers its engine and queues while it runs.
  void attach(StateEngine& engine, Receiver<Event>& events, Receiver<StateCommand>& commands,
              std::shared_ptr<Waker> waker);
  void detach();
  std::unique_lock<std::mutex> turn() { return std::unique_lock<std::mutex>(m_); }
  // Under turn(): the failure of a borrowed turn, taken once.
  std::exception_ptr take_failure() { return std::exchange(failure_, nullptr); }

 private:
  std::mutex m_;
  StateEngine* engine_ = nullptr;
  Receiver<Event>* events_ = nullptr;
  Receiver<StateCommand>* commands_ = nullptr;
  std::shared_ptr<Waker> waker_;
  std::exception_ptr failure_;
};

// The task body: runs until the shutdown flag turns true (or its sender is
// gone) or either queue is closed, then logs "state engine loop exited".
asio::awaitable<void> state_engine_loop(Receiver<Event> events, Receiver<StateCommand> commands, StateHandle state,
                                        LuaCommandSender lua, BusSender<PublishedEvent> bus,
                                        SubscriptionCounter counter, WatchReceiver<bool> shutdown,
                                        std::shared_ptr<LuaDeliveryGauge> deliveries = nullptr,
                                        std::shared_ptr<EngineTurns> turns = nullptr);

}  // namespace quarnd
