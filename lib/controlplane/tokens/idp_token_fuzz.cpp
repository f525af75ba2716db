// The identity service's answers as the proxy daemon reads them: the token endpoint's reply
// (`OAuthTokenResponse::deserialize`) and the access token inside it, decoded without a
// signature check (`KestroIdpAccessToken::parse`). The input is tried as a token and as a reply.
//
// A token that decodes expires at its "exp" claim; neither the token's text nor an error of its
// reading contains the token, which is a secret.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "controlplane/tokens/cloud_access_token.hpp"
#include "controlplane/tokens/idp_token.hpp"

namespace {

using namespace kestro;
using namespace kestro::controlplane;

// A fixed moment: the reading may not depend on the machine's clock.
const SystemTime kNow = SystemTime(std::chrono::seconds(1'800'000'000));

void check_token_text(std::string_view token, const Result<KestroIdpAccessToken>& read) {
  // Short tokens may appear in a text by chance ("a" in "claims"), and so may words of the
  // error's own wording ("a JWS has three segments"); a secret has some length and, being
  // base64url segments, no blank.
  const bool secret_sized =
      token.size() >= 24 && token.find_first_of(" \t\r\n") == std::string_view::npos;
  if (!read) {
    if (secret_sized && format_error_chain(read.error()).find(token) != std::string::npos) {
      std::abort();
    }
    return;
  }
  if (!read->claims.exp) std::abort();
  if (read->access_token != token) std::abort();
  const std::string shown = debug_string(CloudAccessToken(*read));
  if (secret_sized && shown.find(token) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto token = KestroIdpAccessToken::parse(text, kNow);
  check_token_text(text, token);
  if (token && token->expires_at.time_since_epoch().count() != *token->claims.exp) std::abort();

  auto reply = OAuthTokenResponse::deserialize(text);
  if (!reply) return 0;
  auto from_reply = KestroIdpAccessToken::parse(reply->access_token, kNow);
  check_token_text(reply->access_token, from_reply);
  if (from_reply && from_reply->expires_at.time_since_epoch().count() != *from_reply->claims.exp) {
    std::abort();
  }
  return 0;
}
