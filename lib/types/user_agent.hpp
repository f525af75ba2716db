#pragma once
// The one process-wide user-agent value that the system's own HTTP clients send as their
// "user-agent" header: "Kestro/1.35.6259" until the program names itself with `set_user_agent`.
// Readers and the writer take the same asynchronous lock.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kestro::types {

inline constexpr std::string_view kProgramVersion = "1.35.6259";

// A header value: its bytes and whether it is sensitive (never, for the user agent).
struct UserAgent {
  std::string value;
  bool sensitive = false;
  friend bool operator==(const UserAgent&, const UserAgent&) = default;
};

// A copy of the current value.
boost::asio::awaitable<UserAgent> get_user_agent();

// Replaces the value with "<product name>/1.35.6259". The text is checked before the lock is
// taken; a text that is no valid header value is a programming fault and stops the process with
// "Failure to interpret as an HTTP header value.".
boost::asio::awaitable<void> set_user_agent(std::string_view product_name);

}  // namespace kestro::types
