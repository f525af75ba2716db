#pragma once
// One browser login (authorization-code flow with PKCE and a loopback redirect, RFC 8252 with
// RFC 7636): the exchange the login command and the callback server share.
//
//   auto login = co_await OpenIdAuthCodeExchange::start(executor, options);   // server running
//   print(login->exchange->authorization_url());
//   while (!login->exchange->result()) co_await clocks->sleep_for(500 ms);
//
// The result cell is written once (the first outcome wins) and read without waiting; the
// cancellation token stops the callback server.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "openid_client/http_client.hpp"
#include "openid_client/login_secrets.hpp"
#include "openid_client/provider.hpp"

namespace kestro::openid_client {

// The tokens of a code exchange or a refresh. Every member but `expires_in` is a secret.
struct OpenIdTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<uint64_t> expires_in;  // whole seconds
};

using LoginOutcome = Result<OpenIdTokens>;

// A cell written at most once; reads never wait.
class ResultCell {
 public:
  // Stores the outcome unless one is there already; whether it was stored.
  bool set(LoginOutcome outcome);
  std::shared_ptr<const LoginOutcome> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LoginOutcome> value_;
};

// Cancelled once; handlers registered before run at cancellation, later ones at once.
class CancellationToken {
 public:
  void cancel();
  bool cancelled() const;
  void on_cancel(std::function<void()> handler);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> handlers_;
};

// The OpenID Connect client of one login: the discovered provider, the client id and redirect.
struct OidcClient {
  DiscoveredProvider provider;
  std::string client_id;
  std::string redirect_url;
};

class OpenIdAuthCodeExchange {
 public:
  OpenIdAuthCodeExchange(std::shared_ptr<const OpenIdHttpClient> http, OidcClient client,
                         LoginSecrets secrets, std::shared_ptr<ResultCell> result,
                         std::shared_ptr<CancellationToken> cancellation,
                         std::shared_ptr<const Clocks> clocks);

  // The authorization endpoint with response_type, client_id, state, code_challenge,
  // code_challenge_method, redirect_uri, scope ("openid email") and nonce, form-encoded. The
  // same text on every call.
  const std::string& authorization_url() const noexcept { return authorization_url_; }

  // Nothing while no outcome is recorded.
  std::shared_ptr<const LoginOutcome> result() const { return result_->get(); }

  // Redeems `code` at the token endpoint with the PKCE verifier and checks the ID token (nonce,
  // at_hash).
  boost::asio::awaitable<LoginOutcome> exchange_code(std::string code) const;

  // Whether `state` is the one this login sent (compared in constant time).
  bool state_matches(std::string_view state) const noexcept;

  const std::shared_ptr<ResultCell>& result_cell() const noexcept { return result_; }
  const std::shared_ptr<CancellationToken>& cancellation() const noexcept { return cancellation_; }
  const std::string& redirect_url() const noexcept { return client_.redirect_url; }
  const std::shared_ptr<const Clocks>& clocks() const noexcept { return clocks_; }

  struct StartOptions {
    std::string issuer_url;
    std::string client_id;
    std::string user_agent;
    http::ClientSettings http_settings;  // trust anchors and clocks for tests
    std::shared_ptr<const Clocks> clocks = system_clocks();
  };

  struct Started {
    std::shared_ptr<OpenIdAuthCodeExchange> exchange;
    uint16_t port = 0;
  };

  // Sets one login up: discovery at the issuer, the secrets, the listener on 127.0.0.1:0, the
  // exchange, and the callback server running as a task of its own on `executor` (an error it
  // ends with is printed on standard error).
  static boost::asio::awaitable<Result<Started>> start(
      boost::asio::io_context::executor_type executor, StartOptions options);

 private:
  std::shared_ptr<const OpenIdHttpClient> http_;
  OidcClient client_;
  LoginSecrets secrets_;
  std::shared_ptr<ResultCell> result_;
  std::shared_ptr<CancellationToken> cancellation_;
  std::shared_ptr<const Clocks> clocks_;
  std::string authorization_url_;
};

// Discovery through `http` with the two `InsufficientDiscovery` outcomes; the provider and its
// token endpoint.
boost::asio::awaitable<Result<DiscoveredProvider>> discover_with_token_endpoint(
    const OpenIdHttpClient& http, const std::string& issuer_url);

}  // namespace kestro::openid_client
