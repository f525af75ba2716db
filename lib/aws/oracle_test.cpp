// The signer checked against independent implementations: botocore for Signature Version 4, and
// awscrt plus an ECDSA verification with the derived public key for Version 4a. The oracle
// script signs offline; the cases go to it as lines on standard input.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "aws/resign.hpp"
#include "aws/test_support.hpp"

// Case tables leave the trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::aws {
namespace {

using aws_test::run;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string hex(std::string_view s) {
  return to_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
std::string header_field(const Headers& headers) {
  std::string s;
  for (const auto& [n, v] : headers) s += n + '\0' + v + '\0';
  return s;
}
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string f; std::getline(ss, f, '\t');) out.push_back(unhex(f));
  return out;
}

// Runs the oracle over `input` lines; returns its output lines by case name.
std::map<std::string, std::vector<std::string>> run_oracle(const std::string& input) {
  std::string dir = ::testing::TempDir();
  // Named by the process: another test run may be using the same directory at once.
  const std::string pid = std::to_string(::getpid());
  std::string in = dir + "/aws_oracle_in-" + pid + ".txt",
              out = dir + "/aws_oracle_out-" + pid + ".txt";
  std::ofstream(in) << input;
  std::string cmd = "/usr/bin/python3 " KESTRO_TESTDATA_DIR "/sign_oracle.py < " + in + " > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::map<std::string, std::vector<std::string>> results;
  std::ifstream result(out);
  for (std::string line; std::getline(result, line);) {
    auto fields = split_tabs(line);
    if (!fields.empty()) results[fields[0]] = fields;
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  return results;
}

struct OracleCase {
  std::string name, method, uri;
  Headers headers;
  std::string body, service, region = "us-east-1";
  std::optional<std::string> token;
  int64_t epoch = 1765800000;  // 2025-12-15T12:00:00Z
  bool unsigned_payload = false;
};

const std::string kAkid = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::vector<OracleCase> v4_cases() {
  const Headers host = {{"Host", "example.amazonaws.com"}};
  const Headers bucket = {{"Host", "examplebucket.s3.amazonaws.com"}};
  auto with = [](Headers h, Headers more) {
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  return {
      {"vanilla", "GET", "/", host, "", "iam"},
      {"space-in-path", "GET", "/my%20doc.txt", host, "", "execute-api"},
      {"space-in-path-s3", "GET", "/my%20doc.txt", bucket, "", "s3"},
      {"utf8-path", "GET", "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", host, "", "execute-api"},
      {"utf8-path-s3", "GET", "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", bucket, "", "s3"},
      {"encoded-utf8-path", "GET", "/caf%C3%A9", host, "", "execute-api"},
      {"slash-encoded", "GET", "/a%2Fb/c", host, "", "execute-api"},
      {"slash-encoded-s3", "GET", "/a%2Fb/c", bucket, "", "s3"},
      {"double-slash", "GET", "//a//b//", host, "", "execute-api"},
      {"double-slash-s3", "GET", "//a//b", bucket, "", "s3"},
      {"dot-segments", "GET", "/./a/./b/.", host, "", "execute-api"},
      {"dot-dot-segments", "GET", "/a/b/../../c/../d", host, "", "execute-api"},
      {"dot-dot-s3", "GET", "/a/b/../../c/", bucket, "", "s3"},
      {"reserved-in-path", "GET", "/a~b!c$d'e(f)*g+h,i;j=k@l:m", host, "", "execute-api"},
      {"unsorted-query", "GET", "/?b=2&c=3&a=1", host, "", "iam"},
      {"repeated-query", "GET", "/?a=2&a=1&a=10&A=0", host, "", "iam"},
      {"keys-without-equals", "GET", "/?acl&versioning", bucket, "", "s3"},
      {"list-objects", "GET", "/?list-type=2&prefix=photos%2F2026&max-keys=10", bucket, "", "s3"},
      {"encoded-query-values", "GET", "/?k=a%20b%2Fc%3D&empty=&z=%E2%9C%93", host, "",
       "execute-api"},
      {"multi-valued-header", "GET", "/",
       with(host, {{"X-Multi", "a"}, {"x-multi", "b"}, {"X-MULTI", "c"}}), "", "iam"},
      {"runs-of-blanks", "GET", "/",
       with(host, {{"X-Blanks", "  a   b\t\tc  "}, {"X-Lead", "\tv"}}), "", "iam"},
      {"session-token", "GET", "/", host, "", "iam", "us-east-1",
       "IQoJb3JpZ2luX2VjEXAMPLETOKEN/+="},
      {"session-token-s3", "GET", "/key", bucket, "", "s3", "eu-west-1", "FwoGZXIvYXdzEXAMPLE"},
      {"unsigned-s3", "PUT", "/key", bucket, "payload", "s3", "us-west-2", {}, 1765800000, true},
      {"unsigned-non-s3",
       "POST",
       "/",
       host,
       "payload",
       "execute-api",
       "us-east-1",
       {},
       1765800000,
       true},
      {"json-post", "POST", "/",
       with(host, {{"Content-Type", "application/x-amz-json-1.0"},
                   {"X-Amz-Target", "DynamoDB_20120810.ListTables"}}),
       "{\"Limit\":10}", "dynamodb"},
      {"put-object-body", "PUT", "/photos/p.jpg",
       with(bucket, {{"Content-Type", "image/jpeg"}, {"X-Amz-Meta-Owner", "me"}}),
       std::string(1000, 'z'), "s3", "ap-southeast-2"},
      {"absolute-uri-no-host",
       "GET",
       "https://sts.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15",
       {},
       "",
       "sts"},
      {"absolute-uri-port", "GET", "https://localhost:8443/p", {}, "", "execute-api"},
      {"before-1970", "GET", "/", host, "", "iam", "us-east-1", {}, -86400 * 400 + 3723},
      {"form-body", "POST", "/",
       with(host, {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}),
       "Action=ListUsers&Version=2010-05-08", "iam", "us-east-1", "TOKEN"},
  };
}

TEST(SigningOracle, V4MatchesBotocoreByteForByte) {
  auto cases = v4_cases();
  std::string input;
  std::map<std::string, http::Request> ours;
  for (const auto& c : cases) {
    http::Request r;
    r.head.method = c.method;
    r.head.uri = http::RequestUri::parse(c.uri).value();
    for (const auto& [n, v] : c.headers) ASSERT_TRUE(r.head.headers.append(n, v));
    // The placeholder signature a tool would have sent.
    ASSERT_TRUE(r.head.headers.append("Authorization", "AWS4-HMAC-SHA256 Credential=PLACEHOLDER"));
    if (c.unsigned_payload) {
      ASSERT_TRUE(r.head.headers.append("x-amz-content-sha256", "UNSIGNED-PAYLOAD"));
    }
    r.body = http::memory_body(c.body);
    auto params = build_signing_params(AwsSignatureVersion::V4, c.service, c.region,
                                       AwsCredentials(kAkid, kSecret, c.token),
                                       SigningTime(std::chrono::seconds(c.epoch)));
    ASSERT_TRUE(run(resign_request(r, *params))) << c.name;
    std::string url = c.uri.starts_with("/")
                          ? "https://" + std::string(*r.head.headers.first("host")) + c.uri
                          : c.uri;
    input += "v4";
    for (const std::string& f :
         {c.name, c.method, url, header_field(c.headers), c.body, c.service, c.region, kAkid,
          kSecret, c.token.value_or(""), std::to_string(c.epoch),
          std::string(c.unsigned_payload ? "1" : "0")}) {
      input += '\t' + hex(f);
    }
    input += '\n';
    ours.emplace(c.name, std::move(r));
  }
  auto results = run_oracle(input);
  ASSERT_EQ(results.size(), cases.size());
  for (const auto& [name, r] : ours) {
    const auto& expected = results[name];
    ASSERT_EQ(expected.size(), 4u) << name;
    EXPECT_EQ(r.head.headers.first("authorization"), expected[1]) << name;
    EXPECT_EQ(r.head.headers.first("x-amz-date"), expected[2]) << name;
    EXPECT_EQ(r.head.headers.first("x-amz-content-sha256"), expected[3]) << name;
  }
}

TEST(SigningOracle, V4aVerifiesAndMatchesAwscrtCanonicalRequest) {
  const Headers host = {{"host", "example.amazonaws.com"}};
  std::vector<OracleCase> cases = {
      {"v4a-get", "GET", "/", host, "", "service", "us-east-1"},
      {"v4a-region-set", "GET", "/path/to/resource", host, "", "execute-api",
       "us-east-1,us-west-2"},
      {"v4a-query", "GET", "/?b=2&a=1&a=0", host, "", "service", "*"},
      {"v4a-normalised", "GET", "/a/./b/../c", host, "", "service", "us-east-1"},
      {"v4a-token",
       "POST",
       "/",
       {{"host", "example.amazonaws.com"}, {"content-type", "application/json"}},
       "{\"a\":1}",
       "service",
       "us-east-1",
       "SESSIONTOKEN"},
      {"v4a-s3-put",
       "PUT",
       "/bucket/key",
       {{"host", "s3.amazonaws.com"}, {"x-amz-meta-a", "x   y"}},
       "data",
       "s3",
       "*"},
  };
  std::string input;
  for (const auto& c : cases) {
    SigningParams params = *build_signing_params(AwsSignatureVersion::V4a, c.service, c.region,
                                                 AwsCredentials(kAkid, kSecret, c.token),
                                                 SigningTime(std::chrono::seconds(c.epoch)));
    SignableRequest req{c.method, c.uri, {}};
    for (const auto& [n, v] : c.headers) req.headers.emplace_back(n, v);
    auto creq = canonical_request(req, params, PayloadMode::bytes(c.body));
    auto out = sign_request(req, params, PayloadMode::bytes(c.body));
    ASSERT_TRUE(creq && out) << c.name;
    input += "v4a";
    for (const std::string& f :
         {c.name, c.method, c.uri, header_field(c.headers), c.body, c.service, c.region, kAkid,
          kSecret, c.token.value_or(""), std::to_string(c.epoch), sha256_hex(c.body), creq->text,
          out->signature, creq->signed_headers}) {
      input += '\t' + hex(f);
    }
    input += '\n';
  }
  auto results = run_oracle(input);
  ASSERT_EQ(results.size(), cases.size());
  for (const auto& c : cases) {
    const auto& r = results[c.name];
    ASSERT_EQ(r.size(), 4u) << c.name;
    SigningParams params = *build_signing_params(AwsSignatureVersion::V4a, c.service, c.region,
                                                 AwsCredentials(kAkid, kSecret, c.token),
                                                 SigningTime(std::chrono::seconds(c.epoch)));
    SignableRequest req{c.method, c.uri, {}};
    for (const auto& [n, v] : c.headers) req.headers.emplace_back(n, v);
    EXPECT_EQ(canonical_request(req, params, PayloadMode::bytes(c.body))->signed_headers, r[1])
        << c.name;
    EXPECT_EQ(r[2], "1") << c.name << ": our signature does not verify with the derived key";
    EXPECT_EQ(r[3], "1") << c.name << ": awscrt signed a different canonical request";
  }
}

}  // namespace
}  // namespace kestro::aws
