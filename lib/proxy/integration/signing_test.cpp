// AWS re-signing end to end: the aws CLI and curl --aws-sigv4 sign with placeholder credentials,
// the proxy signs again with the workload's, and a loopback S3 stand-in (testdata/s3_stub.py)
// recomputes every signature with botocore and the real secret, chunk signatures included.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "proxy/testing/harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_ca.hpp"

extern char** environ;

namespace kestro::proxy::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kAccessKey = "AKIDCANARY7f1eREAL";
constexpr std::string_view kSecret = "CANARY-7f1e-secret/real+key";
constexpr std::string_view kToken = "CANARY-7f1e-session-token";

// The stub as a child process: its port, then one verdict line per request.
class S3Stub {
 public:
  S3Stub() {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(KESTRO_TESTDATA_DIR) + "/s3_stub.py";
    std::string akid(kAccessKey), secret(kSecret), token(kToken);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"),
                    script.data(),
                    akid.data(),
                    secret.data(),
                    token.data(),
                    nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    port_ = static_cast<uint16_t>(std::stoi(next_line()));
  }
  ~S3Stub() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(out_);
  }
  uint16_t port() const { return port_; }
  std::string next_line() {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return {};
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  uint16_t port_ = 0;
};

std::string directive_for(uint16_t port, std::string_view version) {
  return fmt::format(R"({{
    "version": "1.0.0", "id": "dir-s3", "issuedAt": "2026-12-15T03:00:00Z",
    "expirationTime": "2026-12-15T04:00:00Z",
    "targetWorkload": {{
      "id": "wl-s3",
      "serviceEndpoint": {{"transportProtocol": "TCP", "host": "localhost", "port": {},
                          "tls": false}},
      "action": "forward",
      "filters": {{"inject": {{"http": {{"signature": {{"aws": {{
        "version": "{}", "serviceName": "s3", "region": "us-east-1",
        "accessKeyId": "$AK", "secretAccessKey": "$SK", "sessionToken": "$ST"}}}}}}}}}}
    }}
  }})",
                     port, version);
}

PipelineConfig signing_pipeline(uint16_t stub_port, std::string_view version) {
  PipelineConfig c;
  HttpUpstreamOptions upstream;
  upstream.platform_roots = false;
  upstream.proxy_matcher = [] { return http::ProxyMatcher(); };
  c.real_upstream = std::move(upstream);
  c.directive = directive_from_json(directive_for(stub_port, version));
  c.credentials = {
      {"AK", std::string(kAccessKey)}, {"SK", std::string(kSecret)}, {"ST", std::string(kToken)}};
  return c;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// The environment of a tool run: placeholder credentials, the proxy, nothing read from home.
std::string tool_env(uint16_t proxy_port, const kestro::testing::TempDir& home) {
  return fmt::format(
      "env -i PATH=/usr/bin:/bin HOME={0} AWS_ACCESS_KEY_ID=placeholder "
      "AWS_SECRET_ACCESS_KEY=placeholder AWS_DEFAULT_REGION=us-east-1 "
      "AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null "
      "AWS_EC2_METADATA_DISABLED=true AWS_PAGER= HTTP_PROXY=http://127.0.0.1:{1} "
      "http_proxy=http://127.0.0.1:{1} NO_PROXY= no_proxy=",
      home.path().string(), proxy_port);
}

std::string curl_signed(uint16_t proxy_port, const std::string& args) {
  return fmt::format(
      "curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:{} --aws-sigv4 "
      "'aws:amz:us-east-1:s3' --user 'placeholder:placeholder' {} 2>&1",
      proxy_port, args);
}

struct Version {
  std::string name;
  std::string directive_version;
};

class Resigning : public ::testing::TestWithParam<Version> {};

TEST_P(Resigning, AwsCliPutObjectOfFiveMebibytes) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TempDir home;
  S3Stub stub;
  ProxyHarness proxy({}, signing_pipeline(stub.port(), GetParam().directive_version));
  std::string content(5 * 1024 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  auto file = home.write("object.bin", content);
  auto out = run_command(
      fmt::format("{} /usr/bin/aws --endpoint-url http://localhost:{} s3api put-object --bucket b "
                  "--key k --body {} 2>&1",
                  tool_env(proxy.port(), home), stub.port(), file.string()));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(stub.next_line(),
            fmt::format("OK PUT /b/k {} {}", content.size(), sha256_hex(content)));
  EXPECT_THAT(logs.text(), Not(HasSubstr("CANARY")));
  EXPECT_THAT(out.output, Not(HasSubstr("CANARY")));
}

TEST_P(Resigning, CurlGetWithAQueryAndAnUnsignedPayloadPut) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  S3Stub stub;
  ProxyHarness proxy({}, signing_pipeline(stub.port(), GetParam().directive_version));
  auto get = run_command(
      curl_signed(proxy.port(),
                  fmt::format("'http://localhost:{}/b/some%20key?versionId=3&list-type=2&x=a%20b'",
                              stub.port())));
  EXPECT_THAT(get.output, StartsWith("OK GET /b/some%20key 0 ")) << get.output;
  EXPECT_EQ(stub.next_line(), get.output.substr(0, get.output.size() - 1));
  auto put = run_command(curl_signed(
      proxy.port(),
      fmt::format("-X PUT -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --data-binary 'hello' "
                  "http://localhost:{}/b/u",
                  stub.port())));
  EXPECT_EQ(put.output, fmt::format("OK PUT /b/u 5 {}\n", sha256_hex("hello")));
  stub.next_line();
  EXPECT_THAT(logs.text(), Not(HasSubstr("CANARY")));
}

