#pragma once
// The upstream-proxy matcher: which proxy, if any, a request to a URL goes through, from the
// standard proxy variables and the platform's proxy settings.
//
// Variables: `HTTP_PROXY` (http URLs), `HTTPS_PROXY` (https URLs), `ALL_PROXY` (both, when the
// scheme's own one is unset) and `NO_PROXY`; each is read in upper case and, only when that is
// unset, in lower case. A set but empty or unusable value means "no proxy" for that variable.
// A proxy value is a URL or a bare "host[:port]" (read as http); its scheme must be http, https,
// socks4, socks4a, socks5 or socks5h. User information is split off into `ProxyCredentials` and
// never appears in the address or in any display of it.
//
// Platform settings (`ProxySettingsReading`): used only when enabled. `server` fills the
// variables the environment left unset ("host:port" for both schemes, or
// "http=host:port;https=host:port;socks=host:port"); `bypass` is the no-proxy list when the
// environment gave none (";"-separated, every "*." removed). On this platform the default source
// holds nothing.
//
// `NO_PROXY` entries (comma-separated, blanks trimmed, case-insensitive): "*" sends every host
// direct; an IP address or CIDR block ("10.0.0.0/8", "::1", "[::1]") matches hosts that are such
// addresses; any other entry is a domain that matches itself and its subdomains ("example.com"
// and ".example.com" both match example.com and api.example.com, not badexample.com).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.hpp"
#include "url/host.hpp"
#include "url/url.hpp"

namespace kestro::http {

// Where a proxy is reached. The scheme is kept for display; every proxy is spoken to over plain
// TCP in HTTP.
struct ProxyAddress {
  std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;    // a name or an address, IPv6 without brackets
  std::optional<uint16_t> port;

  // The port, or 80 when the address names none (whatever the scheme).
  uint16_t port_or_default() const noexcept { return port.value_or(80); }
  // "scheme://host[:port]" (IPv6 in brackets), without user information.
  std::string to_string() const;
  friend bool operator==(const ProxyAddress&, const ProxyAddress&) = default;
};

// User information of a proxy value, percent-decoded. Never sent and never shown.
struct ProxyCredentials {
  std::string username;
  std::string password;
  friend bool operator==(const ProxyCredentials&, const ProxyCredentials&) = default;
};

struct ProxyChoice {
  ProxyAddress address;
  std::optional<ProxyCredentials> credentials;
};

// Reads one proxy value; nothing for an empty or unusable one.
std::optional<ProxyChoice> parse_proxy_value(std::string_view text);

// The platform's own proxy settings (on Windows, the user's Internet Settings).
struct ProxySettings {
  bool enabled = false;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
};

class ProxySettingsReading {
 public:
  virtual ~ProxySettingsReading() = default;
  virtual ProxySettings read() const = 0;
};

// This platform's source: it holds nothing (disabled, no server, no bypass list).
std::shared_ptr<const ProxySettingsReading> platform_proxy_settings();

// Fixed settings, for tests.
class FixedProxySettings final : public ProxySettingsReading {
 public:
  explicit FixedProxySettings(ProxySettings settings) : settings_(std::move(settings)) {}
  ProxySettings read() const override { return settings_; }

 private:
  ProxySettings settings_;
};

// The parsed NO_PROXY list.
class NoProxy {
 public:
  NoProxy() = default;
  // Comma-separated entries.
  static NoProxy parse(std::string_view list);

  bool matches(const url::Host& host) const;
  bool empty() const noexcept { return !all_ && domains_.empty() && blocks_.empty(); }

 private:
  struct Block {
    std::array<uint8_t, 16> prefix{};  // IPv4 as IPv4-mapped IPv6
    unsigned bits = 0;
  };
  bool all_ = false;
  std::vector<std::string> domains_;  // lower case, without leading or trailing dot
  std::vector<Block> blocks_;
};

class ProxyMatcher {
 public:
  // A matcher that sends everything direct.
  ProxyMatcher() = default;
  // From the variables of `env`, then the platform settings for what they left unset.
  static ProxyMatcher from_system(const cli::EnvironmentReading& env,
                                  const ProxySettingsReading& settings);
  // From the process environment and this platform's settings.
  static ProxyMatcher system();
  // One proxy for http and https URLs alike (tests, explicit configuration).
  static ProxyMatcher fixed(ProxyChoice proxy, NoProxy no_proxy = {});

  // The proxy for a request to `url`: http URLs use the HTTP proxy, https URLs the HTTPS proxy,
  // each else the proxy for all; other schemes and hosts on the no-proxy list go direct.
  std::optional<ProxyChoice> intercept(const url::Url& url) const;

  const std::optional<ProxyChoice>& http_proxy() const noexcept { return http_; }
  const std::optional<ProxyChoice>& https_proxy() const noexcept { return https_; }

 private:
  std::optional<ProxyChoice> http_;
  std::optional<ProxyChoice> https_;
  std::optional<ProxyChoice> all_;
  NoProxy no_proxy_;
};

}  // namespace kestro::http
