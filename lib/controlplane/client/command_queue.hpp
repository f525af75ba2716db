#pragma once
// Command queues: the long-lived tasks that keep the agent attached to its tenant's control
// plane. A queue connects (connect_loop.hpp), runs the command stream with a fresh agent
// assessment (`run_command_queue`) and, when the stream ends, connects again: at once after a
// run without error or a run of at least 10 s, otherwise after a back-off of 1 ms doubling up to
// 10 s. A connect loop that could not load the platform's trust anchors counts as a failed run:
// the queue backs off and tries again; it never ends the task that runs it.
//
// - The global queue derives the tenancy from the token provider each time it connects,
//   publishes its connection process-wide and obeys a control channel of booleans: `false`
//   restarts it (tenancy again, connect again, back-off unchanged), `true` ends it.
// - The scoped queue serves the endpoint it is given, keeps its connection in the caller's
//   holder, signals its first connection once and ends when its cancellation token fires.
//
// Log target "kestro_controlplane::command_queue_starter".

#include <atomic>
#include <deque>
#include <mutex>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "assessment/environment.hpp"
#include "assessment/gathering_run.hpp"
#include "assessment/model.hpp"
#include "base/async_completion.hpp"
#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/client/client.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/transport/connect_loop.hpp"

namespace kestro::controlplane {

class TokenProviding;

// {"agent_assessment":"<the assessment's compact JSON as a string>"}: the command-stream request.
std::string command_stream_request(const assessment::AgentAssessment& assessment);

// One stream: the shared gatherer (made on first use), a fresh agent assessment with no collect
// requests (no host facts), the request text wrapping it, "Starting command queue...", then the
// command stream with a silence limit of 65 s, followed until it ends. Success or the stream's
// error. The assessment's environment facts come from `environment` (the process's).
boost::asio::awaitable<Status> run_command_queue(
    std::shared_ptr<assessment::AssessmentCache> cache, std::shared_ptr<ControlPlaneClient> client,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
    assessment::AssessmentGathererCell& gatherers =
        assessment::AssessmentGathererCell::process_wide(),
    const cli::EnvironmentReading& environment = *cli::process_environment());

// The global queue's control channel: a bounded queue of booleans, `false` restarts the queue,
// `true` stops it. Any thread may send; only the queue receives. A receive that is cancelled
// takes nothing, so a message sent while the queue is not waiting stays for its next wait.
// (Asio's own channel is not used: in Boost 1.81 a cancelled receive leaves a buffered channel
// refusing every later `try_send`.) The queue closes it when it ends, so a later send fails.
class ControlChannel {
 public:
  explicit ControlChannel(size_t capacity = 1) : state_(std::make_shared<State>(capacity)) {}

  // False when the channel is full or the queue has ended.
  bool try_send(bool message);
  void close();

  // Completes with (error, message): operation_aborted when cancelled, channel_closed once
  // closed. The completion runs on the handler's associated executor (the system executor for
  // a handler without one, such as a bare `deferred` in a parallel group: bind one).
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        Initiate{state_.get()}, token);
  }

 private:
  struct Waiter {
    uint64_t id = 0;
    Completion<boost::system::error_code, bool> complete;
  };
  struct State : std::enable_shared_from_this<State> {
    explicit State(size_t c) : capacity(c == 0 ? 1 : c) {}
    std::mutex mutex;
    size_t capacity;
    std::deque<bool> messages;
    std::optional<Waiter> waiter;
    uint64_t next_id = 0;
    bool closed = false;
    void cancel(uint64_t id);
  };
  // Holds a plain pointer: an initiation with owning members, made inside a coroutine's co_await
  // expression, can be destroyed twice by g++ 12. The caller keeps the channel alive.
  struct Initiate {
    State* state;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      Completion<boost::system::error_code, bool> complete(std::forward<Handler>(handler));
      std::unique_lock lock(state->mutex);
      if (!state->messages.empty()) {
        bool message = state->messages.front();
        state->messages.pop_front();
        lock.unlock();
        complete(boost::system::error_code(), message);
        return;
      }
      if (state->closed) {
        lock.unlock();
        complete(boost::asio::experimental::error::channel_closed, false);
        return;
      }
      uint64_t id = ++state->next_id;
      state->waiter = Waiter{id, std::move(complete)};
      lock.unlock();
      if (slot.is_connected()) {
        slot.assign(
            [s = state->shared_from_this(), id](boost::asio::cancellation_type) { s->cancel(id); });
      }
    }
  };
  std::shared_ptr<State> state_;
};

