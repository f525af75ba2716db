#pragma once
// Encrypted PEM texts for tests of the PEM readers, and a pass phrase waiting on standard input.
//
// Without a pass-phrase callback of its own, a PEM reading of the TLS library asks the terminal
// for the pass phrase of an encrypted block, or reads it from standard input when there is no
// terminal. With `PassphraseOnStdin` in scope, standard input holds the pass phrase: a reader that
// falls back to asking decrypts the block, one that refuses to ask does not.
//
//   testing::PassphraseOnStdin typed(testing::kTestPassphrase);
//   auto key = testing::encrypt_private_key_pem(leaf.key_pem);   // PKCS#8, AES-256-CBC

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestro::testing {

inline constexpr std::string_view kTestPassphrase = "test-pass-phrase";

namespace encrypted_pem_detail {

inline std::string drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

inline int give_test_passphrase(char* buffer, int size, int, void*) {
  if (static_cast<size_t>(size) < kTestPassphrase.size()) return -1;
  kTestPassphrase.copy(buffer, kTestPassphrase.size());
  return static_cast<int>(kTestPassphrase.size());
}

}  // namespace encrypted_pem_detail

// `key_pem` as an "ENCRYPTED PRIVATE KEY" block under `kTestPassphrase`.
inline std::string encrypt_private_key_pem(std::string_view key_pem) {
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (key == nullptr) throw std::runtime_error("test key does not read");
  BIO* out = BIO_new(BIO_s_mem());
  const bool ok =
      PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0,
                                    encrypted_pem_detail::give_test_passphrase, nullptr) == 1;
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("test key does not encrypt");
  return encrypted_pem_detail::drain(out);
}

// The first certificate of `certificate_pem` as a "CERTIFICATE" block with the "Proc-Type: 4,
// ENCRYPTED" header, under `kTestPassphrase`.
inline std::string encrypt_certificate_pem(std::string_view certificate_pem) {
  BIO* in = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (cert == nullptr) throw std::runtime_error("test certificate does not read");
  BIO* out = BIO_new(BIO_s_mem());
  const auto* phrase = reinterpret_cast<const unsigned char*>(kTestPassphrase.data());
  const bool ok =
      PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(i2d_X509), PEM_STRING_X509, out, cert,
                         EVP_aes_128_cbc(), phrase, static_cast<int>(kTestPassphrase.size()),
                         nullptr, nullptr) == 1;
  X509_free(cert);
  if (!ok) throw std::runtime_error("test certificate does not encrypt");
  return encrypted_pem_detail::drain(out);
}

// Standard input reads `text` and a line feed, several times over, while this object lives.
class PassphraseOnStdin {
 public:
  explicit PassphraseOnStdin(std::string_view text) : saved_(dup(STDIN_FILENO)) {
    int fds[2];
    if (saved_ < 0 || pipe(fds) != 0) throw std::runtime_error("no pipe for standard input");
    std::string lines;
    for (int i = 0; i < 8; ++i) lines.append(text).push_back('\n');
    if (write(fds[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
      throw std::runtime_error("standard input not filled");
    }
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    clearerr(stdin);
  }
  ~PassphraseOnStdin() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    clearerr(stdin);
  }
  PassphraseOnStdin(const PassphraseOnStdin&) = delete;
  PassphraseOnStdin& operator=(const PassphraseOnStdin&) = delete;

 private:
  int saved_;
};

}  // namespace kestro::testing
