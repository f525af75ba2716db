#include "proxy/tunnel/protocol_identification.hpp"

namespace kestro::proxy {

std::optional<std::string_view> event_name(IdentifiedProtocol protocol) noexcept {
  switch (protocol) {
    case IdentifiedProtocol::Http:
      return "http";
    case IdentifiedProtocol::Postgres:
      return "postgres";
    case IdentifiedProtocol::Redis:
      return "redis";
    case IdentifiedProtocol::Mysql:
      return "mysql";
    case IdentifiedProtocol::Unidentified:
      break;
  }
  return std::nullopt;
}

namespace {

bool starts(std::string_view b, std::string_view prefix) {
  return b.substr(0, prefix.size()) == prefix;
}

// "^\*\d+" on the raw bytes.
bool redis_array_header(std::string_view b) {
  return b.size() >= 2 && b[0] == '*' && b[1] >= '0' && b[1] <= '9';
}

}  // namespace

IdentifiedProtocol ClientBytesStrategy::try_identify(std::string_view b) const {
  const size_t n = b.size();
  if (n >= 4) {
    if (starts(b, "GET ")) return IdentifiedProtocol::Http;
    if (n == 4) {
      if (starts(b, "PUT ")) return IdentifiedProtocol::Http;
    }
  }
  if (n >= 5) {
    if (starts(b, "POST ") || starts(b, "PUT ") || (n >= 7 && starts(b, "DELETE ")) ||
        starts(b, "HEAD ")) {
      return IdentifiedProtocol::Http;
    }
  }
  if (n >= 6) {
    if (n == kIdentificationBytes && starts(b, "CONNECT ")) return IdentifiedProtocol::Http;
    if (starts(b, "TRACE ") || starts(b, "PATCH ")) return IdentifiedProtocol::Http;
    if (n == kIdentificationBytes) {
      std::string_view code = b.substr(4, 4);
      if (code == std::string_view("\x00\x03\x00\x00", 4) ||
          code == std::string_view("\x04\xd2\x16\x2f", 4) ||
          code == std::string_view("\x04\xd2\x16\x2e", 4)) {
        return IdentifiedProtocol::Postgres;
      }
    }
  }
  return redis_array_header(b) ? IdentifiedProtocol::Redis : IdentifiedProtocol::Unidentified;
}

IdentifiedProtocol MySqlGreetingStrategy::try_identify(std::string_view b) const {
  if (b.size() >= 5 && b[3] == 0 && b[4] == 10) return IdentifiedProtocol::Mysql;
  return IdentifiedProtocol::Unidentified;
}

IdentifiedProtocol identify_protocol(ReplayStream& stream,
                                     const ProtocolIdentificationStrategy& strategy) {
  std::string_view pending = stream.pending();
  if (!pending.empty()) return strategy.try_identify(pending.substr(0, kIdentificationBytes));
  auto& socket = stream.socket();
  boost::system::error_code ec;
  bool was_non_blocking = socket.non_blocking();
  socket.non_blocking(true, ec);
  if (ec) return IdentifiedProtocol::Unidentified;
  char bytes[kIdentificationBytes];
  size_t n = socket.read_some(boost::asio::buffer(bytes), ec);
  boost::system::error_code restore;
  socket.non_blocking(was_non_blocking, restore);
  if (ec || n == 0) return IdentifiedProtocol::Unidentified;
  stream.append_replay(std::string_view(bytes, n));
  return strategy.try_identify(std::string_view(bytes, n));
}

}  // namespace kestro::proxy
