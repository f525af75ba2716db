// The IPC messages and credential records against the corpus (testdata/ipc_messages_corpus.txt):
// every case reads its input and writes the value back, or shows the reading error.
#include "desktop/ipc/ipc_messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "desktop/common/credential_records.hpp"
#include "desktop/common/datetime.hpp"
#include "testing/corpus.hpp"

namespace kestro::desktop {
namespace {

using Case = kestro::testing::CorpusCase;

template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "err " + r.error().message();
  return "ok " + to_json_text(*r);
}

using Runner = std::function<std::string(std::string_view)>;

const std::map<std::string, Runner, std::less<>>& runners() {
  static const std::map<std::string, Runner, std::less<>> table = {
      {"proxy_client", [](auto t) { return outcome(read_proxy_daemon_client_msg(t)); }},
      {"proxy_server", [](auto t) { return outcome(read_proxy_daemon_server_msg(t)); }},
      {"cred_client", [](auto t) { return outcome(read_credential_daemon_client_msg(t)); }},
      {"cred_server", [](auto t) { return outcome(read_credential_daemon_server_msg(t)); }},
      {"proxy_startup", [](auto t) { return outcome(read_proxy_startup_status(t)); }},
      {"cred_startup", [](auto t) { return outcome(read_credential_startup_status(t)); }},
      {"stored", [](auto t) { return outcome(read_stored_credentials(t)); }},
      {"envelope", [](auto t) { return outcome(read_encrypted_envelope(t)); }},
  };
  return table;
}

class IpcMessageCorpus : public ::testing::TestWithParam<Case> {};

TEST_P(IpcMessageCorpus, ReadsAndWritesBack) {
  const Case& c = GetParam();
  auto runner = runners().find(c.target);
  ASSERT_NE(runner, runners().end()) << "unknown target " << c.target;
  EXPECT_EQ(runner->second(c.input), c.expected) << "input: " << c.input;
}

INSTANTIATE_TEST_SUITE_P(Corpus, IpcMessageCorpus,
                         ::testing::ValuesIn(kestro::testing::load_corpus(
                             KESTRO_TESTDATA_DIR "/ipc_messages_corpus.txt")));

// Every variant written from a value reads back as the same value.
TEST(IpcMessages, EveryVariantRoundTrips) {
  using P = ProxyDaemonClientMsg;
  for (const P& m : {P{P::DaemonStatusReq{}}, P{P::NewTavelCommanderAccessToken{"t\n\"x"}},
                     P{P::Logout{}}, P{P::ShutdownCmd{}}}) {
    std::string text = to_json_text(m);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = read_proxy_daemon_client_msg(text + "\n");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m) << text;
  }
  using C = CredentialDaemonClientMsg;
  KestroIdpBrokeredCredentials brokered{"kestro:s:t:u:user:1", "example.test", "a",
                                        SystemTime(std::chrono::nanoseconds(1738326896000000007)),
                                        "r"};
  for (const C& m : {C{C::CredentialStatusReq{}}, C{C::TavelCommanderAccessTokenReq{}},
                     C{C::DaemonStatusReq{}}, C{C::StoreNewSeparateCredentialsReq{}},
                     C{C::StoreNewKestroIdpBrokeredCredentialsReq{brokered}}, C{C::ShutdownCmd{}},
                     C{C::Logout{}}}) {
    auto back = read_credential_daemon_client_msg(to_json_text(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m) << to_json_text(m);
  }
  using S = CredentialDaemonServerMsg;
  CredentialStatus status{SystemTime(std::chrono::milliseconds(1738326896250)),
                          types::Tenancy{"t1", "example.test"}};
  for (const S& m :
       {S{S::CredentialStatusResp{status}}, S{S::CredentialStatusResp{}},
        S{S::DaemonStatusResp{{77, "InMemory"}}}, S{S::TavelCommanderAccessTokenResp{{"tok"}}},
        S{S::StoreNewSeparateCredentialsResp{{"no"}}},
        S{S::StoreNewKestroIdpBrokeredCredentialsResp{}}, S{S::LogoutResp{}}}) {
    auto back = read_credential_daemon_server_msg(to_json_text(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m) << to_json_text(m);
  }
  EXPECT_EQ(to_json_text(S{S::CredentialStatusResp{status}}),
            R"({"CredentialStatusResp":{"token_expires_at":"2025-01-31T12:34:56.250Z",)"
            R"("existing_tenancy":{"tenant":"t1","stack_domain":"example.test"}}})");
  EXPECT_EQ(to_json_text(ProxyDaemonServerMsg{
                ProxyDaemonServerMsg::DaemonStatusResp{{5, {{8000, "http"}}}}}),
            R"({"DaemonStatusResp":{"pid":5,"listening_ports":[{"port":8000,"label":"http"}]}})");
}

TEST(CredentialRecords, StoredFormUsesANumericOffset) {
  struct Row {
    int64_t ns;
    const char* message_form;
    const char* stored_form;
  };
  for (const Row& r : {
           Row{1738326896000000000, "2025-01-31T12:34:56Z", "2025-01-31T12:34:56+00:00"},
           Row{1738326896250000000, "2025-01-31T12:34:56.250Z", "2025-01-31T12:34:56.250+00:00"},
           Row{1738326896000001000, "2025-01-31T12:34:56.000001Z",
               "2025-01-31T12:34:56.000001+00:00"},
           Row{1738326896000000001, "2025-01-31T12:34:56.000000001Z",
               "2025-01-31T12:34:56.000000001+00:00"},
           Row{-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999+00:00"},
       }) {
    SystemTime t{std::chrono::nanoseconds(r.ns)};
    EXPECT_EQ(format_rfc3339(t), r.message_form);
    KestroIdpBrokeredCredentials c{"c", "d", "a", t, "r"};
    StoredCredentials stored = to_stored(c);
    EXPECT_EQ(std::get<KestroIdpBrokeredStoredCredentials>(stored.value).expires_at, r.stored_form);
    EXPECT_EQ(stored_instant(r.stored_form), t);
    EXPECT_EQ(parse_rfc3339(r.message_form), t);
  }
  // A space separator and a lower-case "z" read as the same instant.
  EXPECT_EQ(stored_instant("2025-01-31 12:34:56Z"), stored_instant("2025-01-31T12:34:56z"));
  EXPECT_FALSE(stored_instant("tomorrow"));
  EXPECT_EQ(parse_rfc3339("2024-02-30T00:00:00Z").error().message(), "input is out of range");
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z"));
  EXPECT_EQ(parse_rfc3339("2025-01-31T12:34:56.").error().message(), "premature end of input");
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z").error().message(), "input is out of range");
}

TEST(CredentialRecords, TenancyComesFromTheLoginClientId) {
  KestroIdpBrokeredStoredCredentials c{"kestro:stack:tenant-7:user_identity:oidc:u1",
                                       "example.test", "a", "x", "r"};
  auto tenancy = tenancy_of(c);
  ASSERT_TRUE(tenancy) << tenancy.error().message();
  EXPECT_EQ(tenancy->tenant, "tenant-7");
  EXPECT_EQ(tenancy->stack_domain, "example.test");
  c.oauth_client_id = "nope";
  EXPECT_FALSE(tenancy_of(c));
}

}  // namespace
}  // namespace kestro::desktop
