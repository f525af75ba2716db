#include "controlplane/tokens/jws.hpp"

#include <cstdio>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/tokens/jwt_claims.hpp"
#include "controlplane/tokens/test_tokens.hpp"
#include "testing/log_capture.hpp"

namespace kestro::controlplane {
namespace {

using ::testing::HasSubstr;

// PyJWT's tokens and JWKS, minted once for the whole program.
const json::JsonValue& oracle() {
  static const json::JsonValue document = [] {
    std::string command = "/usr/bin/python3 " KESTRO_TESTDATA_DIR "/jwt_oracle.py " +
                          std::to_string(test_tokens::kNow);
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    auto value = json::parse_json_value(out);
    if (!value) ADD_FAILURE() << "oracle output: " << out;
    return value ? *value : json::JsonValue();
  }();
  return document;
}

std::string text_at(const json::JsonValue& v, const char* pointer) {
  const json::JsonValue* member = v.pointer(pointer);
  return member && member->as_string() ? std::string(*member->as_string()) : std::string();
}

const JwkSet& oracle_jwks() {
  static const JwkSet set = [] {
    auto parsed = JwkSet::from_value(*oracle().pointer("/jwks"));
    if (!parsed) ADD_FAILURE() << parsed.error().message();
    return parsed ? std::move(*parsed) : *JwkSet::parse(R"({"keys":[]})");
  }();
  return set;
}

Status verify_and_check(std::string_view token, const VerifyingKey& key) {
  auto jws = verify_jws(token, key);
  if (!jws) return pass_error(jws);
  return check_registered_claims(jws->payload, test_tokens::kNow, {});
}

bool failed_with(const Status& status, JwtError code) { return !status && status.error().is(code); }

TEST(JwsOracle, AcceptsEveryAlgorithmAndRefusesTamperingExpiryAndMismatch) {
  const json::JsonArray* cases = oracle().pointer("/cases")->as_array();
  ASSERT_NE(cases, nullptr);
  ASSERT_EQ(cases->size(), 12u);
  for (const auto& c : *cases) {
    std::string alg = text_at(c, "/alg"), token = text_at(c, "/token");
    SCOPED_TRACE(alg);
    auto key = oracle_jwks().find(text_at(c, "/kid"));
    ASSERT_TRUE(key) << key.error().message();

    auto jws = verify_jws(token, **key);
    ASSERT_TRUE(jws) << jws.error().message();
    EXPECT_EQ(jws_algorithm_name(jws->header.alg), alg);
    EXPECT_EQ(jws->header.kid, text_at(c, "/kid"));
    EXPECT_EQ(jws->header.typ, "JWT");
    EXPECT_THAT(jws->payload, HasSubstr(R"("tenant":"acme")"));
    EXPECT_TRUE(check_registered_claims(jws->payload, test_tokens::kNow, {}));

    EXPECT_TRUE(failed_with(verify_and_check(test_tokens::flip_signature_byte(token), **key),
                            JwtError::InvalidSignature));
    EXPECT_TRUE(failed_with(
        verify_and_check(
            test_tokens::replace_payload(
                token,
                R"({"aud":"agents","iss":"https://evil.example","tenant":"acme","exp":1772326800})"),
            **key),
        JwtError::InvalidSignature));
    // 61 s past "exp" is past the leeway; 60 s is within it.
    EXPECT_TRUE(failed_with(verify_and_check(text_at(c, "/expired"), **key), JwtError::Expired));
    EXPECT_TRUE(verify_and_check(text_at(c, "/leeway"), **key));

    // Every key of another family refuses the token before looking at the signature.
    for (const VerifyingKey& other : oracle_jwks().keys()) {
      if (other.type() == (*key)->type()) continue;
      SCOPED_TRACE(*other.kid());
      EXPECT_TRUE(failed_with(verify_and_check(token, other), JwtError::InvalidAlgorithm));
    }
  }
}

TEST(JwsOracle, UnbuildableKeysAreSkippedWithAWarningAndNamedOnLookup) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  auto set = JwkSet::from_value(*oracle().pointer("/jwks"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->keys().size(), 7u);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          "WARN kestro_types::oidc - Skipping a JSON Web Key (kid=p521): invalid key: unsupported EC curve"));
  EXPECT_THAT(lines[1], HasSubstr("(kid=odd): invalid key: unsupported \"kty\""));
  auto skipped = set->find("p521");
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(skipped.error().is(JwtError::InvalidKey));
  auto missing = set->find("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No key with kid=nope found in JWKS");
}

TEST(Jws, RefusesNoneUnknownAndCaseVariantAlgorithms) {
  auto key = oracle_jwks().find("oct-HS256");
  ASSERT_TRUE(key);
  for (const char* alg : {"none", "None", "NONE", "hs256", "HS256 ", "ES512", "RS1", "", "EdDsa"}) {
    SCOPED_TRACE(alg);
    std::string token = test_tokens::unsigned_token(
        fmt::format(R"({{"alg":"{}","kid":"oct-HS256"}})", alg), R"({"exp":1})");
    auto decoded = decode_jws(token);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is(JwtError::InvalidAlgorithm));
    EXPECT_TRUE(failed_with(verify_and_check(token, **key), JwtError::InvalidAlgorithm));
  }
}

