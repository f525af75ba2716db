#pragma once
// The control-plane tests' certificates as files in a fresh temporary directory, made with the
// test CA (testing/test_ca.hpp): a CA, a server certificate for "localhost" and 127.0.0.1 signed
// by it, and a second, unrelated CA.

#include <string>

namespace kestro::testing {

struct TestPki {
  std::string dir;
  std::string ca_cert;  // PEM file paths
  std::string server_cert;
  std::string server_key;
  std::string other_ca_cert;  // a CA that did not sign the server certificate

  // Reads a file whole.
  static std::string read(const std::string& path);
};

// Made once per process.
const TestPki& test_pki();

}  // namespace kestro::testing
