#pragma once
// Errors of URL and host parsing. Their texts are the fixed messages callers pass on unchanged.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro::url {

enum class UrlError {
  EmptyHost,
  InvalidInternationalDomainName,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
};

constexpr std::string_view error_domain(UrlError) { return "url"; }

constexpr std::string_view error_text(UrlError e) {
  switch (e) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::InvalidInternationalDomainName:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
  }
  return "invalid URL";
}

inline std::unexpected<Error> fail(UrlError e) {
  return std::unexpected<Error>(Error(e, std::string(error_text(e))));
}

}  // namespace kestro::url
