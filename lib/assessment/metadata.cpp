#include "assessment/metadata.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "http/headers.hpp"
#include "url/url.hpp"

namespace kestro::assessment {
namespace {

Result<std::shared_ptr<http::Client>> metadata_http_client(std::shared_ptr<const Clocks> clocks) {
  http::ClientSettings settings;
  settings.clocks = std::move(clocks);
  settings.redirects = http::RedirectPolicy::none();
  settings.proxy = http::ProxyMatcher();  // never through a proxy
  // Metadata requests are few (their answers are cached for an hour): no connection is kept.
  settings.max_idle_per_origin = 0;
  return http::Client::create(std::move(settings));
}

Result<url::Url> metadata_url(std::string_view host, std::string_view path) {
  auto parsed = url::Url::parse(fmt::format("http://{}{}", host, path));
  if (!parsed) return std::unexpected(Error(parsed.error().kind(), parsed.error().message()));
  return std::move(*parsed);
}

}  // namespace

MetadataEndpoints process_metadata_endpoints() { return MetadataEndpoints{}; }

std::shared_ptr<MetadataClient> MetadataClient::process_wide() {
  static const std::shared_ptr<MetadataClient> instance = create(system_clocks());
  return instance;
}

std::shared_ptr<MetadataClient> MetadataClient::create(std::shared_ptr<const Clocks> clocks) {
  auto client = metadata_http_client(clocks);
  // Without trust anchors or a client certificate to load, the settings cannot fail.
  if (!client) fatal("the metadata HTTP client could not be built");
  return std::make_shared<MetadataClient>(std::move(*client), std::move(clocks));
}

boost::asio::awaitable<Result<std::string>> MetadataClient::send_and_read_text(
    http::ClientRequest request, uint64_t timeout_ms, uint64_t max_bytes) const {
  std::string url = request.url.href();
  request.body_limit = max_bytes;
  auto exchange = [](std::shared_ptr<http::Client> client, http::ClientRequest request,
                     std::string url) -> boost::asio::awaitable<Result<std::string>> {
    const uint64_t max_bytes = *request.body_limit;
    auto too_large = [&] {
      return fail(MetadataError::TooLarge,
                  fmt::format("the metadata reply is larger than {} bytes: {}", max_bytes,
                              http::url_for_errors(*url::Url::parse(url))));
    };
    auto response = co_await client->send(std::move(request));
    if (!response && response.error().is(http::ClientError::BodyLimit)) co_return too_large();
    if (!response)
      co_return std::unexpected(
          Error(response.error().kind(), format_error_chain(response.error())));
    unsigned status = response->head.status;
    if (status < 200 || status > 299)
      co_return fail(MetadataError::Status,
                     fmt::format("Non-success status code ({}) while accessing metadata URL: {}",
                                 status, url));
    auto text = co_await http::read_text(*response);
    if (!text && text.error().is(http::ClientError::BodyLimit)) co_return too_large();
    if (!text) co_return std::unexpected(Error(text.error().kind(), text.error().message()));
    co_return std::move(*text);
  };
  auto outcome = co_await with_timeout(*clocks_, metadata_timeout(timeout_ms),
                                       exchange(client_, std::move(request), url));
  if (!outcome)
    co_return fail(http::ClientError::Timeout,
                   fmt::format("the metadata request timed out after {} ms: {}", timeout_ms,
                               http::url_for_errors(*url::Url::parse(url))));
  co_return std::move(*outcome);
}

boost::asio::awaitable<Result<std::string>> MetadataClient::fetch_imds_token(
    std::string_view host) const {
  auto url = metadata_url(host, "/latest/api/token");
  if (!url) co_return pass_error(url);
  http::ClientRequest request;
  request.method = "PUT";
  request.url = std::move(*url);
  (void)request.headers.append("X-aws-ec2-metadata-token-ttl-seconds", "120");  // a valid field
  co_return co_await send_and_read_text(std::move(request), kAwsMetadataTimeoutMs,
                                        kImdsTokenMaxBytes);
}

boost::asio::awaitable<Result<std::string>> MetadataClient::fetch_imds_path(
    std::string_view host, std::string_view path, std::string_view token,
    uint64_t max_bytes) const {
  auto url = metadata_url(host, path);
  if (!url) co_return pass_error(url);
  if (!http::is_field_value(token))
    co_return fail(MetadataError::InvalidHeader, "failed to parse header value");
  http::ClientRequest request;
  request.url = std::move(*url);
  if (!request.headers.append("X-aws-ec2-metadata-token", token, /*sensitive=*/true))
    co_return fail(MetadataError::InvalidHeader, "failed to parse header value");
  co_return co_await send_and_read_text(std::move(request), kAwsMetadataTimeoutMs, max_bytes);
}

}  // namespace kestro::assessment
