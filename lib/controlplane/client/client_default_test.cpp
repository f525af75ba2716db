// The default control-plane client against the fake control plane over real TLS on loopback.
#include "controlplane/client/client_default.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_plane/fake_control_plane.hpp"
#include "controlplane/transport/connection_slot.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "controlplane/transport/test_fixture.hpp"
#include "controlplane/transport/tls_config.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "json/error.hpp"
#include "fake_clocks.hpp"
#include "log_capture.hpp"
#include "testing/error_matchers.hpp"

namespace kestro::controlplane {
namespace {

using ::testing::Contains;
using testing::FakeControlPlane;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ScriptedReply;
using E = ControlPlaneClientError;

constexpr std::string_view kMinimalDirective =
    R"({"version":"1","id":"d","issuedAt":"i","expirationTime":"e","targetWorkload":{"action":"forward"}})";

// A provider with one fixed answer: a token with the given issuer, none, or an error.
class FixedProvider final : public TokenProviding {
 public:
  enum class Mode { Token, None, Fail };
  explicit FixedProvider(Mode mode, std::string issuer = "https://acme.id.eu.kestro.test")
      : mode_(mode), issuer_(std::move(issuer)) {}
  boost::asio::awaitable<Result<std::optional<CloudAccessToken>>> try_get_token() override {
    if (mode_ == Mode::Fail) co_return fail("credential daemon unreachable");
    if (mode_ == Mode::None) co_return std::optional<CloudAccessToken>();
    co_return std::optional<CloudAccessToken>(
        CloudAccessToken(KestroIdpAccessToken{"tok.en", UtcSeconds{}, {issuer_, 0}}));
  }

 private:
  Mode mode_;
  std::string issuer_;
};

class ClientTest : public ChannelTest {
 protected:
  // A holder with an authenticated channel to `server` whose tokens come from `provider`.
  SharedConnectionHolder connect(const FakeControlPlane& server,
                                 std::shared_ptr<TokenProviding> provider = nullptr) {
    if (!provider) provider = std::make_shared<FixedProvider>(FixedProvider::Mode::Token);
    auto channel = open(server.url(), trust_test_ca());
    if (!channel) throw std::runtime_error("channel: " + format_error_chain(channel.error()));
    auto holder = std::make_shared<ConnectionHolder>();
    holder->channel.emplace(*channel, std::move(provider));
    return holder;
  }