// An aws-chunked upload as an SDK makes it, with the tool's own (placeholder) chunk signatures
// of the incoming algorithm's length.
std::string aws_chunked(const std::vector<std::string>& chunks, size_t signature_length) {
  std::string body;
  std::string fake(signature_length, 'f');
  for (const auto& chunk : chunks) {
    body += fmt::format("{:x};chunk-signature={}\r\n", chunk.size(), fake);
    body += chunk;
    body += "\r\n";
  }
  body += fmt::format("0;chunk-signature={}\r\n\r\n", fake);
  return body;
}

TEST_P(Resigning, HandMadeAwsChunkedUploadHasEveryChunkSignedAgain) {
  kestro::testing::TempDir dir;
  S3Stub stub;
  ProxyHarness proxy({}, signing_pipeline(stub.port(), GetParam().directive_version));
  std::vector<std::string> chunks = {std::string(65536, 'x'), std::string(1000, 'y'), "z"};
  std::string content = chunks[0] + chunks[1] + chunks[2];
  for (bool v4a_input : {false, true}) {
    std::string body = aws_chunked(chunks, v4a_input ? 144 : 64);
    auto file = dir.write("chunked.bin", body);
    std::string algorithm = v4a_input ? "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD"
                                      : "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
    auto out = run_command(fmt::format(
        "curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:{} -X PUT "
        "-H 'x-amz-content-sha256: {}' -H 'content-encoding: aws-chunked' "
        "-H 'x-amz-decoded-content-length: {}' -H 'x-amz-date: 20261215T030000Z' "
        "-H 'authorization: AWS4-HMAC-SHA256 Credential=placeholder/20261215/us-east-1/s3/"
        "aws4_request, SignedHeaders=host, Signature=00' "
        "--data-binary @{} http://localhost:{}/b/chunked 2>&1",
        proxy.port(), algorithm, content.size(), file.string(), stub.port()));
    EXPECT_EQ(out.output,
              fmt::format("OK PUT /b/chunked {} {}\n", content.size(), sha256_hex(content)))
        << (v4a_input ? "V4a input" : "V4 input");
    stub.next_line();
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, Resigning,
                         ::testing::Values(Version{"V4", "4"}, Version{"V4a", "4a"}),
                         [](const auto& info) { return info.param.name; });

TEST(Resigning, StubRejectsAForgedSignature) {
  // The oracle itself: a request signed with the placeholder credentials, not re-signed.
  S3Stub stub;
  auto out = run_command(
      fmt::format("curl -sS --max-time 20 --noproxy '*' --aws-sigv4 'aws:amz:us-east-1:s3' "
                  "--user '{}:wrong-secret' http://localhost:{}/b/k 2>&1",
                  kAccessKey, stub.port()));
  EXPECT_THAT(out.output, StartsWith("REJECT ")) << out.output;
}

}  // namespace
}  // namespace kestro::proxy::testing
