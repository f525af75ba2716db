#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>

#include "credentials/cache_keys.hpp"
#include "log_capture.hpp"

namespace kestro::credentials {
namespace {

using assessment::Assessments;

directive::DirectiveRequest sample_request() {
  directive::DirectiveRequest r;
  r.version = "1.0.0";
  r.connection_info.proxy_port = 8000;
  r.connection_info.source_ip = boost::asio::ip::make_address("127.0.0.1");
  r.connection_info.source_port = 50123;
  r.connection_info.target_host = "api.example.com";
  r.connection_info.target_port = 443;
  r.connection_info.transport_protocol = "tcp";
  return r;
}

Assessments sample_assessments() {
  Assessments a;
  a.agent_assessment.github =
      assessment::OidcTokenWorkloadAssessment{"secret-token", "iss", "aud", "sub"};
  a.agent_assessment.authorization_chain =
      std::vector<types::Uuid>{*types::parse_uuid("00000000-0000-0000-0000-000000000001")};
  assessment::WorkloadAssessment w;
  assessment::HostAssessment host;
  host.hostname = "h";
  host.machine_id = "m";
  host.process = assessment::ProcessAssessment{
      "/usr/bin/curl", "dev", 4242, "curl", "curl x", "ab" + std::string(62, 'c')};
  w.host = host;
  a.workload_assessment = w;
  return a;
}

const types::Tenancy kTenancy{"acme", "kestro.test"};

// The text behind the golden key, written out by hand from the JSON forms.
constexpr std::string_view kGoldenText =
    R"(acme:kestro.test:{"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":0,)"
    R"("targetHost":"api.example.com","targetPort":443,"transportProtocol":"tcp"},"version":"1.0.0"}:)"
    R"({"agent_proxy_version":"1.35.6259","aws":null,"azure":null,"k8s":null,"os":{"environment":{}},)"
    R"("kestroTavel":{"kerberos":null,"netIdentity":null},"github":{"identityToken":""},"gitlab":null,)"
    R"("gcp":null,"terraform":null,"oidc":null,"version":"1.0.0"}:)"
    R"({"aws":null,"azure":null,"k8s":null,"host":{"hostname":"h","machineId":"m","process":)"
    R"({"exePath":"/usr/bin/curl","userName":"dev","pid":0,"name":"curl","commandLine":"curl x"}}})";
// SHA-256 of kGoldenText (python3 hashlib), upper case.
constexpr std::string_view kGoldenKey =
    "5C5CA9DFF2E42F01183C47EB9D10AF615479CBE38367FCE17ACC0F6E4D7F5D55";

TEST(DirectiveCacheKey, GoldenKeyAndItsText) {
  auto forms = AssessmentKeyForms::make(sample_assessments());
  std::string text = "acme:kestro.test:" + sample_request().without_source_port().to_json() + ":" +
                     forms.agent_json + ":" + forms.workload_json;
  EXPECT_EQ(text, kGoldenText);
  EXPECT_EQ(directive_cache_key(sample_request(), sample_assessments(), kTenancy), kGoldenKey);
}

TEST(DirectiveCacheKey, WithoutWorkloadTheTextEndsWithAColon) {
  Assessments a = sample_assessments();
  a.workload_assessment.reset();
  auto forms = AssessmentKeyForms::make(a);
  EXPECT_EQ(forms.workload_json, "");
  std::string key = directive_cache_key(sample_request(), a, kTenancy);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(key, kGoldenKey);
}

TEST(DirectiveCacheKey, WhatCountsAndWhatDoesNot) {
  const std::string base = directive_cache_key(sample_request(), sample_assessments(), kTenancy);
  struct Case {
    std::string name;
    std::function<void(directive::DirectiveRequest&, Assessments&, types::Tenancy&)> change;
    bool same;
  };
  std::vector<Case> cases = {
      {"source port", [](auto& r, auto&, auto&) { r.connection_info.source_port = 1; }, true},
      {"pid", [](auto&, auto& a, auto&) { a.workload_assessment->host->process->pid = 1; }, true},
      {"exe hash",
       [](auto&, auto& a, auto&) { a.workload_assessment->host->process->exe_hash.reset(); }, true},
      {"identity token",
       [](auto&, auto& a, auto&) { a.agent_assessment.github->identity_token = "x"; }, true},
      {"token iss", [](auto&, auto& a, auto&) { a.agent_assessment.github->iss = "other"; }, true},
      {"token sub", [](auto&, auto& a, auto&) { a.agent_assessment.github->sub.reset(); }, true},
      {"authorization chain",
       [](auto&, auto& a, auto&) { a.agent_assessment.authorization_chain.reset(); }, true},
      {"source ip",
       [](auto& r, auto&, auto&) {
         r.connection_info.source_ip = boost::asio::ip::make_address("::1");
       },
       false},
      {"proxy port", [](auto& r, auto&, auto&) { r.connection_info.proxy_port = 9000; }, false},
      {"target host",
       [](auto& r, auto&, auto&) { r.connection_info.target_host = "b.example.com"; }, false},
      {"target port", [](auto& r, auto&, auto&) { r.connection_info.target_port = 8443; }, false},
      {"transport", [](auto& r, auto&, auto&) { r.connection_info.transport_protocol = "udp"; },
       false},
      {"tenant", [](auto&, auto&, auto& t) { t.tenant = "other"; }, false},
      {"stack", [](auto&, auto&, auto& t) { t.stack_domain = "kestro.dev"; }, false},
      {"token presence", [](auto&, auto& a, auto&) { a.agent_assessment.github.reset(); }, false},
      {"another token",
       [](auto&, auto& a, auto&) {
         a.agent_assessment.oidc = assessment::OidcTokenWorkloadAssessment{};
       },
       false},
      {"process name",
       [](auto&, auto& a, auto&) { a.workload_assessment->host->process->name = "wget"; }, false},
      {"hostname", [](auto&, auto& a, auto&) { a.workload_assessment->host->hostname = "h2"; },
       false},
      {"environment",
       [](auto&, auto& a, auto&) {
         a.agent_assessment.os.environment = {{"A", "1"}};
       },
       false},
      {"no workload", [](auto&, auto& a, auto&) { a.workload_assessment.reset(); }, false},
  };
  for (const auto& c : cases) {
    auto request = sample_request();
    auto assessments = sample_assessments();
    auto tenancy = kTenancy;
    c.change(request, assessments, tenancy);
    EXPECT_EQ(directive_cache_key(request, assessments, tenancy) == base, c.same) << c.name;
  }
}

TEST(DirectiveCacheKey, DebugLineShowsNoIdentityToken) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  std::string key = directive_cache_key(sample_request(), sample_assessments(), kTenancy);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("kestro_caching::directive_cache - Hashed "));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" using SHA256 => " + key));
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("secret-token")));
}

