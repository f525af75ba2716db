#include "control_plane/test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace kestro::testing {
namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test PKI command failed: " + command);
  }
}

TestPki make() {
  char tmpl[] = "/tmp/kestro-pki-XXXXXX";
  TestPki pki;
  pki.dir = mkdtemp(tmpl);
  pki.ca_cert = pki.dir + "/ca.pem";
  pki.server_cert = pki.dir + "/server.pem";
  pki.server_key = pki.dir + "/server.key";
  pki.other_ca_cert = pki.dir + "/other-ca.pem";
  const std::string& d = pki.dir;
  run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout {0}/ca.key -out {0}/ca.pem -days 2 -subj /CN=kestro-test-ca", d));
  run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout {0}/other-ca.key -out {0}/other-ca.pem -days 2 -subj /CN=other-ca", d));
  run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout {0}/server.key -out {0}/server.csr -subj /CN=kestro-test-server", d));
  std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                   "basicConstraints=CA:FALSE\n"
                                   "extendedKeyUsage=serverAuth\n";
  run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key "
                  "-CAcreateserial -out {0}/server.pem -days 2 -extfile {0}/ext.cnf", d));
  return pki;
}

}  // namespace

std::string TestPki::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const TestPki& test_pki() {
  static const TestPki pki = make();
  return pki;
}

}  // namespace kestro::testing
