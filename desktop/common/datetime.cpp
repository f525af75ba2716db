#include "desktop/common/datetime.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/civil_time.hpp"

namespace kestro::desktop {
namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

void append_digits(std::string& out, uint64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }
  // Exactly `n` digits.
  std::string_view digits(int n, unsigned& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return kTooShort;
      char c = text_[pos_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return {};
  }
  std::string_view expect(char c) {
    if (at_end()) return kTooShort;
    if (text_[pos_] != c) return kInvalid;
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

void append_rfc3339(std::string& out, SystemTime time, UtcSuffix suffix) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  constexpr int64_t kPerDay = int64_t{86400} * 1'000'000'000;
  int64_t days = ns / kPerDay;
  int64_t rem = ns % kPerDay;
  if (rem < 0) {
    rem += kPerDay;
    --days;
  }
  const CivilDate c = civil_from_days(days);
  const uint64_t secs = static_cast<uint64_t>(rem) / 1'000'000'000;
  const uint64_t frac = static_cast<uint64_t>(rem) % 1'000'000'000;
  if (c.year < 0 || c.year > 9999) {
    // Outside the four-digit years (not reachable with a 64-bit nanosecond clock).
    out += std::to_string(c.year);
  } else {
    append_digits(out, static_cast<uint64_t>(c.year), 4);
  }
  out += '-';
  append_digits(out, c.month, 2);
  out += '-';
  append_digits(out, c.day, 2);
  out += 'T';
  append_digits(out, secs / 3600, 2);
  out += ':';
  append_digits(out, secs / 60 % 60, 2);
  out += ':';
  append_digits(out, secs % 60, 2);
  if (frac != 0) {
    out += '.';
    if (frac % 1'000'000 == 0) {
      append_digits(out, frac / 1'000'000, 3);
    } else if (frac % 1000 == 0) {
      append_digits(out, frac / 1000, 6);
    } else {
      append_digits(out, frac, 9);
    }
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
}

std::string format_rfc3339(SystemTime time, UtcSuffix suffix) {
  std::string out;
  out.reserve(36);
  append_rfc3339(out, time, suffix);
  return out;
}

Result<SystemTime> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view e;
  auto fail = [](std::string_view m) { return kestro::fail(std::string(m)); };
  if (!(e = s.digits(4, year)).empty()) return fail(e);
  if (!(e = s.expect('-')).empty()) return fail(e);
  if (!(e = s.digits(2, month)).empty()) return fail(e);
  if (!(e = s.expect('-')).empty()) return fail(e);
  if (!(e = s.digits(2, day)).empty()) return fail(e);
  if (s.at_end()) return fail(kTooShort);
  if (char sep = s.peek(); sep == 'T' || sep == 't' || sep == ' ') {
    s.advance();
  } else {
    return fail(kInvalid);
  }
  if (!(e = s.digits(2, hour)).empty()) return fail(e);
  if (!(e = s.expect(':')).empty()) return fail(e);
  if (!(e = s.digits(2, minute)).empty()) return fail(e);
  if (!(e = s.expect(':')).empty()) return fail(e);
  if (!(e = s.digits(2, second)).empty()) return fail(e);
  uint64_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.advance();
    int count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<uint64_t>(s.peek() - '0');
      ++count;
      s.advance();
    }
    if (count == 0) return fail(s.at_end() ? kTooShort : kInvalid);
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (s.at_end()) return fail(kTooShort);
  int64_t offset_secs = 0;
  char z = s.peek();
  if (z == 'Z' || z == 'z') {
    s.advance();
  } else if (z == '+' || z == '-') {
    s.advance();
    unsigned oh = 0, om = 0;
    if (!(e = s.digits(2, oh)).empty()) return fail(e);
    if (!(e = s.expect(':')).empty()) return fail(e);
    if (!(e = s.digits(2, om)).empty()) return fail(e);
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    offset_secs = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (z == '-') offset_secs = -offset_secs;
  } else {
    return fail(kInvalid);
  }
  if (!s.at_end()) return fail(kTooLong);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return fail(kOutOfRange);
  if (day > days_in_month(year, month)) return fail(kOutOfRange);
  if (second == 60) {
    // A leap second: the last instant of its minute.
    second = 59;
    nanos = 999'999'999;
  }
  const int64_t days = days_from_civil(year, month, day);
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  // The clock counts nanoseconds in 64 bits: about 1677-09-21 to 2262-04-11.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail(kOutOfRange);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::nanoseconds(secs * 1'000'000'000 + static_cast<int64_t>(nanos))));
}

}  // namespace kestro::desktop
