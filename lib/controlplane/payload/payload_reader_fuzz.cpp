// Feeds arbitrary bytes to every payload reader: the credentials reply, the token payloads, the
// discovery document and the member-name readers. Every reading ends in a record or an error; a
// credentials reply read is written back into a credentials request that must be JSON, and the
// reading errors of secret-bearing payloads quote no string value of the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/debug_record.hpp"
#include "base/error.hpp"
#include "controlplane/payload/payload_credentials.hpp"
#include "controlplane/payload/payload_enumerations.hpp"
#include "controlplane/payload/payload_events.hpp"
#include "controlplane/payload/payload_tokens.hpp"
#include "json/value.hpp"

using namespace kestro::controlplane;

namespace {

template <class T>
void check_masked(const kestro::Result<T>& result) {
  if (!result && result.error().message().find("string \"") != std::string::npos &&
      result.error().message().find("string \"<redacted>\"") == std::string::npos)
    kestro::fatal("a reading error quotes a string of the payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto credentials = CredentialsResponseJson::deserialize(text);
  check_masked(credentials);
  if (credentials) {
    (void)kestro::debug_string(*credentials);
    std::vector<std::string> names;
    for (const auto& c : credentials->credentials) names.push_back(c.name);
    std::string request = build_credentials_request(credentials->version, names, {});
    if (!kestro::json::parse_json_value(request)) kestro::fatal("the request is not JSON");
    AccessEvent event;
    event.event_type = credentials->version;
    event.authorization_chain = credentials->authorization_chain;
    if (!kestro::json::parse_json_value(serialize_event(event).text))
      kestro::fatal("the event is not JSON");
  }

  auto reply = AgentControllerTokenResponse::deserialize(text);
  check_masked(reply);
  if (reply) (void)kestro::debug_string(*reply);
  auto file = read_token_file(text);
  check_masked(file);
  if (auto entry = FileCloudAccessToken::deserialize(text)) (void)kestro::debug_string(*entry);
  if (auto claims = Claims::deserialize(text)) (void)kestro::debug_string(*claims);
  if (auto claims = KestroIdpTokenClaims::deserialize(text)) (void)kestro::debug_string(*claims);
  if (auto oidc = OpenIdConfiguration::deserialize(text)) (void)kestro::debug_string(*oidc);

  (void)matches_jwt_pattern(text);
  (void)http_collect_request_field(text);
  (void)signature_kind_aws_field(text);
  (void)signature_kind_variant(text);
  (void)k8s_collect_request_variant(text);
  (void)config_map_path_from_json_text(text);
  return 0;
}
