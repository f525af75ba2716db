#include "aws/resign.hpp"

#include <gtest/gtest.h>

#include "aws/chunked.hpp"
#include "aws/test_support.hpp"

namespace kestro::aws {
namespace {

using aws_test::LogCapture;
using aws_test::run;

const SigningTime kTime{std::chrono::seconds(1440938160)};  // 20150830T123600Z

SigningParams params(AwsSignatureVersion v, std::string service,
                     std::optional<std::string> token = {}) {
  return *build_signing_params(
      v, std::move(service), "us-east-1",
      AwsCredentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token)),
      kTime);
}

http::Request request(std::string_view method, std::string_view uri,
                      std::vector<std::pair<std::string_view, std::string_view>> headers,
                      http::BodyPtr body = http::empty_body()) {
  http::Request r;
  r.head.method = method;
  r.head.uri = *http::RequestUri::parse(uri);
  for (auto [n, v] : headers) EXPECT_TRUE(r.head.headers.append(n, v));
  r.body = std::move(body);
  return r;
}

std::string signed_headers_of(const http::Request& r) {
  std::string auth(r.head.headers.first("authorization").value_or(""));
  size_t at = auth.find("SignedHeaders=");
  return auth.substr(at + 14, auth.find(',', at) - at - 14);
}

TEST(ContentSha256, Classification) {
  struct Case {
    std::string value;
    ContentSha256Kind kind;
    std::string debug;
  };
  const Case cases[] = {
      {"UNSIGNED-PAYLOAD", ContentSha256Kind::UnsignedPayload, "UnsignedPayload"},
      {"unsigned-payload", ContentSha256Kind::Sha256Signature,
       "Sha256Signature(\"unsigned-payload\")"},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", ContentSha256Kind::StreamingUnsignedPayloadTrailer,
       "StreamingUnsignedPayloadTrailer"},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", ContentSha256Kind::StreamingAws4HmacSha256Payload,
       "StreamingAws4HmacSha256Payload"},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
       ContentSha256Kind::StreamingAws4HmacSha256PayloadTrailer,
       "StreamingAws4HmacSha256PayloadTrailer"},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD",
       ContentSha256Kind::StreamingAws4EcdsaP256Sha256Payload,
       "StreamingAws4EcdsaP256Sha256Payload"},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER",
       ContentSha256Kind::StreamingAws4EcdsaP256Sha256PayloadTrailer,
       "StreamingAws4EcdsaP256Sha256PayloadTrailer"},
      {" UNSIGNED-PAYLOAD", ContentSha256Kind::Sha256Signature,
       "Sha256Signature(\" UNSIGNED-PAYLOAD\")"},
      {"", ContentSha256Kind::Sha256Signature, "Sha256Signature(\"\")"},
      {"a\tb", ContentSha256Kind::Sha256Signature, "Sha256Signature(\"a\\tb\")"},
      {"caf\xc3\xa9", ContentSha256Kind::Malformed, "Malformed(\"caf\\xc3\\xa9\")"},
  };
  for (const auto& c : cases) {
    ContentSha256 k = classify_content_sha256(c.value);
    EXPECT_EQ(k.kind, c.kind) << c.value;
    EXPECT_EQ(k.debug_text(), c.debug);
    EXPECT_EQ(k.to_header_value(), c.value);
  }
}

