// Feeds arbitrary bytes to the readers of outside documents: the three reply readers and the
// identity-token claims reader. Every reading ends in a record or an error; a record read writes
// back into a report that is valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assessment/diagnostic.hpp"
#include "assessment/model.hpp"
#include "base/error.hpp"
#include "json/value.hpp"

using namespace kestro::assessment;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Assessments pair;
  if (auto k = KerberosAssessment::deserialize(text))
    pair.agent_assessment.kestro_tavel.kerberos = *k;
  if (auto a = AzureAttestedMetadataResponse::deserialize(text))
    pair.agent_assessment.azure = AzureAttestedDocument{{*a, "1234567890"}};
  (void)EcsContainerCredentials::deserialize(text);

  auto token =
      OidcTokenWorkloadAssessment::from_token({TrustedOidcTokenKind::Github, std::string(text)});
  if (token.identity_token != text) kestro::fatal("the token text was not kept");
  pair.agent_assessment.github = token;
  (void)diagnostic_text(pair);

  if (!kestro::json::parse_json_value(AgentAssessment::to_json_string(pair)))
    kestro::fatal("the agent report is not JSON");
  return 0;
}
