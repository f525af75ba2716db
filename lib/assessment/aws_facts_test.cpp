// The network-free AWS facts: the Lambda ARN, string members of fetched documents, the record
// readers and the redaction of reading errors of secret-bearing documents.
#include <gtest/gtest.h>

#include "assessment/aws_facts.hpp"
#include "json/value.hpp"

namespace kestro::assessment {
namespace {

TEST(AwsFacts, LambdaFunctionArn) {
  struct Case {
    std::string name, version, region, account, expected;
  };
  const std::vector<Case> cases = {
      {"f", "$LATEST", "r", "1", "arn:aws:lambda:r:1:function:f"},
      {"f", "7", "r", "1", "arn:aws:lambda:r:1:function:f:7"},
      {"f", "$latest", "r", "1", "arn:aws:lambda:r:1:function:f:$latest"},
      {"f", " $LATEST", "r", "1", "arn:aws:lambda:r:1:function:f: $LATEST"},
      {"f", "", "r", "1", "arn:aws:lambda:r:1:function:f:"},
      {"", "$LATEST", "", "", "arn:aws:lambda:::function:"},
      {"my-fn", "12", "eu-west-1", "123456789012",
       "arn:aws:lambda:eu-west-1:123456789012:function:my-fn:12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_lambda_function_arn(c.name, c.version, c.region, c.account), c.expected)
        << c.version;
}

TEST(AwsFacts, ExtractStringField) {
  struct Case {
    std::string document;
    std::optional<std::string> expected;  // none: the extraction fails
  };
  const std::vector<Case> cases = {
      {R"({"Token":"x"})", "x"},
      {R"({"Token":""})", ""},
      {R"({"A":1,"Token":"a\nb","Z":null})", "a\nb"},
      {R"({"Token":null})", std::nullopt},
      {R"({"token":"x"})", std::nullopt},
      {R"({"Token ":"x"})", std::nullopt},
      {R"({"Token":5})", std::nullopt},
      {R"({"Token":true})", std::nullopt},
      {R"({"Token":["x"]})", std::nullopt},
      {R"({"Token":{"Token":"x"}})", std::nullopt},
      {R"(["Token","x"])", std::nullopt},
      {R"("Token")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = json::parse_json_value(c.document);
    ASSERT_TRUE(value) << c.document;
    auto got = extract_string_field(*value, "Token");
    if (c.expected) {
      ASSERT_TRUE(got) << c.document;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << c.document;
      EXPECT_EQ(got.error().message(), "Unable to extract field from JSON.");
    }
  }
}

template <class Read>
std::string outcome(Read read, std::string_view text) {
  auto got = read(text);
  return got ? "ok" : got.error().message();
}

TEST(AwsFacts, RecordReadersNameTheirRecord) {
  EXPECT_EQ(
      outcome(read_aws_ec2_metadata,
              R"({"instanceIdentityDocument":"e30=","instanceIdentityDocumentSignature":"s"})"),
      "ok");
  EXPECT_EQ(outcome(read_aws_ec2_metadata, "1"),
            "invalid type: integer `1`, expected struct AwsEc2Metadata at line 1 column 1");
  EXPECT_EQ(outcome(read_aws_ec2_metadata, R"({"instanceIdentityDocument":"d"})"),
            "missing field `instanceIdentityDocumentSignature` at line 1 column 32");
  EXPECT_EQ(outcome(read_aws_ecs_metadata, R"(["c","t"])"), "ok");
  EXPECT_EQ(outcome(read_aws_ecs_metadata, "true"),
            "invalid type: boolean `true`, expected struct AwsEcsMetadata at line 1 column 4");
  EXPECT_EQ(outcome(read_aws_lambda_info, R"({"arn":"a"})"), "ok");
  EXPECT_EQ(outcome(read_aws_lambda_info, "null"),
            "invalid type: null, expected struct AwsLambdaInfo at line 1 column 4");
  EXPECT_EQ(outcome(read_sts_request_parameters, "[]"),
            "invalid length 0, expected struct StsGetCallerIdentityRequestParameters with 2 "
            "elements at line 1 column 2");

  auto sts = read_sts_request_parameters(
      R"({"headers":{"x-amz-date":"20240101T000000Z","authorization":"a"},"region":"us-east-1"})");
  ASSERT_TRUE(sts);
  EXPECT_EQ(sts->region, "us-east-1");
  ASSERT_EQ(sts->headers.size(), 2u);
  EXPECT_EQ(sts->headers.begin()->first, "authorization");  // ordered by name
  auto ec2 = read_aws_ec2_metadata(R"(["d","s"])");
  ASSERT_TRUE(ec2);
  EXPECT_EQ(*ec2, (AwsEc2Metadata{"d", "s"}));
}

TEST(AwsFacts, LambdaOnlyAssessmentIsWrittenAsItsOnlyKey) {
  Assessments pair;
  AwsAssessment aws;
  aws.lambda = AwsLambdaInfo{"arn:x"};
  pair.agent_assessment.aws.emplace(std::move(aws));
  std::string text = AgentAssessment::to_json_string(pair);
  EXPECT_NE(text.find(R"("aws":{"lambda":{"arn":"arn:x"}},)"), std::string::npos) << text;
}

TEST(AwsFacts, InstanceMetadataPaths) {
  EXPECT_EQ(imds_region_path(), "/2024-04-11/meta-data/placement/region");
  EXPECT_EQ(imds_security_credentials_path(), "/2024-04-11/meta-data/iam/security-credentials");
  EXPECT_EQ(&imds_region_path(), &imds_region_path());  // formed once
}

TEST(AwsFacts, ReadingErrorsOfSecretDocumentsLoseTheirQuotedText) {
  auto read = EcsContainerCredentials::deserialize(R"("AKIA-secret-text")");
  ASSERT_FALSE(read);
  ASSERT_NE(read.error().message().find("secret-text"), std::string::npos);  // the raw error
  Error redacted = without_quoted_text(read.error());
  EXPECT_EQ(redacted.message(),
            "invalid type: string, expected struct EcsContainerCredentials at line 1 column 18");
  EXPECT_EQ(redacted.kind(), read.error().kind());
  Error plain(ErrorKind{}, "missing field `Token` at line 1 column 2");
  EXPECT_EQ(without_quoted_text(plain).message(), plain.message());
}

}  // namespace
}  // namespace kestro::assessment
