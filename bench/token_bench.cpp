// Verification of a compact JWS with a cached key (RS256 on RSA-2048, ES256 on P-256, EdDSA on
// Ed25519), next to the bare OpenSSL primitive on the same key and bytes, and `openssl speed` of
// the same primitives run by this program first.
//
//   build/default/bench/token_bench

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "controlplane/tokens/jws.hpp"
#include "controlplane/tokens/jwt_claims.hpp"
#include "controlplane/tokens/test_tokens.hpp"

namespace cp = kestro::controlplane;

namespace {

std::string bn_param(EVP_PKEY* key, const char* name, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(std::max<size_t>(pad, static_cast<size_t>(BN_num_bytes(bn))), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  BN_free(bn);
  return cp::test_tokens::b64url(bytes);
}

struct Fixture {
  EVP_PKEY* key = nullptr;
  std::string token;
  std::string signature;  // as OpenSSL verifies it (DER for ECDSA)
  const EVP_MD* md = nullptr;
  std::unique_ptr<cp::JwkSet> jwks;
};

std::string sign(EVP_PKEY* key, const EVP_MD* md, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t size = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(size);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string der_to_raw(const std::string& der, size_t half) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string raw(2 * half, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()),
               static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data() + half),
               static_cast<int>(half));
  ECDSA_SIG_free(sig);
  return raw;
}

Fixture make(const char* alg) {
  Fixture f;
  std::string jwk;
  std::string name = alg;
  if (name == "RS256") {
    f.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    f.md = EVP_sha256();
    jwk =
        fmt::format(R"({{"kty":"RSA","kid":"k","n":"{}","e":"{}"}})",
                    bn_param(f.key, OSSL_PKEY_PARAM_RSA_N), bn_param(f.key, OSSL_PKEY_PARAM_RSA_E));
  } else if (name == "ES256") {
    f.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    f.md = EVP_sha256();
    jwk = fmt::format(R"({{"kty":"EC","crv":"P-256","kid":"k","x":"{}","y":"{}"}})",
                      bn_param(f.key, OSSL_PKEY_PARAM_EC_PUB_X, 32),
                      bn_param(f.key, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
  } else {
    f.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(f.key, raw, &len);
    jwk = fmt::format(R"({{"kty":"OKP","crv":"Ed25519","kid":"k","x":"{}"}})",
                      cp::test_tokens::b64url(std::string_view(reinterpret_cast<char*>(raw), len)));
  }
  std::string input =
      cp::test_tokens::b64url(fmt::format(R"({{"alg":"{}","kid":"k","typ":"JWT"}})", alg)) + "." +
      cp::test_tokens::b64url(
          R"({"aud":"agents","iss":"https://acme.id.eu.kestro.io","tenant":"acme","exp":4102444800})");
  f.signature = sign(f.key, f.md, input);
  std::string jws_sig = name == "ES256" ? der_to_raw(f.signature, 32) : f.signature;
  f.token = input + "." + cp::test_tokens::b64url(jws_sig);
  f.jwks = std::make_unique<cp::JwkSet>(*cp::JwkSet::parse(fmt::format(R"({{"keys":[{}]}})", jwk)));
  return f;
}

void BM_VerifyJws(benchmark::State& state, const char* alg) {
  Fixture f = make(alg);
  const cp::VerifyingKey& key = **f.jwks->find("k");
  for (auto _ : state) {
    auto jws = cp::verify_jws(f.token, key);
    if (!jws || !cp::check_registered_claims(jws->payload, 1772323200, {}))
      state.SkipWithError("refused");
    benchmark::DoNotOptimize(jws);
  }
}

// The primitive alone: one EVP_DigestVerify over the same signing input.
void BM_BarePrimitive(benchmark::State& state, const char* alg) {
  Fixture f = make(alg);
  std::string input = f.token.substr(0, f.token.rfind('.'));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestVerifyInit(ctx, nullptr, f.md, nullptr, f.key);
    int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()),
                              f.signature.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size());
    if (ok != 1) state.SkipWithError("refused");
    benchmark::DoNotOptimize(ok);
  }
  EVP_MD_CTX_free(ctx);
}

BENCHMARK_CAPTURE(BM_VerifyJws, RS256, "RS256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BarePrimitive, RS256, "RS256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VerifyJws, ES256, "ES256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BarePrimitive, ES256, "ES256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VerifyJws, EdDSA, "EdDSA")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BarePrimitive, EdDSA, "EdDSA")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // `openssl speed` of the same primitives, in this run: verifications per second.
  std::unique_ptr<FILE, decltype(&pclose)> speed(
      popen("openssl speed -seconds 2 rsa2048 ecdsap256 ed25519 2>/dev/null", "r"), pclose);
  char line[512];
  std::printf("openssl speed (same run):\n");
  while (speed && std::fgets(line, sizeof line, speed.get())) {
    std::string l = line;
    if (l.find("verify") != std::string::npos || l.find("rsa ") != std::string::npos ||
        l.find("256 bits") != std::string::npos || l.find("Ed25519") != std::string::npos) {
      std::fputs(line, stdout);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
