#pragma once
// A throw-away certificate authority for tests, made with the openssl command line in a fresh
// temporary directory: a CA, a server certificate for "localhost" and 127.0.0.1 signed by it,
// and a second, unrelated CA that trusts nothing of it.

#include <string>

namespace kestro::testing {

struct TestPki {
  std::string dir;
  std::string ca_cert;        // PEM file paths
  std::string server_cert;
  std::string server_key;
  std::string other_ca_cert;  // a CA that did not sign the server certificate

  // Reads a file whole.
  static std::string read(const std::string& path);
};

// Made once per process; aborts the test program if openssl fails.
const TestPki& test_pki();

}  // namespace kestro::testing
