#pragma once
// The registered-claim checks of a JWT payload, made after its signature has been verified (and,
// for the unverified decoders, the presence of "exp" alone).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro::controlplane {

// Seconds a token may be past its "exp" and still verify.
inline constexpr int64_t kJwtLeewaySecs = 60;

struct JwtClaimChecks {
  // "exp" is always required; with `check_exp` it must also be at or after now minus the leeway.
  bool check_exp = true;
  int64_t leeway_secs = kJwtLeewaySecs;
  // When set, "aud" is required and must be this text.
  std::optional<std::string> audience;
};

// Checks the payload's "exp" (an integer, required) and, if asked, "aud" against `now_secs`
// (seconds since the epoch). "nbf" is not checked. The payload must be a JSON object.
Status check_registered_claims(std::string_view payload, int64_t now_secs,
                               const JwtClaimChecks& checks);

}  // namespace kestro::controlplane
