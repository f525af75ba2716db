#include "openid_client/login_secrets.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/base64.hpp"

namespace kestro::openid_client {

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("The system random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

std::string pkce_challenge_of(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return encode_base64url_unpadded(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<LoginSecrets> LoginSecrets::generate() {
  auto state = random_bytes(16);
  if (!state) return pass_error(state);
  auto nonce = random_bytes(16);
  if (!nonce) return pass_error(nonce);
  auto verifier = random_bytes(32);
  if (!verifier) return pass_error(verifier);
  LoginSecrets secrets;
  secrets.csrf_state = encode_base64url_unpadded(*state);
  secrets.nonce = encode_base64url_unpadded(*nonce);
  secrets.pkce_verifier = encode_base64url_unpadded(*verifier);
  OPENSSL_cleanse(verifier->data(), verifier->size());
  secrets.pkce_challenge = pkce_challenge_of(secrets.pkce_verifier);
  return secrets;
}

}  // namespace kestro::openid_client
