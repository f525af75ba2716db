#pragma once
// Forward name resolution: "host:port" to the first socket address. Literal addresses are
// answered at once; names go to the system resolver (getaddrinfo) on the runtime's blocking pool,
// never on Asio's resolver thread. `DefaultDnsForwardLookup` keeps each name's answer for a short
// while (one second by default), so that a destination asked for on every request costs one
// system lookup per interval instead of a pool round trip per request; failures are not kept.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace kestro::proxy {

class DnsForwardLookup {
 public:
  virtual ~DnsForwardLookup() = default;
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string address) = 0;
  // The same answer when it is known without waiting; nothing when `resolve` must be awaited.
  virtual std::optional<Result<boost::asio::ip::tcp::endpoint>> resolve_now(std::string_view) {
    return std::nullopt;
  }
};

struct DnsCacheOptions {
  std::shared_ptr<const Clocks> clocks;  // default: the system's
  // How long an answer is kept; zero keeps none.
  Duration ttl = Duration::from_secs(1);
  // Names kept at most; when full, expired answers go first, then all of them.
  size_t max_entries = 1024;
  // The blocking lookup of a name (run on the blocking pool); default: getaddrinfo.
  std::function<Result<boost::asio::ip::tcp::endpoint>(const std::string& address)> system_lookup;
};

class DefaultDnsForwardLookup final : public DnsForwardLookup {
 public:
  explicit DefaultDnsForwardLookup(DnsCacheOptions options = {});
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string address) override;
  // A literal address, or an answer still kept.
  std::optional<Result<boost::asio::ip::tcp::endpoint>> resolve_now(
      std::string_view address) override;

 private:
  struct Answer {
    boost::asio::ip::tcp::endpoint endpoint;
    MonotonicTime expires;
  };
  std::optional<boost::asio::ip::tcp::endpoint> cached(const std::string& address);
  void keep(const std::string& address, const boost::asio::ip::tcp::endpoint& endpoint);

  DnsCacheOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Answer> answers_;
};

// The literal socket address of "1.2.3.4:80" or "[::1]:80", if the text is one.
std::optional<boost::asio::ip::tcp::endpoint> literal_socket_address(std::string_view text);

}  // namespace kestro::proxy
