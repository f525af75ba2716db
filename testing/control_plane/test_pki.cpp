#include "control_plane/test_pki.hpp"

#include <stdlib.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_ca.hpp"

namespace kestro::testing {
namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TestPki make() {
  char tmpl[] = "/tmp/kestro-pki-XXXXXX";
  TestPki pki;
  pki.dir = mkdtemp(tmpl);
  pki.ca_cert = pki.dir + "/ca.pem";
  pki.server_cert = pki.dir + "/server.pem";
  pki.server_key = pki.dir + "/server.key";
  pki.other_ca_cert = pki.dir + "/other-ca.pem";
  TestCa ca("Kestro Test Control Plane CA");
  TestCa other("Unrelated Test CA");
  auto leaf = ca.issue_for({"localhost", "127.0.0.1"});
  write(pki.ca_cert, ca.certificate_pem());
  write(pki.other_ca_cert, other.certificate_pem());
  write(pki.server_cert, leaf.chain_pem);
  write(pki.server_key, leaf.key_pem);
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