TEST(AssessmentKeyForms, AgentFormWritesNullsAndEmptiedTokensAndNoChain) {
  Assessments a;
  a.agent_assessment.gcp = assessment::OidcTokenWorkloadAssessment{"tok", "i", "a", "s"};
  a.agent_assessment.authorization_chain = std::vector<types::Uuid>{};
  auto forms = AssessmentKeyForms::make(a);
  EXPECT_EQ(
      forms.agent_json,
      R"({"agent_proxy_version":"1.35.6259","aws":null,"azure":null,"k8s":null,)"
      R"("os":{"environment":{}},"kestroTavel":{"kerberos":null,"netIdentity":null},)"
      R"("github":null,"gitlab":null,"gcp":{"identityToken":""},"terraform":null,"oidc":null,)"
      R"("version":"1.0.0"})");
  ASSERT_TRUE(forms.agent.gcp);
  EXPECT_EQ(forms.agent.gcp->iss, "i");  // the claims stay in the record
  EXPECT_FALSE(forms.workload);
}

TEST(AssessmentKeyForms, WorkloadWithoutHostOrProcessIsCopiedUnchanged) {
  Assessments a;
  a.workload_assessment.emplace();
  EXPECT_EQ(workload_assessment_key_form(a), a.workload_assessment);
  a.workload_assessment->host.emplace();
  a.workload_assessment->host->hostname = "h";
  EXPECT_EQ(workload_assessment_key_form(a), a.workload_assessment);
}

// --- CredentialsCacheKey ---------------------------------------------------------------------------

