#pragma once
// A non-negative duration of u64 seconds plus nanoseconds below one billion, with saturating
// arithmetic. It can hold more than std::chrono::nanoseconds; conversions to timers clamp.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace kestro {

class Duration {
 public:
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr Duration() = default;
  // `nanos` at or above one second carries into the seconds (saturating).
  constexpr Duration(uint64_t secs, uint32_t nanos) {
    uint64_t carry = nanos / kNanosPerSecond;
    nanos_ = nanos % kNanosPerSecond;
    if (secs > std::numeric_limits<uint64_t>::max() - carry) {
      *this = max();
    } else {
      secs_ = secs + carry;
    }
  }

  static constexpr Duration zero() { return {}; }
  static constexpr Duration max() {
    Duration d;
    d.secs_ = std::numeric_limits<uint64_t>::max();
    d.nanos_ = kNanosPerSecond - 1;
    return d;
  }
  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u};
  }
  static constexpr Duration from_micros(uint64_t us) {
    return {us / 1'000'000, static_cast<uint32_t>(us % 1'000'000) * 1000u};
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return {ns / kNanosPerSecond, static_cast<uint32_t>(ns % kNanosPerSecond)};
  }
  // Negative chrono durations become zero.
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration{} : from_nanos(static_cast<uint64_t>(ns));
  }

  constexpr uint64_t secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Clamped to the range of std::chrono::nanoseconds.
  constexpr std::chrono::nanoseconds to_chrono() const {
    constexpr uint64_t kMaxSecs =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kNanosPerSecond;
    if (secs_ >= kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<int64_t>(secs_ * kNanosPerSecond + nanos_));
  }
  // Whole milliseconds, saturating.
  constexpr uint64_t as_millis_saturating() const {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (secs_ > (kMax - 999) / 1000) return kMax;
    return secs_ * 1000 + nanos_ / 1'000'000;
  }

  constexpr Duration saturating_add(Duration o) const {
    uint32_t n = nanos_ + o.nanos_;  // below 2e9: fits
    uint64_t carry = n >= kNanosPerSecond ? 1 : 0;
    if (carry) n -= kNanosPerSecond;
    uint64_t s = 0;
    if (__builtin_add_overflow(secs_, o.secs_, &s) || __builtin_add_overflow(s, carry, &s)) {
      return max();
    }
    Duration d;
    d.secs_ = s;
    d.nanos_ = n;
    return d;
  }
  // Zero when `o` is larger.
  constexpr Duration saturating_sub(Duration o) const {
    if (*this <= o) return {};
    uint64_t s = secs_ - o.secs_;
    uint32_t n;
    if (nanos_ >= o.nanos_) {
      n = nanos_ - o.nanos_;
    } else {
      --s;
      n = nanos_ + kNanosPerSecond - o.nanos_;
    }
    Duration d;
    d.secs_ = s;
    d.nanos_ = n;
    return d;
  }
  constexpr Duration saturating_mul(uint32_t factor) const {
    uint64_t nano_product = static_cast<uint64_t>(nanos_) * factor;
    uint64_t carry = nano_product / kNanosPerSecond;
    uint64_t s = 0;
    if (__builtin_mul_overflow(secs_, static_cast<uint64_t>(factor), &s) ||
        __builtin_add_overflow(s, carry, &s)) {
      return max();
    }
    Duration d;
    d.secs_ = s;
    d.nanos_ = static_cast<uint32_t>(nano_product % kNanosPerSecond);
    return d;
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;

 private:
  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

}  // namespace kestro
