// Feeds arbitrary bytes to the readers of the AWS replies: the role credentials document (parsed,
// then its three members taken), the container credentials document, the AWS record readers and
// the STS replies. Every reading ends in a value or an error; the errors of the credentials
// documents never quote the document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assessment/aws_facts.hpp"
#include "assessment/sts.hpp"
#include "base/error.hpp"
#include "json/value.hpp"

using namespace kestro::assessment;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = kestro::json::parse_json_value(text)) {
    for (std::string_view key : {"AccessKeyId", "SecretAccessKey", "Token"}) {
      auto field = extract_string_field(*parsed, key);
      if (field && !parsed->as_object()) kestro::fatal("a member taken from a non-object");
    }
  } else {
    (void)without_quoted_text(parsed.error());
  }
  if (auto credentials = EcsContainerCredentials::deserialize(text); !credentials) {
    auto redacted = without_quoted_text(credentials.error());
    if (redacted.message().find('"') != std::string::npos) kestro::fatal("a quote was kept");
  }
  (void)read_aws_ec2_metadata(text);
  (void)read_aws_ecs_metadata(text);
  (void)read_aws_lambda_info(text);
  (void)read_sts_request_parameters(text);
  if (auto account = read_sts_account(text); account && account->size() != 12)
    kestro::fatal("an account id of the wrong length");
  auto code = read_sts_error_code(text);
  if (code.size() > 64) kestro::fatal("an error code too long");
  return 0;
}