// Two signing requests for one P-256 key with different subjects (made with openssl).
constexpr std::string_view kCsrA = R"(-----BEGIN CERTIFICATE REQUEST-----
MIHKMHICAQAwEDEOMAwGA1UEAwwFZmlyc3QwWTATBgcqhkjOPQIBBggqhkjOPQMB
BwNCAASp+ghYdLsQp6nMffjzfUXsMOPXOHiy+H/WPjTQy28twvMJzs+sdNFDnxp9
VJyPa8hu9aHtrTRP06LcSRv83wYQoAAwCgYIKoZIzj0EAwIDSAAwRQIgf4AqJ+0U
P/0va/fQ8uxBU7U2mYChRv7j6tz0IkJDkgwCIQDkMbPB4VQyHkUqFg8WPCvwEpXx
H7pN3SGNCbZ3UXii+A==
-----END CERTIFICATE REQUEST-----
)";
constexpr std::string_view kCsrB = R"(-----BEGIN CERTIFICATE REQUEST-----
MIHXMH8CAQAwHTEPMA0GA1UEAwwGc2Vjb25kMQowCAYDVQQKDAF4MFkwEwYHKoZI
zj0CAQYIKoZIzj0DAQcDQgAEqfoIWHS7EKepzH34831F7DDj1zh4svh/1j400Mtv
LcLzCc7PrHTRQ58afVScj2vIbvWh7a00T9Oi3Ekb/N8GEKAAMAoGCCqGSM49BAMC
A0gAMEUCIGtUFiAJYZUeHwxgniW1k50CV1kf6+8rL8lbhtO07coYAiEAvtHW2iFg
DMjh4Dorb696krN4RAz1dH1TAFHTI5ppAUY=
-----END CERTIFICATE REQUEST-----
)";

CollectedValues collected(std::vector<directive::CollectResponse> responses) {
  return std::make_shared<const std::vector<directive::CollectResponse>>(std::move(responses));
}
directive::CollectResponse http_value(std::string value) {
  types::CollectedHttpData data{types::CollectLocation::Header, {{"x-id"}}, std::move(value)};
  return directive::CollectResponse{data};
}
directive::CollectResponse csr(std::string_view pem) {
  return directive::CollectResponse{directive::CsrCollectResponse{std::string(pem)}};
}

TEST(CredentialsCacheKey, WhatCountsAndWhatDoesNot) {
  const CredentialsCacheKey base("dir-1", sample_assessments(), collected({http_value("a")}));
  struct Case {
    std::string name;
    std::function<void(std::string&, Assessments&, std::vector<directive::CollectResponse>&)>
        change;
    bool same;
  };
  std::vector<Case> cases = {
      {"pid", [](auto&, auto& a, auto&) { a.workload_assessment->host->process->pid = 7; }, true},
      {"exe hash",
       [](auto&, auto& a, auto&) { a.workload_assessment->host->process->exe_hash = "ff"; }, true},
      {"identity token",
       [](auto&, auto& a, auto&) { a.agent_assessment.github->identity_token = "new"; }, true},
      {"authorization chain",
       [](auto&, auto& a, auto&) { a.agent_assessment.authorization_chain.reset(); }, true},
      {"iss", [](auto&, auto& a, auto&) { a.agent_assessment.github->iss = "other"; }, false},
      {"aud", [](auto&, auto& a, auto&) { a.agent_assessment.github->aud.reset(); }, false},
      {"sub", [](auto&, auto& a, auto&) { a.agent_assessment.github->sub = "x"; }, false},
      {"name", [](auto& n, auto&, auto&) { n = "dir-2"; }, false},
      {"collected value", [](auto&, auto&, auto& c) { c = {http_value("b")}; }, false},
      {"more collected", [](auto&, auto&, auto& c) { c.push_back(http_value("b")); }, false},
      {"no collected", [](auto&, auto&, auto& c) { c.clear(); }, false},
      {"command line",
       [](auto&, auto& a, auto&) { a.workload_assessment->host->process->command_line = "y"; },
       false},
      {"no workload", [](auto&, auto& a, auto&) { a.workload_assessment.reset(); }, false},
  };
  for (const auto& c : cases) {
    std::string name = "dir-1";
    auto assessments = sample_assessments();
    std::vector<directive::CollectResponse> responses{http_value("a")};
    c.change(name, assessments, responses);
    CredentialsCacheKey key(name, assessments, collected(responses));
    EXPECT_EQ(key == base, c.same) << c.name;
    if (c.same) {
      EXPECT_EQ(key.hash(), base.hash()) << c.name;
    }
  }
}

