#pragma once
// Token expiry instants: whole UTC seconds within the calendar range a token may name, the expiry
// rule shared by every token source, and the refresh margin.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace kestro::controlplane {

// An instant in whole seconds since the Unix epoch, UTC.
using UtcSeconds = std::chrono::sys_seconds;

// The representable instants: proleptic Gregorian years -262143 to +262142.
inline constexpr int64_t kMinUtcSecs = -8334601228800;
inline constexpr int64_t kMaxUtcSecs = 8210266876799;
// The largest whole number of seconds a millisecond-resolution duration holds.
inline constexpr int64_t kMaxExpiresInSecs = 9223372036854775;
// A token is refreshed this long before it expires.
inline constexpr int64_t kRefreshMarginSecs = 5;

constexpr bool is_representable(int64_t secs) noexcept {
  return secs >= kMinUtcSecs && secs <= kMaxUtcSecs;
}

// "YYYY-MM-DD HH:MM:SS UTC"; years outside 0..9999 carry their sign ("+10000-01-01 ...").
std::string format_utc(int64_t secs);

// The expiry of a token received at `base` with lifetime `expires_in` and claim `exp`: the
// earlier of base + expires_in and exp, exp alone when the sum cannot be formed, or the error of
// the sum when there is no usable exp. Errors:
//   "The access token expires_in period is invalid: {expires_in}"
//   "The given timestamp is invalid: {base}"
//   "The access token expiration date could not be calculated: {base as format_utc} + {expires_in}"
Result<UtcSeconds> compute_expires_at(int64_t base, std::optional<int64_t> exp, int64_t expires_in);

// Whether `now` is at or after `expires_at` minus the refresh margin (the margin is dropped when
// the subtraction leaves the representable range).
bool is_expiring(UtcSeconds expires_at, SystemTime now) noexcept;

// The whole seconds of a wall-clock time (rounded down).
int64_t unix_seconds(SystemTime time) noexcept;

}  // namespace kestro::controlplane
