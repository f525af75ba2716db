#pragma once
// The JSON readers of the desktop's own value types (date-times, ports, socket addresses), shared
// by the IPC messages and the credential records.

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "desktop/common/datetime.hpp"
#include "json/record.hpp"
#include "json/record_writer.hpp"
#include "types/tenancy_json.hpp"

namespace kestro::desktop {

inline constexpr std::string_view kRfc3339Expecting = "an RFC 3339 formatted date and time string";

// An instant from a string holding an RFC 3339 date-time (any offset).
struct DateTimeReader {
  template <class Source>
  static bool read(Source& src, SystemTime& out) {
    std::string_view text;
    if (!src.read_string(text, kRfc3339Expecting)) return false;
    auto parsed = parse_rfc3339(text);
    if (!parsed) return src.fail_data(parsed.error().message());
    out = *parsed;
    return true;
  }
};

// A TCP port from 1 to 65535 ("a nonzero u16").
struct NonzeroPortReader {
  static constexpr std::string_view kExpecting = "a nonzero u16";
  template <class Source>
  static bool read(Source& src, uint16_t& out) {
    uint64_t v = 0;
    if (!src.read_unsigned(v, 65535, kExpecting)) return false;
    if (v == 0)
      return src.fail_data(json::invalid_value_message(json::Unexpected::of_u64(0), kExpecting));
    out = static_cast<uint16_t>(v);
    return true;
  }
};

// "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

struct SocketAddressReader {
  template <class Source>
  static bool read(Source& src, boost::asio::ip::tcp::endpoint& out) {
    std::string_view text;
    if (!src.read_string(text, "socket address")) return false;
    auto parsed = parse_socket_address(text);
    if (!parsed) return src.fail_data("invalid socket address syntax");
    out = *parsed;
    return true;
  }
};

}  // namespace kestro::desktop
