#pragma once
// Forward name resolution: "host:port" to its socket addresses in the resolver's order
// (`resolve_all`), or the first of them (`resolve`). A caller that connects tries them in that
// order, so that a name whose first address refuses (localhost as ::1 and 127.0.0.1, with a
// server on 127.0.0.1 only) is still reached. Literal addresses are answered at once; names go to the system resolver (getaddrinfo) on the runtime's blocking pool,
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
#include <vector>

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
  // Every address, in the resolver's order, never empty; a lookup that knows one address only
  // answers that one.
  virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_all(
      std::string address);
  // The same answer when it is known without waiting; nothing when `resolve` must be awaited.
  virtual std::optional<Result<boost::asio::ip::tcp::endpoint>> resolve_now(std::string_view) {
    return std::nullopt;
  }
  // `resolve_all`'s answer when it is known without waiting.
  virtual std::optional<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_all_now(
      std::string_view address);
};

struct DnsCacheOptions {
  std::shared_ptr<const Clocks> clocks;  // default: the system's
  // How long an answer is kept; zero keeps none.
  Duration ttl = Duration::from_secs(1);
  // Names kept at most; when full, expired answers go first, then all of them.
  size_t max_entries = 1024;
  // The blocking lookup of a name (run on the blocking pool): its addresses in the resolver's
  // order, never empty; default: getaddrinfo.
  std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(const std::string& address)>
      system_lookup;
};

class DefaultDnsForwardLookup final : public DnsForwardLookup {
 public:
  explicit DefaultDnsForwardLookup(DnsCacheOptions options = {});
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string address) override;
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_all(
      std::string address) override;
  // A literal address, or an answer still kept.
  std::optional<Result<boost::asio::ip::tcp::endpoint>> resolve_now(
      std::string_view address) override;
  std::optional<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_all_now(
      std::string_view address) override;

 private:
  struct Answer {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    MonotonicTime expires;
  };
  std::optional<std::vector<boost::asio::ip::tcp::endpoint>> cached(const std::string& address);
  void keep(const std::string& address,
            const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

  DnsCacheOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Answer> answers_;
};

// The literal socket address of "1.2.3.4:80" or "[::1]:80", if the text is one.
std::optional<boost::asio::ip::tcp::endpoint> literal_socket_address(std::string_view text);

}  // namespace kestro::proxy
