#include "daemon/core/state_engine.hpp"

#include <cstdlib>
#include <new>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_set>

#include "daemon/core/device_facts.hpp"
#include "daemon/core/device_rules.hpp"
#include "daemon/core/memory.hpp"
#include "daemon/log.hpp"
#include "shared/clock.hpp"
#include "shared/glob.hpp"

namespace quarnd {

enum class StateUpdate : uint8_t {
  None,
  Power,
  Window,
  DeviceOn,
  DeviceOff,
  DeviceLabel,
  MonitorOn,
  MonitorOff,
  Workspace,
  Network,
  Profile,
};
static_assert(static_cast<size_t>(StateUpdate::Profile) + 1 == kStateUpdates);

namespace {

constexpr const char* kTarget = "quarnd::core::state_engine";
constexpr size_t kProfileHistory = 50;

const std::string* text_field(const json& data, std::string_view key) {
  const json* v = json_member(data, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string text_or(const json& data, std::string_view key, const char* fallback) {
  const std::string* s = text_field(data, key);
  return s ? *s : std::string(fallback);
}

std::optional<std::string> optional_text(const json& data, std::string_view key) {
  const std::string* s = text_field(data, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

void switch_profile(ProfileState& profile, const std::string& name) {
  if (name == profile.active) return;
  if (profile.history.size() >= kProfileHistory) profile.history.erase(profile.history.begin());
  profile.history.push_back(profile.active);
  profile.active = name;
}

void apply_power(RuntimeState& s, const json& data) {
  if (const json* ac = json_member(data, "ac_connected"); ac && ac->is_boolean())
    s.power.ac_connected = ac->get<bool>();
  const json* battery = json_member(data, "battery_percent");
  if (auto p = non_negative_integer(battery)) {
    s.power.battery_percent = static_cast<uint8_t>(std::min<uint64_t>(*p, 100));
    s.power.battery_low = battery_is_low(*p);
  } else if (battery && battery->is_null()) {
    // No battery (any more): nothing to be low.
    s.power.battery_percent.reset();
    s.power.battery_low = false;
  }
}

// The compositor announces a focus change as activewindow>>CLASS,TITLE (an
// object naming no window) and then activewindowv2>>ADDRESS, with an empty
// address when nothing has focus. An object without any of the three keys
// therefore leaves the window as it is, and an empty text clears it, so that
// one focus change changes active_window once.
void apply_window(RuntimeState& s, const json& data) {
  const json* v = nullptr;
  for (const char* key : {"window", "class", "address"}) {
    v = json_member(data, key);
    if (v) break;
  }
  if (!v && data.is_object()) return;
  const bool named = v && v->is_string() && !v->get_ref<const std::string&>().empty();
  s.active_window = named ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

void apply_workspace(RuntimeState& s, const json& data) {
  const json* v = json_member(data, "workspace");
  if (!v) v = json_member(data, "id");
  s.active_workspace = v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

// A monitor keeps its resolution and position while an event does not name
// them (the compositor's monitoradded line does not); the compositor's state
// read at a connection names them, and they are taken.
void apply_monitor(RuntimeState& s, const json& data, bool connected) {
  const std::string* name = text_field(data, "name");
  if (!name) return;
  for (auto& m : s.monitors)
    if (m.name == *name) {
      m.connected = connected;
      if (!connected) return;
      if (auto r = optional_text(data, "resolution")) m.resolution = std::move(r);
      if (auto p = optional_text(data, "position")) m.position = std::move(p);
      return;
    }
  if (!connected) return;
  s.monitors.push_back(Monitor{*name, true, optional_text(data, "resolution"), optional_text(data, "position")});
}

void apply_network(RuntimeState& s, const json& data) {
  if (const json* on = json_member(data, "online"); on && on->is_boolean()) s.network.online = on->get<bool>();
  const json* ifaces = json_member(data, "interfaces");
  if (!ifaces || !ifaces->is_object()) return;
  s.network.interfaces.clear();
  for (const auto& [name, value] : ifaces->items()) {
    const json* up = json_member(value, "up");
    s.network.interfaces[name] = InterfaceState{up && up->is_boolean() && up->get<bool>()};
  }
}

void apply_profile(RuntimeState& s, const json& data) {
  if (const std::string* name = text_field(data, "name")) switch_profile(s.profile, *name);
}

using Update = StateUpdate;

Update update_for(std::string_view name) {
  // Every name that changes the tree starts with "quarn."; skip the lookup otherwise.
  if (name.substr(0, 6) != "quarn.") return Update::None;
  static const std::unordered_map<std::string_view, Update> table = {
      {"quarn.power.changed", Update::Power},
      {"quarn.power.ac.connected", Update::Power},
      {"quarn.power.ac.disconnected", Update::Power},
      {"quarn.power.battery.full", Update::Power},
      {"quarn.power.battery.low", Update::Power},
      {"quarn.power.battery.very_low", Update::Power},
      {"quarn.power.battery.critical", Update::Power},
      {"quarn.window.focused", Update::Window},
      {"quarn.window.focus.changed", Update::Window},
      {"quarn.device.connected", Update::DeviceOn},
      {"quarn.device.disconnected", Update::DeviceOff},
      {"quarn.monitor.connected", Update::MonitorOn},
      {"quarn.monitor.disconnected", Update::MonitorOff},
      {"quarn.workspace.changed", Update::Workspace},
      {"quarn.network.connected", Update::Network},
      {"quarn.network.disconnected", Update::Network},
      {"quarn.network.changed", Update::Network},
      {"quarn.profile.activated", Update::Profile},
  };
  auto it = table.find(name);
  return it == table.end() ? Update::None : it->second;
}

// The top-level sections of the tree (as in its JSON form) that applying an
// update may change. Kept beside apply_event: a new kind of update needs its
// sections here, or watches on them would never fire.
std::span<const std::string_view> sections_changed_by(Update u) {
  static constexpr std::string_view kPower[] = {"power"}, kWindow[] = {"active_window"}, kDevices[] = {"devices"},
                                    kMonitors[] = {"monitors"}, kWorkspace[] = {"active_workspace"},
                                    kNetwork[] = {"network"}, kProfile[] = {"profile"};
  switch (u) {
    case Update::None:
      return {};
    case Update::Power:
      return kPower;
    case Update::Window:
      return kWindow;
    case Update::DeviceOn:
    case Update::DeviceOff:
    case Update::DeviceLabel:
      return kDevices;
    case Update::MonitorOn:
    case Update::MonitorOff:
      return kMonitors;
    case Update::Workspace:
      return kWorkspace;
    case Update::Network:
      return kNetwork;
    case Update::Profile:
      return kProfile;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

void update_devices(RuntimeState& state, const json& data, bool connected) {
  std::string id = text_or(data, "id", "unknown");
  auto& list = state.devices.connected;
  if (connected) {
    for (const auto& d : list)
      if (d.id == id) return;
    list.push_back(Device{id, text_or(data, "name", "unknown"), text_or(data, "device", "unknown"),
                          text_or(data, "subsystem", "unknown"), optional_text(data, "vendor_id"),
                          optional_text(data, "product_id")});
  } else {
    std::erase_if(list, [&](const Device& d) { return d.id == id; });
  }
}

namespace {

// The stored device gets the label the event's data carry.
void relabel_device(RuntimeState& state, const json& data) {
  const std::string id = text_or(data, "id", "unknown");
  for (auto& d : state.devices.connected)
    if (d.id == id) d.device = text_or(data, "device", "unknown");
}

}  // namespace

namespace {

void apply_update(RuntimeState& state, Update update, const json& data) {
  switch (update) {
    case Update::None:
      return;
    case Update::Power:
      return apply_power(state, data);
    case Update::Window:
      return apply_window(state, data);
    case Update::DeviceOn:
      return update_devices(state, data, true);
    case Update::DeviceOff:
      return update_devices(state, data, false);
    case Update::DeviceLabel:
      return relabel_device(state, data);
    case Update::MonitorOn:
      return apply_monitor(state, data, true);
    case Update::MonitorOff:
      return apply_monitor(state, data, false);
    case Update::Workspace:
      return apply_workspace(state, data);
    case Update::Network:
      return apply_network(state, data);
    case Update::Profile:
      return apply_profile(state, data);
  }
}

}  // namespace

void apply_event(RuntimeState& state, const Event& event) { apply_update(state, update_for(event.event), event.data); }

bool json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    }
    bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) return a.get<uint64_t>() == b.get<uint64_t>();
    if (!au && !bu) return a.get<int64_t>() == b.get<int64_t>();
    int64_t s = au ? b.get<int64_t>() : a.get<int64_t>();
    uint64_t u = au ? a.get<uint64_t>() : b.get<uint64_t>();
    return s >= 0 && static_cast<uint64_t>(s) == u;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return true;
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// ---------------------------------------------------------------------------

std::string SubscriptionTable::pattern_key(std::string_view pattern) {
  const size_t wild = pattern.find_first_of("*?");
  // A pattern without a wildcard matches only its own text: under that text
  // and a dot it is found for that one name (and tested for names it begins).
  if (wild == std::string_view::npos) return std::string(pattern) + '.';
  // Every byte before the first wildcard matches only itself.
  std::string_view key = pattern.substr(0, wild);
  // A pattern ending in ".**" also matches its bare prefix P: the name P
  // followed by a dot begins with the key as long as the key ends by P's dot.
  if (pattern.size() >= 3 && pattern.ends_with(".**")) key = key.substr(0, std::min(key.size(), pattern.size() - 2));
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(key.substr(0, dot + 1));
}

void SubscriptionTable::file(uint64_t id, std::string_view pattern, Slot& slot) {
  std::string key = pattern_key(pattern);
  auto bucket = buckets_.find(key);
  if (bucket == buckets_.end()) {
    bucket = buckets_.emplace(key, Bucket{}).first;
    if (key_lengths_.size() <= key.size()) key_lengths_.resize(key.size() + 1);
    if (key_lengths_[key.size()]++ == 0)
      present_lengths_.insert(std::upper_bound(present_lengths_.begin(), present_lengths_.end(), key.size()),
                              key.size());
  }
  slot.bucket = bucket;
  slot.in_bucket = bucket->second.size();
  bucket->second.push_back(id);
}

void SubscriptionTable::unfile(const Slot& slot) {
  Bucket& ids = slot.bucket->second;
  if (slot.in_bucket + 1 != ids.size()) {
    ids[slot.in_bucket] = ids.back();
    index_.find(ids[slot.in_bucket])->second.in_bucket = slot.in_bucket;
  }
  ids.pop_back();
  if (ids.empty()) {
    const size_t length = slot.bucket->first.size();
    if (--key_lengths_[length] == 0)
      present_lengths_.erase(std::lower_bound(present_lengths_.begin(), present_lengths_.end(), length));
    buckets_.erase(slot.bucket);
  }
}

void SubscriptionTable::add(Subscription s) {
  remembered_.clear();
  // Ids are unique among live subscriptions; a repeated id replaces its entry
  // so that the index stays exact.
  if (auto it = index_.find(s.id); it != index_.end()) {
    Slot& slot = it->second;
    unfile(slot);
    file(s.id, s.pattern, slot);
    entries_[slot.position] = std::move(s);
    return;
  }
  Slot& slot = index_.emplace(s.id, Slot{entries_.size(), {}, 0}).first->second;
  file(s.id, s.pattern, slot);
  entries_.push_back(std::move(s));
}

bool SubscriptionTable::remove_subscription(uint64_t id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  remembered_.clear();
  unfile(it->second);
  size_t p = it->second.position;
  index_.erase(it);
  size_t last = entries_.size() - 1;
  if (p != last) {
    entries_[p] = std::move(entries_[last]);
    index_.find(entries_[p].id)->second.position = p;
  }
  entries_.pop_back();
  return true;
}

std::vector<SubscriptionMatch> SubscriptionTable::matching_subscriptions(std::string_view name) const {
  std::vector<SubscriptionMatch> out;
  matching_subscriptions(name, out);
  return out;
}

void SubscriptionTable::matching_subscriptions(std::string_view name, std::vector<SubscriptionMatch>& out) const {
  out.clear();
  if (entries_.empty()) return;
  if (entries_.size() >= kScanBelow && !may_match(name)) return;
  if (auto known = remembered_.find(name); known != remembered_.end()) {
    out = known->second;
    return;
  }
  look_up(name, out);
  if (remembered_.size() >= kRememberedNames) remembered_.clear();
  remembered_.emplace(std::string(name), out);
}

bool SubscriptionTable::may_match(std::string_view name) const {
  // The prefixes asked for are the empty one, those ending at a dot, and the
  // whole name with a dot.
  for (size_t length : present_lengths_) {
    if (length == 0 || length == name.size() + 1) return true;
    if (length > name.size()) return false;
    if (name[length - 1] == '.') return true;
  }
  return false;
}

void SubscriptionTable::look_up(std::string_view name, std::vector<SubscriptionMatch>& out) const {
  if (entries_.size() < kScanBelow) {
    for (const auto& s : entries_)
      if (quarn::glob_match(s.pattern, name)) out.push_back({s.id, s.once});
    return;
  }
  std::vector<size_t>& found = candidates_;
  found.clear();
  auto gather = [&](std::string_view key) {
    // Most prefixes of a name have a length no key has: no hashing for them.
    if (key.size() >= key_lengths_.size() || key_lengths_[key.size()] == 0) return;
    auto bucket = buckets_.find(key);
    if (bucket == buckets_.end()) return;
    for (uint64_t id : bucket->second) found.push_back(index_.find(id)->second.position);
  };
  gather({});
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
    gather(name.substr(0, dot + 1));
  // The name as a whole segment, for patterns whose bare prefix it is.
  dotted_.assign(name);
  dotted_ += '.';
  gather(dotted_);
  // Table order, as a scan of every entry would give.
  std::sort(found.begin(), found.end());
  for (size_t p : found) {
    const Subscription& s = entries_[p];
    if (quarn::glob_match(s.pattern, name)) out.push_back({s.id, s.once});
  }
}

void SubscriptionTable::clear() {
  remembered_.clear();
  present_lengths_.clear();
  entries_.clear();
  index_.clear();
  buckets_.clear();
  key_lengths_.clear();
}

LuaDeliveryGauge::LuaDeliveryGauge(size_t max_queued, std::shared_ptr<RecentErrorRing> ring, size_t max_bytes)
    : limit(max_queued),
      byte_limit(max_bytes),
      recent_errors(ring),
      drops(std::chrono::seconds(1), [ring](uint64_t dropped) {
        // Recorded before it is logged: whoever has read the log line finds
        // it among the recent errors.
        if (ring)
          ring->record(RecentError{quarn::now_ms(), std::nullopt,
                                   "lua runtime is behind; dropping event deliveries (" + std::to_string(dropped) +
                                       " dropped)"});
        log::warn(kTarget, "lua runtime is behind; dropping event deliveries", {{"dropped", dropped}});
      }) {}

bool LuaDeliveryGauge::admit(size_t bytes) {
  const size_t held = queued_bytes.load(std::memory_order_relaxed);
  if (queued.load(std::memory_order_relaxed) < limit && (held == 0 || bytes <= byte_limit - std::min(held, byte_limit))) {
    queued.fetch_add(1, std::memory_order_relaxed);
    if (bytes) queued_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  drops.dropped();
  return false;
}

void PublishBatch::flush(LuaCommandSender& to_lua, BusSender<PublishedEvent>& to_bus, LuaDeliveryGauge* gauge) {
  // The bus first: a stream client sees an event no later than Lua does.
  if (!bus.empty()) to_bus.send_batch(bus);
  if (!lua.empty()) {
    // A closed Lua queue drops the commands; the table is still kept current.
    if (to_lua.send_batch(lua) == 0 && gauge)
      for (const auto& c : lua)
        if (const auto* d = std::get_if<luacmd::DeliverEvent>(&c)) gauge->taken(d->bytes);
    lua.clear();
  }
  admitted = 0;
}

void publish_event(Event event, SubscriptionTable& subs, PublishBatch& batch, std::atomic<uint64_t>& counter,
                   LuaDeliveryGauge* gauge) {
  auto shared = std::make_shared<const PublishedEvent>(std::move(event));
  if (subs.size() == 0) {
    batch.bus.push_back(std::move(shared));
    return;
  }
  std::vector<SubscriptionMatch>& matched = batch.matched;
  subs.matching_subscriptions(shared->event, matched);
  batch.bus.push_back(shared);
  const auto queued_at = matched.empty() ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now();
  // Past the gauge's limits deliveries are dropped (never the drops). The
  // event's memory is counted once, however many deliveries share it, and
  // given back when the last of them is taken.
  std::vector<char>& admitted = batch.admitted_matches;
  admitted.assign(matched.size(), 0);
  size_t bytes = 0;
  if (gauge && !matched.empty()) bytes = event_footprint(*shared, gauge->byte_limit);
  std::optional<size_t> last;
  for (size_t i = 0; i < matched.size(); ++i) {
    if (gauge && !gauge->admit(last ? 0 : bytes)) continue;
    admitted[i] = 1;
    last = batch.lua.size();
    batch.lua.emplace_back(luacmd::DeliverEvent{shared, matched[i].id, queued_at});
    ++batch.admitted;
  }
  if (last) std::get<luacmd::DeliverEvent>(batch.lua[*last]).bytes = gauge ? bytes : 0;
  // A once-subscription whose delivery was dropped has not seen its event:
  // it stays for the next one that matches.
  for (size_t i = 0; i < matched.size(); ++i) {
    const auto& s = matched[i];
    if (!s.once || !admitted[i]) continue;
    if (subs.remove_subscription(s.id)) counter.fetch_sub(1);
    batch.lua.emplace_back(luacmd::DropSubscription{s.id});
  }
}

void publish_event(Event event, SubscriptionTable& subs, LuaCommandSender& lua, BusSender<PublishedEvent>& bus,
                   std::atomic<uint64_t>& counter, LuaDeliveryGauge* gauge) {
  PublishBatch batch;
  publish_event(std::move(event), subs, batch, counter, gauge);
  batch.flush(lua, bus, gauge);
}

// ---------------------------------------------------------------------------

StateEngine::StateEngine(StateHandle state, LuaCommandSender lua, BusSender<PublishedEvent> bus,
                         SubscriptionCounter counter, std::shared_ptr<LuaDeliveryGauge> deliveries)
    : state_(std::move(state)),
      lua_(std::move(lua)),
      bus_(std::move(bus)),
      counter_(std::move(counter)),
      deliveries_(std::move(deliveries)) {
  if (const char* fail_on = std::getenv("QUARND_TEST_FAIL_ENGINE_ON")) fail_on_ = fail_on;
}

void StateEngine::handle_event(Event event) {
  apply_and_publish(std::move(event));
  flush();
}

void StateEngine::handle_events(std::vector<Event>& events) {
  for (auto& event : events) apply_and_publish(std::move(event));
  events.clear();
  flush();
}

void StateEngine::flush() { batch_.flush(lua_, bus_, deliveries_.get()); }

void StateEngine::renew_published() { bus_.renew(); }

void StateEngine::apply_and_publish(Event event) {
  if (fail_on_ && event.event == *fail_on_) throw std::bad_alloc();
  std::optional<Event> follow_up, relabelled;
  Update update = update_for(event.event);
  const bool connected = update == Update::DeviceOn;
  const bool disconnected = update == Update::DeviceOff;
  const bool changed = event.event == "quarn.device.changed";
  // A change is labelled as the device it tells of, with no follow-up, unless
  // it gives the device another label.
  if (connected || disconnected || changed) {
    std::string id = text_or(event.data, "id", "unknown");
    std::optional<std::string> label, previous;
    if (!connected) {
      // A stored device keeps the label it was given when it arrived.
      std::shared_lock lk(state_->lock);
      for (const auto& d : state_->state.devices.connected)
        if (d.id == id) {
          label = d.device;
          break;
        }
    }
    if (!label) {
      label = match_device_rules(rules_, event.data);
    } else if (changed) {
      // What the device says now may give it another label (the input node
      // of a keyboard that came after it was announced). The rules it was
      // labelled by may have been replaced since: only a label that the
      // change itself moves, under the rules of now, is taken.
      if (auto from = labelled_from_.find(id); from != labelled_from_.end()) {
        std::string now = match_device_rules(rules_, event.data);
        if (now != *label && now != match_device_rules(rules_, from->second)) {
          previous = std::move(label);
          label = std::move(now);
          from->second = event.data;
          update = Update::DeviceLabel;
        }
      }
    }
    if (connected) labelled_from_.emplace(id, event.data);  // the first connection stays, as in the state
    if (disconnected) labelled_from_.erase(id);
    if (event.data.is_object()) {
      event.data["device"] = *label;
      if (previous) event.data["previous_device"] = *previous;
      else if (changed) event.data.erase("previous_device");
    }
    // The labelled events tell the same device as the plain one: its data
    // and its source.
    auto labelled = [&](const std::string& as, const char* what) {
      json data = event.data.is_object() ? event.data : json::object();
      data.erase("previous_device");
      data["device"] = as;
      data["id"] = id;
      return new_event("quarn.device." + as + what, event.source, std::move(data));
    };
    if (connected || disconnected) follow_up = labelled(*label, connected ? ".connected" : ".disconnected");
    // A device relabelled leaves its old label and joins its new one.
    if (previous) {
      follow_up = labelled(*previous, ".disconnected");
      relabelled = labelled(*label, ".connected");
    }
  }

  bool compare = false;
  {
    std::unique_lock lk(state_->lock);
    // Watches read only the paths in the sections this event can change: an
    // event that touches no watched section cannot change a watched value,
    // and costs nothing more. The values are read from the tree itself, not
    // from a JSON form of it.
    if (touches_watched(update)) {
      const bool read_before = read_touched(before_);
      apply_update(state_->state, update, event.data);
      compare = read_before && read_touched(after_);
    } else {
      apply_update(state_->state, update, event.data);
    }
  }
  publish_event(std::move(event), subs_, batch_, *counter_, deliveries_.get());

  for (auto* f : {&follow_up, &relabelled}) {
    if (!*f) continue;
    {
      std::unique_lock lk(state_->lock);
      apply_event(state_->state, **f);
    }
    publish_event(std::move(**f), subs_, batch_, *counter_, deliveries_.get());
  }

  if (compare) publish_changes();
}

bool StateEngine::read_touched(std::vector<std::optional<json>>& out) const {
  out.resize(touched_.size());
  for (size_t k = 0; k < touched_.size(); ++k) {
    const WatchedPath& w = watched_[touched_[k]];
    if (w.read) {
      out[k] = w.read(state_->state);
      continue;
    }
    auto value = state_value_at(state_->state, w.path);
    if (!value) return false;
    out[k] = std::move(value).value();
  }
  return true;
}

void StateEngine::publish_changes() {
  for (size_t k = 0; k < touched_.size(); ++k) {
    // An absent value reads as null.
    json old_value = before_[k] ? std::move(*before_[k]) : json(nullptr);
    json new_value = after_[k] ? std::move(*after_[k]) : json(nullptr);
    if (json_equal(old_value, new_value)) continue;
    const WatchedPath& w = watched_[touched_[k]];
    // Keys in their sorted order, each placed at the end: no searching.
    json::object_t data;
    data.emplace_hint(data.end(), "new", std::move(new_value));
    data.emplace_hint(data.end(), "old", std::move(old_value));
    data.emplace_hint(data.end(), "path", w.path);
    publish_event(new_event(w.event, AdapterSource::System, json(std::move(data))), subs_, batch_, *counter_,
                  deliveries_.get());
  }
}

void StateEngine::watches_changed() {
  watched_.clear();
  // One entry per path, however many watches it has: a change is published
  // once, and every watch on the path (each a subscription to that one
  // event) is called once for it.
  std::unordered_set<std::string_view> paths;
  for (const auto& [id, path] : watches_) {
    if (!paths.insert(path).second) continue;
    watched_.push_back(
        WatchedPath{path, path.substr(0, path.find('.')), "quarn.state.changed." + path, state_field_reader(path)});
  }
  // For each kind of update, the watches on the sections it can change; a
  // watch on the whole tree sees every change.
  for (size_t u = 0; u < kStateUpdates; ++u) {
    auto& touched = touched_by_[u];
    touched.clear();
    const auto changed = sections_changed_by(static_cast<Update>(u));
    if (changed.empty()) continue;
    for (size_t i = 0; i < watched_.size(); ++i) {
      const std::string& section = watched_[i].section;
      if (section.empty() || std::find(changed.begin(), changed.end(), section) != changed.end())
        touched.push_back(i);
    }
  }
}

bool StateEngine::touches_watched(Update update) {
  touched_ = touched_by_[static_cast<size_t>(update)];
  return !touched_.empty();
}

void StateEngine::handle_command(StateCommand command) {
  std::visit(
      [this](auto&& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::SetDeviceRules>) {
          rules_ = std::move(c.rules);
        } else if constexpr (std::is_same_v<T, cmd::Subscribe>) {
          subs_.add(Subscription{std::move(c.pattern), c.id, c.once});
          counter_->fetch_add(1);
        } else if constexpr (std::is_same_v<T, cmd::Unsubscribe>) {
          if (subs_.remove_subscription(c.id)) counter_->fetch_sub(1);
        } else if constexpr (std::is_same_v<T, cmd::Watch>) {
          watches_[c.id] = std::move(c.path);
          watches_changed();
        } else if constexpr (std::is_same_v<T, cmd::Unwatch>) {
          watches_.erase(c.id);
          watches_changed();
        } else if constexpr (std::is_same_v<T, cmd::ClearSubscriptions>) {
          subs_.clear();
          watches_.clear();
          watches_changed();
          counter_->store(0);
        } else if constexpr (std::is_same_v<T, cmd::ClearModules>) {
          std::unique_lock lk(state_->lock);
          state_->state.modules.clear();
        } else if constexpr (std::is_same_v<T, cmd::SetModuleStatus>) {
          std::unique_lock lk(state_->lock);
          auto& modules = state_->state.modules;
          for (auto& m : modules)
            if (m.name == c.name) {
              m.status = c.status;
              m.last_error = std::move(c.last_error);
              m.builtin = c.builtin;
              return;
            }
          modules.push_back(ModuleInfo{std::move(c.name), c.status, std::move(c.last_error), c.builtin, {}});
        } else if constexpr (std::is_same_v<T, cmd::SetProfile>) {
          // The switch and its event go one way, in command order: applying
          // the event switches the profile, publishes it, and fires the
          // profile watches once.
          handle_event(new_event("quarn.profile.activated", AdapterSource::System, json{{"name", std::move(c.name)}}));
        } else if constexpr (std::is_same_v<T, cmd::Barrier>) {
          if (c.reply) c.reply->send(true);
        } else if constexpr (std::is_same_v<T, cmd::Emit>) {
          handle_event(std::move(c.event));
        }
      },
      command);
}

void StateEngine::handle_commands(std::vector<StateCommand>& commands) {
  for (auto& command : commands) {
    if (auto* emit = std::get_if<cmd::Emit>(&command)) {
      emitted_.push_back(std::move(emit->event));
      continue;
    }
    if (!emitted_.empty()) handle_events(emitted_);
    handle_command(std::move(command));
  }
  if (!emitted_.empty()) handle_events(emitted_);
  commands.clear();
}

// ---------------------------------------------------------------------------

bool EngineTurns::try_run(std::vector<Event>& events) noexcept {
  std::unique_lock lk(m_, std::try_to_lock);
  if (!lk.owns_lock() || !engine_ || events_->size() != 0 || commands_->size() != 0) return false;
  try {
    engine_->handle_events(events);
  } catch (...) {
    // The engine's own loop rethrows it on its next pass and ends.
    failure_ = std::current_exception();
    engine_ = nullptr;
    events.clear();
    waker_->notify();
  }
  return true;
}

void EngineTurns::attach(StateEngine& engine, Receiver<Event>& events, Receiver<StateCommand>& commands,
                         std::shared_ptr<Waker> waker) {
  std::lock_guard lk(m_);
  engine_ = &engine;
  events_ = &events;
  commands_ = &commands;
  waker_ = std::move(waker);
}

void EngineTurns::detach() {
  std::lock_guard lk(m_);
  engine_ = nullptr;
  events_ = nullptr;
  commands_ = nullptr;
}

asio::awaitable<void> state_engine_loop(Receiver<Event> events, Receiver<StateCommand> commands, StateHandle state,
                                        LuaCommandSender lua, BusSender<PublishedEvent> bus,
                                        SubscriptionCounter counter, WatchReceiver<bool> shutdown,
                                        std::shared_ptr<LuaDeliveryGauge> deliveries,
                                        std::shared_ptr<EngineTurns> turns) {
  StateEngine engine(std::move(state), std::move(lua), std::move(bus), std::move(counter), std::move(deliveries));
  auto waker = std::make_shared<Waker>();
  events.set_waker(waker);
  commands.set_waker(waker);
  shutdown.set_waker(waker);
  // Events and commands are taken a batch at a time: one lock per batch on
  // the way in, one hand-off to the bus and to Lua on the way out.
  constexpr size_t kBatch = 256;
  auto flag = shutdown_source(shutdown);
  BurstEnd burst(kBurstItems);
  auto command_batches = batch_source(commands, kBatch, [&](std::vector<StateCommand>& batch) {
    burst.handled(batch.size());
    engine.handle_commands(batch);
  });
  auto event_batches = batch_source(events, kBatch, [&](std::vector<Event>& batch) {
    burst.handled(batch.size());
    engine.handle_events(batch);
  });
  // Other threads may borrow a turn while the engine is idle.
  struct Lend {
    std::shared_ptr<EngineTurns>& turns;
    ~Lend() {
      if (turns) turns->detach();
    }
  } lend{turns};
  if (turns) turns->attach(engine, events, commands, waker);
  for (;;) {
    Pick pick;
    {
      std::unique_lock<std::mutex> turn;
      if (turns) {
        turn = turns->turn();
        if (auto failure = turns->take_failure()) std::rethrow_exception(failure);
      }
      pick = poll_sources(flag, command_batches, event_batches);
    }
    if (pick == Pick::End) break;
    if (pick == Pick::Empty) {
      // The end of a burst: what it freed goes back to the system now, as
      // nothing will ask the allocator for memory while the daemon idles.
      // Once it is over, the events the bus still holds from it are copied
      // afresh first, so that the pages they lie in can go back too.
      co_await wait_releasing(*waker, burst, [&](bool over) {
        if (over) engine.renew_published();
        release_free_memory();
      });
    }
  }
  log::warn(kTarget, "state engine loop exited");
}

// ---------------------------------------------------------------------------

quarn::Error command_channel_closed(StateCommand unsent) {
  (void)unsent;
  return quarn::Error("state engine command channel closed");
}

quarn::Status send_subscribe(StateCommandSender& tx, uint64_t id, std::string pattern, bool once) {
  StateCommand c = cmd::Subscribe{std::move(pattern), id, once};
  if (tx.send(c)) return {};
  return command_channel_closed(std::move(c));
}

quarn::Status send_watch(StateCommandSender& tx, uint64_t id, std::string path) {
  StateCommand c = cmd::Watch{std::move(path), id};
  if (tx.send(c)) return {};
  return command_channel_closed(std::move(c));
}

void send_set_profile(StateCommandSender& tx, std::string name) { (void)tx.send(cmd::SetProfile{std::move(name)}); }

// A barrier queued behind everything sent on `tx` so far. Its receiver
// completes once the engine has applied all of that, or at once when the
// barrier is refused or dropped (the engine gone): a sender destroyed
// unanswered completes it empty.
static OneShotReceiver<bool> queue_barrier(StateCommandSender& tx) {
  auto [reply, done] = make_oneshot<bool>();
  (void)tx.send(cmd::Barrier{std::make_shared<OneShotSender<bool>>(std::move(reply))});
  return std::move(done);
}

asio::awaitable<void> commands_applied(StateCommandSender& tx) {
  auto done = queue_barrier(tx);
  co_await done.recv();
}

void commands_applied_blocking(StateCommandSender& tx, std::chrono::milliseconds limit) {
  bool timed_out = false;
  (void)queue_barrier(tx).recv_blocking_for(limit, timed_out);
}

}  // namespace quarnd
