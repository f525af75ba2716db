#include "aws/sigv4.hpp"

#include <gtest/gtest.h>

#include "aws/test_support.hpp"

namespace kestro::aws {
namespace {

using namespace std::chrono_literals;

SigningTime at(int64_t epoch_seconds) { return SigningTime(std::chrono::seconds(epoch_seconds)); }

SigningParams test_params(AwsSignatureVersion v, std::string service, std::string region,
                          std::optional<std::string> token = std::nullopt) {
  SigningParams p;
  p.version = v;
  p.service = std::move(service);
  p.region = std::move(region);
  p.identity = AwsCredentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token);
  p.time = at(1440938160);  // 20150830T123600Z
  return p;
}

TEST(SigV4, GetVanillaVector) {
  SigningParams p = test_params(AwsSignatureVersion::V4, "service", "us-east-1");
  SignableRequest req{"GET", "/", {{"Host", "example.amazonaws.com"}}};
  auto creq = canonical_request(req, p, PayloadMode::bytes(""));
  ASSERT_TRUE(creq);
  EXPECT_EQ(creq->text,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto out = sign_request(req, p, PayloadMode::bytes(""));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  ASSERT_EQ(out->headers.size(), 2u);
  EXPECT_EQ(out->headers[0].name, "x-amz-date");
  EXPECT_EQ(out->headers[0].value, "20150830T123600Z");
  EXPECT_EQ(out->headers[1].name, "authorization");
  EXPECT_TRUE(out->headers[1].sensitive);
  EXPECT_EQ(out->headers[1].value,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  // A second signing is served from the key cache and gives the same result.
  EXPECT_EQ(sign_request(req, p, PayloadMode::bytes(""))->signature, out->signature);
}

TEST(SigV4, AmzDatesIncludeTimesBefore1970) {
  EXPECT_EQ(amz_date_time(at(0)), "19700101T000000Z");
  EXPECT_EQ(amz_date_time(at(-1)), "19691231T235959Z");
  EXPECT_EQ(amz_date_time(at(-86400 * 365)), "19690101T000000Z");
  EXPECT_EQ(amz_date_time(at(951782400)), "20000229T000000Z");
  EXPECT_EQ(amz_date(at(1369353600)), "20130524");
}

TEST(SigV4, CanonicalUriAndQuery) {
  struct Case {
    std::string_view uri;
    bool s3;
    std::string_view path, query;
  };
  const Case cases[] = {
      {"/a//b/./c/../d/", false, "/a/b/d/", ""},
      {"/a//b/./c/../d/", true, "/a//b/./c/../d/", ""},
      {"/..", false, "/", ""},
      {"/a%2Fb%20c", false, "/a%252Fb%2520c", ""},
      {"/a%2Fb", true, "/a%2Fb", ""},
      {"/caf\xc3\xa9", false, "/caf%C3%A9", ""},
      {"/caf\xc3\xa9", true, "/caf\xc3\xa9", ""},
      {"/?b=2&a=1&a=0&c", false, "/", "a=0&a=1&b=2&c="},
      {"/?a=x%2fy&&z=%7E+", false, "/", "a=x%2Fy&z=~%20"},
      {"/?k=%zz", false, "/", "k=%25zz"},
      {"https://h.example/p", false, "/p", ""},
  };
  for (const auto& c : cases) {
    SigningParams p = test_params(AwsSignatureVersion::V4, "svc", "r");
    p.settings.double_uri_encode = p.settings.normalize_uri_path = !c.s3;
    SignableRequest req{"GET", c.uri, {}};
    auto creq = canonical_request(req, p, PayloadMode::unsigned_payload());
    ASSERT_TRUE(creq) << c.uri;
    std::string expect = "GET\n" + std::string(c.path) + "\n" + std::string(c.query) + "\n";
    EXPECT_EQ(creq->text.substr(0, expect.size()), expect) << c.uri;
  }
  SigningParams p = test_params(AwsSignatureVersion::V4, "svc", "r");
  EXPECT_FALSE(canonical_request({"GET", "/a b", {}}, p, PayloadMode::unsigned_payload()));
}

TEST(SigV4, CanonicalHeaders) {
  SigningParams p = test_params(AwsSignatureVersion::V4, "svc", "r", "token-value");
  p.settings.payload_checksum_header = true;
  SignableRequest req{"POST",
                      "https://h.example:443/",
                      {{"X-Multi", "  a   b  "},
                       {"user-agent", "excluded"},
                       {"x-multi", "c\t\td"},
                       {"X-Amz-Date", "stale"},
                       {"x-amz-security-token", "stale"}}};
  auto creq = canonical_request(req, p, PayloadMode::precomputed("HASH"));
  ASSERT_TRUE(creq);
  EXPECT_EQ(creq->text,
            "POST\n/\n\nhost:h.example\nx-amz-content-sha256:HASH\nx-amz-date:20150830T123600Z\n"
            "x-amz-security-token:token-value\nx-multi:a b,c d\n\n"
            "host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-multi\nHASH");
  auto out = sign_request(req, p, PayloadMode::precomputed("HASH"));
  ASSERT_TRUE(out);
  std::vector<std::string> names;
  for (const auto& h : out->headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-amz-date", "x-amz-content-sha256",
                                             "x-amz-security-token", "authorization"}));
  EXPECT_TRUE(out->headers[2].sensitive);
  // The host keeps a port that is not the scheme's default.
  auto other =
      canonical_request({"GET", "http://h.example:8080/", {}}, p, PayloadMode::unsigned_payload());
  EXPECT_NE(other->text.find("host:h.example:8080\n"), std::string::npos);
  p.identity.reset();
  EXPECT_EQ(sign_request(req, p, PayloadMode::unsigned_payload()).error().message(),
            "Signing identity does not contain AWS credentials");
}

TEST(SigV4a, KeyDerivationMatchesThePublishedKey) {
  auto key = EcdsaKey::derive("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex((*key)->private_key().bytes()),
            "7efc8c0e65a324242818c5a50c891c6060b6a00717b7ba3cbe3c5d765be9259c");
  EXPECT_EQ((*key)->public_key_hex(),
            "04b6618f6a65740a99e650b33b6b4b5bd0d43b176d721a3edfea7e7d2d56d936b1"
            "865ed22a7eadc9c5cb9d2cbaca1b3699139fedc5043dc6661864218330c8e518");
  auto cached = EcdsaKey::cached("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(cached.value().get(),
            EcdsaKey::cached("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")->get());
}

TEST(SigV4a, SignsWithRegionSetAndRegionlessScope) {
  SigningParams p = test_params(AwsSignatureVersion::V4a, "service", "us-east-1,us-west-2");
  p.settings.payload_checksum_header = true;
  SignableRequest req{"GET", "/", {{"host", "example.amazonaws.com"}}};
  auto creq = canonical_request(req, p, PayloadMode::bytes(""));
  ASSERT_TRUE(creq);
  EXPECT_EQ(creq->signed_headers, "host;x-amz-content-sha256;x-amz-date;x-amz-region-set");
  EXPECT_NE(creq->text.find("\nx-amz-region-set:us-east-1,us-west-2\n"), std::string::npos);
  auto out = sign_request(req, p, PayloadMode::bytes(""));
  ASSERT_TRUE(out);
  const std::string& auth = out->headers.back().value;
  EXPECT_TRUE(
      auth.starts_with("AWS4-ECDSA-P256-SHA256 Credential=AKIDEXAMPLE/20150830/service/"
                       "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                       "x-amz-region-set, Signature="))
      << auth;
  std::string sts = string_to_sign(AwsSignatureVersion::V4a, "20150830T123600Z",
                                   "20150830/service/aws4_request", creq->text);
  auto key = EcdsaKey::cached("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  EXPECT_TRUE(aws_test::verify_ecdsa((*key)->public_key_hex(), sts, out->signature));
  EXPECT_FALSE(aws_test::verify_ecdsa((*key)->public_key_hex(), sts + "x", out->signature));
}

}  // namespace
}  // namespace kestro::aws
