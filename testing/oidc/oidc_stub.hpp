#pragma once
// A loopback OpenID Connect provider (HTTPS with the test CA) for the login and refresh tests.
//
//   OidcStub stub;                                  // https://127.0.0.1:<port>
//   stub.issuer();                                  // also the discovery base
//   GET  /.well-known/openid-configuration          metadata (ES256, the key set, endpoints)
//   GET  /jwks                                      one P-256 key, kid "stub-key"
//   GET  /authorize?...                             302 to redirect_uri with code and state (or the
//                                                   scripted error)
//   POST /token                                     authorization_code (PKCE S256 checked) and
//                                                   refresh_token grants
//
// Access tokens are ES256 JWTs ({"iss","exp","jti"}). The ID token carries the nonce of the authorization request and the at_hash of the access
// token; `behaviour()` changes what the provider answers. Every token request is recorded.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace kestro::testing {

struct OidcStubBehaviour {
  bool include_id_token = true;
  bool include_refresh_token = true;
  bool include_expires_in = true;
  bool include_at_hash = true;
  bool wrong_nonce = false;
  bool wrong_at_hash = false;
  // The ID token's own faults, one switch each.
  bool expired_id_token = false;   // exp an hour before the issue time
  bool wrong_issuer = false;       // iss of another provider
  bool wrong_audience = false;     // aud names another client
  bool several_audiences = false;  // aud: [client, another], azp as `azp` says
  std::optional<std::string> azp;  // the azp claim, when set
  // The header's alg instead of "ES256" (still signed with the ES256 key).
  std::optional<std::string> id_token_alg;
  bool bad_signature = false;  // one bit of the signature flipped
  bool omit_token_endpoint = false;
  bool id_token_in_refresh = false;
  std::optional<std::string> authorize_error;  // answered to /authorize instead of a code
  std::optional<unsigned> token_status;        // e.g. 302 or 400
  std::string access_token_prefix = "stub-access-token";
  std::string refresh_token_prefix = "stub-refresh-token";
  uint64_t expires_in = 3600;
};

class OidcStub {
 public:
  // `now_secs`: the issue time of the ID tokens (their exp is an hour later).
  explicit OidcStub(int64_t now_secs);
  // The same provider known by a public name: `issuer()` is "https://<public_host>" and the
  // certificate also names that host. Clients reach it through a CONNECT proxy that routes the
  // name to `port()` (FakeUpstreamProxy's routes).
  OidcStub(int64_t now_secs, std::string public_host);
  ~OidcStub();

  std::string issuer() const;
  uint16_t port() const;
  // The PEM of the CA the server's certificate chains to.
  const std::string& ca_pem() const { return ca_.certificate_pem(); }

  OidcStubBehaviour behaviour() const;
  void set_behaviour(OidcStubBehaviour behaviour);

  // A code as /authorize would issue it, for tests that skip the browser step.
  std::string issue_code(std::string nonce, std::string code_challenge, std::string redirect_uri);

  // The form bodies of the token requests so far, decoded.
  std::vector<std::map<std::string, std::string>> token_requests() const;
  // The Authorization header of each token request ("" when none).
  std::vector<std::string> token_authorizations() const;
  // Every access and refresh token handed out so far.
  std::vector<std::string> issued_secrets() const;
  size_t requests(std::string_view path) const;

 private:
  struct Pending {
    std::string nonce;
    std::string code_challenge;
    std::string redirect_uri;
  };
  HttpResponse handle(const HttpRequest& request);
  HttpResponse token(const HttpRequest& request);
  std::string sign(const std::string& claims, std::string_view alg = "ES256");
  std::string mint_id_token(const std::string& client_id, const std::string& nonce,
                            const std::string& access_token);

  TestCa ca_;
  int64_t now_secs_;
  std::string public_host_;
  struct Key;
  std::unique_ptr<Key> key_;
  mutable std::mutex mutex_;
  OidcStubBehaviour behaviour_;
  std::map<std::string, Pending> codes_;
  std::vector<std::map<std::string, std::string>> token_requests_;
  std::vector<std::string> token_authorizations_;
  std::vector<std::string> secrets_;
  std::map<std::string, size_t, std::less<>> hits_;
  size_t counter_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace kestro::testing
