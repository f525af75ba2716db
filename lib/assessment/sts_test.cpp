// The GetCallerIdentity request: endpoint hosts from region names, headers signed from nothing
// (pinned values and botocore as an independent signer), and the reading of STS replies.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "assessment/environment.hpp"
#include "assessment/sts.hpp"

namespace kestro::assessment {
namespace {

const std::string kKeyId = "AKIDEXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

SystemTime at_epoch(int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

TEST(StsRequest, EndpointHostsAndRegionNames) {
  struct Case {
    std::string region;
    std::optional<std::string> host;  // none: refused
  };
  const std::vector<Case> cases = {
      {"us-east-1", "sts.us-east-1.amazonaws.com"},
      {"eu-central-2", "sts.eu-central-2.amazonaws.com"},
      {"cn-north-1", "sts.cn-north-1.amazonaws.com.cn"},
      {"us-iso-east-1", "sts.us-iso-east-1.c2s.ic.gov"},
      {"us-isob-east-1", "sts.us-isob-east-1.sc2s.sgov.gov"},
      {"local", "sts.local.amazonaws.com"},
      {"", std::nullopt},
      {"us-east-1.evil/#", std::nullopt},
      {"evil.example/#", std::nullopt},
      {"US-EAST-1", std::nullopt},
      {"us-east-1 ", std::nullopt},
      {"-us-east-1", std::nullopt},
      {"us-east-1-", std::nullopt},
      {"us--east-1", std::nullopt},
      {"us_east_1", std::nullopt},
      {"us-east-1\n", std::nullopt},
      {std::string(63, 'a'), "sts." + std::string(63, 'a') + ".amazonaws.com"},
      {std::string(64, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = sts_endpoint_host(c.region);
    if (c.host) {
      ASSERT_TRUE(host) << c.region;
      EXPECT_EQ(*host, *c.host);
    } else {
      ASSERT_FALSE(host) << c.region;
      EXPECT_EQ(host.error().message(), "not a valid AWS region name");
    }
  }
  auto refused = sts_request_parameters(aws_identity_from_keys(kKeyId, kSecret, std::nullopt),
                                        "us-east-1.evil/#", at_epoch(1704067200));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(StsError::InvalidRegion));
}

TEST(StsRequest, PinnedSignatures) {
  // Values computed with botocore and checked with a plain HMAC chain.
  auto plain = sts_request_parameters(aws_identity_from_keys(kKeyId, kSecret, std::nullopt),
                                      "us-east-1", at_epoch(1704067200));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->region, "us-east-1");
  EXPECT_EQ(plain->headers,
            (TextMap{{"authorization",
                      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/sts/"
                      "aws4_request, SignedHeaders=host;x-amz-date, "
                      "Signature=38bda44dc694873d8621c2241eabcd47891a194b2ffa30ed1c3df0f761b1cc05"},
                     {"x-amz-date", "20240101T000000Z"}}));

  auto with_token =
      sts_request_parameters(aws_identity_from_keys(kKeyId, kSecret, "FQoGZXIvYXdzEXAMPLETOKEN"),
                             "us-east-1", at_epoch(1704067200));
  ASSERT_TRUE(with_token);
  std::vector<std::string> names;
  for (const auto& [name, value] : with_token->headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"authorization", "x-amz-date", "x-amz-security-token"}));
  EXPECT_EQ(with_token->headers.at("x-amz-security-token"), "FQoGZXIvYXdzEXAMPLETOKEN");
  EXPECT_EQ(with_token->headers.at("authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/sts/aws4_request, "
            "SignedHeaders=host;x-amz-date;x-amz-security-token, "
            "Signature=c2da48d107094d39c8638cdfc03241250cad40e8a257ec225661e6c89700ce7c");
}

struct OracleCase {
  std::string url, region, token;
  int64_t epoch;
};

// Signs every case with botocore (offline) and returns its lines.
std::vector<std::string> botocore_signatures(const std::vector<OracleCase>& cases) {
  std::string dir = ::testing::TempDir();
  // Named by the process: another test run may be using the same directory at once.
  const std::string pid = std::to_string(::getpid());
  std::string in = dir + "/sts_oracle_in-" + pid + ".txt",
              out = dir + "/sts_oracle_out-" + pid + ".txt";
  {
    std::ofstream input(in);
    for (const auto& c : cases)
      input << c.url << '\t' << c.region << '\t' << kKeyId << '\t' << kSecret << '\t' << c.token
            << '\t' << c.epoch << '\n';
  }
  std::string command =
      "/usr/bin/python3 " KESTRO_TESTDATA_DIR "/sts_peer.py sign < " + in + " > " + out;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> lines;
  std::ifstream result(out);
  for (std::string line; std::getline(result, line);) lines.push_back(line);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return lines;
}

TEST(StsRequest, SignaturesAgreeWithBotocore) {
  const std::vector<OracleCase> cases = {
      {"https://sts.us-east-1.amazonaws.com/", "us-east-1", "", 1704067200},
      {"https://sts.eu-west-3.amazonaws.com/", "eu-west-3",
       "IQoJb3JpZ2luX2VjEXAMPLE/+=", 1765800000},
      {"https://sts.cn-north-1.amazonaws.com.cn/", "cn-north-1", "", 946684799},
      {"https://sts.ap-south-2.amazonaws.com/", "ap-south-2", "tok en  with  blanks ", 2000000000},
      {"http://127.0.0.1:45678/", "us-west-2", "", 1765800000},
  };
  auto lines = botocore_signatures(cases);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::optional<std::string> token;
    if (!c.token.empty()) token = c.token;
    auto headers = sign_sts_caller_identity(aws_identity_from_keys(kKeyId, kSecret, token),
                                            c.region, c.url, at_epoch(c.epoch));
    ASSERT_TRUE(headers) << c.url;
    std::string ours = headers->at("authorization") + '\t' + headers->at("x-amz-date") + '\t' +
                       (token ? headers->at("x-amz-security-token") : "");
    EXPECT_EQ(ours, lines[i]) << c.url;
    EXPECT_EQ(headers->size(), token ? 3u : 2u);
    EXPECT_FALSE(headers->contains("host"));
    EXPECT_FALSE(headers->contains("x-amz-content-sha256"));
  }
}

TEST(StsRequest, RepliesOfSts) {
  const std::string ok =
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/u</Arn>"
      "<UserId>AIDA</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
      "</GetCallerIdentityResponse>";
  auto account = read_sts_account(ok);
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, "123456789012");
  auto spaced = read_sts_account(
      "<GetCallerIdentityResult>\n  <Account>\n 000000000001 </Account></GetCallerIdentityResult>");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, "000000000001");
  for (std::string bad : {std::string(""), std::string("<Account>123456789012</Account>"),
                          std::string("<GetCallerIdentityResult><Account>1234</Account>"
                                      "</GetCallerIdentityResult>"),
                          std::string("<GetCallerIdentityResult><Account>12345678901x</Account>"
                                      "</GetCallerIdentityResult>"),
                          std::string("<GetCallerIdentityResult><Account>123456789012"),
                          std::string("<GetCallerIdentityResult><Account>123456789012</Account>")})
    EXPECT_FALSE(read_sts_account(bad)) << bad;

  EXPECT_EQ(read_sts_error_code("<Error><Code>SignatureDoesNotMatch</Code></Error>"),
            "SignatureDoesNotMatch");
  EXPECT_EQ(read_sts_error_code("<Code>Throttling.Rate</Code>"), "Throttling.Rate");
  EXPECT_EQ(read_sts_error_code("<Code>has space</Code>"), "");
  EXPECT_EQ(read_sts_error_code("<Code><x/></Code>"), "");
  EXPECT_EQ(read_sts_error_code("<Code></Code>"), "");
  EXPECT_EQ(read_sts_error_code("no xml"), "");
}

}  // namespace
}  // namespace kestro::assessment
