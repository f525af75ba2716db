#pragma once
// Naming the application protocol of a pass-through tunnel from its first bytes, without ever
// waiting: one read attempt of at most 8 bytes per side, and the bytes read are replayed.
//
// Client side: an HTTP method with its space, a Postgres start-up / SSL / cancel request (8
// bytes), or a Redis array header ("*" and a digit). Server side, only when the client was not
// identified: a MySQL greeting (sequence 0, protocol version 10).

#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/exchange/streams.hpp"

namespace kestro::proxy {

enum class IdentifiedProtocol : uint8_t {
  Http = 0,
  Postgres = 1,
  Redis = 2,
  Mysql = 3,
  Unidentified = 4
};

// "http", "postgres", "redis", "mysql"; nothing for an unidentified connection.
std::optional<std::string_view> event_name(IdentifiedProtocol protocol) noexcept;

inline constexpr size_t kIdentificationBytes = 8;

class ProtocolIdentificationStrategy {
 public:
  virtual ~ProtocolIdentificationStrategy() = default;
  virtual IdentifiedProtocol try_identify(std::string_view bytes) const = 0;
};

class ClientBytesStrategy final : public ProtocolIdentificationStrategy {
 public:
  IdentifiedProtocol try_identify(std::string_view bytes) const override;
};

class MySqlGreetingStrategy final : public ProtocolIdentificationStrategy {
 public:
  IdentifiedProtocol try_identify(std::string_view bytes) const override;
};

// Looks at what is already there: the stream's pending replay bytes when it has any, else one
// non-blocking read of up to 8 bytes from its socket (kept for replay). Nothing available, end of
// stream or an error: unidentified.
IdentifiedProtocol identify_protocol(ReplayStream& stream,
                                     const ProtocolIdentificationStrategy& strategy);

}  // namespace kestro::proxy