// Fired once from any thread; waits on it end when it fires.
class CancellationToken {
 public:
  explicit CancellationToken(boost::asio::any_io_executor executor);
  void cancel() const;
  bool is_cancelled() const noexcept;
  // Completes once the token has fired (at once if it has); can itself be cancelled.
  boost::asio::awaitable<void> cancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A one-shot signal with no value: sent once, or dropped unsent (the receiver then learns that
// nothing will come).
using FirstConnectionSignal = std::promise<void>;

// What the queues take from their surroundings besides their arguments.
struct CommandQueueEnvironment {
  std::shared_ptr<const Clocks> clocks = system_clocks();
  ConnectEnvironment connect;
  assessment::AssessmentGathererCell* gatherers = nullptr;  // null: the process-wide cell
};

boost::asio::awaitable<void> run_global_command_queue(
    std::shared_ptr<ControlPlaneClient> client, std::shared_ptr<TokenProviding> provider,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
    ControlPlaneConnectionSettings settings, std::shared_ptr<ControlChannel> control,
    CommandQueueEnvironment environment = {});

boost::asio::awaitable<void> run_scoped_command_queue(
    std::string endpoint, SharedConnectionHolder holder,
    std::shared_ptr<assessment::AssessmentCache> cache, std::shared_ptr<TokenProviding> provider,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
    ControlPlaneConnectionSettings settings, CancellationToken cancellation,
    FirstConnectionSignal first_connection, CommandQueueEnvironment environment = {});

// Starts the queues as tasks of their own (in the caller's tenant scope) and hands back their
// join handles: the global queue's completes after `true` on its control channel, the scoped
// queue's after its cancellation; either rethrows what ended the queue abnormally.
class CommandQueueStarting {
 public:
  virtual ~CommandQueueStarting() = default;
  virtual std::future<void> start_scoped_command_queue(
      std::string endpoint, SharedConnectionHolder holder,
      std::shared_ptr<assessment::AssessmentCache> cache, std::shared_ptr<TokenProviding> provider,
      std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
      const ControlPlaneConnectionSettings& settings, CancellationToken cancellation,
      FirstConnectionSignal first_connection) = 0;
  virtual std::future<void> start_global_command_queue(
      std::shared_ptr<ControlPlaneClient> client, std::shared_ptr<TokenProviding> provider,
      std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
      const ControlPlaneConnectionSettings& settings, std::shared_ptr<ControlChannel> control) = 0;
};

class CommandQueueStarter final : public CommandQueueStarting {
 public:
  explicit CommandQueueStarter(boost::asio::any_io_executor executor,
                               CommandQueueEnvironment environment = {})
      : executor_(std::move(executor)), environment_(std::move(environment)) {}

  std::future<void> start_scoped_command_queue(
      std::string endpoint, SharedConnectionHolder holder,
      std::shared_ptr<assessment::AssessmentCache> cache, std::shared_ptr<TokenProviding> provider,
      std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
      const ControlPlaneConnectionSettings& settings, CancellationToken cancellation,
      FirstConnectionSignal first_connection) override;
  std::future<void> start_global_command_queue(
      std::shared_ptr<ControlPlaneClient> client, std::shared_ptr<TokenProviding> provider,
      std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
      const ControlPlaneConnectionSettings& settings,
      std::shared_ptr<ControlChannel> control) override;

 private:
  boost::asio::any_io_executor executor_;
  CommandQueueEnvironment environment_;
};

}  // namespace kestro::controlplane
