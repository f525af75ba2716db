#pragma once
// The filter contract and the chain runner.
//
// A filter is a long-lived configuration object built once (its collaborators, caches and
// counters); its work keeps every per-exchange state in the context, never in the filter (one
// chain serves all exchanges, at once and from several threads). A filter never fails the chain:
// it records problems in the context and, to end the exchange early, stores a response with
// `respond_with_status`. The runner calls every filter in order, with no early exit.
//
// What is the same for every filter is the runner's: a filter declares in its `FilterEntry` the
// name of its "<name> filter start." and "<name> filter end." debug lines, their log target, and
// the inputs it needs (a request, a response, a directive). The runner writes the start line,
// ends the filter there when a need is unmet (writing the need's own line, if it has one, and no
// end line), runs the work, and writes the end line when the work reports it `Completed`.
//
// Most filters have nothing to wait for on most exchanges (nothing to inject, no body to read):
// the runner enters a filter's work through `start`, which does what needs no waiting and hands
// back the rest as an awaitable, or how it finished when it is done. Such an exchange costs the
// filter no coroutine frame. `apply` is the whole entry as one awaitable (lines, needs, work),
// for callers that run a single filter.

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/logging.hpp"
#include "proxy/exchange/exchange.hpp"

namespace kestro::proxy {

// One input a filter needs before it has work to do.
struct Need {
  bool needed = false;
  // Written at debug level when the input is missing; empty: nothing is written.
  std::string_view missing_line{};
};

// An input the filter needs, with the line that says why it ends without it (or none).
constexpr Need needed(std::string_view missing_line = {}) { return Need{true, missing_line}; }

// What the runner checks and writes for a filter. The needs are checked in this order: request,
// response, directive (the exchange's resolved directive).
struct FilterEntry {
  // The name in "<name> filter start." and "<name> filter end."; empty: neither line is written.
  std::string_view log_name{};
  // The target of those lines and of the needs' lines: the filter's own.
  log::Target log{""};
  Need request{};
  Need response{};
  Need directive{};
};

// How a filter's work ended: `Completed` is followed by the end line, `Stopped` is not (the work
// found nothing to do after all, or a step failed and was recorded).
enum class Finish : uint8_t { Completed, Stopped };

// What `start` hands back: the work done, or the rest of it to await.
using Started = std::variant<Finish, boost::asio::awaitable<Finish>>;

class Filter {
 public:
  virtual ~Filter() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual const FilterEntry& entry() const noexcept = 0;
  // The work, called only when the entry's needs are met.
  virtual Started start(ExchangeContext& context, WorkloadMessage& message) = 0;
  // The whole entry as the runner does it, run when awaited.
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message);
};

// A filter whose work never waits: `run` does it all, called by the runner without a coroutine.
class ImmediateFilter : public Filter {
 public:
  Started start(ExchangeContext& context, WorkloadMessage& message) final {
    return run(context, message);
  }

 protected:
  virtual Finish run(ExchangeContext& context, WorkloadMessage& message) = 0;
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
