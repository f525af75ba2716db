#include "controlplane/client/command_queue.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "assessment/cache.hpp"
#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "controlplane/transport/constants.hpp"
#include "controlplane/tokens/tenancy_resolution.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "json/writer.hpp"
#include "types/tenant_scope.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog{"kestro_controlplane::command_queue_starter"};

ExponentialBackoff queue_backoff() {
  return ExponentialBackoff{kQueueBackoffInitial, kQueueBackoffInitial, kQueueBackoffMax,
                            kQueueBackoffFactor};
}

bool long_run(const Clocks& clocks, MonotonicTime started) {
  return Duration::from_chrono(clocks.monotonic_now() - started) >= kQueueLongRun;
}

template <class T>
using Phase = decltype(kestro::detail::wrap_optional(std::declval<asio::awaitable<T>>()));
template <class T>
using PhaseValue = typename Phase<T>::value_type::value_type;

// The global queue's race of one phase against the control channel: the phase's value, or the
// control message that came first. A message taken in the same instant as the phase completed
// is not lost: it decides the next race as soon as that race starts.
template <class T>
asio::awaitable<std::variant<PhaseValue<T>, bool>> race_control(asio::awaitable<T> phase,
                                                                ControlChannel* control,
                                                                std::optional<bool>& pending) {
  using Outcome = std::variant<PhaseValue<T>, bool>;
  if (pending) {
    bool message = *pending;
    pending.reset();
    co_return Outcome(std::in_place_index<1>, message);
  }
  auto wrapped = kestro::detail::wrap_optional(std::move(phase));
  if (!control) {
    auto value = co_await std::move(wrapped);
    co_return Outcome(std::in_place_index<0>, std::move(*value));
  }
  auto ex = co_await asio::this_coro::executor;
  // The receive is bound to this executor: its completion cancels the phase, and that has to
  // happen here. Unbound, a send from another thread completed it on the system executor, whose
  // cancellation raced the phase's own steps on this executor and was now and then lost.
  auto [order, phase_error, phase_value, control_error, message] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(wrapped), asio::deferred),
          control->async_receive(asio::bind_executor(ex, asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (phase_error) std::rethrow_exception(phase_error);
    if (!control_error) pending = message;
    co_return Outcome(std::in_place_index<0>, std::move(*phase_value));
  }
  // A channel that someone closed after all can send nothing more: the queue ends.
  if (control_error) co_return Outcome(std::in_place_index<1>, true);
  co_return Outcome(std::in_place_index<1>, message);
}

// The scoped queue's wait: the operation's value, or none when the token fired first (at once,
// without starting the operation, when it already has). The operation is checked first.
template <class T>
asio::awaitable<std::optional<PhaseValue<T>>> until_cancelled(asio::awaitable<T> op,
                                                              const CancellationToken& token) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, op_value, token_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, kestro::detail::wrap_optional(std::move(op)), asio::deferred),
          asio::co_spawn(ex, token.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)token_error;
  if (order[0] != 0) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(*op_value);
}

}  // namespace

std::string command_stream_request(const assessment::AgentAssessment& assessment) {
  std::string text;
  text.reserve(128);
  assessment.serialize(text);
  std::string request;
  request.reserve(128);
  json::JsonWriter writer(request, json::NumberForm::standard);
  writer.begin_object().key("agent_assessment").string(text).end_object();
  return request;
}

asio::awaitable<Status> run_command_queue(
    std::shared_ptr<assessment::AssessmentCache> cache, std::shared_ptr<ControlPlaneClient> client,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
    assessment::AssessmentGathererCell& gatherers, const cli::EnvironmentReading& environment) {
  // A caller without a cache of its own gathers with the process's.
  if (!cache) cache = assessment::AssessmentCache::global();
  auto gatherer = co_await gatherers.get(*parameters);
  assessment::AgentAssessment assessment = co_await assessment::gather_agent_assessment(
      std::move(cache), nullptr, std::move(gatherer), environment, *parameters);
  std::string request = command_stream_request(assessment);
  kLog.info("Starting command queue...");
  auto outcome = co_await client->get_commands(std::move(request), kCommandStreamSilenceSecs);
  if (!outcome) co_return pass_error(outcome);
  co_return Status{};
}

