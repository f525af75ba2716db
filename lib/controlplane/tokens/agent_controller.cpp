#include "controlplane/tokens/agent_controller.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "controlplane/payload/payload_http_error.hpp"
#include "controlplane/tokens/token_validation.hpp"
#include "http/status.hpp"
#include "types/tenancy.hpp"
#include "types/user_agent.hpp"
#include "url/url.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog{"kestro_controlplane::connection::token"};
constexpr log::Target kOidcLog{"kestro_types::oidc"};

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// GET `url`; the response, or the transport error as an error chain.
asio::awaitable<Result<http::Response>> get(http::Client& client, const std::string& url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) co_return fail(format_error_chain(parsed.error()));
  http::ClientRequest request;
  request.url = std::move(*parsed);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(format_error_chain(response.error()));
  co_return std::move(*response);
}

asio::awaitable<Error> unsuccessful(std::string_view label, const std::string& url,
                                    http::Response& response) {
  auto text = co_await http::read_text(response);
  co_return unsuccessful_response_error(label, url, http::status_text(response.head.status),
                                        text ? *text : std::string());
}

asio::awaitable<Result<std::string>> discover_jwks_uri(http::Client& client,
                                                       const std::string& url) {
  auto response = co_await get(client, url);
  if (!response) co_return pass_error(response);
  if (!is_success(response->head.status)) {
    co_return std::unexpected(co_await unsuccessful("Failed OIDC discovery at", url, *response));
  }
  auto body = co_await http::read_text(*response);
  if (!body) co_return pass_error(body);
  auto document = OpenIdConfiguration::deserialize(*body);
  if (!document) co_return pass_error(document);
  if (!document->jwks_uri) co_return fail("metadata has no jwks_uri");
  co_return std::move(*document->jwks_uri);
}

}  // namespace

asio::awaitable<Result<JwkSet>> fetch_jwks(std::string issuer, http::ClientSettings settings) {
  settings.total_timeout = Duration::from_secs(3);
  settings.max_idle_per_origin = 0;  // a client of one fetch keeps no idle connections
  auto client = http::Client::create(std::move(settings));
  if (!client) co_return pass_error(client);
  std::string discovery = types::join_issuer_path(issuer, "/.well-known/openid-configuration");
  auto jwks_url = co_await discover_jwks_uri(**client, discovery);
  if (!jwks_url) {
    std::string fallback =
        types::join_issuer_path(issuer, "/.well-known/openid-configuration/jwks");
    kOidcLog.warn("OIDC discovery at {} failed ({}); falling back to {}", discovery,
                  format_error_chain(jwks_url.error()), fallback);
    jwks_url = std::move(fallback);
  }
  kOidcLog.debug("Fetching JWKS from {}", *jwks_url);
  auto response = co_await get(**client, *jwks_url);
  if (!response) {
    co_return fail(
        fmt::format("Failed to fetch JWKS from {}: {}", *jwks_url, response.error().message()));
  }
  if (!is_success(response->head.status)) {
    co_return std::unexpected(
        co_await unsuccessful("Failed to fetch JWKS from", *jwks_url, *response));
  }
  auto body = co_await http::read_text(*response);
  if (!body) {
    co_return fail(fmt::format("Failed to parse JWKS from {}: {}", *jwks_url,
                               format_error_chain(body.error())));
  }
  auto jwks = JwkSet::parse(*body);
  if (!jwks) {
    co_return fail(
        fmt::format("Failed to parse JWKS from {}: {}", *jwks_url, jwks.error().message()));
  }
  co_return std::move(*jwks);
}

AgentControllerTokenFetcher::AgentControllerTokenFetcher(
    std::string url, std::shared_ptr<const TenantRootCaHolder> root_ca,
    std::shared_ptr<const Clocks> clocks, http::ClientSettings client)
    : url_(std::move(url)),
      trusted_domains_(builtin_trusted_domains()),
      root_ca_(std::move(root_ca)),
      clocks_(std::move(clocks)),
      client_(std::move(client)) {}

AgentControllerTokenFetcher AgentControllerTokenFetcher::with_trusted_domains(
    std::vector<TrustedEntry> configured) && {
  trusted_domains_ = TrustedDomains(std::move(configured));
  return std::move(*this);
}

asio::awaitable<Result<CloudAccessToken>> AgentControllerTokenFetcher::fetch_token() {
  kLog.info("Fetching Kestro token.");
  int64_t base = unix_seconds(clocks_->wall_now());
  http::ClientSettings settings = client_;
  settings.redirects = http::RedirectPolicy::limited(10);
  settings.user_agent = (co_await types::get_user_agent()).value;
  settings.total_timeout = Duration::from_millis(timeout_ms);
  settings.max_idle_per_origin = 0;
  if (root_ca_) {
    if (auto pem = co_await root_ca_->root_ca())
      settings.extra_root_pems.push_back(std::move(*pem));
  }
  auto client = http::Client::create(std::move(settings));
  if (!client)
    co_return fail(fmt::format("unable to build HTTP client: {}", client.error().message()));

  auto transport = [](const Error& e) {
    return fail(fmt::format("unable to fetch a token from the Agent Controller: {}",
                            format_error_chain(e)));
  };
  auto parsed = url::Url::parse(url_);
  if (!parsed) co_return transport(parsed.error());
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(*parsed);
  (void)request.headers.append("content-type", "application/json");
  (void)request.headers.append("x-kestro-agentproxy", types::kProgramVersion);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return transport(response.error());
  if (response->head.status != 200) {
    co_return fail(
        fmt::format("unable to fetch a token from the Agent Controller ({}). Status code: {}.",
                    url_, http::status_text(response->head.status)));
  }
  auto body = co_await http::collect_body(*response->body);
  if (!body) {
    co_return fail(
        fmt::format("unable to read token-fetch response bytes: {}", body.error().message()));
  }
  auto reply = AgentControllerTokenResponse::deserialize(body->data);
  if (!reply) {
    co_return fail(
        fmt::format("unable to parse token-fetch response as JSON: {}", reply.error().message()));
  }
  kLog.info("Finished fetching Kestro token.");
  if (!reply->token) co_return fail("Response doesn't have a token!");
  const std::string& token = reply->token->access_token;

  auto prechecked = precheck_token(token, trusted_domains_);
  if (!prechecked) co_return pass_error(prechecked);
  auto jwks = co_await fetch_jwks(prechecked->claims.iss, client_);
  if (!jwks) co_return pass_error(jwks);
  auto validated = verify_token(token, std::move(*prechecked), *jwks, std::nullopt, base,
                                reply->token->expires_in);
  if (!validated) co_return pass_error(validated);
  co_return CloudAccessToken(std::move(*validated));
}

}  // namespace kestro::controlplane