TEST(Jws, RefusesMalformedCompactForms) {
  std::string header = test_tokens::b64url(R"({"alg":"HS256"})");
  std::string payload = test_tokens::b64url(R"({"exp":1})");
  struct Case {
    std::string token;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {header + "." + payload, "two segments"},
           {header + "." + payload + ".AA.AA", "four segments"},
           {header + "=." + payload + ".", "padding"},
           {header + "." + payload + ".A", "a lone character"},
           {header + "." + payload + "+/", "standard alphabet"},
           {header + ".pay load.", "space"},
           {test_tokens::b64url("[1]") + "." + payload + ".", "header not an object"},
           {test_tokens::b64url("{\"alg\":1}") + "." + payload + ".", "alg not a string"},
           {test_tokens::b64url("{\"kid\":\"x\"}") + "." + payload + ".", "no alg"},
           {test_tokens::b64url("{\"alg\":\"HS256\",\"kid\":7}") + "." + payload + ".",
            "kid not a string"},
           {test_tokens::b64url("{\"alg\":\"HS256\"") + "." + payload + ".", "truncated JSON"},
       }) {
    SCOPED_TRACE(c.why);
    auto decoded = decode_jws(c.token);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is(JwtError::Malformed)) << decoded.error().message();
  }
}

TEST(Jws, HeaderKeepsEveryStandardMember) {
  std::string token = test_tokens::unsigned_token(
      R"({"alg":"ES384","typ":"at+jwt","cty":"c","jku":"https://k","kid":"k1","x5u":"https://x","x5t":"t1","x5t#S256":"t2","x5c":["AAA","BBB"],"jwk":{"kty":"EC"},"extra":true})",
      "{}");
  auto decoded = decode_jws(token);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const JwtHeader& h = decoded->header;
  EXPECT_EQ(h.alg, JwsAlgorithm::ES384);
  EXPECT_EQ(h.typ, "at+jwt");
  EXPECT_EQ(h.cty, "c");
  EXPECT_EQ(h.jku, "https://k");
  EXPECT_EQ(h.kid, "k1");
  EXPECT_EQ(h.x5u, "https://x");
  EXPECT_EQ(h.x5t, "t1");
  EXPECT_EQ(h.x5t_s256, "t2");
  EXPECT_EQ(h.x5c, (std::vector<std::string>{"AAA", "BBB"}));
  ASSERT_TRUE(h.jwk);
  EXPECT_EQ(*h.jwk->pointer("/kty")->as_string(), "EC");
}

