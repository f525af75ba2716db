#pragma once
// The filter contract and the chain runner.
//
// A filter is a long-lived configuration object built once (its collaborators, caches and
// counters); `apply` does the per-exchange work, keeping every per-exchange state in the context,
// never in the filter (one chain serves all exchanges, at once and from several threads). A filter never fails
// the chain: it records problems in the context and, to end the exchange early, stores a
// response with `respond_with_status`. The runner calls every filter in order, with no early
// exit, so each filter decides from the context and the message whether it has work to do.
//
// Most filters have nothing to wait for on most exchanges (nothing to inject, no body to read):
// the runner enters a filter through `start`, which does the work that needs no waiting and
// hands back the rest as an awaitable, or nothing when the filter is done. Such an exchange
// costs the filter no coroutine frame. `apply` is the whole work as one awaitable (what `start`
// does, then what it hands back), for callers that run a single filter.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "proxy/exchange/exchange.hpp"

namespace kestro::proxy {

class Filter {
 public:
  virtual ~Filter() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual boost::asio::awaitable<void> apply(ExchangeContext& context,
                                             WorkloadMessage& message) = 0;
  // The runner's entry. By default all the work is left to await.
  virtual std::optional<boost::asio::awaitable<void>> start(ExchangeContext& context,
                                                            WorkloadMessage& message) {
    return apply(context, message);
  }
};

// `apply` of a filter that overrides `start`: runs it when awaited and awaits what it hands back.
boost::asio::awaitable<void> apply_started(Filter& filter, ExchangeContext& context,
                                           WorkloadMessage& message);

// A filter that overrides `start`: its `apply` is `apply_started`.
class StartedFilter : public Filter {
 public:
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) final {
    return apply_started(*this, context, message);
  }
};

// A filter whose work never waits: `run` does it all, called by the runner without a coroutine.
class ImmediateFilter : public Filter {
 public:
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) final;
  std::optional<boost::asio::awaitable<void>> start(ExchangeContext& context,
                                                    WorkloadMessage& message) final {
    run(context, message);
    return std::nullopt;
  }

 protected:
  virtual void run(ExchangeContext& context, WorkloadMessage& message) = 0;
};

using FilterChain = std::vector<std::unique_ptr<Filter>>;

enum class ChainSide : uint8_t { Request, Response };

// Runs every filter of `chain` in order and, at debug level, logs "Processed request in: {}" (or
// "response") with the elapsed monotonic time in the duration's debug form.
boost::asio::awaitable<void> run_chain(const FilterChain& chain, ChainSide side,
                                       const Clocks& clocks, ExchangeContext& context,
                                       WorkloadMessage& message);

// "0ns", "850ns", "12.5µs", "1.234ms", "2.000001s": the unit chosen by magnitude, trailing
// zeros of the fraction dropped.
std::string debug_duration(Duration d);

}  // namespace kestro::proxy
