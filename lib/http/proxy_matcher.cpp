#include "http/proxy_matcher.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/ascii.hpp"
#include "url/percent.hpp"

namespace kestro::http {
namespace {

constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

using ascii::to_lower_copy;

template <class F>
void split(std::string_view list, char sep, F&& f) {
  while (true) {
    size_t at = list.find(sep);
    f(list.substr(0, at));
    if (at == std::string_view::npos) return;
    list.remove_prefix(at + 1);
  }
}

// A strict textual IPv4 or IPv6 address (brackets allowed around IPv6) as 16 bytes, IPv4 mapped.
std::optional<std::array<uint8_t, 16>> parse_address(std::string_view text, bool* is_v4) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() > 63) return std::nullopt;
  std::string z(text);
  std::array<uint8_t, 16> out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, z.c_str(), v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    *is_v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, z.c_str(), out.data()) == 1) {
    *is_v4 = false;
    return out;
  }
  return std::nullopt;
}

std::optional<std::array<uint8_t, 16>> host_address(const url::Host& host) {
  if (const auto* v4 = std::get_if<url::Ipv4Address>(&host)) {
    std::array<uint8_t, 16> out{};
    out[10] = out[11] = 0xff;
    auto o = v4->octets();
    std::memcpy(out.data() + 12, o.data(), 4);
    return out;
  }
  if (const auto* v6 = std::get_if<url::Ipv6Address>(&host)) return v6->octets();
  return std::nullopt;
}

bool prefix_matches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                    unsigned bits) {
  unsigned whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The platform server setting split per scheme: "host:port" serves http and https;
// "http=..;https=..;socks=.." names each (socks serves every scheme, as SOCKS 4).
struct PlatformServers {
  std::optional<std::string> http, https, all;
};

PlatformServers split_platform_server(std::string_view server) {
  PlatformServers out;
  server = ascii::trim_ows(server);
  if (server.find('=') == std::string_view::npos) {
    if (!server.empty()) out.http = out.https = std::string(server);
    return out;
  }
  split(server, ';', [&](std::string_view entry) {
    entry = ascii::trim_ows(entry);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return;
    std::string key = to_lower_copy(ascii::trim_ows(entry.substr(0, eq)));
    std::string value(ascii::trim_ows(entry.substr(eq + 1)));
    if (value.empty()) return;
    if (key == "http") {
      out.http = value;
    } else if (key == "https") {
      out.https = value;
    } else if (key == "socks") {
      out.all = value.find("://") == std::string::npos ? "socks4://" + value : value;
    }
  });
  return out;
}

std::string remove_star_dots(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '.') {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The upper-case variable, else (only when it is unset) the lower-case one.
std::optional<std::string> read_variable(const cli::EnvironmentReading& env,
                                         std::string_view upper) {
  if (auto value = env.read(upper)) return value;
  return env.read(to_lower_copy(upper));
}

}  // namespace

std::string ProxyAddress::to_string() const {
  std::string out = scheme + "://";
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<ProxyChoice> parse_proxy_value(std::string_view text) {
  text = ascii::trim_ows(text);
  if (text.empty()) return std::nullopt;
  std::string scheme = "http";
  size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    scheme = to_lower_copy(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    return std::nullopt;
  }
  // The host and port rules of http URLs apply whatever the proxy's scheme.
  auto parsed = url::Url::parse("http://" + std::string(text));
  if (!parsed || !parsed->host()) return std::nullopt;
  ProxyChoice choice;
  choice.address.scheme = scheme;
  const url::Host& host = *parsed->host();
  if (const auto* domain = std::get_if<url::Domain>(&host)) {
    choice.address.host = domain->name;
  } else if (const auto* v4 = std::get_if<url::Ipv4Address>(&host)) {
    choice.address.host = url::to_string(*v4);
  } else if (const auto* v6 = std::get_if<url::Ipv6Address>(&host)) {
    choice.address.host = url::to_string(*v6);
  } else {
    return std::nullopt;
  }
  if (choice.address.host.empty()) return std::nullopt;
  // Parsed as http, an explicit 80 reads as no port; both mean 80.
  choice.address.port = parsed->port();
  if (!parsed->username().empty() || !parsed->password().empty()) {
    choice.credentials = ProxyCredentials{url::percent_decode(parsed->username()),
                                          url::percent_decode(parsed->password())};
  }
  return choice;
}

std::shared_ptr<const ProxySettingsReading> platform_proxy_settings() {
  static const auto none = std::make_shared<const FixedProxySettings>(ProxySettings{});
  return none;
}

NoProxy NoProxy::parse(std::string_view list) {
  NoProxy out;
  split(list, ',', [&](std::string_view entry) {
    entry = ascii::trim_ows(entry);
    if (entry.empty()) return;
    if (entry == "*") {
      out.all_ = true;
      return;
    }
    bool is_v4 = false;
    size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
      auto address = parse_address(entry.substr(0, slash), &is_v4);
      std::string_view bits_text = entry.substr(slash + 1);
      unsigned bits = 0;
      if (!address || bits_text.empty() || bits_text.size() > 3) return;
      for (char c : bits_text) {
        if (c < '0' || c > '9') return;
        bits = bits * 10 + static_cast<unsigned>(c - '0');
      }
      if (bits > (is_v4 ? 32u : 128u)) return;
      out.blocks_.push_back({*address, is_v4 ? bits + 96 : bits});
      return;
    }
    if (auto address = parse_address(entry, &is_v4)) {
      out.blocks_.push_back({*address, 128});
      return;
    }
    std::string domain = to_lower_copy(entry);
    while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (!domain.empty()) out.domains_.push_back(std::move(domain));
  });
  return out;
}

bool NoProxy::matches(const url::Host& host) const {
  if (all_) return true;
  if (auto address = host_address(host)) {
    return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& block) {
      return prefix_matches(*address, block.prefix, block.bits);
    });
  }
  const auto* domain = std::get_if<url::Domain>(&host);
  if (domain == nullptr) return false;
  std::string_view name = domain->name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::any_of(domains_.begin(), domains_.end(), [&](const std::string& entry) {
    if (name.size() == entry.size()) return name == entry;
    return name.size() > entry.size() && name.ends_with(entry) &&
           name[name.size() - entry.size() - 1] == '.';
  });
}

