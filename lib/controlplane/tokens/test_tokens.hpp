#pragma once
// Test helpers: base64url encoding and hand-built or altered compact tokens.

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.hpp"

namespace kestro::controlplane::test_tokens {

// 2026-03-01T00:00:00Z, the fake clocks' starting wall time.
inline constexpr int64_t kNow = 1772323200;

inline std::string b64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

inline std::string unsigned_token(std::string_view header, std::string_view payload) {
  return b64url(header) + "." + b64url(payload) + ".";
}

inline std::string hs_token(std::string_view alg, std::string_view secret, std::string_view header,
                            std::string_view payload) {
  std::string input = b64url(header) + "." + b64url(payload);
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), size));
}

// The token with one byte of its decoded signature changed.
inline std::string flip_signature_byte(std::string_view token) {
  size_t dot = token.rfind('.');
  std::string sig = decode_base64url_unpadded(token.substr(dot + 1)).value_or("");
  if (!sig.empty()) sig[sig.size() / 2] = static_cast<char>(sig[sig.size() / 2] ^ 0x01);
  return std::string(token.substr(0, dot + 1)) + b64url(sig);
}

// The token with its payload segment replaced by `payload`, header and signature kept.
inline std::string replace_payload(std::string_view token, std::string_view payload) {
  size_t first = token.find('.');
  size_t last = token.rfind('.');
  return std::string(token.substr(0, first + 1)) + b64url(payload) +
         std::string(token.substr(last));
}

}  // namespace kestro::controlplane::test_tokens