// Moving the boundary between two adjacent variable-length fields gives another key, also when
// the moved text holds the bytes that sit between fields in the key.
TEST(CredentialsCacheKey, MovingTheBoundaryBetweenAdjacentFieldsGivesAnotherKey) {
  using Build = std::function<CredentialsCacheKey(const std::string&, const std::string&)>;
  auto with_claims = [](auto set) {
    return [set](const std::string& x, const std::string& y) {
      auto a = sample_assessments();
      set(a.agent_assessment, x, y);
      return CredentialsCacheKey("d", a, nullptr);
    };
  };
  auto with_collected = [](std::vector<std::string> segments, std::optional<std::string> value) {
    types::CollectedHttpData data{
        types::CollectLocation::Header, {std::move(segments)}, std::move(value)};
    return CredentialsCacheKey("d", sample_assessments(),
                               collected({directive::CollectResponse{data}}));
  };
  const std::vector<std::pair<std::string, Build>> fields = {
      {"iss | aud", with_claims([](auto& agent, auto& x, auto& y) {
         agent.github->iss = x;
         agent.github->aud = y;
       })},
      {"aud | sub", with_claims([](auto& agent, auto& x, auto& y) {
         agent.github->aud = x;
         agent.github->sub = y;
       })},
      {"one token's sub | the next token's iss", with_claims([](auto& agent, auto& x, auto& y) {
         agent.github->sub = x;
         agent.gitlab = assessment::OidcTokenWorkloadAssessment{"t", y, std::nullopt, std::nullopt};
       })},
      {"path segment | path segment",
       [&](const std::string& x, const std::string& y) {
         return with_collected({x, y}, "v");
       }},
      {"last path segment | collected value",
       [&](const std::string& x, const std::string& y) { return with_collected({x}, y); }},
  };
  // {first, second} against {first', second'}: the same bytes split elsewhere, or split elsewhere
  // around bytes that sit between two fields (a presence mark, a length).
  const std::string len1("\x01\0\0\0\0\0\0\0", 8);
  const std::vector<std::array<std::string, 4>> splits = {
      {"ab", "c", "a", "bc"},
      {"a", "", "", "a"},
      {std::string("a\0b", 3), "c", "a", std::string("b\0c", 3)},
      {"a\x01"
       "b",
       "c", "a",
       "b\x01"
       "c"},
      {"a\x03\x01"
       "b",
       "c", "a",
       "b\x03\x01"
       "c"},
      {"a\x01" + len1 + "b", "c", "a", "b\x01" + len1 + "c"},
      {"a" + len1 + "b", "c", "a", "b" + len1 + "c"},
  };
  for (const auto& [field, build] : fields) {
    for (const auto& s : splits) {
      CredentialsCacheKey first = build(s[0], s[1]);
      CredentialsCacheKey second = build(s[2], s[3]);
      EXPECT_FALSE(first == second)
          << field << ": {" << ::testing::PrintToString(s[0]) << ", "
          << ::testing::PrintToString(s[1]) << "} against {" << ::testing::PrintToString(s[2])
          << ", " << ::testing::PrintToString(s[3]) << "}";
      EXPECT_TRUE(first == build(s[0], s[1])) << field;
    }
  }
}

TEST(CredentialsCacheKey, CollectOrderCounts) {
  auto a = sample_assessments();
  CredentialsCacheKey ab("d", a, collected({http_value("a"), http_value("b")}));
  CredentialsCacheKey ba("d", a, collected({http_value("b"), http_value("a")}));
  EXPECT_FALSE(ab == ba);
}

TEST(CredentialsCacheKey, SigningRequestsCountByTheirPublicKeyOnly) {
  auto a = sample_assessments();
  CredentialsCacheKey first("d", a, collected({csr(kCsrA)}));
  CredentialsCacheKey second("d", a, collected({csr(kCsrB)}));
  EXPECT_TRUE(first == second);
  EXPECT_EQ(first.hash(), second.hash());
  ASSERT_EQ(first.collected().size(), 1u);
}

