#include "proxy/events/event_reporter.hpp"

#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "controlplane/transport/connection_status.hpp"

namespace kestro::proxy {

namespace {

namespace asio = boost::asio;

constexpr log::Target kLog{"kestro_proxy::event_sending"};

enum class Flush : uint8_t { None, Single, Final };

// A sleep that a graceful (total) cancellation ends too: a coroutine started with `co_spawn`
// admits only terminal cancellation unless told otherwise.
asio::awaitable<bool> sleep_cancellable(std::shared_ptr<const Clocks> clocks, Duration delay) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const bool slept = co_await clocks->sleep_for(delay);
  co_return slept;
}

class Reporter {
 public:
  explicit Reporter(EventReporterSettings s) : s_(std::move(s)) {
    if (!s_.clocks) s_.clocks = system_clocks();
  }

  // The loop and the listener of flush requests, side by side on one strand; the loop's end
  // (a final flush, or a cancellation at a wait) ends the listener.
  asio::awaitable<void> run() {
    kLog.info("Starting the event reporting thread");
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    wake_ = std::make_shared<Wake>(strand);
    handled_ = std::make_unique<asio::steady_timer>(strand);
    // While the queue is empty the loop looks again after kEventIdlePoll, or as soon as a
    // producer has queued a whole batch: a busy proxy fills the bound within the idle wait
    // (170,000 events in 30 s at 3,000 requests a second) and would drop events the reporter had
    // time to send. The producer, on its own thread, hands the wake to the strand.
    s_.queue->set_batch_ready(kEventBatchSize, [wake = wake_] {
      asio::post(wake->strand, [wake] { wake->end_wait(/*batch=*/true); });
    });
    struct Unset {
      EventQueue& queue;
      ~Unset() { queue.set_batch_ready(0, {}); }
    } unset{*s_.queue};
    // The one that ends first asks the other for a graceful end (total): the loop, should the
    // listener end first (a cancellation of the reporter), ends at its next wait, never mid-batch.
    auto [order, loop_error, listen_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, loop(), asio::deferred),
            asio::co_spawn(strand, listen_for_flushes(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(asio::cancellation_type::total),
                        asio::deferred);
    (void)order;
    if (loop_error) std::rethrow_exception(loop_error);
    if (listen_error) std::rethrow_exception(listen_error);
  }

 private:
  // Ends the loop's wait in progress: a flush request always, a whole batch only an idle one.
  // Lives as long as a wake handed to the strand may come.
  struct Wake {
    explicit Wake(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
    // Read by the producers' threads, which never touch the timer.
    const asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;  // waited on, never expiring, beside the loop's sleep
    bool armed = false;
    bool until_batch = false;
    void end_wait(bool batch) {
      if (armed && (!batch || until_batch)) timer.cancel();
    }
  };

  // Flush requests are received here, one at a time: the next one only once the loop has
  // confirmed the last. The receive is never cancelled while the reporter runs: a cancelled
  // receive leaves this library version's channel refusing `try_send` until the next receive
  // begins, which would refuse the daemon's final flush at its stop.
  asio::awaitable<void> listen_for_flushes() {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!s_.flush_requests) {
      co_await wait_until_cancelled();
      co_return;
    }
    for (;;) {
      if (pending_ != Flush::None) {
        handled_->expires_at(asio::steady_timer::time_point::max());
        auto [ignored] = co_await handled_->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
        if (co_await cancellation_requested()) co_return;
        continue;
      }
      auto [ec, value] =
          co_await s_.flush_requests->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::experimental::error::channel_closed) {
        kLog.error("Couldn't read flush-events command. Channel is closed.");
        co_await wait_until_cancelled();
        co_return;
      }
      if (ec) co_return;  // cancelled: the reporter ends
      pending_ = value == kSingleFlush ? Flush::Single : Flush::Final;
      wake_->end_wait(/*batch=*/false);
    }
  }

  // A listener with nothing more to listen to waits for the reporter's end.
  asio::awaitable<void> wait_until_cancelled() {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    auto [ignored] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }

  asio::awaitable<void> loop() {
    // A graceful (total) cancellation ends the loop at its next wait, never mid-batch.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);
    ExponentialBackoff backoff{Duration::from_secs(1), Duration::from_secs(1),
                               Duration::from_secs(30), 2};
    for (;;) {
      const bool stop = co_await cancellation_requested();
      if (stop) co_return;
      co_await wait_out_pause();
      std::optional<size_t> remaining = co_await send_batch();
      if (remaining) {
        backoff.reset();
        if (*remaining > 0) {
          co_await let_batch_fill(*remaining);
          continue;
        }
        if (pending_ != Flush::None) {
          const size_t left = co_await s_.queue->size();
          if (left > 0) continue;
          const bool ended = co_await confirm_flush();
          if (ended) co_return;
        }
        // A look that a whole idle wait led to, with the queue empty again: the load has
        // stopped (or is a trickle), and the queue's kept chunks go back to the system.
        if (quiet_) s_.queue->release_spare_chunks();
        quiet_ = co_await wait(kEventIdlePoll, /*until_batch=*/true);
      } else {
        if (pending_ != Flush::None) {
          const size_t left = co_await s_.queue->size();
          if (left > 0 && log::enabled(log::Level::Error)) {
            std::string texts = co_await s_.queue->joined_texts();
            kLog.error("Unable to send all events. Events that could not be sent: {}", texts);
          }
          const bool ended = co_await confirm_flush();
          if (ended) co_return;
        }
        co_await wait(backoff.current);
        next_backoff(backoff);
      }
    }
  }

