#include "controlplane/tokens/token_expiry.hpp"

#include <fmt/format.h>

#include "base/civil_time.hpp"

namespace kestro::controlplane {

std::string format_utc(int64_t secs) {
  const int64_t days = floor_days(secs);
  int64_t rest = secs - days * 86400;
  CivilDate date = civil_from_days(days);
  std::string year = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                         : fmt::format("{:+05}", date.year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, date.month, date.day,
                     rest / 3600, rest / 60 % 60, rest % 60);
}

Result<UtcSeconds> compute_expires_at(int64_t base, std::optional<int64_t> exp,
                                      int64_t expires_in) {
  Result<UtcSeconds> candidate = fail("");
  if (expires_in > kMaxExpiresInSecs || expires_in < -kMaxExpiresInSecs) {
    candidate = fail(fmt::format("The access token expires_in period is invalid: {}", expires_in));
  } else if (!is_representable(base)) {
    candidate = fail(fmt::format("The given timestamp is invalid: {}", base));
  } else if (int64_t sum = base + expires_in; !is_representable(sum)) {
    candidate =
        fail(fmt::format("The access token expiration date could not be calculated: {} + {}",
                         format_utc(base), expires_in));
  } else {
    candidate = UtcSeconds(std::chrono::seconds(sum));
  }
  if (exp && is_representable(*exp)) {
    UtcSeconds at{std::chrono::seconds(*exp)};
    if (!candidate || at < *candidate) return at;
  }
  return candidate;
}

bool is_expiring(UtcSeconds expires_at, SystemTime now) noexcept {
  int64_t at = expires_at.time_since_epoch().count();
  int64_t deadline = is_representable(at - kRefreshMarginSecs) ? at - kRefreshMarginSecs : at;
  // The deadline is a whole second, so comparing the whole seconds of now is exact.
  return unix_seconds(now) >= deadline;
}

int64_t unix_seconds(SystemTime time) noexcept {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace kestro::controlplane
