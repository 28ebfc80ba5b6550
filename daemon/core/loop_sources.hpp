// Common loop sources for poll_sources.
#pragma once

#include <utility>
#include <vector>

#include "daemon/core/channel.hpp"
#include "daemon/core/watch.hpp"
#include "daemon/core/waker.hpp"

namespace quarnd {

// The shutdown flag: ends the loop once it reads true, or once its sender is
// gone (the flag can then never turn true, and every later wait would
// complete at once).
inline auto shutdown_source(WatchReceiver<bool>& flag) {
  return [&flag] {
    switch (flag.try_changed()) {
      case Poll::Ready:
        return flag.get() ? Pick::End : Pick::Took;
      case Poll::Closed:
        return Pick::End;
      case Poll::Empty:
        break;
    }
    return Pick::Empty;
  };
}

// What a queue's poll means for the loop: `took` runs on an item taken; a
// closed and drained queue ends the loop.
template <class Took>
Pick queue_pick(Poll p, Took took) {
  switch (p) {
    case Poll::Ready:
      took();
      return Pick::Took;
    case Poll::Closed:
      return Pick::End;
    case Poll::Empty:
      break;
  }
  return Pick::Empty;
}

// A queue: hands the next item to `handle`.
template <class T, class Handle>
auto queue_source(Receiver<T>& rx, Handle handle) {
  return [&rx, handle]() mutable {
    T item;
    return queue_pick(rx.try_recv(item), [&] { handle(std::move(item)); });
  };
}

// A queue drained in batches: hands up to `max` waiting items at once to
// `handle` (a vector it may consume), one lock per batch instead of one per item.
template <class T, class Handle>
auto batch_source(Receiver<T>& rx, size_t max, Handle handle) {
  return [&rx, max, handle, batch = std::vector<T>()]() mutable {
    batch.clear();
    return queue_pick(rx.try_recv_batch(batch, max), [&] { handle(batch); });
  };
}

}  // namespace quarnd
