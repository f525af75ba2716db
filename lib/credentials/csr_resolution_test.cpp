// The CSR collect answers made from the client key pair: an encrypted private key is refused at
// once, even when a pass phrase could be read from the terminal or standard input.
#include "credentials/csr.hpp"

#include <gtest/gtest.h>

#include "directive/csr.hpp"
#include "testing/encrypted_pem.hpp"
#include "testing/test_ca.hpp"

namespace kestro::credentials {
namespace {

TEST(CsrCollectResolution, AnEncryptedKeyIsRefusedWithoutAskingForAPassPhrase) {
  testing::TestCa ca;
  const auto leaf = ca.issue_for({"client.test"});
  const std::vector<directive::CollectRequest> requests{{directive::CsrCollectRequest{}}};
  testing::PassphraseOnStdin typed(testing::kTestPassphrase);

  auto plain = resolve_csr_collect_requests(
      requests, std::make_shared<const ClientTlsKeyPair>(ClientTlsKeyPair{leaf.key_pem}));
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_TRUE(directive::parse_pem_csr((*plain)[0].value));

  auto encrypted = resolve_csr_collect_requests(
      requests, std::make_shared<const ClientTlsKeyPair>(
                    ClientTlsKeyPair{testing::encrypt_private_key_pem(leaf.key_pem)}));
  ASSERT_FALSE(encrypted);
  EXPECT_NE(encrypted.error().message().find("CSR collect requests resolver failed"),
            std::string::npos);
}

}  // namespace
}  // namespace kestro::credentials
