#include "directive/csr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestro::directive {
namespace {

namespace fs = std::filesystem;

// Runs a shell command built from fixed texts and paths of our own temporary folder.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// CSR fixtures made with the openssl command line: an EC P-256 key and an RSA key, each with two
// requests of different subjects from the same key pair.
class CsrFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("csr_test." + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/ec.key");
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "/rsa.key");
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/ec2.key");
    for (const char* k : {"ec", "rsa", "ec2"}) {
      std::string key = d + "/" + k + ".key";
      run("openssl req -new -key " + key + " -subj /CN=first -out " + d + "/" + k + ".csr");
      run("openssl req -new -key " + key + " -subj /O=other/CN=second -out " + d + "/" + k +
          "_b.csr");
      run("openssl req -in " + d + "/" + k + ".csr -outform DER -out " + d + "/" + k + ".der");
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string pem(const std::string& name) { return read_file(*dir_ / name); }

  // The subject public key bits as `openssl asn1parse` locates them: the BIT STRING at depth 3 of
  // the request (CertificationRequest > info > subjectPKInfo > BIT STRING), without its
  // unused-bits octet.
  static std::vector<uint8_t> asn1parse_key_bits(const std::string& der_name) {
    std::string der = read_file(*dir_ / der_name);
    std::istringstream lines(
        run("openssl asn1parse -inform DER -in " + (*dir_ / der_name).string()));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("d=3") == std::string::npos || line.find("BIT STRING") == std::string::npos)
        continue;
      size_t offset = std::stoul(line);
      size_t hl = std::stoul(line.substr(line.find("hl=") + 3));
      size_t len = std::stoul(line.substr(line.find(" l=") + 3));
      auto begin = der.begin() + static_cast<long>(offset + hl + 1);
      return std::vector<uint8_t>(begin, begin + static_cast<long>(len - 1));
    }
    ADD_FAILURE() << "no subject public key in asn1parse output of " << der_name;
    return {};
  }

  static fs::path* dir_;
};
fs::path* CsrFixture::dir_ = nullptr;

TEST_F(CsrFixture, GivesTheSubjectPublicKeyBits) {
  for (const char* k : {"ec", "rsa"}) {
    auto bits = parse_pem_csr(pem(std::string(k) + ".csr"));
    ASSERT_TRUE(bits.has_value()) << k << ": " << bits.error().message();
    EXPECT_EQ(*bits, asn1parse_key_bits(std::string(k) + ".der")) << k;
  }
  auto ec = parse_pem_csr(pem("ec.csr"));
  ASSERT_EQ(ec->size(), 65u);  // an uncompressed P-256 point
  EXPECT_EQ((*ec)[0], 0x04);
}

TEST_F(CsrFixture, DependsOnlyOnTheKeyPair) {
  EXPECT_EQ(*parse_pem_csr(pem("ec.csr")), *parse_pem_csr(pem("ec_b.csr")));
  EXPECT_EQ(*parse_pem_csr(pem("rsa.csr")), *parse_pem_csr(pem("rsa_b.csr")));
  EXPECT_NE(*parse_pem_csr(pem("ec.csr")), *parse_pem_csr(pem("ec2.csr")));
}

TEST_F(CsrFixture, ReadsTheFirstBlockWhateverItsLabel) {
  std::string text = pem("rsa.csr");
  std::string relabelled = text;
  for (auto at = relabelled.find("CERTIFICATE REQUEST"); at != std::string::npos;
       at = relabelled.find("CERTIFICATE REQUEST"))
    relabelled.replace(at, 19, "SOMETHING ELSE");
  auto bits = parse_pem_csr("preamble text\n" + relabelled + pem("ec.csr") + "trailing");
  ASSERT_TRUE(bits.has_value()) << bits.error().message();
  EXPECT_EQ(*bits, *parse_pem_csr(text));
}

TEST_F(CsrFixture, RefusesWhatIsNoRequest) {
  struct Case {
    std::string input;
    std::string prefix;
  } cases[] = {
      {"", "Failed to decode PEM-encoded CSR bytes: Parsing Error: "},
      {"no pem here", "Failed to decode PEM-encoded CSR bytes: Parsing Error: "},
      {"-----BEGIN CERTIFICATE REQUEST-----\n!!!!\n-----END CERTIFICATE REQUEST-----\n",
       "Failed to decode PEM-encoded CSR bytes: Parsing Error: "},
      // A private key is PEM but no PKCS#10 request.
      {pem("ec.key"), "Failed to decode CSR: "},
      // The request's DER cut short.
      {"-----BEGIN CERTIFICATE REQUEST-----\nMIIBDjCBtQIBADAQMQ4w\n-----END CERTIFICATE "
       "REQUEST-----\n",
       "Failed to decode CSR: Parsing requires more data"},
  };
  for (const auto& c : cases) {
    auto r = parse_pem_csr(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix) << r.error().message();
    EXPECT_GT(r.error().message().size(), c.prefix.size() - 1);
  }
}

TEST_F(CsrFixture, KeyFormOfCollectedResponses) {
  types::CollectedHttpData http{types::CollectLocation::Header, *types::HttpPath::try_from("x-id"),
                                "v"};
  auto same = parse_csr_collect_response(CollectResponse{http});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, CollectResponseKey{http});

  auto a = parse_csr_collect_response(CollectResponse{CsrCollectResponse{pem("ec.csr")}});
  auto b = parse_csr_collect_response(CollectResponse{CsrCollectResponse{pem("ec_b.csr")}});
  auto other = parse_csr_collect_response(CollectResponse{CsrCollectResponse{pem("ec2.csr")}});
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(a->kind), asn1parse_key_bits("ec.der"));

  auto bad = parse_csr_collect_response(CollectResponse{CsrCollectResponse{"not pem"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Failed to parse CSR public key subject: Failed to decode PEM-encoded CSR bytes: "
            "Parsing Error: no start line");
}

}  // namespace
}  // namespace kestro::directive
