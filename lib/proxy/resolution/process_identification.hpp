#pragma once
// Which process is behind a proxy connection. A source of process ids (`TcpConnMailboxChecking`)
// answers for an IPv4 client address; the process's start time makes the id a `TimestampedPid`.
// The proxy daemon installs no source, so its connections carry no process information; where
// one is installed, every failure is logged and the connection is served without it.
//
// Log target "kestro_proxy::process_identification".

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "proxy/exchange/exchange.hpp"

namespace kestro::proxy {

class TcpConnMailboxChecking {
 public:
  virtual ~TcpConnMailboxChecking() = default;
  // The id of the process whose socket has the IPv4 address `client`, nothing when unknown.
  virtual boost::asio::awaitable<Result<std::optional<uint32_t>>> check_mailbox(
      boost::asio::ip::tcp::endpoint client) = 0;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

// The start time of process `pid`. Reading processes is not available in this build: it fails
// with "Process reading is not supported on non-Linux platforms.".
Result<uint64_t> read_process_start_time(uint32_t pid);

// The platform's source, which knows no connections: every check fails with the same text as
// `read_process_start_time`, and it holds nothing. Nothing in the program installs it.
class UnsupportedMailboxChecker final : public TcpConnMailboxChecking {
 public:
  boost::asio::awaitable<Result<std::optional<uint32_t>>> check_mailbox(
      boost::asio::ip::tcp::endpoint client) override;
  size_t len() const override { return 0; }
};

// The process behind `client`: nothing without a source (silently), for an IPv6 client (info
// line), when the source fails (error line) or knows nothing, or when the start time cannot be
// read (warning line).
boost::asio::awaitable<std::optional<TimestampedPid>> identify_client_process(
    TcpConnMailboxChecking* checker, const boost::asio::ip::tcp::endpoint& client);

}  // namespace kestro::proxy
