// Kerberos end to end: a throwaway MIT KDC on loopback (realm KESTRO.TEST in a temporary
// folder), a client ticket for user@KESTRO.TEST, and an agent-controller stub whose acceptor
// (gss_accept_sec_context with the keytab of HTTP/localhost@KESTRO.TEST) answers with the
// mutual-authentication token. Nothing here asks DNS or any KDC but the test's own. Skipped, and
// shown as skipped, where the KDC tools are not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "assessment/kerberos.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/loopback_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/waiting.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::optional<std::string> find_tool(std::string_view name) {
  for (std::string_view dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (fs::exists(p)) return p.string();
  }
  return std::nullopt;
}

// Runs a short tool to its end and gives its output.
std::string run_tool(const std::vector<std::string>& argv) {
  testing::ChildProcess child(argv);
  return child.read_until("\x01never printed\x01", 60);
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path);
  out << text;
}

// Sets environment variables for the suite and restores them afterwards.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The realm: its files, its KDC and the client's credential cache.
struct Realm {
  fs::path dir;
  std::unique_ptr<ScopedEnvironment> environment;
  std::unique_ptr<testing::ChildProcess> kdc;
  std::string missing_tools;  // set when the KDC packages are not installed: the tests skip
  std::string failure;        // why an installed KDC could not be set up: the tests fail

  ~Realm() {
    kdc.reset();
    environment.reset();
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

std::unique_ptr<Realm> make_realm() {
  auto realm = std::make_unique<Realm>();
  auto kdb5_util = find_tool("kdb5_util");
  auto kadmin = find_tool("kadmin.local");
  auto krb5kdc = find_tool("krb5kdc");
  auto kinit = find_tool("kinit");
  if (!kdb5_util || !kadmin || !krb5kdc || !kinit) {
    realm->missing_tools =
        "the MIT KDC tools (krb5-kdc, krb5-admin-server, krb5-user) are not installed";
    return realm;
  }
  std::string templ = (fs::temp_directory_path() / "kestro-kdc-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    realm->failure = "no temporary folder";
    return realm;
  }
  realm->dir = templ;
  const fs::path& dir = realm->dir;
  const uint16_t port = testing::free_loopback_port();
  write_file(dir / "krb5.conf", fmt::format(R"([libdefaults]
  default_realm = KESTRO.TEST
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
[realms]
  KESTRO.TEST = {{
    kdc = 127.0.0.1:{0}
    admin_server = 127.0.0.1:{0}
  }}
[domain_realm]
  localhost = KESTRO.TEST
)",
                                            port));
  write_file(dir / "kdc.conf", fmt::format(R"([kdcdefaults]
  kdc_listen = 127.0.0.1:{0}
  kdc_tcp_listen = 127.0.0.1:{0}
[realms]
  KESTRO.TEST = {{
    database_name = {1}/principal
    key_stash_file = {1}/stash
    acl_file = {1}/kadm5.acl
    kdc_listen = 127.0.0.1:{0}
    kdc_tcp_listen = 127.0.0.1:{0}
  }}
[logging]
  kdc = STDERR
)",
                                           port, dir.string()));
  write_file(dir / "kadm5.acl", "");
  realm->environment = std::make_unique<ScopedEnvironment>();
  realm->environment->set("KRB5_CONFIG", (dir / "krb5.conf").string());
  realm->environment->set("KRB5_KDC_PROFILE", (dir / "kdc.conf").string());
  realm->environment->set("KRB5CCNAME", "FILE:" + (dir / "ccache").string());
  realm->environment->set("KRB5_KTNAME", "FILE:" + (dir / "http.keytab").string());