TEST(CredentialsCacheKey, AnUnreadableSigningRequestIsLoggedAndLeftOut) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  auto a = sample_assessments();
  CredentialsCacheKey key("d", a, collected({csr("not a pem"), http_value("v")}));
  ASSERT_EQ(key.collected().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<types::CollectedHttpData>(key.collected()[0].kind));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr(
                  "WARN kestro_caching::credentials_cache - Failed to generate cache key from "
                  "collect response: Failed to parse CSR public key subject: "));
  CredentialsCacheKey only_bad("d", a, collected({csr("not a pem")}));
  EXPECT_TRUE(only_bad.collected().empty());
  EXPECT_TRUE(only_bad == CredentialsCacheKey("d", a, nullptr));
}

TEST(CredentialsCacheKey, KeysOverASharedSetEqualKeysOverItsAssessments) {
  auto a = sample_assessments();
  SharedAssessments gathered = share_assessments(a);
  CredentialsCacheKey direct("d", a, nullptr);
  CredentialsCacheKey first("d", gathered, nullptr);
  CredentialsCacheKey second("d", gathered, nullptr);
  EXPECT_TRUE(direct == first);
  EXPECT_EQ(direct.hash(), first.hash());
  EXPECT_TRUE(first == second);
  // The set's forms are shared by every key made over it, not copied.
  EXPECT_EQ(&first.forms(), gathered->forms.get());
  EXPECT_EQ(&second.forms(), gathered->forms.get());
  // Another set of other assessments keys otherwise, under the same name.
  a.workload_assessment->host->hostname = "h2";
  EXPECT_FALSE(CredentialsCacheKey("d", share_assessments(a), nullptr) == first);
}

// The key forms and the keys made from any number of gatherings that carry one reading of the
// cloud documents hold that reading's buffers, not copies of them.
TEST(CredentialsCacheKey, KeysShareTheDocumentsOfTheirAssessments) {
  auto a = sample_assessments();
  const std::string document(16 * 1024, 'd');
  assessment::AwsAssessment aws;
  aws.ec2 = assessment::AwsEc2Metadata{document, "ec2-signature"};
  aws.ecs = assessment::AwsEcsMetadata{document + "c", document + "t"};
  assessment::AzureAttestedDocument azure{{{document + "e", document + "s"}, "nonce"}};
  a.agent_assessment.aws = aws;
  a.agent_assessment.azure = azure;
  a.workload_assessment->aws = aws;
  a.workload_assessment->azure = azure;

  // Where each document text sits: in one cloud part, and in both sides of a pair.
  using Text = decltype(assessment::AwsEc2Metadata::instance_identity_document);
  auto cloud_texts = [](const assessment::AwsAssessment& aws,
                        const assessment::AzureAttestedDocument& azure) {
    const auto& attested = azure.attested_document.attested_metadata;
    return std::vector<const Text*>{&aws.ec2->instance_identity_document,
                                    &aws.ec2->instance_identity_document_signature,
                                    &aws.ecs->container_metadata,
                                    &aws.ecs->task_metadata,
                                    &attested.encoding,
                                    &attested.signature};
  };
  auto texts = [&](const assessment::AgentAssessment& agent,
                   const assessment::WorkloadAssessment& workload) {
    std::vector<const Text*> out = cloud_texts(*agent.aws, *agent.azure);
    for (const Text* t : cloud_texts(*workload.aws, *workload.azure)) out.push_back(t);
    return out;
  };
  const std::vector<const Text*> read = cloud_texts(aws, azure);
  for (int gathering = 0; gathering < 2; ++gathering) {
    SharedAssessments gathered = share_assessments(a);
    CredentialsCacheKey key("d", gathered, nullptr);
    const auto in_set =
        texts(gathered->assessments.agent_assessment, *gathered->assessments.workload_assessment);
    const auto in_key = texts(key.forms().agent, *key.forms().workload);
    ASSERT_EQ(in_set.size(), 2 * read.size());
    ASSERT_EQ(in_key.size(), 2 * read.size());
    for (size_t i = 0; i < in_set.size(); ++i) {
      // Both sides, in the set and in the key's forms, hold the reading's buffer.
      const Text& reading = *read[i % read.size()];
      EXPECT_EQ(in_set[i]->data(), reading.data()) << "gathering " << gathering << " text " << i;
      EXPECT_EQ(in_key[i]->data(), reading.data()) << "gathering " << gathering << " text " << i;
    }
  }
}

}  // namespace
}  // namespace kestro::credentials
