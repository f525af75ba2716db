#include "proxy/exchange/dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "proxy/exchange/error.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Result<std::vector<tcp::endpoint>> lookup(const std::string& address) {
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
  std::vector<tcp::endpoint> all;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      if (std::find(all.begin(), all.end(), ep) == all.end()) all.push_back(ep);
    }
  }
  freeaddrinfo(list);
  if (all.empty()) {
    return fail(ProxyError::Dns, fmt::format("Unable to resolve an address for: {}", address));
  }
  return all;
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> DnsForwardLookup::resolve_all(
    std::string address) {
  auto one = co_await resolve(std::move(address));
  if (!one) co_return pass_error(one);
  co_return std::vector<tcp::endpoint>{*one};
}

std::optional<Result<std::vector<tcp::endpoint>>> DnsForwardLookup::resolve_all_now(
    std::string_view address) {
  auto one = resolve_now(address);
  if (!one) return std::nullopt;
  if (!*one) return Result<std::vector<tcp::endpoint>>(pass_error(*one));
  return std::vector<tcp::endpoint>{**one};
}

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

std::optional<std::vector<tcp::endpoint>> DefaultDnsForwardLookup::cached(
    const std::string& address) {
  if (options_.ttl == Duration::zero()) return std::nullopt;
  MonotonicTime now = options_.clocks->monotonic_now();
  std::lock_guard lock(mutex_);
  auto it = answers_.find(address);
  if (it == answers_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    answers_.erase(it);
    return std::nullopt;
  }
  return it->second.endpoints;
}

void DefaultDnsForwardLookup::keep(const std::string& address,
                                   const std::vector<tcp::endpoint>& endpoints) {
  if (options_.ttl == Duration::zero() || options_.max_entries == 0) return;
  MonotonicTime now = options_.clocks->monotonic_now();
  std::lock_guard lock(mutex_);
  if (answers_.size() >= options_.max_entries && !answers_.contains(address)) {
    std::erase_if(answers_, [now](const auto& entry) { return now >= entry.second.expires; });
    if (answers_.size() >= options_.max_entries) answers_.clear();
  }
  answers_.insert_or_assign(address, Answer{endpoints, add_clamped(now, options_.ttl)});
}

std::optional<Result<tcp::endpoint>> DefaultDnsForwardLookup::resolve_now(
    std::string_view address) {
  auto all = resolve_all_now(address);
  if (!all) return std::nullopt;
  if (!*all) return Result<tcp::endpoint>(pass_error(*all));
  return (*all)->front();
}

std::optional<Result<std::vector<tcp::endpoint>>> DefaultDnsForwardLookup::resolve_all_now(
    std::string_view address) {
  if (auto literal = literal_socket_address(address)) return std::vector<tcp::endpoint>{*literal};
  if (auto known = cached(std::string(address))) return std::move(*known);
  return std::nullopt;
}

asio::awaitable<Result<tcp::endpoint>> DefaultDnsForwardLookup::resolve(std::string address) {
  auto all = co_await resolve_all(std::move(address));
  if (!all) co_return pass_error(all);
  co_return all->front();
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> DefaultDnsForwardLookup::resolve_all(
    std::string address) {
  if (auto literal = literal_socket_address(address)) {
    co_return std::vector<tcp::endpoint>{*literal};
  }
  if (auto known = cached(address)) co_return std::move(*known);
  // The lambda holds pointers only: g++ 12 may destroy an owning capture passed to
  // spawn_blocking from a coroutine twice. The frame keeps `address` alive meanwhile.
  const std::string* text = &address;
  const auto* system_lookup = &options_.system_lookup;
  Result<std::vector<tcp::endpoint>> resolved =
      co_await spawn_blocking([text, system_lookup] { return (*system_lookup)(*text); });
  if (resolved && resolved->empty()) {
    co_return fail(ProxyError::Dns, fmt::format("Unable to resolve an address for: {}", address));
  }
  if (resolved) keep(address, *resolved);
  co_return resolved;
}

}  // namespace kestro::proxy
