#include "daemon/core/compact_event.hpp"

namespace quarnd {

namespace {

// The scratch text a thread keeps between events, at most.
constexpr size_t kScratchKept = 64 * 1024;

// What a std::string allocates for `size` characters beyond the record.
size_t string_heap(size_t size) { return size < sizeof(std::string) / 2 ? 0 : size + 1; }

// The heap a json value allocates (its own 16 bytes are its holder's).
size_t tree_heap(const json& v, size_t limit) {
  switch (v.type()) {
    case json::value_t::object: {
      // The map, and per member a tree node holding the key and the value.
      constexpr size_t kNode = 4 * sizeof(void*) + sizeof(std::string) + sizeof(json);
      size_t total = sizeof(json::object_t);
      for (const auto& [key, item] : v.get_ref<const json::object_t&>()) {
        total += kNode + string_heap(key.size()) + tree_heap(item, limit);
        if (total > limit) return total;
      }
      return total;
    }
    case json::value_t::array: {
      const auto& array = v.get_ref<const json::array_t&>();
      size_t total = sizeof(json::array_t) + array.capacity() * sizeof(json);
      for (const auto& item : array) {
        if (item.is_primitive()) continue;
        total += tree_heap(item, limit);
        if (total > limit) return total;
      }
      return total;
    }
    case json::value_t::string:
      return sizeof(json::string_t) + string_heap(v.get_ref<const json::string_t&>().size());
    case json::value_t::binary:
      return sizeof(json::binary_t) + v.get_ref<const json::binary_t&>().size();
    default:
      return 0;
  }
}

// The members after "data", whose text the caller has written.
void append_object_rest(std::string& out, std::string_view name, const AdapterSource& source, uint64_t timestamp) {
  out += ",\"event\":";
  append_json_string(out, name);
  out += ",\"source\":";
  append_source_json(out, source);
  out += ",\"timestamp\":";
  out += std::to_string(timestamp);
  out += '}';
}

}  // namespace

CompactEvent compact_event(const Event& e) {
  // Written into this thread's scratch text, then copied once at its size:
  // one block per event instead of the growing ones and a shrink.
  thread_local std::string scratch;
  scratch.clear();
  append_json(scratch, e.data);
  CompactEvent c{e.event, e.timestamp, e.source, std::string(scratch)};
  if (scratch.capacity() > kScratchKept) std::string().swap(scratch);
  return c;
}

Event expand_event(const CompactEvent& e) {
  return Event{e.event, e.timestamp, e.source, json::parse(e.data, nullptr, false)};
}

size_t json_footprint(const json& v, size_t limit) { return sizeof(json) + tree_heap(v, limit); }

size_t event_footprint(const Event& e, size_t data_limit) {
  return sizeof(Event) + string_heap(e.event.size()) + string_heap(e.source.app.size()) + tree_heap(e.data, data_limit);
}

void write_event_object_json(const Event& e, std::string& out) {
  out += "{\"data\":";
  append_json(out, e.data);
  append_object_rest(out, e.event, e.source, e.timestamp);
}

void write_event_object_json(const CompactEvent& e, std::string& out) {
  out += "{\"data\":";
  out += e.data;
  append_object_rest(out, e.event, e.source, e.timestamp);
}

void write_event_json(const CompactEvent& e, std::string& out) {
  append_event_line_head(out, e.event, e.timestamp, e.source);
  out += e.data;
  out += '}';
}

PublishedEvent::PublishedEvent(const PublishedEvent& o) : Event(o) {
  if (o.written_.load(std::memory_order_acquire)) {
    compact_ = o.compact_;
    written_.store(true, std::memory_order_relaxed);
  }
}

const std::shared_ptr<const CompactEvent>& PublishedEvent::compact() const {
  if (!written_.load(std::memory_order_acquire)) {
    std::lock_guard lk(writing_);
    if (!written_.load(std::memory_order_relaxed)) {
      compact_ = std::make_shared<const CompactEvent>(compact_event(*this));
      written_.store(true, std::memory_order_release);
    }
  }
  return compact_;
}

}  // namespace quarnd
