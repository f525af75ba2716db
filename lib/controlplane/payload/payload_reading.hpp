#pragma once
// What every payload reader of this library shares: reading a whole text as one record, and the
// masking of the values that a reading error would otherwise quote.
//
// The reader's invalid-type and invalid-value messages quote the offending string
// (`invalid type: string "abc", expected i64`). In a payload that carries credentials or tokens
// that string may be one (a token in the wrong array position), and the caller puts the message
// into its own error text and log line. Readers of such payloads therefore give the message with
// every quoted string replaced by `"<redacted>"`; kinds, keys and positions stay as they are.

#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/record.hpp"

namespace kestro::controlplane {

// `message` with the contents of every quoted string value (`string "..."`) replaced.
std::string mask_quoted_strings(std::string_view message);

// Reads a whole text as one T; a failure's message quotes no string value.
template <class T, class Reader = json::JsonRead<T>>
Result<T> read_secret_payload(std::string_view text) {
  auto result = json::read_json<T, Reader>(text);
  if (!result) return fail(json::JsonError::read, mask_quoted_strings(result.error().message()));
  return result;
}

}  // namespace kestro::controlplane