  // A master key made for this realm alone.
  std::array<uint8_t, 16> random{};
  random_bytes(random);
  const std::string master = encode_base64url_unpadded(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  run_tool({*kdb5_util, "create", "-s", "-r", "KESTRO.TEST", "-P", master});
  for (std::string_view principal : {"user@KESTRO.TEST", "HTTP/localhost@KESTRO.TEST"})
    run_tool({*kadmin, "-r", "KESTRO.TEST", "-q", fmt::format("addprinc -randkey {}", principal)});
  run_tool({*kadmin, "-r", "KESTRO.TEST", "-q",
            fmt::format("ktadd -k {} HTTP/localhost@KESTRO.TEST", (dir / "http.keytab").string())});
  run_tool({*kadmin, "-r", "KESTRO.TEST", "-q",
            fmt::format("ktadd -k {} user@KESTRO.TEST", (dir / "user.keytab").string())});
  if (!fs::exists(dir / "http.keytab") || !fs::exists(dir / "user.keytab")) {
    realm->failure = "the realm's keytabs were not written";
    return realm;
  }
  realm->kdc = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
      *krb5kdc, "-n", "-r", "KESTRO.TEST", "-P", (dir / "kdc.pid").string()});
  std::string started = realm->kdc->read_until("commencing operation", 30);
  if (started.find("commencing operation") == std::string::npos) {
    realm->failure = "the KDC did not start: " + started;
    return realm;
  }
  std::string kinit_output =
      run_tool({*kinit, "-k", "-t", (dir / "user.keytab").string(), "user@KESTRO.TEST"});
  if (!fs::exists(dir / "ccache")) {
    realm->failure = "kinit wrote no credential cache: " + kinit_output;
    return realm;
  }
  return realm;
}

// How the controller stub answers an authenticated request.
enum class Answer { MutualToken, GarbageToken, NoHeader };

// The acceptor's record of the last request.
struct Accepted {
  std::mutex mutex;
  std::string client;  // the authenticated client principal
  bool krb5_mechanism = false;
  OM_uint32 flags = 0;
  std::string failure;  // the acceptor's own failure, when there was one
};

testing::HttpResponse controller_reply(const testing::HttpRequest& request, Answer answer,
                                       Accepted& accepted, int64_t expires_at) {
  std::string authorization(request[boost::beast::http::field::authorization]);
  constexpr std::string_view kScheme = "Negotiate ";
  auto token = authorization.starts_with(kScheme)
                   ? decode_base64(std::string_view(authorization).substr(kScheme.size()))
                   : std::nullopt;
  std::lock_guard lock(accepted.mutex);
  if (!token) {
    accepted.failure = "no Negotiate token";
    return testing::text_response(401, "no token");
  }
  OM_uint32 minor = 0;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc input{token->size(), token->data()};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  gss_name_t client = GSS_C_NO_NAME;
  gss_OID mechanism = GSS_C_NO_OID;
  OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &input,
                                           GSS_C_NO_CHANNEL_BINDINGS, &client, &mechanism, &output,
                                           &accepted.flags, nullptr, nullptr);
  std::string reply_token(static_cast<const char*>(output.value), output.length);
  gss_release_buffer(&minor, &output);
  if (major != GSS_S_COMPLETE) {
    accepted.failure = fmt::format("gss_accept_sec_context: {:x}", major);
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    return testing::text_response(401, "not accepted");
  }
  gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
  gss_display_name(&minor, client, &name, nullptr);
  accepted.client.assign(static_cast<const char*>(name.value), name.length);
  gss_release_buffer(&minor, &name);
  gss_release_name(&minor, &client);
  accepted.krb5_mechanism =
      mechanism != GSS_C_NO_OID && mechanism->length == gss_mech_krb5->length &&
      std::memcmp(mechanism->elements, gss_mech_krb5->elements, mechanism->length) == 0;
  gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);

  testing::HttpResponse response{boost::beast::http::status::ok, 11};
  switch (answer) {
    case Answer::MutualToken:
      response.set(boost::beast::http::field::www_authenticate,
                   "Negotiate " + encode_base64(reply_token));
      break;
    case Answer::GarbageToken:
      response.set(boost::beast::http::field::www_authenticate,
                   "Negotiate " + encode_base64("not an AP-REP"));
      break;
    case Answer::NoHeader:
      break;
  }
  response.set(boost::beast::http::field::content_type, "application/json");
  response.body() = fmt::format(R"({{"document":"{}","signature":"controller-signature"}})",
                                encode_base64(fmt::format(R"({{"expiresAt":{}}})", expires_at)));
  response.prepare_payload();
  return response;
}

class FixedDomain final : public DomainGathering {
 public:
  Gathered<std::string> get() override { co_return std::string("kestro.test"); }
};

