// The payload reading corpus: testdata/corpus.txt holds one case per line,
//   <target> <input> => ok <diagnostic text> | err <displayed error>
// in the format of the json and directive corpora. Inputs are escaped: \t \n \r \\ \xHH, and
// $(N*text) repeats text N times.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "base/debug_record.hpp"
#include "controlplane/payload/payload_credentials.hpp"
#include "controlplane/payload/payload_enumerations.hpp"
#include "controlplane/payload/payload_reading.hpp"
#include "controlplane/payload/payload_credentials.hpp"
#include "controlplane/payload/payload_tokens.hpp"
#include "directive/diagnostic.hpp"
#include "testing/corpus.hpp"

namespace kestro::controlplane {
namespace {

using Case = kestro::testing::CorpusCase;

std::string show(const TokenFileEntries& entries) {
  std::ostringstream os;
  os << '{';
  for (const auto& [tenant, entry] : entries)
    os << (os.tellp() > 1 ? ", " : "") << DebugQuoted{tenant} << ": " << entry;
  os << '}';
  return std::move(os).str();
}
std::string show(SignatureKindVariant) { return "Aws"; }
std::string show(K8sCollectRequestVariant) { return "ConfigMap"; }
template <class T>
std::string show(const T& v) {
  return debug_string(v);
}

template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "err " + r.error().message();
  return "ok " + show(*r);
}

std::string field(std::optional<size_t> index) {
  return index ? "ok " + std::to_string(*index) : "ok ignored";
}

using Reader = std::function<std::string(const std::string&)>;

const std::map<std::string, Reader, std::less<>>& readers() {
  static const std::map<std::string, Reader, std::less<>> table = {
      {"creds",
       [](const std::string& in) { return outcome(CredentialsResponseJson::deserialize(in)); }},
      {"credential",
       [](const std::string& in) {
         return outcome(read_secret_payload<CredentialFromKestroCloud>(in));
       }},
      {"acreply",
       [](const std::string& in) {
         return outcome(AgentControllerTokenResponse::deserialize(in));
       }},
      {"actoken",
       [](const std::string& in) {
         return outcome(read_secret_payload<UnvalidatedCloudAccessToken>(in));
       }},
      {"fileentry",
       [](const std::string& in) { return outcome(FileCloudAccessToken::deserialize(in)); }},
      {"tokenfile", [](const std::string& in) { return outcome(read_token_file(in)); }},
      {"claims", [](const std::string& in) { return outcome(Claims::deserialize(in)); }},
      {"idpclaims",
       [](const std::string& in) { return outcome(KestroIdpTokenClaims::deserialize(in)); }},
      {"oidc", [](const std::string& in) { return outcome(OpenIdConfiguration::deserialize(in)); }},
      {"configmap",
       [](const std::string& in) { return outcome(config_map_path_from_json_text(in)); }},
      {"sigvariant", [](const std::string& in) { return outcome(signature_kind_variant(in)); }},
      {"k8svariant",
       [](const std::string& in) { return outcome(k8s_collect_request_variant(in)); }},
      {"collectfield", [](const std::string& in) { return field(http_collect_request_field(in)); }},
      {"awsfield", [](const std::string& in) { return field(signature_kind_aws_field(in)); }},
      {"jwt",
       [](const std::string& in) {
         return std::string(matches_jwt_pattern(in) ? "ok match" : "ok no match");
       }},
  };
  return table;
}

TEST(PayloadCorpus, EveryCaseReadsAsExpected) {
  auto cases = kestro::testing::load_corpus(KESTRO_TESTDATA_DIR "/corpus.txt");
  ASSERT_GT(cases.size(), 100u);
  for (const Case& c : cases) {
    auto reader = readers().find(c.target);
    if (reader == readers().end()) {
      ADD_FAILURE() << "line " << c.line << ": unknown target " << c.target;
      continue;
    }
    EXPECT_EQ(reader->second(c.input), c.expected) << "line " << c.line << ": " << c.input;
  }
}

}  // namespace
}  // namespace kestro::controlplane
