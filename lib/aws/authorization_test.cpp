#include "aws/authorization.hpp"

#include <gtest/gtest.h>

namespace kestro::aws {
namespace {

constexpr std::string_view kNotSigV4 = "Header is not a valid AWS SigV4 format or is incomplete.";
const std::string kSig = "fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024";

TEST(SigV4Authorization, HeaderTable) {
  struct Case {
    std::string value;
    std::string_view result;  // the key id, or the error text
  };
  const std::string cred = "Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request";
  const Case cases[] = {
      {"AWS4-HMAC-SHA256 " + cred +
           ", SignedHeaders=content-type;host;x-amz-date, Signature=" + kSig,
       "AKIDEXAMPLE"},
      {"AWS4-X " + cred + ",SignedHeaders=host,   Signature=" + kSig, "AKIDEXAMPLE"},
      {"AWS4-ECDSA-P256-SHA256 Credential=AKID0/20150830/iam/aws4_request, SignedHeaders=host, "
       "Signature=3045ABCDEF",
       "AKID0"},
      {"AWS4-HMAC-SHA256 \t\n" + cred + ", SignedHeaders=host, Signature=" + kSig, "AKIDEXAMPLE"},
      // U+3000 IDEOGRAPHIC SPACE is white space, Arabic-Indic digits are decimal digits.
      {"AWS4-HMAC-SHA256\xe3\x80\x80" + cred + ",\xe3\x80\x80SignedHeaders=host, Signature=" + kSig,
       "AKIDEXAMPLE"},
      {"AWS4-HMAC-SHA256 "
       "Credential=AKID/\xd9\xa2\xd9\xa0\xd9\xa1\xd9\xa5\xd9\xa0\xd9\xa8\xd9\xa3\xd9\xa0/r/s/"
       "aws4_request, SignedHeaders=host, Signature=ab",
       "AKID"},
      {"AWS4-HMAC-SHA256 Credential=AKID/20150830/r,x y/aws4_request, SignedHeaders=host, "
       "Signature=ab",
       "AKID"},
      {"AWS4-HMAC-SHA256 Credential=AKID/20150830/r/s/t/aws4_request, SignedHeaders=host, "
       "Signature=ab",
       kNotSigV4},
      {"AWS4-HMAC-SHA256 Credential=AKID/20150830//aws4_request, SignedHeaders=host, Signature=ab",
       kNotSigV4},
      {"AWS4-HMAC-SHA256 Credential=akid/20150830/r/s/aws4_request, SignedHeaders=host, "
       "Signature=ab",
       kNotSigV4},
      {"AWS4-HMAC-SHA256 Credential=AKID/2015083/r/s/aws4_request, SignedHeaders=host, "
       "Signature=ab",
       kNotSigV4},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=Host, Signature=" + kSig, kNotSigV4},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Signature=" + kSig + "\n", kNotSigV4},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Signature=" + kSig + ", Extra=1",
       kNotSigV4},
      {"AWS4-HMAC-SHA256" + cred + ", SignedHeaders=host, Signature=" + kSig, kNotSigV4},
      {"AWS4- " + cred + ", SignedHeaders=host, Signature=" + kSig, kNotSigV4},
      {"AWS4-HMAC-SHA256 " + cred + " , SignedHeaders=host, Signature=" + kSig, kNotSigV4},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=, Signature=" + kSig, kNotSigV4},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Signature=xyz", kNotSigV4},
      {"", kNotSigV4},
  };
  for (const auto& c : cases) {
    auto key = parse_sigv4_authorization(c.value);
    EXPECT_EQ(key ? std::string_view(*key) : std::string_view(key.error().message()), c.result)
        << c.value;
  }
  EXPECT_EQ(access_key_id_from_authorization(cases[0].value).value(), "AKIDEXAMPLE");
}

TEST(SigV4Authorization, CredentialTable) {
  struct Case {
    std::string_view credential, result;
  };
  const Case cases[] = {
      {"AKIDEXAMPLE/20150830/us-east-1/s3/aws4_request", "AKIDEXAMPLE"},
      {"AKID0123", "AKID0123"},
      {"AKID/anything at all", "AKID"},
      {"", "Invalid credential format: missing access key"},
      {"/20150830/us-east-1/s3/aws4_request", "Invalid credential format: missing access key"},
      {"akid/20150830", "Invalid credential format: access key contains invalid characters"},
      {"AK\xc3\x89"
       "D/20150830",
       "Invalid credential format: access key contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto key = access_key_from_credential(c.credential);
    EXPECT_EQ(key ? std::string_view(*key) : std::string_view(key.error().message()), c.result)
        << c.credential;
  }
}

}  // namespace
}  // namespace kestro::aws
