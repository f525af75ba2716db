// The HTTP client's settings on encrypted PEM input: an encrypted extra trust anchor or client
// key does not load, even when a pass phrase could be read from the terminal or standard input.
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "testing/encrypted_pem.hpp"
#include "testing/test_ca.hpp"

namespace kestro::http {
namespace {

ClientSettings local_settings() {
  ClientSettings settings;
  settings.platform_roots = false;
  return settings;
}

TEST(ClientPemSettings, EncryptedBlocksDoNotLoadWithoutAskingForAPassPhrase) {
  testing::TestCa ca;
  const auto leaf = ca.issue_for({"client.test"});
  const std::string encrypted_key = testing::encrypt_private_key_pem(leaf.key_pem);
  const std::string encrypted_anchor = testing::encrypt_certificate_pem(ca.certificate_pem());
  testing::PassphraseOnStdin typed(testing::kTestPassphrase);

  struct Case {
    const char* what;
    std::string anchor;
    std::string key;
    bool loads;
  } cases[] = {
      {"plain anchor and key", ca.certificate_pem(), leaf.key_pem, true},
      {"encrypted anchor", encrypted_anchor, leaf.key_pem, false},
      {"encrypted client key", ca.certificate_pem(), encrypted_key, false},
  };
  for (const Case& c : cases) {
    ClientSettings settings = local_settings();
    settings.extra_root_pems = {c.anchor};
    settings.client_certificate = ClientCertificate{leaf.chain_pem, c.key};
    auto client = Client::create(std::move(settings));
    EXPECT_EQ(client.has_value(), c.loads) << c.what;
    if (!client) {
      EXPECT_TRUE(client.error().is(ClientError::InvalidSettings)) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestro::http
