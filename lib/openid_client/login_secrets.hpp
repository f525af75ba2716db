#pragma once
// The values that tie one authorization request to its callback: the CSRF state, the nonce and
// the PKCE pair (RFC 7636, method S256). Each comes from fresh bytes of the system's random
// source, written as base64url without padding.

#include <string>

#include "base/error.hpp"

namespace kestro::openid_client {

struct LoginSecrets {
  std::string csrf_state;      // 16 bytes: 22 characters
  std::string nonce;           // 16 bytes: 22 characters
  std::string pkce_verifier;   // 32 bytes: 43 characters, a secret
  std::string pkce_challenge;  // base64url(SHA-256(verifier text)): 43 characters
  std::string pkce_method = "S256";

  static Result<LoginSecrets> generate();
};

// base64url(SHA-256(verifier)) without padding.
std::string pkce_challenge_of(std::string_view verifier);

// `n` bytes from the system's random source (getrandom).
Result<std::string> random_bytes(size_t n);

}  // namespace kestro::openid_client
