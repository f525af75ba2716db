#pragma once
// The pass-phrase callback of every PEM reading in this program. No PEM text it reads (trust
// anchors, certificate chains, the client key pair) is ever encrypted; without a callback the TLS
// library would ask for a pass phrase on the terminal, or read one from standard input, whenever
// a block says it is encrypted: a daemon would wait on its standard input and a command on the
// user's keyboard. With this callback an encrypted block is an error like any unreadable one.
//
//   PEM_read_bio_PrivateKey(bio, nullptr, kestro::no_pem_passphrase, nullptr);
//   SSL_CTX_set_default_passwd_cb(ctx, kestro::no_pem_passphrase);

namespace kestro {

// A `pem_password_cb` that gives no pass phrase.
inline int no_pem_passphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*user*/) {
  return -1;
}

}  // namespace kestro
