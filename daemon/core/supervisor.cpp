#include "daemon/core/supervisor.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>

#include "shared/tuning.hpp"

namespace quarnd {

namespace {

// Longer delays would overflow the clock's nanosecond arithmetic and fire at
// once; a century is as good as forever here.
constexpr uint64_t kMaxSleepMs = uint64_t{100} * 365 * 24 * 3600 * 1000;

}  // namespace

std::chrono::milliseconds healthy_run_time() {
  static const auto limit = quarn::tuned_limit("QUARND_TEST_HEALTHY_RUN_MS", std::chrono::seconds(30));
  return limit;
}

void set_adapter_stopped(AdapterStatusMap& status, const std::string& name, bool stopped) {
  std::unique_lock wr(status.lock);
  status.stopped[name] = stopped;
}

asio::awaitable<SleepOutcome> sleep_or_shutdown(uint64_t delay_ms, WatchReceiver<bool>& flag) {
  struct Shared {
    std::atomic<bool> elapsed{false};
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  };
  auto shared = std::make_shared<Shared>();
  flag.set_waker(shared->waker);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(std::min(delay_ms, kMaxSleepMs)));
  timer.async_wait([shared](const asio::error_code& ec) {
    if (ec) return;  // cancelled when the wait ended by the flag
    shared->elapsed.store(true);
    shared->waker->notify();
  });

  for (;;) {
    SleepOutcome outcome = SleepOutcome::Elapsed;
    const Pick pick = poll_sources(
        [&] { return shared->elapsed.load() ? Pick::End : Pick::Empty; },
        [&] {
          if (flag.try_changed() == Poll::Empty) return Pick::Empty;
          outcome = SleepOutcome::FlagChanged;
          return Pick::End;
        });
    if (pick == Pick::End) co_return outcome;
    co_await shared->waker->wait();
  }
}

asio::awaitable<std::optional<quarn::Status>> race_with_flag(const StatusTask& op, WatchReceiver<bool>& flag) {
  struct Shared {
    std::mutex m;
    std::optional<quarn::Status> result;
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  };
  auto shared = std::make_shared<Shared>();
  flag.set_waker(shared->waker);

  // The op runs on a strand of its own so that its cancellation can be
  // emitted without racing the op's own steps.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, StatusTask(op),
                 asio::bind_cancellation_slot(
                     cancel->slot(), [shared, cancel, strand](std::exception_ptr ep, quarn::Status st) mutable {
                       if (ep) {
                         try {
                           std::rethrow_exception(ep);
                         } catch (const std::exception& e) {
                           st = quarn::Error(e.what());
                         } catch (...) {
                           st = quarn::Error("task ended with an unknown exception");
                         }
                       }
                       {
                         std::lock_guard lk(shared->m);
                         shared->result = std::move(st);
                       }
                       shared->waker->notify();
                       // The spawned coroutine's cancellation state lives inside the
                       // signal and is torn down after this handler returns: release
                       // the signal only once the strand has finished with it.
                       asio::post(strand, [keep = std::move(cancel)] {});
                     }));

  for (;;) {
    std::optional<quarn::Status> result;
    bool flag_changed = false;
    const Pick pick = poll_sources(
        [&] {
          if (flag.try_changed() == Poll::Empty) return Pick::Empty;
          flag_changed = true;
          return Pick::End;
        },
        [&] {
          std::lock_guard lk(shared->m);
          if (!shared->result) return Pick::Empty;
          result = std::move(shared->result);
          return Pick::End;
        });
    if (pick == Pick::End) {
      if (flag_changed) {
        asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
        co_return std::nullopt;
      }
      co_return result;
    }
    // When this race is itself abandoned (a cancelled wait throws), the op
    // is abandoned with it; otherwise an inner run would go on unowned.
    bool cancelled = false;
    try {
      co_await shared->waker->wait();
    } catch (const std::system_error&) {
      cancelled = true;
    }
    if (cancelled) {
      asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace quarnd
