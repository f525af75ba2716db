#pragma once
// The filter contract and the chain runner.
//
// A filter is a long-lived configuration object built once (its collaborators, caches and
// counters); `apply` does the per-exchange work, keeping every per-exchange state in the context,
// never in the filter (one chain serves all exchanges, at once and from several threads). A filter never fails
// the chain: it records problems in the context and, to end the exchange early, stores a
// response with `respond_with_status`. The runner calls every filter in order, with no early
// exit, so each filter decides from the context and the message whether it has work to do.

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "proxy/exchange.hpp"

namespace kestro::proxy {

class Filter {
 public:
  virtual ~Filter() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual boost::asio::awaitable<void> apply(ExchangeContext& context,
                                             WorkloadMessage& message) = 0;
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