  static asio::awaitable<void> yield() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }

  // Before a follow-on batch: the work already waiting on the io threads runs first (the
  // exchanges whose events are on their way), round after round while it still adds events and
  // the batch is not full. Nothing waits on a timer and an idle queue goes out after one round,
  // but under load a batch carries up to 50 events instead of the few that arrived during the
  // previous call, and each call costs the proxy the same whatever it carries.
  asio::awaitable<void> let_batch_fill(size_t queued) {
    co_await yield();
    for (size_t round = 0; round < kMostFillRounds; ++round) {
      if (queued >= kEventBatchSize) co_return;
      const size_t now = co_await s_.queue->size();
      if (now <= queued) co_return;
      queued = now;
      co_await yield();
    }
  }
  static constexpr size_t kMostFillRounds = 64;

  asio::awaitable<void> wait_out_pause() {
    if (!s_.pause || !s_.pause->pause_detected()) co_return;
    kLog.info("Connection to Kestro Cloud broken. Waiting for connection to be reestablished.");
    auto connected = co_await with_timeout(*s_.clocks, kEventPauseWait,
                                           controlplane::connection_status::wait_until_connected());
    if (!connected) {
      kLog.warn("Connection to Kestro Cloud took too long to reestablish and timed out.");
    }
  }

  // The number of events still queued after a successful batch; nothing after a failure (its
  // line logged).
  asio::awaitable<std::optional<size_t>> send_batch() {
    kLog.debug("Looking for events to send...");
    EventQueue::BatchText batch = co_await s_.queue->oldest_batch_text(kEventBatchSize);
    if (batch.count == 0) co_return size_t{0};
    const size_t n = batch.count;
    kLog.info("Sending {} events with {} remaining.", n, batch.queued - n);
    Result<void> sent = co_await s_.client->report_events(std::move(batch.text));
    if (!sent) {
      kLog.error("Event dispatch error: {}",
                 fmt::format("Unable to log event: {}", sent.error().message()));
      co_return std::nullopt;
    }
    kLog.info("{} events sent successfully.", n);
    const size_t left = co_await s_.queue->remove_oldest(n);
    co_return left;
  }

  // Signals the pending flush's completion; true when the task is to end (a final flush).
  asio::awaitable<bool> confirm_flush() {
    const bool final_flush = pending_ == Flush::Final;
    pending_ = Flush::None;
    handled_->cancel();  // the listener takes the next request
    const auto& channel =
        final_flush ? s_.flush_events_completed : s_.single_flush_events_completed;
    bool delivered = false;
    if (channel) {
      std::tuple<boost::system::error_code> sent = co_await channel->async_send(
          boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
      delivered = !std::get<0>(sent);
    }
    if (!delivered) {
      kLog.debug("{} channel has been closed",
                 final_flush ? "flush_events_completed" : "single_flush_events_completed");
    }
    co_return final_flush;
  }

  // Until `delay` passes, a whole batch is queued (with `until_batch`: the idle wait, never a
  // failed batch's back-off) or a flush request has come, whichever is first; true when the
  // whole delay passed.
  asio::awaitable<bool> wait(Duration delay, bool until_batch = false) {
    if (pending_ != Flush::None) co_return false;
    auto ex = co_await asio::this_coro::executor;
    wake_->timer.expires_at(asio::steady_timer::time_point::max());
    wake_->armed = true;
    wake_->until_batch = until_batch;
    auto [order, woken, sleep_error, slept] =
        co_await asio::experimental::make_parallel_group(
            wake_->timer.async_wait(asio::deferred),
            asio::co_spawn(ex, sleep_cancellable(s_.clocks, delay), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    wake_->armed = false;
    (void)woken;
    co_return order[0] == 1 && !sleep_error && slept && pending_ == Flush::None;
  }

  EventReporterSettings s_;
  std::shared_ptr<Wake> wake_;
  std::unique_ptr<asio::steady_timer> handled_;  // cancelled as a flush is confirmed
  bool quiet_ = false;  // the last idle wait passed whole, with no batch and no flush request
  Flush pending_ = Flush::None;
};

}  // namespace

asio::awaitable<void> run_event_reporter(EventReporterSettings settings) {
  // A graceful (total) cancellation ends the reporter at its next wait, never mid-batch: the
  // group below hands it to the loop and the listener.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  Reporter reporter(std::move(settings));
  co_await reporter.run();
}

}  // namespace kestro::proxy