  static ScriptedReply policy_reply(std::string_view policy,
                                    std::vector<std::pair<std::string, std::string>> head = {},
                                    std::vector<std::pair<std::string, std::string>> trail = {}) {
    kestro::PolicyResponse m;
    m.set_policy(std::string(policy));
    auto r = ScriptedReply::typed(m);
    r.initial_metadata = std::move(head);
    r.trailing_metadata = std::move(trail);
    return r;
  }
  static ScriptedReply credentials_reply(std::string_view json,
                                         std::vector<std::pair<std::string, std::string>> head) {
    kestro::CredentialsResponse m;
    m.set_credentials(std::string(json));
    auto r = ScriptedReply::typed(m);
    r.initial_metadata = std::move(head);
    return r;
  }
  // The time the client gave the call, as the server learnt it on taking the call: 30 s less
  // the transit, however long the test then takes. gRPC sends it in whole units of its choice
  // (rounded up), hence the slack above.
  static void expect_unary_deadline(const testing::RecordedCall& call) {
    ASSERT_TRUE(call.deadline) << call.method;
    auto left = *call.deadline - call.received;
    EXPECT_GT(left, std::chrono::seconds(25)) << call.method;
    EXPECT_LE(left, std::chrono::seconds(31)) << call.method;
  }
};

TEST(TtlFromCacheControl, ReadsTheFirstMaxAgeExactly) {
  struct Case {
    std::optional<std::string> value;  // none: no entry
    std::optional<uint32_t> ttl;
  };
  const Case cases[] = {
      {"max-age=300", 300},
      {"private, max-age=60, must-revalidate", 60},
      {"max-age=+7", 7},
      {"max-age=10, max-age=20", 10},
      {"max-age=0", 0},
      {"max-age=4294967295", 4294967295u},
      {"max-age= 60", std::nullopt},
      {"max-age=-1", std::nullopt},
      {"max-age=4294967296", std::nullopt},
      {"max-age=99999999999999999999", std::nullopt},
      {"Max-Age=60", std::nullopt},
      {"s-maxage=60", std::nullopt},
      {"no-cache", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=+", std::nullopt},
      {"max-age=++1", std::nullopt},
      {"max-age=60 ", std::nullopt},
      {"max-age=6a", std::nullopt},
      {"max-age=60,private", 60},
      {"\tmax-age=5", 5},
      {"max-age=5\x7f", std::nullopt},
      {"caf\xc3\xa9, max-age=5", std::nullopt},
      {"max-age=max-age=5", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    Metadata m;
    m.append("x-other", "max-age=9");
    if (c.value) m.append("cache-control", *c.value);
    m.append("cache-control", "max-age=1234");  // a later entry of the same name is not read
    if (!c.value) {
      Metadata none;
      none.append("x-other", "max-age=9");
      EXPECT_EQ(ttl_from_cache_control(none), std::nullopt);
      continue;
    }
    EXPECT_EQ(ttl_from_cache_control(m), c.ttl);
  }
}

TEST_F(ClientTest, WithoutAStoredChannelEveryOperationFailsWithItsContext) {
  LogCapture logs(log::LevelFilter::Trace);
  FakeControlPlane server({});
  // The slot holds a channel, but a client over an empty holder sees only its holder.
  auto filled = connect(server);
  auto& slot = control_plane_connection();
  auto previous = [&] {
    auto guard = run(slot.mutex.lock());
    return std::exchange(slot.value.channel, filled->channel);
  }();
  DefaultControlPlaneClient client(std::make_shared<ConnectionHolder>());

  std::vector<std::pair<std::string, Error>> outcomes;
  outcomes.emplace_back("Unable to get directive.",
                        run(client.get_directive("a", "b", "c")).error());
  outcomes.emplace_back("Unable to get certificate.",
                        run(client.get_certificate("a", "b", "c", "csr")).error());
  outcomes.emplace_back("Unable to get credentials.",
                        run(client.get_credentials("a", "b", "c", "d-1", {"n"}, {})).error());
  outcomes.emplace_back("Unable to report events.", run(client.report_events("[]")).error());
  outcomes.emplace_back("Unable to get assigned server workloads.",
                        run(client.get_assigned_server_workloads("b", "c", std::nullopt)).error());
  outcomes.emplace_back("Unable to get commands.", run(client.get_commands("{}", 65)).error());
  for (const auto& [context, error] : outcomes) {
    EXPECT_THAT(error, kestro::testing::SameError(E::no_client(context)));
    EXPECT_EQ(error.message(), "No control plane client. " + context);
    EXPECT_THAT(logs.lines(), Contains(HasSubstr("WARN kestro_controlplane::control_plane_client - "
                                                 "No control plane client. " +
                                                 context)));
  }
  auto tenancy = run(client.tenancy());
  ASSERT_TRUE(tenancy);
  EXPECT_EQ(*tenancy, nullptr);
  EXPECT_EQ(server.call_count(), 0u);

  // The daemon's client (no holder) uses the slot.
  auto daemon = DefaultControlPlaneClient::create();
  server.script("GetPolicy", policy_reply(kMinimalDirective));
  EXPECT_TRUE(run(daemon->get_directive("a", "b", "c")));
  EXPECT_EQ(server.call_count(), 1u);
  {
    auto guard = run(slot.mutex.lock());
    slot.value.channel = std::move(previous);
  }
}

TEST_F(ClientTest, GetDirectivePlacesFieldsByMeaningAndReadsTheTtl) {
  FakeControlPlane server({});
  DefaultControlPlaneClient client(connect(server));
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<uint32_t> ttl;
  };
  const Case cases[] = {
      {"headers", policy_reply(kMinimalDirective, {{"cache-control", "max-age=300"}}), 300},
      {"trailers", policy_reply(kMinimalDirective, {}, {{"cache-control", "private, max-age=7"}}),
       7},
      {"zero", policy_reply(kMinimalDirective, {{"cache-control", "max-age=0"}}), 0},
      {"missing", policy_reply(kMinimalDirective), std::nullopt},
      {"malformed", policy_reply(kMinimalDirective, {{"cache-control", "max-age=-1"}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(log::LevelFilter::Trace);
    server.script("GetPolicy", c.reply);
    auto answer = run(client.get_directive("A", "B", "C"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->directive.id, "d");
    EXPECT_EQ(answer->ttl_secs, c.ttl);
    EXPECT_THAT(logs.lines(),
                Contains(HasSubstr("DEBUG kestro_controlplane::commands - GetPolicy start")));
    EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("WARN"))));
    // The policy itself never reaches the log.
    EXPECT_THAT(logs.text(), Not(HasSubstr("forward")));
    EXPECT_THAT(logs.text(), HasSubstr("GetPolicy response =Response { metadata: "));
  }
  auto calls = server.calls();
  ASSERT_FALSE(calls.empty());
  auto* decoded = dynamic_cast<kestro::PolicyRequest*>(calls.back().decoded.get());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->client_request(), "A");
  EXPECT_EQ(decoded->agent_assessment(), "C");
  EXPECT_EQ(decoded->workload_assessment(), "B");
  expect_unary_deadline(calls.back());
  EXPECT_EQ(calls.back().authorization, "Bearer tok.en");
}

TEST_F(ClientTest, GetDirectiveFailures) {
  FakeControlPlane server({});
  DefaultControlPlaneClient client(connect(server));
  {
    // 100,000 header filters: 3.3 MB, under the call's message limit, over the directive's.
    std::string headers;
    for (int i = 0; i < 100000; ++i) {
      headers += fmt::format(R"({}{{"h{}":"v","action":"replace"}})", i == 0 ? "" : ",", i);
    }
    const std::string policy = fmt::format(
        R"({{"version":"1","id":"d","issuedAt":"i","expirationTime":"e","targetWorkload":)"
        R"({{"action":"forward","filters":{{"inject":{{"http":{{"headers":[{}]}}}}}}}}}})",
        headers);
    ASSERT_GT(policy.size(), 3000000u);
    ASSERT_LT(policy.size(), 4000000u);
    server.script("GetPolicy", policy_reply(policy));
    auto r = run(client.get_directive("a", "b", "c"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(E::Kind::PayloadParseFailure));
    EXPECT_EQ(r.error().message(),
              fmt::format("Failed to parse JSON: invalid length {}, expected a directive text of "
                          "at most 1048576 bytes at line 1 column 1048577",
                          policy.size()));
  }
  {
    LogCapture logs(log::LevelFilter::Trace);
    server.script("GetPolicy", policy_reply(R"({"version":"1"})"));
    auto r = run(client.get_directive("a", "b", "c"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(E::Kind::PayloadParseFailure));
    EXPECT_EQ(r.error().message(), "Failed to parse JSON: missing field `id` at line 1 column 15");
    // The reader's error is the cause, for a caller that shows the reader's text alone.
    EXPECT_THAT(r.error(),
                kestro::testing::SameError(Error::with_context(
                    E::Kind::PayloadParseFailure, r.error().message(),
                    Error(json::JsonError::read, "missing field `id` at line 1 column 15"))));
    EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("ERROR"))));
  }
  {
    LogCapture logs(log::LevelFilter::Trace);
    server.script("GetPolicy", ScriptedReply::error(grpc::StatusCode::PERMISSION_DENIED, "denied"));
    auto r = run(client.get_directive("a", "b", "c"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), kestro::testing::SameError(
                               E::grpc_status("status: PermissionDenied, message: \"denied\"")));
    EXPECT_EQ(r.error().message(),
              "Kestro: Internal error occurred. gRPC status status: PermissionDenied, message: "
              "\"denied\".");
    EXPECT_THAT(
        logs.lines(),
        Contains(HasSubstr("ERROR kestro_controlplane::commands - status: PermissionDenied")));
    EXPECT_THAT(logs.lines(),
                Contains(HasSubstr("GetPolicy response =Status { status: PermissionDenied")));
  }
}

TEST_F(ClientTest, CertificateEventsAndWorkloads) {
  FakeControlPlane server({});
  DefaultControlPlaneClient client(connect(server));
  {
    LogCapture logs(log::LevelFilter::Trace);
    kestro::CertificateResponse m;
    m.set_certificate_chain("-----BEGIN CERTIFICATE-----\nabc\n");
    server.script("GetCertificate", ScriptedReply::typed(m));
    auto chain = run(client.get_certificate("A", "B", "C", "CSR"));
    ASSERT_TRUE(chain);
    EXPECT_EQ(*chain, "-----BEGIN CERTIFICATE-----\nabc\n");
    auto* d = dynamic_cast<kestro::CertificateRequest*>(server.calls().back().decoded.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->client_request(), "A");
    EXPECT_EQ(d->agent_assessment(), "C");
    EXPECT_EQ(d->workload_assessment(), "B");
    EXPECT_EQ(d->certificate_signing_request(), "CSR");
    expect_unary_deadline(server.calls().back());

    server.script("GetCertificate", ScriptedReply::error(grpc::StatusCode::INTERNAL, "boom"));
    auto failed = run(client.get_certificate("A", "B", "C", "CSR"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(E::Kind::GrpcStatusError));
    auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.ends_with("GetCertificate end"); }),
              2);
    EXPECT_THAT(lines,
                Contains(HasSubstr("ERROR kestro_controlplane::commands - Unable to get the "
                                   "certificate chain: status: Internal, message: \"boom\"")));
  }
  {
    LogCapture logs(log::LevelFilter::Trace);
    EXPECT_TRUE(run(client.report_events("[{\"e\":1}]")));
    auto* d = dynamic_cast<kestro::EventRequests*>(server.calls().back().decoded.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->events(), "[{\"e\":1}]");
    expect_unary_deadline(server.calls().back());
    server.script("ReportEvents", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "later"));
    auto failed = run(client.report_events("[]"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error().message(),
        "Kestro: Internal error occurred. gRPC status status: Unavailable, message: \"later\".");
    EXPECT_THAT(logs.lines(),
                Contains(HasSubstr("WARN kestro_controlplane::commands - Failed to "
                                   "report events: status: Unavailable, message: \"later\"")));
    EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("ERROR"))));
  }
  {
    LogCapture logs(log::LevelFilter::Trace);
    kestro::AssignedServerWorkloadsResponse m;
    m.add_workloads()->set_id("w1");
    m.add_workloads()->set_id("w2");
    server.script("GetAssignedServerWorkloads", ScriptedReply::typed(m));
    auto plain = run(client.get_assigned_server_workloads("B", "C", std::nullopt));
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->workloads.size(), 2u);
    EXPECT_EQ(plain->workloads[0].id, "w1");
    EXPECT_EQ(plain->workloads[1].id, "w2");
    EXPECT_EQ(plain->ttl, Duration::from_secs(60));
    EXPECT_THAT(
        logs.lines(),
        Contains(HasSubstr("WARN kestro_controlplane::commands - TTL missing from gRPC header of "
                           "assigned server workloads response. Using default TTL of 60s.")));
    auto* d =
        dynamic_cast<kestro::AssignedServerWorkloadsRequest*>(server.calls().back().decoded.get());
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->has_filter());
    EXPECT_EQ(d->agent_assessment(), "C");
    EXPECT_EQ(d->workload_assessment(), "B");
    expect_unary_deadline(server.calls().back());

    auto with_ttl = ScriptedReply::typed(m);
    with_ttl.trailing_metadata = {{"cache-control", "max-age=0"}};
    server.script("GetAssignedServerWorkloads", with_ttl);
    auto filtered = run(client.get_assigned_server_workloads("B", "C", std::string("postgres")));
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->ttl, Duration::from_secs(0));
    d = dynamic_cast<kestro::AssignedServerWorkloadsRequest*>(server.calls().back().decoded.get());
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->has_filter());
    EXPECT_EQ(d->filter().application_protocol(), "postgres");

    server.script("GetAssignedServerWorkloads",
                  ScriptedReply::error(grpc::StatusCode::NOT_FOUND, "x"));
    EXPECT_FALSE(run(client.get_assigned_server_workloads("B", "C", std::nullopt)));
    EXPECT_THAT(logs.lines(),
                Contains(HasSubstr("ERROR kestro_controlplane::commands - Unable to get "
                                   "assigned server workloads: status: NotFound")));
  }
}

