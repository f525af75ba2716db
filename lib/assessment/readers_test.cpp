#include <gtest/gtest.h>

#include "assessment/model.hpp"

namespace kestro::assessment {
namespace {

template <class T>
std::string outcome(std::string_view text) {
  auto read = T::deserialize(text);
  return read ? "ok" : read.error().message();
}

TEST(AssessmentReaders, KerberosAssessment) {
  struct Case {
    std::string input;
    std::string expected;  // "ok" or the error text
  };
  const std::vector<Case> cases = {
      {R"({"document":"d","signature":"s"})", "ok"},
      {"{\"document\":\"d\",\"signature\":\"s\"}\n", "ok"},
      {R"(  {"signature":"s","extra":{"a":[1,2,{"b":null}]},"document":"d"}  )", "ok"},
      {R"(["d","s"])", "ok"},
      {R"({"document":"d","signature":"s"}x)", "trailing characters at line 1 column 33"},
      {R"({"document":"d"})", "missing field `signature` at line 1 column 16"},
      {R"({})", "missing field `document` at line 1 column 2"},
      {R"({"Document":"d","signature":"s"})", "missing field `document` at line 1 column 32"},
      {R"({"document":"d","document":"e","signature":"s"})",
       "duplicate field `document` at line 1 column 26"},
      {R"({"document":1,"signature":"s"})",
       "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"(["d"])",
       "invalid length 1, expected struct KerberosAssessment with 2 elements at line 1 column 5"},
      {R"(["d","s","x"])", "trailing characters at line 1 column 10"},
      {R"("d")",
       "invalid type: string \"d\", expected struct KerberosAssessment at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome<KerberosAssessment>(c.input), c.expected) << c.input;

  auto read = KerberosAssessment::deserialize(R"(["doc","sig"])");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (KerberosAssessment{"doc", "sig"}));
}

TEST(AssessmentReaders, EcsContainerCredentials) {
  const std::string head =
      R"({"RoleArn":"arn:aws:iam::1:role/r","AccessKeyId":"AKID","SecretAccessKey":"SECRET")";
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {head + R"(,"Token":"TOKEN","Expiration":"2026-12-15T06:00:00Z"})", "ok"},
      {head + R"(,"Expiration":"2026-12-15T06:00:00Z"})", "ok"},
      {head + R"(,"Token":null,"Expiration":"e","LastUpdated":"x","Type":"AWS-HMAC"})", "ok"},
      {head + R"(,"Token":"TOKEN"})", "missing field `Expiration` at line 1 column 99"},
      {R"({"Expiration":"e"})", "missing field `RoleArn` at line 1 column 18"},
      {head + R"(,"Token":1,"Expiration":"e"})",
       "invalid type: integer `1`, expected a string at line 1 column 92"},
      {R"(["r","a","s",null,"e"])", "ok"},
      {R"(["r","a","s","e"])",
       "invalid length 4, expected struct EcsContainerCredentials with 5 elements at line 1 column 17"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome<EcsContainerCredentials>(c.input), c.expected) << c.input;

  auto with = EcsContainerCredentials::deserialize(head + R"(,"Token":"TOKEN","Expiration":"E"})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->role_arn, "arn:aws:iam::1:role/r");
  EXPECT_EQ(with->access_key_id, "AKID");
  EXPECT_EQ(with->secret_access_key, "SECRET");
  EXPECT_EQ(with->token, "TOKEN");
  EXPECT_EQ(with->expiration, "E");
  auto without = EcsContainerCredentials::deserialize(head + R"(,"Token":null,"Expiration":"E"})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->token);
}

TEST(AssessmentReaders, AzureAttestedMetadataResponse) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"encoding":"pkcs7","signature":"MIIL"})", "ok"},
      {R"({"signature":"MIIL","encoding":"pkcs7"})", "ok"},
      {R"({})", "missing field `encoding` at line 1 column 2"},
      {R"({"encoding":"pkcs7"})", "missing field `signature` at line 1 column 20"},
      {R"(["pkcs7"])",
       "invalid length 1, expected struct AzureAttestedMetadataResponse with 2 elements at line 1 column 9"},
      {R"(null)",
       "invalid type: null, expected struct AzureAttestedMetadataResponse at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<AzureAttestedMetadataResponse>(c.input), c.expected) << c.input;
  }
  auto read =
      AzureAttestedMetadataResponse::deserialize(R"({"encoding":"pkcs7","signature":"MIIL"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (AzureAttestedMetadataResponse{"pkcs7", "MIIL"}));
}

}  // namespace
}  // namespace kestro::assessment
