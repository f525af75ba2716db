#include "proxy/exchange/dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "proxy/exchange/error.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Result<tcp::endpoint> lookup(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail(ProxyError::Dns, fmt::format("invalid socket address: {}", address));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!parse_port_digits(port)) return fail(ProxyError::Dns, "invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return fail(ProxyError::Dns, fmt::format("failed to lookup address information: {}", text));
  }
  std::optional<tcp::endpoint> first;
  for (addrinfo* ai = list; ai != nullptr && !first; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      first = ep;
    }
  }
  freeaddrinfo(list);
  if (!first) {
    return fail(ProxyError::Dns, fmt::format("Unable to resolve an address for: {}", address));
  }
  return *first;
}

}  // namespace

std::optional<tcp::endpoint> literal_socket_address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port_digits(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, *port);
  }
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  auto a = asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(a, *port);
}

DefaultDnsForwardLookup::DefaultDnsForwardLookup(DnsCacheOptions options)
    : options_(std::move(options)) {
  if (!options_.clocks) options_.clocks = system_clocks();
  if (!options_.system_lookup) options_.system_lookup = lookup;
}

std::optional<tcp::endpoint> DefaultDnsForwardLookup::cached(const std::string& address) {
  if (options_.ttl == Duration::zero()) return std::nullopt;
  MonotonicTime now = options_.clocks->monotonic_now();
  std::lock_guard lock(mutex_);
  auto it = answers_.find(address);
  if (it == answers_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    answers_.erase(it);
    return std::nullopt;
  }
  return it->second.endpoint;
}

void DefaultDnsForwardLookup::keep(const std::string& address, const tcp::endpoint& endpoint) {
  if (options_.ttl == Duration::zero() || options_.max_entries == 0) return;
  MonotonicTime now = options_.clocks->monotonic_now();
  std::lock_guard lock(mutex_);
  if (answers_.size() >= options_.max_entries && !answers_.contains(address)) {
    std::erase_if(answers_, [now](const auto& entry) { return now >= entry.second.expires; });
    if (answers_.size() >= options_.max_entries) answers_.clear();
  }
  answers_.insert_or_assign(address, Answer{endpoint, add_clamped(now, options_.ttl)});
}

std::optional<Result<tcp::endpoint>> DefaultDnsForwardLookup::resolve_now(
    std::string_view address) {
  if (auto literal = literal_socket_address(address)) return *literal;
  if (auto known = cached(std::string(address))) return *known;
  return std::nullopt;
}

asio::awaitable<Result<tcp::endpoint>> DefaultDnsForwardLookup::resolve(std::string address) {
  if (auto literal = literal_socket_address(address)) co_return *literal;
  if (auto known = cached(address)) co_return *known;
  // The lambda holds pointers only: g++ 12 may destroy an owning capture passed to
  // spawn_blocking from a coroutine twice. The frame keeps `address` alive meanwhile.
  const std::string* text = &address;
  const auto* system_lookup = &options_.system_lookup;
  Result<tcp::endpoint> resolved =
      co_await spawn_blocking([text, system_lookup] { return (*system_lookup)(*text); });
  if (resolved) keep(address, *resolved);
  co_return resolved;
}

}  // namespace kestro::proxy