TEST_F(ClientTest, GetCredentialsChecksCountThenTtl) {
  FakeControlPlane server({});
  DefaultControlPlaneClient client(connect(server));
  const std::vector<std::pair<std::string, std::string>> ttl = {{"cache-control", "max-age=30"}};
  const std::string two =
      R"({"version":"1","credentials":[{"name":"x","value":"s3cret"},{"name":"y"}],"authorization_chain":null})";

  LogCapture logs(log::LevelFilter::Trace);
  // Names differ from those asked for: only the count matters, the order is the control plane's.
  server.script("GetCredentials", credentials_reply(two, ttl));
  auto ok = run(client.get_credentials("A", "B", "C", "d-1", {"b", "a"}, {}));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->credentials.size(), 2u);
  EXPECT_EQ(ok->credentials[0], (ReceivedCredential{"x", "s3cret", 0}));
  EXPECT_EQ(ok->credentials[1], (ReceivedCredential{"y", std::nullopt, 0}));
  EXPECT_EQ(ok->ttl_secs, 30u);
  auto* d = dynamic_cast<kestro::CredentialsRequest*>(server.calls().back().decoded.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->client_request(), "A");
  EXPECT_EQ(d->agent_assessment(), "C");
  EXPECT_EQ(d->workload_assessment(), "B");
  EXPECT_EQ(d->credentials_request(),
            R"({"credentials":["b","a"],"directiveId":"d-1","version":"1.0.0"})");
  expect_unary_deadline(server.calls().back());
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("INFO kestro_controlplane::commands - Received "
                                               "credentials for access policy. Context ID: d-1.")));
  EXPECT_THAT(logs.text(), Not(HasSubstr("s3cret")));

  struct Case {
    const char* name;
    std::vector<std::string> names;
    ScriptedReply reply;
    std::string message;
  };
  const size_t calls_before = server.call_count();
  std::vector<Case> cases = {
      {"empty list",
       {},
       credentials_reply(two, ttl),
       "The list of requested credentials cannot be empty."},
      {"count",
       {"a", "b", "c"},
       credentials_reply(two, {}),
       "Either no Access Policy was matched or the Access Policy failed to provide the requested "
       "credential. Requested 3 credentials but received 2."},
      {"ttl missing",
       {"a", "b"},
       credentials_reply(two, {}),
       "TTL missing from gRPC header of credentials response."},
      {"ttl malformed",
       {"a", "b"},
       credentials_reply(two, {{"cache-control", "max-age=1s"}}),
       "TTL missing from gRPC header of credentials response."},
      {"trailing text",
       {"a", "b"},
       credentials_reply(two + " x", ttl),
       "Failed to parse JSON: trailing characters at line 1 column 103"},
      {"status",
       {"a"},
       ScriptedReply::error(grpc::StatusCode::UNAUTHENTICATED, "who"),
       "Kestro: Internal error occurred. gRPC status status: Unauthenticated, message: \"who\"."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    server.script("GetCredentials", c.reply);
    auto r = run(client.get_credentials("A", "B", "C", "d-1", c.names, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    auto lines = logs.lines();
    EXPECT_THAT(lines, Contains(HasSubstr("GetCredentials start")));
    if (c.names.empty()) {
      EXPECT_EQ(server.call_count(), calls_before);
      EXPECT_THAT(lines, Not(Contains(HasSubstr("GetCredentials end"))));
    } else {
      EXPECT_THAT(lines, Contains(HasSubstr("GetCredentials end")));
    }
    if (std::string(c.name) == "status") {
      EXPECT_THAT(lines,
                  Contains(HasSubstr("ERROR kestro_controlplane::commands - Unable to get the "
                                     "server workload credential: status: Unauthenticated")));
    } else {
      EXPECT_THAT(lines, Not(Contains(HasSubstr("ERROR"))));
    }
  }
}

TEST_F(ClientTest, TenancyFromTheChannelsTokenProvider) {
  FakeControlPlane server({});
  using Mode = FixedProvider::Mode;
  {
    DefaultControlPlaneClient client(connect(server, std::make_shared<FixedProvider>(Mode::Token)));
    auto t = run(client.tenancy());
    ASSERT_TRUE(t);
    ASSERT_NE(*t, nullptr);
    EXPECT_EQ((*t)->tenant, "acme");
    EXPECT_EQ((*t)->stack_domain, "eu.kestro.test");
  }
  {
    DefaultControlPlaneClient client(connect(server, std::make_shared<FixedProvider>(Mode::None)));
    auto t = run(client.tenancy());
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, nullptr);
  }
  {
    DefaultControlPlaneClient client(connect(server, std::make_shared<FixedProvider>(Mode::Fail)));
    auto t = run(client.tenancy());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "credential daemon unreachable");
  }
  {
    DefaultControlPlaneClient client(
        connect(server, std::make_shared<FixedProvider>(Mode::Token, "https://10.0.0.1")));
    auto t = run(client.tenancy());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "unrecognized token issuer: https://10.0.0.1");
  }
  EXPECT_EQ(server.call_count(), 0u);
}

