// The trusted-domain certificate reader on an encrypted PEM block: refused at once, even when a
// pass phrase could be read from the terminal or standard input.
#include <gtest/gtest.h>

#include "controlplane/tokens/trusted_domains.hpp"
#include "testing/encrypted_pem.hpp"
#include "testing/test_ca.hpp"

namespace kestro::controlplane {
namespace {

TEST(TrustedDomainCertificate, AnEncryptedBlockIsRefusedWithoutAskingForAPassPhrase) {
  testing::TestCa ca;
  const std::string encrypted = testing::encrypt_certificate_pem(ca.certificate_pem());
  testing::PassphraseOnStdin typed(testing::kTestPassphrase);

  EXPECT_TRUE(parse_pem_certificate(ca.certificate_pem()));
  auto read = parse_pem_certificate(encrypted);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("Failed to parse PEM"), std::string::npos);
}

}  // namespace
}  // namespace kestro::controlplane