TEST(Jwk, RefusesKeysThatDoNotDescribeAUsableKey) {
  struct Case {
    const char* jwk;
    const char* why;
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"kty":"RSA","e":"AQAB"})", "no modulus"},
          {R"({"kty":"RSA","n":"AQAB=","e":"AQAB"})", "padded base64"},
          {R"({"kty":"RSA","n":"AQAB","e":"AQAB"})", "tiny modulus"},
          {R"({"kty":"EC","crv":"P-256","x":"AAAA","y":"AAAA"})", "short coordinates"},
          {R"({"kty":"EC","crv":"P-256","x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
           "point off the curve"},
          {R"({"kty":"EC","crv":"secp256k1","x":"AA","y":"AA"})", "unsupported curve"},
          {R"({"kty":"OKP","crv":"Ed448","x":"AA"})", "Ed448"},
          {R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})", "short Ed25519 key"},
          {R"({"kty":"oct","k":""})", "empty secret"},
          {R"({"kty":"oct","k":"c2VjcmV0","use":"enc"})", "encryption key"},
          {R"({"kty":"oct","k":"c2VjcmV0","alg":"RS256"})", "alg of another family"},
          {R"({"kty":"oct","k":"c2VjcmV0","alg":"none"})", "alg none"},
          {R"({"kty":"oct","k":"c2VjcmV0","kid":5})", "kid not a string"},
          {R"({"k":"c2VjcmV0"})", "no kty"},
          {R"(["kty"])", "not an object"},
      }) {
    SCOPED_TRACE(c.why);
    auto value = json::parse_json_value(c.jwk);
    ASSERT_TRUE(value);
    auto key = VerifyingKey::from_jwk(*value);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(JwtError::InvalidKey)) << key.error().message();
  }
}

TEST(Jwk, AKeyNamingItsAlgorithmServesOnlyThatAlgorithm) {
  auto value =
      json::parse_json_value(R"({"kty":"oct","k":"c2VjcmV0c2VjcmV0","alg":"HS384","kid":"a"})");
  auto key = VerifyingKey::from_jwk(*value);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->serves(JwsAlgorithm::HS384));
  EXPECT_FALSE(key->serves(JwsAlgorithm::HS256));
  std::string token = test_tokens::hs_token("HS256", "secretsecret", R"({"alg":"HS256","kid":"a"})",
                                            R"({"exp":1})");
  auto result = verify_jws(token, *key);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(JwtError::InvalidAlgorithm));
}

TEST(JwtClaims, ExpIsRequiredAnIntegerAndCheckedWithLeeway) {
  struct Case {
    const char* payload;
    int64_t now;
    std::optional<JwtError> error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"exp":100})", 160, std::nullopt},
           {R"({"exp":100})", 161, JwtError::Expired},
           {R"({"exp":-9223372036854775808})", -9223372036854775807 - 1, std::nullopt},
           {R"({"exp":9223372036854775807})", 9223372036854775807, std::nullopt},
           {R"({"exp":null})", 0, JwtError::MissingClaim},
           {R"({"iss":"x"})", 0, JwtError::MissingClaim},
           {R"({"exp":"100"})", 0, JwtError::InvalidClaim},
           {R"({"exp":100.5})", 0, JwtError::InvalidClaim},
           {R"({"exp":18446744073709551615})", 0, JwtError::InvalidClaim},
           {R"([1])", 0, JwtError::Malformed},
           {R"({"exp":1)", 0, JwtError::Malformed},
       }) {
    SCOPED_TRACE(c.payload);
    auto status = check_registered_claims(c.payload, c.now, {});
    if (!c.error) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().is(*c.error)) << status.error().message();
    }
  }
  JwtClaimChecks presence_only;
  presence_only.check_exp = false;
  EXPECT_TRUE(check_registered_claims(R"({"exp":1})", 1000, presence_only));
  EXPECT_FALSE(check_registered_claims(R"({})", 1000, presence_only));
}

TEST(JwtClaims, AudienceWhenAsked) {
  JwtClaimChecks checks;
  checks.audience = "agents";
  EXPECT_TRUE(check_registered_claims(R"({"exp":10,"aud":"agents"})", 0, checks));
  auto other = check_registered_claims(R"({"exp":10,"aud":"other"})", 0, checks);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid audience");
  auto missing = check_registered_claims(R"({"exp":10})", 0, checks);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing required claim: aud");
  EXPECT_FALSE(check_registered_claims(R"({"exp":10,"aud":["agents"]})", 0, checks));
  EXPECT_TRUE(check_registered_claims(R"({"exp":10,"aud":["x"]})", 0, {}));
}

}  // namespace
}  // namespace kestro::controlplane