TEST_F(ClientTest, AStoppedServerGivesTheStatusError) {
  LogCapture logs(log::LevelFilter::Trace);
  auto server = std::make_unique<FakeControlPlane>(FakeControlPlane::Options{});
  DefaultControlPlaneClient client(connect(*server));
  server.reset();
  auto r = run(client.get_directive("a", "b", "c"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(E::Kind::GrpcStatusError));
  // GOAWAY on the open connection, or the reconnection refused ("Service was not ready:
  // failed to connect to ..."), depending on when the shutdown reaches the client.
  EXPECT_THAT(r.error().message(),
              HasSubstr("Kestro: Internal error occurred. gRPC status status: "));
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("ERROR kestro_controlplane::commands - status: ")));
}

// Waits (real time, bounded) until `done` holds.
template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A control plane that stops answering: its first connection goes to the fake control plane,
// every later one to a listening socket that is never accepted from, so the TCP connection is
// made (by the kernel's backlog) and the TLS handshake is never answered.
class SilentAfterFirstConnection {
 public:
  SilentAfterFirstConnection(const FakeControlPlane& server, SharedRootStore roots)
      : silent_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        server_port_(server.port()),
        url_(server.url()),
        tls_(build_control_plane_tls_config(roots)) {}

  ControlPlaneChannel::Plan plan(std::shared_ptr<const Clocks> clocks,
                                 boost::asio::any_io_executor executor) {
    ControlPlaneChannel::Plan plan;
    plan.connect = [this](boost::asio::any_io_executor ex) {
      uint16_t port =
          connections_.fetch_add(1) == 0 ? server_port_ : silent_.local_endpoint().port();
      // Named arguments: g++ 12 destroys a prvalue argument of a coroutine twice.
      std::string host = "localhost";
      return connect_direct(ex, tls_, resolve_, host, port);
    };
    plan.failure_prefix = "failed to connect to " + url_;
    plan.options.authority = "localhost:" + std::to_string(server_port_);
    plan.options.scheme = "https";
    plan.clocks = std::move(clocks);
    plan.executor = std::move(executor);
    return plan;
  }
  int connections() const { return connections_.load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor silent_;
  uint16_t server_port_;
  std::string url_;
  SharedTlsConfig tls_;
  Resolving resolve_ = system_resolver();
  std::atomic<int> connections_{0};
};

TEST_F(ClientTest, CallersOfADeadConnectionShareOneReconnectionWithinTheirDeadline) {
  FakeControlPlane server({});
  server.script("GetPolicy", policy_reply(kMinimalDirective));
  SilentAfterFirstConnection control_plane(server, trust_test_ca());
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto plan = control_plane.plan(clocks, io_.get_executor());
  auto channel = run(ControlPlaneChannel::open(std::move(plan)));
  ASSERT_TRUE(channel) << format_error_chain(channel.error());
  auto holder = std::make_shared<ConnectionHolder>();
  holder->channel.emplace(*channel, std::make_shared<FixedProvider>(FixedProvider::Mode::Token));
  DefaultControlPlaneClient client(holder, clocks);
  ASSERT_TRUE(run(client.get_directive("a", "b", "c")));

  server.stop();
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !channel->alive(); }))
      << "the connection outlived the server";
  std::vector<std::future<Result<DirectiveAnswer>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(spawn(client.get_directive("a", "b", "c")));
  // The reconnection's connect time-out and each caller's deadline.
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return clocks->pending_sleeps() == 4; }))
      << clocks->pending_sleeps() << " sleeps pending: the callers do not wait within a deadline";
  EXPECT_EQ(control_plane.connections(), 2);
  clocks->advance(Duration::from_secs(29));
  for (auto& call : calls) {
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  }
  clocks->advance(Duration::from_secs(1));
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a caller is still waiting after its deadline";
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(E::Kind::GrpcStatusError));
  }
  // One reconnection for the three of them.
  EXPECT_EQ(control_plane.connections(), 2);
  EXPECT_EQ(server.call_count(), 1u);
  // A caller after the failed attempt starts a new one.
  auto again = spawn(client.get_directive("a", "b", "c"));
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return clocks->pending_sleeps() == 2; }));
  EXPECT_EQ(control_plane.connections(), 3);
  clocks->advance(Duration::from_secs(30));
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(again.get());
}

