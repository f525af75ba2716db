// The login's callback server and token request on outside input: the first line is the method
// and the second the request target the browser (or any local page) sends to the callback
// server (`handle_request`); the rest is what the token endpoint, a loopback peer, answers when
// the callback gets as far as redeeming its code. The login's state is "fuzz-state".
//
// Every answer is one of the server's statuses with valid header fields; a result page never
// carries the query it answers; and with a provider whose key set is empty no login can ever
// succeed, whatever the token endpoint says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "openid_client/callback_server.hpp"
#include "openid_client/exchange.hpp"
#include "testing/fuzz_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro;
using namespace kestro::openid_client;

std::shared_ptr<OpenIdAuthCodeExchange> make_exchange(uint16_t token_port) {
  http::ClientSettings settings;
  settings.platform_roots = false;
  settings.proxy = http::ProxyMatcher();  // direct: the token endpoint is on loopback
  auto http_client = OpenIdHttpClient::create("fuzz", std::move(settings));
  if (!http_client) std::abort();
  const std::string base = "http://127.0.0.1:" + std::to_string(token_port);
  OidcClient client;
  client.provider.metadata.issuer = base;
  client.provider.metadata.authorization_endpoint = base + "/authorize";
  client.provider.metadata.token_endpoint = base + "/token";
  client.provider.metadata.jwks_uri = base + "/keys";
  auto keys = controlplane::JwkSet::parse(R"({"keys":[]})");
  if (!keys) std::abort();
  client.provider.jwks = std::move(*keys);
  client.client_id = "fuzz-client";
  client.redirect_url = "http://127.0.0.1:9/callback";
  LoginSecrets secrets;
  secrets.csrf_state = "fuzz-state";
  secrets.nonce = "fuzz-nonce";
  secrets.pkce_verifier = std::string(43, 'v');
  secrets.pkce_challenge = pkce_challenge_of(secrets.pkce_verifier);
  return std::make_shared<OpenIdAuthCodeExchange>(
      std::move(*http_client), std::move(client), std::move(secrets),
      std::make_shared<ResultCell>(), std::make_shared<CancellationToken>(), system_clocks());
}

asio::awaitable<int> call_back(uint16_t port, std::string method, std::string target) {
  auto exchange = make_exchange(port);
  PageResponse page = co_await handle_request(method, target, exchange);
  if (page.status != 200 && page.status != 400 && page.status != 404 && page.status != 405) {
    std::abort();
  }
  for (const auto& [name, value] : page.headers) {
    if (!http::is_token(name) || !http::has_no_cr_lf_nul(value)) std::abort();
  }
  const size_t q = target.find('?');
  if (q != std::string::npos && target.size() - q > 12 && page.status == 200 &&
      page.body.find(std::string_view(target).substr(q + 1)) != std::string::npos) {
    // The query may be a piece of the page's own markup, which every answer of the same path
    // holds; it is carried only if the page for a query of no meaning lacks it.
    PageResponse plain =
        co_await handle_request(method, target.substr(0, q) + "?x", make_exchange(port));
    if (plain.body.find(std::string_view(target).substr(q + 1)) == std::string::npos) {
      std::abort();
    }
  }
  if (auto outcome = exchange->result(); outcome && outcome->has_value()) std::abort();
  co_return 0;
}

std::string_view next_line(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string method(next_line(text));
  std::string target(next_line(text));
  return kestro::testing::answer_one_connection<int>(
      std::string(text), [&](uint16_t port) { return call_back(port, method, target); });
}
