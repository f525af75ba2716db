// Feeds arbitrary bytes to the readers of identity tokens and token replies: the GitHub Actions
// token answer, the Terraform Cloud claims and whole tokens, and the environment scan around
// them. Every reading ends in a value or an error, and no error text repeats the token it read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assessment/ci_tokens.hpp"
#include "base/error.hpp"

using namespace kestro::assessment;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto now = kestro::SystemTime(std::chrono::seconds(1'700'000'000));

  if (auto value = parse_github_token_response(text); value && value->size() > text.size())
    kestro::fatal("the token is longer than the answer that held it");
  (void)TerraformCloudOidcClaims::deserialize(text);
  auto claims = decode_terraform_cloud_token(text, now);
  if (claims && claims->exp < 1'700'000'000 - kTerraformTokenLeewaySecs)
    kestro::fatal("an expired token was accepted");

  EnvironmentMap environment{{"TFC_WORKLOAD_IDENTITY_TOKEN_X", std::string(text)}};
  auto token = read_terraform_cloud_token(environment, "aud", now);
  if (token && token->token_text != text) kestro::fatal("the token text was not kept");
  // The error's own wording (what it says with no token at all) may hold any short text; a
  // token found in the error anywhere else is a token repeated.
  static const std::string wording =
      read_terraform_cloud_token(EnvironmentMap{}, "aud", now).error().message();
  if (!token && size >= 16 && wording.find(text) == std::string::npos &&
      token.error().message().find(text) != std::string::npos)
    kestro::fatal("the error text repeats the token");
  return 0;
}