bool ControlChannel::try_send(bool message) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return false;
  if (state_->waiter) {
    auto waiter = std::move(*state_->waiter);
    state_->waiter.reset();
    lock.unlock();
    waiter.complete(boost::system::error_code(), message);
    return true;
  }
  if (state_->messages.size() >= state_->capacity) return false;
  state_->messages.push_back(message);
  return true;
}

void ControlChannel::close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  if (!state_->waiter) return;
  auto waiter = std::move(*state_->waiter);
  state_->waiter.reset();
  lock.unlock();
  waiter.complete(asio::experimental::error::channel_closed, false);
}

void ControlChannel::State::cancel(uint64_t id) {
  std::unique_lock lock(mutex);
  if (!waiter || waiter->id != id) return;  // already completed
  auto w = std::move(*waiter);
  waiter.reset();
  lock.unlock();
  w.complete(asio::error::operation_aborted, false);
}

struct CancellationToken::State {
  explicit State(asio::any_io_executor executor) : channel(std::move(executor), 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::atomic<bool> fired{false};
};

CancellationToken::CancellationToken(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

void CancellationToken::cancel() const {
  state_->fired.store(true);
  state_->channel.close();  // completes every waiting receive
}

bool CancellationToken::is_cancelled() const noexcept { return state_->fired.load(); }

asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  if (state->fired.load()) co_return;
  auto [error] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)error;
}

asio::awaitable<void> run_global_command_queue(
    std::shared_ptr<ControlPlaneClient> client, std::shared_ptr<TokenProviding> provider,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
    ControlPlaneConnectionSettings settings, std::shared_ptr<ControlChannel> control,
    CommandQueueEnvironment environment) {
  // However the queue ends, later sends fail, so the owner learns that it has gone.
  struct CloseOnExit {
    ControlChannel* channel;
    ~CloseOnExit() {
      if (channel) channel->close();
    }
  } close_on_exit{control.get()};
  const auto clocks = environment.clocks;
  assessment::AssessmentGathererCell& gatherers =
      environment.gatherers ? *environment.gatherers
                            : assessment::AssessmentGathererCell::process_wide();
  ExponentialBackoff backoff = queue_backoff();
  std::optional<bool> pending;
  for (;;) {
    auto tenancy = co_await resolve_tenancy(clocks, kQueueTenancyMaxBackoff, *provider);
    const std::string url = tenancy->ec_url();
    kLog.debug("Connecting to Kestro Cloud at {}", url);

    auto connecting =
        connect_and_publish_control_plane(url, settings, provider, environment.connect);
    auto connected = co_await race_control(std::move(connecting), control.get(), pending);
    if (connected.index() == 1) {
      if (std::get<1>(connected)) co_return;
      continue;
    }

    const MonotonicTime started = clocks->monotonic_now();
    // A connection that could not even be attempted is retried after the back-off.
    Status outcome = std::move(std::get<0>(connected));
    if (outcome) {
      // Every run of the global queue gathers with the process-wide assessment cache.
      auto running =
          run_command_queue(assessment::AssessmentCache::global(), client, parameters, gatherers);
      auto ran = co_await race_control(std::move(running), control.get(), pending);
      if (ran.index() == 1) {
        if (std::get<1>(ran)) co_return;
        continue;
      }
      outcome = std::move(std::get<0>(ran));
      if (outcome) continue;
    }
    kLog.warn("Command queue exited: {}", outcome.error().message());
    if (long_run(*clocks, started)) {
      backoff.reset();
      continue;
    }
    auto sleeping = clocks->sleep_for(backoff.current);
    auto slept = co_await race_control(std::move(sleeping), control.get(), pending);
    if (slept.index() == 1) {
      if (std::get<1>(slept)) co_return;
      continue;
    }
    next_backoff(backoff);
  }
}

