#pragma once
// The issuers whose tokens the token sources accept: a token's "iss" must be an http(s) URL whose
// host is one of the trusted domains, a sub-domain of one, or one of the trusted addresses.
// Without this check a token could name any server as its issuer and be verified with the keys
// that server publishes.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "url/host.hpp"

namespace kestro::controlplane {

// A trusted host: a normalised domain name, an IPv4 or an IPv6 address.
using TrustedEntry = std::variant<url::Domain, url::Ipv4Address, url::Ipv6Address>;

// Parses each text as a URL host (a bracketed text is an IPv6 address, a text that reads as an
// IPv4 address is one, anything else a domain after UTS #46 normalisation), in order. A text that
// is no host fails with the host parser's error.
Result<std::vector<TrustedEntry>> parse_trusted_domains(const std::vector<std::string>& texts);

// The built-in entries first, then the configured ones; immutable once built.
class TrustedDomains {
 public:
  // The built-in entries followed by `configured`, in order (no duplicates removed).
  explicit TrustedDomains(std::vector<TrustedEntry> configured);
  // Exactly the given entries (no built-in ones).
  static TrustedDomains exactly(std::vector<TrustedEntry> entries);

  const std::vector<TrustedEntry>& entries() const noexcept { return entries_; }

 private:
  TrustedDomains() = default;
  std::vector<TrustedEntry> entries_;
};

// The two domains of the control-plane service: production and engineering.
inline constexpr std::string_view kBuiltinTrustedDomains[] = {"kestro.io", "kestro.dev"};
TrustedDomains builtin_trusted_domains();

// True when `issuer` parses as an absolute http or https URL whose host is trusted: a domain
// equal to a domain entry or ending with "." and the entry, or an address equal to an address
// entry of the same family. Every other case (no URL, other scheme, no host) is false.
bool is_trusted_issuer(const TrustedDomains& domains, std::string_view issuer);

// The error callers give for an untrusted issuer: "Issuer {} not found in trusted domains".
Error untrusted_issuer_error(std::string_view issuer);

// A PEM certificate, checked to parse, to hand to an HTTP client as an extra trusted root.
struct PemCertificate {
  std::string pem;
  friend bool operator==(const PemCertificate&, const PemCertificate&) = default;
};

// Reads the PEM certificate file at `path`: the system's error when it cannot be opened,
// "Failed to read file: {}" when reading fails, "Failed to parse PEM: {}" when it holds no
// certificate.
Result<PemCertificate> load_pem_certificate(const std::string& path);

// Checks that `pem` holds at least one PEM certificate ("Failed to parse PEM: {}" otherwise).
Result<PemCertificate> parse_pem_certificate(std::string pem);

}  // namespace kestro::controlplane
