#include "proxy/exchange/filter.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"kestro_proxy::filter_chain"};

// `whole` units and a fraction of `frac` in units of 10^-digits, trailing zeros dropped.
std::string with_fraction(uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::string debug_duration(Duration d) {
  uint64_t secs = d.secs();
  uint64_t nanos = d.subsec_nanos();
  if (secs > 0) return with_fraction(secs, nanos, 9, "s");
  if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
  return fmt::format("{}ns", nanos);
}

asio::awaitable<void> apply_started(Filter& filter, ExchangeContext& context,
                                    WorkloadMessage& message) {
  std::optional<asio::awaitable<void>> rest = filter.start(context, message);
  if (rest) co_await std::move(*rest);
}

asio::awaitable<void> ImmediateFilter::apply(ExchangeContext& context, WorkloadMessage& message) {
  run(context, message);
  co_return;
}

asio::awaitable<void> run_chain(const FilterChain& chain, ChainSide side, const Clocks& clocks,
                                ExchangeContext& context, WorkloadMessage& message) {
  const bool timed = log::enabled(log::Level::Debug);
  MonotonicTime start = timed ? clocks.monotonic_now() : MonotonicTime{};
  for (const auto& filter : chain) {
    std::optional<asio::awaitable<void>> rest = filter->start(context, message);
    if (rest) co_await std::move(*rest);
  }
  if (timed) {
    std::string elapsed = debug_duration(Duration::from_chrono(clocks.monotonic_now() - start));
    if (side == ChainSide::Request) {
      kLog.debug("Processed request in: {}", elapsed);
    } else {
      kLog.debug("Processed response in: {}", elapsed);
    }
  }
}

}  // namespace kestro::proxy