TEST_F(ClientTest, CallersWaitingForAConnectionMoveToTheChannelStoredInItsPlace) {
  FakeControlPlane server({});
  server.script("GetPolicy", policy_reply(kMinimalDirective));
  SilentAfterFirstConnection control_plane(server, trust_test_ca());
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto plan = control_plane.plan(clocks, io_.get_executor());
  auto first = run(ControlPlaneChannel::open(std::move(plan)));
  ASSERT_TRUE(first) << format_error_chain(first.error());
  auto provider = std::make_shared<FixedProvider>(FixedProvider::Mode::Token);
  auto holder = std::make_shared<ConnectionHolder>();
  holder->channel.emplace(*first, provider);
  DefaultControlPlaneClient client(holder, clocks);
  ASSERT_TRUE(run(client.get_directive("a", "b", "c")));

  server.stop();
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !first->alive(); }));
  std::vector<std::future<Result<DirectiveAnswer>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(spawn(client.get_directive("a", "b", "c")));
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return clocks->pending_sleeps() == 4; }))
      << clocks->pending_sleeps();

  // The queue connects anew and stores its channel: the waiting calls go out on it, before
  // any deadline.
  server.restart();
  auto second = open(server.url(), trust_test_ca());
  ASSERT_TRUE(second) << format_error_chain(second.error());
  {
    auto guard = run(holder->mutex.lock());
    holder->channel.emplace(*second, provider);
  }
  holder->publications.publish();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a caller did not move to the new channel";
    auto r = call.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(server.call_count(), 4u);
  // The abandoned reconnection of the first channel ends with its own time-out.
  clocks->advance(Duration::from_secs(30));
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return clocks->pending_sleeps() == 0; }));
}
}  // namespace
}  // namespace kestro::controlplane
