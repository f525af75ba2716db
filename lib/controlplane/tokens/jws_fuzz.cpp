// Compact JWS and JSON Web Key decoding on arbitrary input: split, base64url, header, key build
// and a verification attempt must never crash, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controlplane/tokens/jws.hpp"
#include "controlplane/tokens/jwt_claims.hpp"

using namespace kestro::controlplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input as a token, verified with a fixed symmetric key.
  static const JwkSet fixed =
      *JwkSet::parse(R"({"keys":[{"kty":"oct","kid":"k","k":"c2VjcmV0"}]})");
  if (auto decoded = decode_jws(input)) {
    (void)fixed.keys()[0].verify(decoded->header.alg, input.substr(0, decoded->signing_input_size),
                                 decoded->signature);
    (void)check_registered_claims(decoded->payload, 0, {});
  }
  // The input as a key set: every key built or skipped.
  if (auto set = JwkSet::parse(input)) {
    for (const auto& key : set->keys()) {
      (void)key.verify(JwsAlgorithm::RS256, "a.b", "sig");
      (void)key.verify(JwsAlgorithm::ES256, "a.b", std::string(64, '\1'));
      (void)key.verify(JwsAlgorithm::EdDSA, "a.b", std::string(64, '\1'));
    }
    (void)set->find("k");
  }
  return 0;
}
