#include "proxy/exchange/filter.hpp"

#include <optional>
#include <variant>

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

// The start line and the needs: whether the filter's work is to run.
bool admit(const FilterEntry& entry, const ExchangeContext& context,
           const WorkloadMessage& message) {
  if (!entry.log_name.empty()) entry.log.debug("{} filter start.", entry.log_name);
  const Need* missing = nullptr;
  if (entry.request.needed && !message.request) {
    missing = &entry.request;
  } else if (entry.response.needed && !message.response) {
    missing = &entry.response;
  } else if (entry.directive.needed && !context.resolved.directive) {
    missing = &entry.directive;
  }
  if (missing == nullptr) return true;
  if (!missing->missing_line.empty()) entry.log.debug("{}", missing->missing_line);
  return false;
}

void finish(const FilterEntry& entry, Finish how) {
  if (how == Finish::Completed && !entry.log_name.empty()) {
    entry.log.debug("{} filter end.", entry.log_name);
  }
}

// Enters `filter`: what is settled without waiting is done and logged here; what is left to
// await is handed back, to be followed by `finish`.
std::optional<asio::awaitable<Finish>> enter(Filter& filter, const FilterEntry& entry,
                                             ExchangeContext& context, WorkloadMessage& message) {
  if (!admit(entry, context, message)) return std::nullopt;
  Started started = filter.start(context, message);
  if (const Finish* done = std::get_if<Finish>(&started)) {
    finish(entry, *done);
    return std::nullopt;
  }
  return std::move(std::get<asio::awaitable<Finish>>(started));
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

asio::awaitable<void> Filter::apply(ExchangeContext& context, WorkloadMessage& message) {
  const FilterEntry& entry = this->entry();
  std::optional<asio::awaitable<Finish>> rest = enter(*this, entry, context, message);
  if (rest) finish(entry, co_await std::move(*rest));
}

asio::awaitable<void> run_chain(const FilterChain& chain, ChainSide side, const Clocks& clocks,
                                ExchangeContext& context, WorkloadMessage& message) {
  const bool timed = log::enabled(log::Level::Debug);
  MonotonicTime start = timed ? clocks.monotonic_now() : MonotonicTime{};
  for (const auto& filter : chain) {
    const FilterEntry& entry = filter->entry();
    std::optional<asio::awaitable<Finish>> rest = enter(*filter, entry, context, message);
    if (rest) finish(entry, co_await std::move(*rest));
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