ProxyMatcher ProxyMatcher::from_system(const cli::EnvironmentReading& env,
                                       const ProxySettingsReading& settings) {
  auto http = read_variable(env, "HTTP_PROXY");
  auto https = read_variable(env, "HTTPS_PROXY");
  auto all = read_variable(env, "ALL_PROXY");
  auto no_proxy = read_variable(env, "NO_PROXY");

  ProxySettings platform = settings.read();
  if (platform.enabled) {
    if (platform.server) {
      PlatformServers servers = split_platform_server(*platform.server);
      if (!http) http = servers.http;
      if (!https) https = servers.https;
      if (!all) all = servers.all;
    }
    if (!no_proxy && platform.bypass) {
      std::string list = remove_star_dots(*platform.bypass);
      std::replace(list.begin(), list.end(), ';', ',');
      no_proxy = std::move(list);
    }
  }

  ProxyMatcher out;
  if (http) out.http_ = parse_proxy_value(*http);
  if (https) out.https_ = parse_proxy_value(*https);
  if (all) out.all_ = parse_proxy_value(*all);
  if (no_proxy) out.no_proxy_ = NoProxy::parse(*no_proxy);
  return out;
}

ProxyMatcher ProxyMatcher::system() {
  // The process environment does not change under a running process, but the platform settings
  // may: they are read on every call (cheap), and each thread rebuilds its matcher only when
  // they differ from the ones it was built from.
  struct Built {
    ProxySettings settings;
    ProxyMatcher matcher;
  };
  thread_local std::optional<Built> built;
  ProxySettings settings = platform_proxy_settings()->read();
  if (!built || built->settings.enabled != settings.enabled ||
      built->settings.server != settings.server || built->settings.bypass != settings.bypass) {
    ProxyMatcher matcher = from_system(*cli::process_environment(), FixedProxySettings(settings));
    built = Built{std::move(settings), std::move(matcher)};
  }
  return built->matcher;
}

ProxyMatcher ProxyMatcher::fixed(ProxyChoice proxy, NoProxy no_proxy) {
  ProxyMatcher out;
  out.http_ = proxy;
  out.https_ = std::move(proxy);
  out.no_proxy_ = std::move(no_proxy);
  return out;
}

std::optional<ProxyChoice> ProxyMatcher::intercept(const url::Url& url) const {
  const std::optional<ProxyChoice>* own = nullptr;
  if (url.scheme() == "http") {
    own = &http_;
  } else if (url.scheme() == "https") {
    own = &https_;
  } else {
    return std::nullopt;
  }
  const std::optional<ProxyChoice>& chosen = own->has_value() ? *own : all_;
  if (!chosen || !url.host()) return std::nullopt;
  if (no_proxy_.matches(*url.host())) return std::nullopt;
  return chosen;
}

}  // namespace kestro::http