class KerberosKdc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { realm_ = make_realm().release(); }
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
  }
  void SetUp() override {
    if (!realm_->missing_tools.empty()) GTEST_SKIP() << realm_->missing_tools;
    ASSERT_TRUE(realm_->failure.empty()) << realm_->failure;
  }

  // One exchange with a controller stub that answers as `answer`. The fake clocks keep the
  // 200 ms limit from ever running out, so a slow machine cannot fail the exchange.
  Result<KerberosAssessment> exchange(Answer answer) {
    auto server = testing::LoopbackServer::plain(
        [this, answer](asio::ip::tcp::socket& socket) -> asio::awaitable<void> {
          co_await testing::serve_http(socket, [this, answer](const testing::HttpRequest& r) {
            return controller_reply(r, answer, accepted_, 1900000000);
          });
        });
    asio::io_context io;
    auto clocks = std::make_shared<testing::FakeClocks>();
    WindowsKerberosGatherer gatherer(
        *url::Url::parse(fmt::format("http://localhost:{}/", server->port())),
        std::make_shared<FixedDomain>(), std::make_shared<GssapiKerberosContextStarter>(),
        MetadataClient::create(clocks));
    auto outcome = testing::spawn_future(io, gatherer.get());
    testing::wait_until(
        [&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        "the Kerberos exchange",
        [&] {
          io.restart();
          io.run_one_for(std::chrono::milliseconds(5));
        });
    return outcome.get();
  }

  static Realm* realm_;
  Accepted accepted_;
};
Realm* KerberosKdc::realm_ = nullptr;

TEST_F(KerberosKdc, TheContextCompletesWithTheControllersMutualToken) {
  auto document = exchange(Answer::MutualToken);
  ASSERT_TRUE(document.has_value()) << document.error().message() << " / " << accepted_.failure;
  EXPECT_EQ(document->signature, "controller-signature");
  EXPECT_EQ(kerberos_document_expiry(*document), 1900000000);
  std::lock_guard lock(accepted_.mutex);
  EXPECT_EQ(accepted_.client, "user@KESTRO.TEST");
  EXPECT_TRUE(accepted_.krb5_mechanism) << "a raw krb5 token, not SPNEGO";
  EXPECT_NE(accepted_.flags & GSS_C_MUTUAL_FLAG, 0u);
  EXPECT_NE(accepted_.flags & GSS_C_CONF_FLAG, 0u);
}

TEST_F(KerberosKdc, AGarbageAnswerOrNoAnswerFailsMutualAuthentication) {
  auto garbage = exchange(Answer::GarbageToken);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(
      garbage.error().message(),
      "Unable to complete the Kerberos security context: unable to complete security context");
  auto missing = exchange(Answer::NoHeader);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "WWW-Authenticate header missing when retrieving Kerberos attested document");
}

TEST_F(KerberosKdc, FirstLegFailuresNameWhatFailed) {
  // A principal the KDC does not know.
  auto unknown = init_kerberos_client_context("HTTP/nowhere@KESTRO.TEST");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message(),
              StartsWith("Unable to initialize Kerberos authentication: creating the security "
                         "context failed: "));
  // No ticket: an empty credential cache.
  ScopedEnvironment environment;
  environment.set("KRB5CCNAME", "FILE:" + (realm_->dir / "no-such-ccache").string());
  auto no_ticket = init_kerberos_client_context("HTTP/localhost@KESTRO.TEST");
  ASSERT_FALSE(no_ticket.has_value());
  EXPECT_THAT(no_ticket.error().message(),
              StartsWith("Unable to initialize Kerberos authentication: "));
}

TEST_F(KerberosKdc, TheFirstLegAloneGivesARawKrb5Token) {
  auto started = init_kerberos_client_context("HTTP/localhost@KESTRO.TEST");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // RFC 4121 framing: [APPLICATION 0], then the krb5 mechanism's OID 1.2.840.113554.1.2.2.
  ASSERT_GT(started->token.size(), 16u);
  EXPECT_EQ(started->token[0], 0x60);
  const std::vector<uint8_t> oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                    0xf7, 0x12, 0x01, 0x02, 0x02};
  EXPECT_TRUE(std::search(started->token.begin(), started->token.end(), oid.begin(), oid.end()) !=
              started->token.end());
  // An answer that is no token fails, and the context is released either way.
  const std::string junk = "junk";
  auto completed = testing::run_awaitable(started->context->complete_context(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())));
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error().message(), "unable to complete security context");
}

}  // namespace
}  // namespace kestro::assessment
