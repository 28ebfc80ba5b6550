// The adapter contract and what the rest of the daemon sees of the adapters.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace quarnd {

// Adapter name -> stopped flag (false while a run is active, true after it
// ended and its stop hook succeeded). An adapter that never started has no entry.
struct AdapterStatusMap {
  mutable std::shared_mutex lock;
  std::map<std::string, bool> stopped;
};
using AdapterStatusHandle = std::shared_ptr<AdapterStatusMap>;

}  // namespace quarnd
