#pragma once
// Forward name resolution: "host:port" to the first socket address. Literal addresses are
// answered at once; names go to the system resolver (getaddrinfo) on the runtime's blocking pool,
// never on Asio's resolver thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace kestro::proxy {

class DnsForwardLookup {
 public:
  virtual ~DnsForwardLookup() = default;
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string address) = 0;
};

class DefaultDnsForwardLookup final : public DnsForwardLookup {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string address) override;
};

// The literal socket address of "1.2.3.4:80" or "[::1]:80", if the text is one.
std::optional<boost::asio::ip::tcp::endpoint> literal_socket_address(std::string_view text);

}  // namespace kestro::proxy