asio::awaitable<void> run_scoped_command_queue(
    std::string endpoint, SharedConnectionHolder holder,
    std::shared_ptr<assessment::AssessmentCache> cache, std::shared_ptr<TokenProviding> provider,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
    ControlPlaneConnectionSettings settings, CancellationToken cancellation,
    FirstConnectionSignal first_connection, CommandQueueEnvironment environment) {
  const auto clocks = environment.clocks;
  assessment::AssessmentGathererCell& gatherers =
      environment.gatherers ? *environment.gatherers
                            : assessment::AssessmentGathererCell::process_wide();
  ExponentialBackoff backoff = queue_backoff();
  bool signalled = false;
  for (;;) {
    kLog.debug("Connecting to Kestro Cloud at {}", endpoint);
    auto connecting = connect_to_control_plane(endpoint, settings, provider, environment.connect);
    auto channel = co_await until_cancelled(std::move(connecting), cancellation);
    if (!channel) {
      kLog.debug("Command queue for '{}' cancelled while connecting", endpoint);
      co_return;
    }
    const MonotonicTime started = clocks->monotonic_now();
    // A connection that could not even be attempted is retried after the back-off.
    Status outcome;
    if (!*channel) {
      outcome = pass_error(*channel);
    } else {
      {
        auto guard = co_await holder->mutex.lock();
        holder->channel = std::move(**channel);
      }
      holder->publications.publish();
      if (!signalled) {
        signalled = true;
        first_connection.set_value();
      }

      auto client = std::make_shared<DefaultControlPlaneClient>(holder, clocks);
      auto running = run_command_queue(cache, std::move(client), parameters, gatherers);
      auto ran = co_await until_cancelled(std::move(running), cancellation);
      if (!ran) {
        kLog.debug("Command queue for '{}' cancelled", endpoint);
        co_return;
      }
      if (*ran) continue;
      outcome = std::move(*ran);
    }
    kLog.warn("Command queue exited: {}", outcome.error().message());
    if (long_run(*clocks, started)) {
      backoff.reset();
      continue;
    }
    auto sleeping = clocks->sleep_for(backoff.current);
    auto slept = co_await until_cancelled(std::move(sleeping), cancellation);
    if (!slept) {
      kLog.debug("Command queue for '{}' cancelled during backoff", endpoint);
      co_return;
    }
    next_backoff(backoff);
  }
}

std::future<void> CommandQueueStarter::start_scoped_command_queue(
    std::string endpoint, SharedConnectionHolder holder,
    std::shared_ptr<assessment::AssessmentCache> cache, std::shared_ptr<TokenProviding> provider,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
    const ControlPlaneConnectionSettings& settings, CancellationToken cancellation,
    FirstConnectionSignal first_connection) {
  kLog.debug("Starting Command Queue. Tavel Controller at {}", endpoint);
  auto queue =
      run_scoped_command_queue(std::move(endpoint), std::move(holder), std::move(cache),
                               std::move(provider), std::move(parameters), settings,
                               std::move(cancellation), std::move(first_connection), environment_);
  return types::spawn_in_tenant_scope(executor_, std::move(queue), asio::use_future);
}

std::future<void> CommandQueueStarter::start_global_command_queue(
    std::shared_ptr<ControlPlaneClient> client, std::shared_ptr<TokenProviding> provider,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters,
    const ControlPlaneConnectionSettings& settings, std::shared_ptr<ControlChannel> control) {
  auto queue =
      run_global_command_queue(std::move(client), std::move(provider), std::move(parameters),
                               settings, std::move(control), environment_);
  return types::spawn_in_tenant_scope(executor_, std::move(queue), asio::use_future);
}

}  // namespace kestro::controlplane
