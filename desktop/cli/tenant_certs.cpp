#include "desktop/cli/tenant_certs.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "http/body.hpp"
#include "http/status.hpp"
#include "types/user_agent.hpp"
#include "url/url.hpp"

namespace kestro::desktop {

Error tenant_ca_fetch_error(Error cause, std::optional<std::string> url) {
  std::string message = "Unable to get the tenant CA certificate";
  if (url) message += fmt::format(": As a next step, try accessing {} from your browser", *url);
  return Error::with_context(TenantCertsError::Fetch, std::move(message), std::move(cause));
}

Result<std::string> first_pem_certificate(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio)
    return fail(TenantCertsError::Pem, "Unable to parse the tenant CA certificate response as PEM");
  std::optional<std::string> first;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &length);
    if (ok == 0) {
      unsigned long e = ERR_peek_last_error();
      bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      std::string reason =
          e != 0 ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "" : "";
      ERR_clear_error();
      if (at_end) break;
      return std::unexpected(Error::with_context(
          TenantCertsError::Pem, "Unable to parse the tenant CA certificate response as PEM",
          Error(TenantCertsError::Pem, reason.empty() ? "malformed PEM section" : reason)));
    }
    if (!first && std::string_view(name) == "CERTIFICATE") {
      first = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (!first) {
    return fail(TenantCertsError::NoCertificate,
                "The tenant CA certificate response contained no PEM certificate");
  }
  return std::move(*first);
}

std::string encode_certificate_pem(std::string_view der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

boost::asio::awaitable<Result<std::string>> download_tenant_ca_cert(std::string url,
                                                                    http::ClientSettings settings) {
  types::UserAgent agent = co_await types::get_user_agent();
  settings.user_agent = agent.value;
  settings.redirects = http::RedirectPolicy::limited(10);
  auto client = http::Client::create(std::move(settings));
  if (!client) co_return pass_error(client);
  auto parsed = url::Url::parse(url);
  if (!parsed)
    co_return std::unexpected(tenant_ca_fetch_error(std::move(parsed.error()), std::nullopt));
  std::string shown = http::url_for_errors(*parsed);
  http::ClientRequest request;
  request.url = *parsed;
  Result<http::Response> response = co_await (*client)->send(std::move(request));
  if (!response)
    co_return std::unexpected(tenant_ca_fetch_error(std::move(response.error()), shown));
  uint16_t status = response->head.status;
  if (status >= 400 && status <= 599) {
    Error cause(TenantCertsError::Fetch, fmt::format("HTTP status {} {} for url ({})", status,
                                                     http::reason_phrase(status), shown));
    co_return std::unexpected(tenant_ca_fetch_error(std::move(cause), shown));
  }
  Result<http::CollectedBody> body = co_await http::collect_body(*response->body);
  if (!body) co_return pass_error(body);
  co_return first_pem_certificate(body->data);
}

}  // namespace kestro::desktop