TEST(ResignRequest, StripsSigningQueryParameters) {
  struct Case {
    std::string_view uri, out;
    bool warned;
  };
  const Case cases[] = {
      {"/p?a=1&X-Amz-Signature=abc&&b", "/p?a=1&&b", true},
      {"/p?X-Amz-Date=1", "/p", true},
      {"https://h.example?X-Amz-Credential=x&k", "https://h.example/?k", true},
      {"/p?x-amz-date=1&X%2DAmz-Date=2", "/p?x-amz-date=1&X%2DAmz-Date=2", false},
      {"/p?", "/p?", false},
      {"/p?X-Amz-Algorithm=a&X-Amz-Region-Set=b&X-Amz-Expires=c&X-Amz-SignedHeaders=d&"
       "X-Amz-Security-Token=e&X-Amz-Algorithm",
       "/p", true},
      {"h.example:443", "h.example:443", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto uri = *http::RequestUri::parse(c.uri);
    ASSERT_TRUE(remove_signing_query_params(uri));
    EXPECT_EQ(uri.to_string(), c.out);
    EXPECT_EQ(
        log.contains("warning Removed existing AWS signing query parameters from request URI"),
        c.warned)
        << c.uri;
  }
}

TEST(ResignRequest, PayloadModesAndLogLines) {
  struct Case {
    std::optional<std::string_view> content_sha256;
    std::string body;
    std::string expect_sha256;  // the x-amz-content-sha256 sent on
    std::string log_line;
  };
  const std::string hello = "hello";
  const Case cases[] = {
      {std::nullopt, "", std::string(kEmptyPayloadSha256), "info x-amz-content-sha256: None"},
      {"UNSIGNED-PAYLOAD", "body", "UNSIGNED-PAYLOAD",
       "info x-amz-content-sha256: Some(UnsignedPayload)"},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", "body", "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
       "info x-amz-content-sha256: Some(StreamingUnsignedPayloadTrailer)"},
      // A hash that the client sent is never trusted.
      {"0000", hello, sha256_hex(hello),
       "info x-amz-content-sha256: Some(Sha256Signature(\"0000\"))"},
      {"unsigned-payload", hello, sha256_hex(hello),
       "info x-amz-content-sha256: Some(Sha256Signature(\"unsigned-payload\"))"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<std::pair<std::string_view, std::string_view>> headers = {
        {"host", "example.amazonaws.com"},
        {"x-amz-date", "stale"},
        {"authorization", "stale"},
        {"x-amz-security-token", "stale"}};
    if (c.content_sha256) {
      headers.emplace_back("x-amz-content-sha256", *c.content_sha256);
      headers.emplace_back("x-amz-content-sha256", "second");
    }
    auto r = request("PUT", "/k", headers, http::memory_body(c.body));
    ASSERT_TRUE(run(resign_request(r, params(AwsSignatureVersion::V4, "service"))));
    EXPECT_EQ(r.head.headers.all("x-amz-content-sha256"),
              std::vector<std::string_view>{c.expect_sha256});
    EXPECT_EQ(r.head.headers.all("x-amz-date"), std::vector<std::string_view>{"20150830T123600Z"});
    EXPECT_FALSE(r.head.headers.contains("x-amz-security-token"));
    EXPECT_EQ(signed_headers_of(r), "host;x-amz-content-sha256;x-amz-date");
    EXPECT_TRUE(r.head.headers.find("authorization")->sensitive);
    EXPECT_EQ(run(http::collect_body(*r.body))->data, c.body);
    EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    EXPECT_TRUE(
        log.contains("info Signing AWS request for service: 'service', region: "
                     "Some(\"us-east-1\"), region_set: None"));
  }
}

TEST(ResignRequest, ExcludedAndConnectionListedHeadersAreNotSigned) {
  auto r = request("GET", "/",
                   {{"host", "h"},
                    {"Connection", "keep-alive, X-Custom"},
                    {"x-custom", "kept on the request"},
                    {"x-binary", "caf\xc3\xa9"},
                    {"user-agent", "u"},
                    {"x-amzn-trace-id", "t"},
                    {"proxy-authorization", "secret"},
                    {"transfer-encoding", "chunked"},
                    {"te", "trailers"},
                    {"upgrade", "h2"},
                    {"keep-alive", "5"},
                    {"x-signed", "yes"}});
  EXPECT_EQ(connection_listed_headers(r.head.headers),
            (std::vector<std::string>{"keep-alive", "x-custom"}));
  ASSERT_TRUE(run(resign_request(r, params(AwsSignatureVersion::V4, "service", "session-token"))));
  EXPECT_EQ(signed_headers_of(r),
            "host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-signed");
  EXPECT_EQ(r.head.headers.first("x-custom"), "kept on the request");
  EXPECT_EQ(r.head.headers.first("x-amz-security-token"), "session-token");
  EXPECT_TRUE(r.head.headers.find("x-amz-security-token")->sensitive);
}

TEST(ResignRequest, S3SignsThePathAsSent) {
  LogCapture log;
  auto s3 = request("GET", "/a/../b%2Fc", {{"host", "h"}});
  auto other = request("GET", "/a/../b%2Fc", {{"host", "h"}});
  auto upper = request("GET", "/a/../b%2Fc", {{"host", "h"}});
  ASSERT_TRUE(run(resign_request(s3, params(AwsSignatureVersion::V4, "s3"))));
  ASSERT_TRUE(run(resign_request(other, params(AwsSignatureVersion::V4, "service"))));
  ASSERT_TRUE(run(resign_request(upper, params(AwsSignatureVersion::V4, "S3"))));
  EXPECT_TRUE(
      log.contains("debug Using S3-specific signing settings: disabling URI path "
                   "normalization and using single percent encoding"));
  SigningParams p = params(AwsSignatureVersion::V4, "s3");
  auto creq = canonical_request({"GET", "/a/../b%2Fc", {{"host", "h"}}}, p, PayloadMode::bytes(""));
  EXPECT_TRUE(creq->text.starts_with("GET\n/a/../b%2Fc\n"));
  p = params(AwsSignatureVersion::V4, "S3");
  creq = canonical_request({"GET", "/a/../b%2Fc", {{"host", "h"}}}, p, PayloadMode::bytes(""));
  EXPECT_TRUE(creq->text.starts_with("GET\n/b%252Fc\n"));
}

TEST(ResignRequest, FailuresKeepTheirTextAndTellTheClientsFaultFromOurs) {
  // Who is at fault: the client (a 400), us (a 502), or the body's transport (its own kind).
  enum class Fault { Client, Ours, Transport };
  SigningParams anonymous_params = params(AwsSignatureVersion::V4, "s3");
  anonymous_params.identity.reset();
  std::vector<Result<http::BodyFrame>> frames;
  frames.emplace_back(std::unexpected(Error("connection reset")));
  struct Case {
    http::Request request;
    SigningParams params;
    std::string text;
    Fault fault;
  };
  std::vector<Case> cases;
  cases.push_back(
      {request("PUT", "/", {{"host", "h"}, {"x-amz-content-sha256", "caf\xc3\xa9"}}),
       params(AwsSignatureVersion::V4, "s3"),
       "Malformed x-amz-content-sha256 header value encountered during signing: \"caf\\xc3\\xa9\"",
       Fault::Client});
  cases.push_back(
      {request("PUT", "/",
               {{"host", "h"}, {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}}),
       params(AwsSignatureVersion::V4, "s3"),
       "Couldn't get payload length: Missing or malformed x-amz-decoded-content-length header "
       "for AWS S3 streaming upload.",
       Fault::Client});
  cases.push_back({request("PUT", "/",
                           {{"host", "h"},
                            {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"},
                            {"x-amz-decoded-content-length", "0"}}),
                   params(AwsSignatureVersion::V4, "s3"),
                   "Couldn't get checksum header: Missing x-amz-trailer header for AWS S3 "
                   "streaming upload with trailers",
                   Fault::Client});
  cases.push_back({request("PUT", "/",
                           {{"host", "h"},
                            {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
                            {"x-amz-decoded-content-length", "0"}}),
                   anonymous_params,
                   "Failed to get AWS credentials from Identity: Signing identity does not "
                   "contain AWS credentials",
                   Fault::Ours});
  cases.push_back(
      {request("PUT", "/", {{"host", "h"}}, std::make_unique<http::MemoryBody>(std::move(frames))),
       params(AwsSignatureVersion::V4, "s3"), "Failed to collect request body: connection reset",
       Fault::Transport});
  // A session token that could split the request is refused, and never quoted.
  cases.push_back({request("GET", "/", {{"host", "h"}}),
                   params(AwsSignatureVersion::V4, "s3", "s3cr3t\r\nX-Evil: 1"),
                   "Failed to sign full SHA256 payload: invalid HTTP header value for header "
                   "'x-amz-security-token'",
                   Fault::Transport});
  for (Case& c : cases) {
    auto status = run(resign_request(c.request, c.params));
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(signing_error_text(status.error()), c.text);
    EXPECT_EQ(status.error().is(SigningError::InvalidRequest), c.fault == Fault::Client) << c.text;
    EXPECT_EQ(status.error().is(SigningError::MissingCredentials), c.fault == Fault::Ours)
        << c.text;
    EXPECT_EQ(status.error().kind().domain == "signing", c.fault != Fault::Transport) << c.text;
    EXPECT_FALSE(c.request.head.headers.contains("authorization")) << c.text;
  }
}

TEST(ResignRequest, LargeBodiesAreSpooledAndReplayed) {
  std::string body(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  std::vector<Result<http::BodyFrame>> frames;
  for (size_t pos = 0; pos < body.size(); pos += 100000) {
    frames.emplace_back(std::in_place, std::in_place_type<http::DataFrame>,
                        body.substr(pos, 100000));
  }
  http::HeaderMap trailers;
  ASSERT_TRUE(trailers.append("x-t", "1"));
  frames.emplace_back(std::in_place, std::in_place_type<http::TrailersFrame>, trailers);
  auto r =
      request("PUT", "/", {{"host", "h"}}, std::make_unique<http::MemoryBody>(std::move(frames)));
  // A 1 MiB memory limit makes this body go through the temporary file.
  ASSERT_TRUE(run(resign_request(r, params(AwsSignatureVersion::V4, "s3"), 1024 * 1024)));
  EXPECT_EQ(r.head.headers.first("x-amz-content-sha256"), sha256_hex(body));
  auto replay = run(http::collect_body(*r.body));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->data == body);
  ASSERT_TRUE(replay->trailers);
  EXPECT_EQ(replay->trailers->first("x-t"), "1");
}

TEST(ResignRequest, V4aLogsTheRegionSet) {
  LogCapture log;
  auto r = request("GET", "/", {{"host", "h"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}});
  ASSERT_TRUE(run(resign_request(r, params(AwsSignatureVersion::V4a, "service"))));
  EXPECT_TRUE(
      log.contains("info Signing AWS request for service: 'service', region: None, "
                   "region_set: Some(\"us-east-1\")"));
  EXPECT_EQ(r.head.headers.first("x-amz-region-set"), "us-east-1");
  EXPECT_EQ(signed_headers_of(r), "host;x-amz-content-sha256;x-amz-date;x-amz-region-set");
}

TEST(SignOutgoingRequest, HashesTheBodyAndKeepsTheQuery) {
  auto r = request("POST", "https://fn.example/x?X-Amz-Date=1", {{"authorization", "old"}},
                   http::memory_body("{\"a\":1}"));
  auto signed_request =
      sign_outgoing_request(params(AwsSignatureVersion::V4, "lambda"), std::move(r));
  ASSERT_TRUE(signed_request);
  EXPECT_EQ(signed_request->head.uri.to_string(), "https://fn.example/x?X-Amz-Date=1");
  EXPECT_EQ(signed_request->head.headers.first("x-amz-content-sha256"), sha256_hex("{\"a\":1}"));
  EXPECT_EQ(signed_headers_of(*signed_request), "host;x-amz-content-sha256;x-amz-date");
}

}  // namespace
}  // namespace kestro::aws
