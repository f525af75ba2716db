#include "oidc/oidc_stub.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/beast/http/field.hpp>

#include "base/base64.hpp"
#include "url/percent.hpp"

namespace kestro::testing {

namespace http = boost::beast::http;

struct OidcStub::Key {
  EVP_PKEY* pkey = nullptr;
  std::string x;
  std::string y;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string coordinate(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  unsigned char buffer[32];
  BN_bn2binpad(bn, buffer, sizeof buffer);
  BN_free(bn);
  return encode_base64url_unpadded(std::string_view(reinterpret_cast<char*>(buffer), 32));
}

std::string sha256_half_b64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return encode_base64url_unpadded(std::string_view(reinterpret_cast<char*>(digest), 16));
}

std::string sha256_b64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return encode_base64url_unpadded(std::string_view(reinterpret_cast<char*>(digest), 32));
}

HttpResponse json_response(unsigned status, std::string body) {
  HttpResponse response(static_cast<http::status>(status), 11);
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

std::map<std::string, std::string> form_of(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : url::parse_form_urlencoded(text)) out[name] = value;
  return out;
}

}  // namespace

OidcStub::OidcStub(int64_t now_secs) : OidcStub(now_secs, std::string()) {}

OidcStub::OidcStub(int64_t now_secs, std::string public_host)
    : now_secs_(now_secs), public_host_(std::move(public_host)), key_(std::make_unique<Key>()) {
  key_->pkey = EVP_EC_gen("P-256");
  key_->x = coordinate(key_->pkey, OSSL_PKEY_PARAM_EC_PUB_X);
  key_->y = coordinate(key_->pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  if (!public_host_.empty()) names.insert(names.begin(), public_host_);
  auto leaf = ca_.issue_for(names);
  server_ = LoopbackServer::tls(
      make_server_tls_context(leaf),
      [this](LoopbackServer::TlsStream& stream) -> boost::asio::awaitable<void> {
        co_await serve_http(stream, [this](const HttpRequest& request) { return handle(request); });
      });
}

OidcStub::~OidcStub() { server_.reset(); }

std::string OidcStub::issuer() const {
  return "https://" + (public_host_.empty() ? server_->authority() : public_host_);
}
uint16_t OidcStub::port() const { return server_->port(); }

OidcStubBehaviour OidcStub::behaviour() const {
  std::lock_guard lock(mutex_);
  return behaviour_;
}

void OidcStub::set_behaviour(OidcStubBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = std::move(behaviour);
}

std::string OidcStub::issue_code(std::string nonce, std::string code_challenge,
                                 std::string redirect_uri) {
  std::lock_guard lock(mutex_);
  std::string code = fmt::format("stub-code-{}", ++counter_);
  codes_[code] = Pending{std::move(nonce), std::move(code_challenge), std::move(redirect_uri)};
  return code;
}

std::vector<std::map<std::string, std::string>> OidcStub::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

std::vector<std::string> OidcStub::token_authorizations() const {
  std::lock_guard lock(mutex_);
  return token_authorizations_;
}

std::vector<std::string> OidcStub::issued_secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

size_t OidcStub::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::string OidcStub::mint_id_token(const std::string& client_id, const std::string& nonce,
                                    const std::string& access_token) {
  const OidcStubBehaviour b = behaviour();
  const std::string iss = b.wrong_issuer ? "https://another-provider.test" : issuer();
  const std::string audience = b.wrong_audience ? "another-client" : client_id;
  const std::string aud = b.several_audiences ? fmt::format(R"(["{}","another-client"])", audience)
                                              : fmt::format(R"("{}")", audience);
  const int64_t exp = b.expired_id_token ? now_secs_ - 3600 : now_secs_ + 3600;
  std::string claims = fmt::format(R"({{"iss":"{}","sub":"user-1","aud":{},"exp":{},"iat":{})", iss,
                                   aud, exp, now_secs_);
  if (b.azp) claims += fmt::format(R"(,"azp":"{}")", *b.azp);
  claims += fmt::format(R"(,"nonce":"{}")", b.wrong_nonce ? "another-nonce" : nonce);
  if (b.include_at_hash) {
    claims += fmt::format(R"(,"at_hash":"{}")", b.wrong_at_hash ? sha256_half_b64("another token")
                                                                : sha256_half_b64(access_token));
  }
  claims += "}";
  std::string token = sign(claims, b.id_token_alg.value_or("ES256"));
  if (b.bad_signature) {
    // 64 bytes are 86 characters, the last holding 2 bits of s and 4 zero bits; "A" and "Q"
    // differ in s's last bit, and the other two values ("g", "w") become "A".
    char& last = token.back();
    last = last == 'A' ? 'Q' : 'A';
  }
  return token;
}

std::string OidcStub::sign(const std::string& claims, std::string_view alg) {
  const std::string header = fmt::format(R"({{"alg":"{}","kid":"stub-key","typ":"JWT"}})", alg);
  std::string input = encode_base64url_unpadded(header) + "." + encode_base64url_unpadded(claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t size = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey);
  EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::vector<unsigned char> der(size);
  EVP_DigestSign(ctx, der.data(), &size, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  EVP_MD_CTX_free(ctx);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  unsigned char raw[64];
  BN_bn2binpad(r, raw, 32);
  BN_bn2binpad(s, raw + 32, 32);
  ECDSA_SIG_free(sig);
  return input + "." +
         encode_base64url_unpadded(std::string_view(reinterpret_cast<char*>(raw), 64));
}

HttpResponse OidcStub::handle(const HttpRequest& request) {
  std::string target(request.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query =
      target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  {
    std::lock_guard lock(mutex_);
    ++hits_[path];
  }
  const OidcStubBehaviour b = behaviour();
  if (path == "/.well-known/openid-configuration") {
    const std::string base = issuer();
    std::string token =
        b.omit_token_endpoint ? "" : fmt::format(R"("token_endpoint":"{}/token",)", base);
    return json_response(
        200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/authorize",{1})"
                         R"("jwks_uri":"{0}/jwks","response_types_supported":["code"],)"
                         R"("id_token_signing_alg_values_supported":["ES256"]}})",
                         base, token));
  }
  if (path == "/jwks") {
    return json_response(
        200, fmt::format(R"({{"keys":[{{"kty":"EC","crv":"P-256","kid":"stub-key","use":"sig",)"
                         R"("x":"{}","y":"{}"}}]}})",
                         key_->x, key_->y));
  }
  if (path == "/authorize") {
    auto params = form_of(query);
    std::string location = params["redirect_uri"] + "?";
    if (b.authorize_error) {
      url::append_form_pair(location, "error", *b.authorize_error);
      url::append_form_pair(location, "error_description", "scripted by the stub");
    } else {
      std::string code =
          issue_code(params["nonce"], params["code_challenge"], params["redirect_uri"]);
      location += "code=" + code;
    }
    url::append_form_pair(location, "state", params["state"]);
    HttpResponse response(http::status::found, 11);
    response.set(http::field::location, location);
    return response;
  }
  if (path == "/token" && request.method() == http::verb::post) return token(request);
  return text_response(404, "not found");
}

HttpResponse OidcStub::token(const HttpRequest& request) {
  auto form = form_of(request.body());
  const OidcStubBehaviour b = behaviour();
  std::string client_id = form.count("client_id") ? form.at("client_id") : "";
  {
    std::lock_guard lock(mutex_);
    token_requests_.push_back(form);
    token_authorizations_.emplace_back(request[http::field::authorization]);
  }
  if (b.token_status) {
    if (*b.token_status >= 300 && *b.token_status < 400) {
      HttpResponse response(static_cast<http::status>(*b.token_status), 11);
      response.set(http::field::location, issuer() + "/elsewhere");
      return response;
    }
    return json_response(*b.token_status, R"({"error":"invalid_grant"})");
  }
  std::optional<std::string> nonce;
  if (form["grant_type"] == "authorization_code") {
    Pending pending;
    {
      std::lock_guard lock(mutex_);
      auto it = codes_.find(form["code"]);
      if (it == codes_.end()) return json_response(400, R"({"error":"invalid_grant"})");
      pending = it->second;
      codes_.erase(it);
    }
    if (sha256_b64(form["code_verifier"]) != pending.code_challenge ||
        form["redirect_uri"] != pending.redirect_uri) {
      return json_response(400, R"({"error":"invalid_grant","error_description":"PKCE"})");
    }
    nonce = pending.nonce;
  } else if (form["grant_type"] != "refresh_token") {
    return json_response(400, R"({"error":"unsupported_grant_type"})");
  }
  std::string access;
  std::string refresh;
  {
    std::lock_guard lock(mutex_);
    ++counter_;
    access = fmt::format("{}-{}", b.access_token_prefix, counter_);
    access = sign(
        fmt::format(R"({{"iss":"{}","exp":{},"jti":"{}"}})", issuer(), now_secs_ + 3600, access));
    refresh = fmt::format("{}-{}", b.refresh_token_prefix, counter_);
    secrets_.push_back(access);
    if (b.include_refresh_token) secrets_.push_back(refresh);
  }
  std::string body = fmt::format(R"({{"access_token":"{}","token_type":"Bearer")", access);
  if (b.include_expires_in) body += fmt::format(R"(,"expires_in":{})", b.expires_in);
  if (b.include_refresh_token) body += fmt::format(R"(,"refresh_token":"{}")", refresh);
  if (b.include_id_token && (nonce || b.id_token_in_refresh)) {
    if (client_id.empty()) client_id = "confidential-client";
    body +=
        fmt::format(R"(,"id_token":"{}")", mint_id_token(client_id, nonce.value_or(""), access));
  }
  body += "}";
  return json_response(200, body);
}

}  // namespace kestro::testing
