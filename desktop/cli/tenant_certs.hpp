#pragma once
// The tenant's root CA certificate: its download from the tenant's root-CA endpoint and its PEM
// form. get-tenant-ca-cert and beta tool aws use these.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/client.hpp"

namespace kestro::desktop {

enum class TenantCertsError { Fetch = 1, Pem, NoCertificate };
constexpr std::string_view error_domain(TenantCertsError) { return "tenant_certs"; }

// "Unable to get the tenant CA certificate", followed by ": As a next step, try accessing <url>
// from your browser" when the failure concerns a URL; `cause` is attached.
Error tenant_ca_fetch_error(Error cause, std::optional<std::string> url);

// GETs `url` with the process-wide user agent (TLS verified against the platform's anchors, the
// proxy from the standard variables, at most 10 redirects) and returns the DER bytes of the first
// CERTIFICATE section of the body; other sections and text outside sections are skipped.
// `settings` lets tests name their anchors; production passes the defaults.
boost::asio::awaitable<Result<std::string>> download_tenant_ca_cert(std::string url,
                                                                    http::ClientSettings settings);

// The DER bytes of every CERTIFICATE section of a PEM text, in order; "Unable to parse the
// tenant CA certificate response as PEM" for a malformed section.
Result<std::string> first_pem_certificate(std::string_view text);

// "-----BEGIN CERTIFICATE-----", the base64 of `der` in lines of 64 characters, the end line;
// every line ends with a line feed.
std::string encode_certificate_pem(std::string_view der);

}  // namespace kestro::desktop
