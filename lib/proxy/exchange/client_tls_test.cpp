// The client certificate check of upstream mutual TLS on encrypted PEM input: an encrypted key or
// certificate block is refused at once, even when a pass phrase could be read from the terminal
// or standard input.
#include "proxy/exchange/client_tls.hpp"

#include <gtest/gtest.h>

#include "proxy/exchange/error.hpp"
#include "testing/encrypted_pem.hpp"
#include "testing/test_ca.hpp"

namespace kestro::proxy {
namespace {

TEST(ClientTlsConfig, EncryptedPemIsRefusedWithoutAskingForAPassPhrase) {
  testing::TestCa ca;
  const auto leaf = ca.issue_for({"client.test"});
  const std::string encrypted_key = testing::encrypt_private_key_pem(leaf.key_pem);
  const std::string encrypted_leaf = testing::encrypt_certificate_pem(leaf.certificate_pem);
  testing::PassphraseOnStdin typed(testing::kTestPassphrase);

  ASSERT_TRUE(build_client_tls_config(leaf.chain_pem, ClientTlsKeyPair{leaf.key_pem}));

  auto with_encrypted_key =
      build_client_tls_config(leaf.chain_pem, ClientTlsKeyPair{encrypted_key});
  ASSERT_FALSE(with_encrypted_key);
  EXPECT_TRUE(with_encrypted_key.error().is(ProxyError::TlsConfig));

  auto with_encrypted_leaf =
      build_client_tls_config(encrypted_leaf, ClientTlsKeyPair{leaf.key_pem});
  ASSERT_FALSE(with_encrypted_leaf);
  EXPECT_TRUE(with_encrypted_leaf.error().is(ProxyError::InvalidCertificate));
}

}  // namespace
}  // namespace kestro::proxy
