#include "controlplane/tokens/trusted_domains.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/pem_passphrase.hpp"
#include "controlplane/tokens/file_content.hpp"
#include "url/url.hpp"

namespace kestro::controlplane {

Result<std::vector<TrustedEntry>> parse_trusted_domains(const std::vector<std::string>& texts) {
  std::vector<TrustedEntry> entries;
  entries.reserve(texts.size());
  for (const auto& text : texts) {
    auto host = url::parse_host(text);
    if (!host) return pass_error(host);
    if (auto* d = std::get_if<url::Domain>(&*host)) {
      entries.emplace_back(std::move(*d));
    } else if (auto* v4 = std::get_if<url::Ipv4Address>(&*host)) {
      entries.emplace_back(*v4);
    } else if (auto* v6 = std::get_if<url::Ipv6Address>(&*host)) {
      entries.emplace_back(*v6);
    } else {
      return fail(fmt::format("not a trusted host: {}", text));
    }
  }
  return entries;
}

TrustedDomains::TrustedDomains(std::vector<TrustedEntry> configured)
    : entries_(builtin_trusted_domains().entries()) {
  entries_.insert(entries_.end(), std::make_move_iterator(configured.begin()),
                  std::make_move_iterator(configured.end()));
}

TrustedDomains TrustedDomains::exactly(std::vector<TrustedEntry> entries) {
  TrustedDomains domains;
  domains.entries_ = std::move(entries);
  return domains;
}

TrustedDomains builtin_trusted_domains() {
  static const std::vector<TrustedEntry> builtin = [] {
    auto parsed = parse_trusted_domains(
        {std::string(kBuiltinTrustedDomains[0]), std::string(kBuiltinTrustedDomains[1])});
    if (!parsed) fatal("the built-in trusted domains must be valid host names");
    return std::move(*parsed);
  }();
  return TrustedDomains::exactly(builtin);
}

bool is_trusted_issuer(const TrustedDomains& domains, std::string_view issuer) {
  auto url = url::Url::parse(issuer);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->host()) return false;
  const url::Host& host = *url->host();
  for (const TrustedEntry& entry : domains.entries()) {
    if (const auto* name = std::get_if<url::Domain>(&host)) {
      const auto* trusted = std::get_if<url::Domain>(&entry);
      if (!trusted) continue;
      const std::string& h = name->name;
      const std::string& e = trusted->name;
      if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) {
        return true;
      }
    } else if (const auto* v4 = std::get_if<url::Ipv4Address>(&host)) {
      const auto* trusted = std::get_if<url::Ipv4Address>(&entry);
      if (trusted && *trusted == *v4) return true;
    } else if (const auto* v6 = std::get_if<url::Ipv6Address>(&host)) {
      const auto* trusted = std::get_if<url::Ipv6Address>(&entry);
      if (trusted && *trusted == *v6) return true;
    }
  }
  return false;
}

Error untrusted_issuer_error(std::string_view issuer) {
  return Error(fmt::format("Issuer {} not found in trusted domains", issuer));
}

Result<PemCertificate> parse_pem_certificate(std::string pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, no_pem_passphrase, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = "no PEM certificate found";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return fail(fmt::format("Failed to parse PEM: {}", reason));
  }
  X509_free(cert);
  return PemCertificate{std::move(pem)};
}

Result<PemCertificate> load_pem_certificate(const std::string& path) {
  auto content = read_whole_file(path, true);
  if (!content) return pass_error(content);
  return parse_pem_certificate(std::move(*content));
}

}  // namespace kestro::controlplane
