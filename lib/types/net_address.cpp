#include "types/net_address.hpp"

#include <fmt/format.h>

#include "types/types_error.hpp"

namespace kestro::types {

Result<NetworkAddress> NetworkAddress::parse(std::string_view text) {
  auto host = url::parse_host(text);
  if (!host) return pass_error(host);
  if (auto* d = std::get_if<url::Domain>(&*host)) return NetworkAddress{std::move(*d)};
  if (auto* v4 = std::get_if<url::Ipv4Address>(&*host)) return NetworkAddress{*v4};
  if (auto* v6 = std::get_if<url::Ipv6Address>(&*host)) return NetworkAddress{*v6};
  kestro::fatal("special-scheme host parsing gave an opaque or empty host");
}

void NetworkAddress::write_json(json::JsonWriter& writer) const {
  writer.begin_object();
  if (const auto* d = std::get_if<url::Domain>(&host)) {
    writer.key("Domain").string(d->name);
  } else if (const auto* v4 = std::get_if<url::Ipv4Address>(&host)) {
    writer.key("Ipv4").string(url::to_string(*v4));
  } else {
    writer.key("Ipv6").string(url::to_string(std::get<url::Ipv6Address>(host)));
  }
  writer.end_object();
}

void write_json(json::JsonWriter& writer, std::span<const NetworkAddress> addresses) {
  writer.begin_array();
  for (const auto& a : addresses) a.write_json(writer);
  writer.end_array();
}

Result<url::Url> parse_agent_controller_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return parsed;
  if (parsed->scheme() == "http" || parsed->scheme() == "https") return parsed;
  return fail(TypesError::Conversion,
              fmt::format("The value of KESTRO_AGENT_CONTROLLER should be in the format: "
                          "\"http[s]://HOST:PORT\". Got: {}",
                          parsed->href()));
}

}  // namespace kestro::types
