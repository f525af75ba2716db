#pragma once
// RFC 3339 date-times of the desktop's own JSON (IPC messages, stored credentials).
//
// Written in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction only when the sub-second part is not zero
// (3, 6 or 9 digits: the fewest that hold it exactly), then "Z" (messages) or "+00:00" (the
// stored credential form). Read: a four-digit year, month, day, "T", "t" or a space, hours,
// minutes, seconds with an optional fraction of any length (digits past the ninth are dropped),
// then "Z", "z" or a numeric offset; the instant is converted to UTC. A second of 60 (a leap
// second) is read as the last nanosecond of its minute.

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace kestro::desktop {

enum class UtcSuffix : uint8_t { Z, NumericOffset };

std::string format_rfc3339(SystemTime time, UtcSuffix suffix = UtcSuffix::Z);
void append_rfc3339(std::string& out, SystemTime time, UtcSuffix suffix = UtcSuffix::Z);

// The instant, or an error with one of the parser's messages: "input contains invalid
// characters", "premature end of input", "trailing input", "input is out of range".
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace kestro::desktop
