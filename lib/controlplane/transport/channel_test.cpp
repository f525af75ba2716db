// The channel and the seven calls against the fake control plane over real TLS on loopback.
#include "controlplane/transport/channel.hpp"

#include <sys/socket.h>

#include <array>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_plane/fake_control_plane.hpp"
#include "control_plane/test_pki.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "controlplane/transport/service.hpp"
#include "controlplane/transport/wire_codec.hpp"
#include "controlplane/transport/test_fixture.hpp"
#include "fake_clocks.hpp"
#include "test_ca.hpp"
#include "waiting.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using testing::FakeControlPlane;
using ::testing::HasSubstr;
using testing::ScriptedReply;
using testing::test_pki;

TEST_F(ChannelTest, UnaryCallCarriesTokenDeadlineAndMergesTrailers) {
  FakeControlPlane server({});
  kestro::PolicyResponse reply;
  reply.set_policy("{\"version\":1}");
  auto scripted = ScriptedReply::typed(reply);
  scripted.initial_metadata = {{"x-head", "1"}};
  scripted.trailing_metadata = {{"cache-control", "max-age=60"}};
  server.script("GetPolicy", scripted);

  auto channel = open(server.url(), trust_test_ca());
  ASSERT_TRUE(channel) << format_error_chain(channel.error());
  TavelCommanderClient client(BearerTokenService(*channel, token("tok.en")));
  RequestOptions options = unary_options();
  options.metadata.append("authorization", "Bearer stale");
  auto before = std::chrono::system_clock::now();
  auto result = run(client.get_policy(PolicyRequest{"{}", "agent", "workload"}, options));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->message.policy, "{\"version\":1}");
  EXPECT_EQ(result->metadata.find("x-head"), "1");
  EXPECT_EQ(result->metadata.find("cache-control"), "max-age=60");

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/kestro.TavelCommander/GetPolicy");
  EXPECT_EQ(calls[0].authority, "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(calls[0].authorization, "Bearer tok.en");
  EXPECT_EQ(calls[0].authorization_count, 1u);
  ASSERT_TRUE(calls[0].deadline);
  auto left = *calls[0].deadline - before;
  EXPECT_GT(left, std::chrono::seconds(29));
  EXPECT_LE(left, std::chrono::seconds(31));
  auto* decoded = dynamic_cast<kestro::PolicyRequest*>(calls[0].decoded.get());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->client_request(), "{}");
  EXPECT_EQ(decoded->agent_assessment(), "agent");
  EXPECT_EQ(decoded->workload_assessment(), "workload");
}

TEST_F(ChannelTest, UnaryOutcomesFromScriptedReplies) {
  FakeControlPlane server({});
  auto channel = open(server.url(), trust_test_ca());
  ASSERT_TRUE(channel) << format_error_chain(channel.error());
  TavelCommanderClient client(BearerTokenService(*channel, token("t")));

  struct Case {
    const char* name;
    ScriptedReply reply;
    StatusCode code;
    std::string message;
  };
  ScriptedReply no_message;
  no_message.message.reset();
  ScriptedReply message_then_error = ScriptedReply::raw("\x0a\x01x");
  message_then_error.code = grpc::StatusCode::PERMISSION_DENIED;
  message_then_error.status_message = "denied";
  std::vector<Case> cases = {
      {"OK without a message", no_message, StatusCode::Internal, "Missing response message."},
      {"trailers-only error", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "down"),
       StatusCode::Unavailable, "down"},
      {"message then an error", message_then_error, StatusCode::PermissionDenied, "denied"},
      {"invalid UTF-8", ScriptedReply::raw("\x0a\x02\xc3\x28"), StatusCode::Internal,
       "failed to decode Protobuf message: PolicyResponse.policy: invalid string value: data is "
       "not UTF-8 encoded"},
      {"wire type 6", ScriptedReply::raw("\x4e"), StatusCode::Internal,
       "failed to decode Protobuf message: invalid wire type value: 6"},
      {"truncated", ScriptedReply::raw("\x0a\x05x"), StatusCode::Internal,
       "failed to decode Protobuf message: PolicyResponse.policy: buffer underflow"},
      {"one byte over the limit", ScriptedReply::raw(std::string(4194305, '\0')),
       StatusCode::OutOfRange,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("GetPolicy", c.reply);
    auto result = run(client.get_policy(PolicyRequest{}, unary_options()));
    ASSERT_FALSE(result);
    EXPECT_EQ(status_code(result.error()), c.code);
    EXPECT_EQ(result.error().message(), c.message);
    // A decoding failure stays the status's cause: the chain shows it after the status.
    if (c.message.starts_with("failed to decode")) {
      ASSERT_NE(result.error().cause(), nullptr);
      EXPECT_TRUE(result.error().cause()->is(WireError::Malformed));
      EXPECT_EQ(format_error_chain(result.error()), c.message + "; " + c.message);
    }
  }

  // Exactly at the limit: a policy whose message is 4194304 bytes.
  std::string policy(4194304 - 5, 'p');
  kestro::PolicyResponse big;
  big.set_policy(policy);
  ASSERT_EQ(big.SerializeAsString().size(), 4194304u);
  server.script("GetPolicy", ScriptedReply::typed(big));
  auto accepted = run(client.get_policy(PolicyRequest{}, unary_options()));
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->message.policy.size(), policy.size());

  // An empty message is a message.
  auto events =
      run(client.report_events(EventRequests{"{\"count\":0,\"events\":[]}"}, unary_options()));
  EXPECT_TRUE(events) << events.error().message();
}

TEST_F(ChannelTest, EveryMethodReachesItsPath) {
  FakeControlPlane server({});
  auto channel = open(server.url(), trust_test_ca());
  ASSERT_TRUE(channel);
  TavelCommanderClient client(BearerTokenService(*channel, token("t")));
  kestro::AssignedServerWorkloadsResponse workloads;
  auto* w = workloads.add_workloads();
  w->set_id("w1");
  w->mutable_service_endpoint()->set_port(8443);
  server.script("GetAssignedServerWorkloads", ScriptedReply::typed(workloads));
  ASSERT_TRUE(run(client.get_configuration(ConfigurationRequest{"a"}, unary_options())));
  ASSERT_TRUE(run(client.get_credentials(CredentialsRequest{"c", "a", "w", "r"}, unary_options())));
  ASSERT_TRUE(
      run(client.get_certificate(CertificateRequest{"c", "a", "w", "csr"}, unary_options())));
  ASSERT_TRUE(run(client.report_events(EventRequests{"e"}, unary_options())));
  AssignedServerWorkloadsRequest request{"a", "w", AssignedServerWorkloadsRequestFilter{"http"}};
  auto assigned = run(client.get_assigned_server_workloads(request, unary_options()));
  ASSERT_TRUE(assigned);
  ASSERT_EQ(assigned->message.workloads.size(), 1u);
  EXPECT_EQ(assigned->message.workloads[0].service_endpoint->port, 8443u);
  std::vector<std::string> methods;
  for (const auto& c : server.calls()) methods.push_back(c.method);
  EXPECT_THAT(methods, ::testing::ElementsAre("/kestro.TavelCommander/GetConfiguration",
                                              "/kestro.TavelCommander/GetCredentials",
                                              "/kestro.TavelCommander/GetCertificate",
                                              "/kestro.TavelCommander/ReportEvents",
                                              "/kestro.TavelCommander/GetAssignedServerWorkloads"));
  auto* decoded =
      dynamic_cast<kestro::AssignedServerWorkloadsRequest*>(server.calls().back().decoded.get());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->filter().application_protocol(), "http");
}

// The relay sends what gRPC wrote as TLS records, held back and released together when a read
// spans several: every byte arrives, in order, whatever the size against the record's 16 KiB,
// one call at a time and with many in flight at once (their bytes interleave in the relay).
TEST_F(ChannelTest, RequestsOfEverySizeCrossTheRelayIntact) {
  FakeControlPlane server({});
  auto channel = open(server.url(), trust_test_ca());
  ASSERT_TRUE(channel) << format_error_chain(channel.error());
  TavelCommanderClient client(BearerTokenService(*channel, token("t")));
  auto text_of = [](size_t size, size_t seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
  };
  const std::vector<size_t> sizes = {1,     16383, 16384, 16385,  32768,      49153,
                                     55000, 65536, 65537, 200001, 1048576 + 3};
  std::vector<std::string> sent;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(text_of(sizes[i], i));
    auto reported = run(client.report_events(EventRequests{sent.back()}, unary_options()));
    ASSERT_TRUE(reported) << sizes[i] << ": " << reported.error().message();
  }
  std::vector<std::future<CallResult<EventResponse>>> flying;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(text_of(sizes[i], 100 + i));
    flying.push_back(spawn(client.report_events(EventRequests{sent.back()}, unary_options())));
  }
  for (auto& f : flying) ASSERT_TRUE(f.get());

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), sent.size());
  std::multiset<std::string> arrived;
  for (size_t i = 0; i < calls.size(); ++i) {
    auto* decoded = dynamic_cast<kestro::EventRequests*>(calls[i].decoded.get());
    ASSERT_NE(decoded, nullptr);
    // One at a time: in order. In flight together: each intact, in any order.
    if (i < sizes.size())
      EXPECT_TRUE(decoded->events() == sent[i]) << "call " << i;
    else
      arrived.insert(decoded->events());
  }
  EXPECT_TRUE(arrived == std::multiset<std::string>(sent.begin() + sizes.size(), sent.end()));
}

TEST_F(ChannelTest, TokenUnavailableSendsNothing) {
  FakeControlPlane server({});
  auto channel = open(server.url(), trust_test_ca());
  ASSERT_TRUE(channel);
  for (auto source : {token(std::nullopt), token(std::string("bad\ntoken"))}) {
    TavelCommanderClient client(BearerTokenService(*channel, source));
    auto result = run(client.get_policy(PolicyRequest{}, unary_options()));
    ASSERT_FALSE(result);
    EXPECT_EQ(status_code(result.error()), StatusCode::Unknown);
    EXPECT_THAT(result.error().message(), HasSubstr("Token"));
    EXPECT_THAT(result.error().message(), ::testing::Not(HasSubstr("bad")));
  }
  EXPECT_EQ(run(TavelCommanderClient(BearerTokenService(*channel, token(std::nullopt)))
                    .get_policy(PolicyRequest{}, unary_options()))
                .error()
                .message(),
            "Token unavailable");
  EXPECT_EQ(server.call_count(), 0u);
  // The channel stays up.
  TavelCommanderClient good(BearerTokenService(*channel, token("t")));
  EXPECT_TRUE(run(good.get_policy(PolicyRequest{}, unary_options())));
}

// A unary call's state (its context, its call, its hold on the connection) is released once the
// caller has its outcome, whatever the outcome, and a call cancelled while the reply is pending
// ends with CANCELLED; a cancellation that comes after the outcome changes nothing.
TEST_F(ChannelTest, UnaryCallStateIsReleasedAfterEveryOutcome) {
  FakeControlPlane server({});
  auto channel = open(server.url(), trust_test_ca());
  ASSERT_TRUE(channel) << format_error_chain(channel.error());
  TavelCommanderClient client(BearerTokenService(*channel, token("t")));
  auto connection = channel->connection();
  const long held_by_others = connection.use_count();
  // The queue's tag lets go on its own thread just after posting the outcome, so the last
  // holder may be either: wait (boundedly) for the count to come back.
  auto released = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connection.use_count() != held_by_others) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };

  kestro::PolicyResponse reply;
  reply.set_policy("p");
  ScriptedReply pending = ScriptedReply::typed(reply);
  pending.delay = std::chrono::minutes(10);  // answered only if the call is not cancelled
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool cancel_while_pending;
    StatusCode code;
  };
  std::vector<Case> cases = {
      {"OK", ScriptedReply::typed(reply), false, StatusCode::Ok},
      {"error", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "down"), false,
       StatusCode::Unavailable},
      {"OK without a message", ScriptedReply(), false, StatusCode::Internal},
      {"cancelled while the reply is pending", pending, true, StatusCode::Cancelled},
  };
  cases[2].reply.message.reset();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    server.script("GetPolicy", c.reply);
    asio::cancellation_signal cancel;
    std::promise<CallResult<PolicyResponse>> outcome;
    auto done = outcome.get_future();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // The cancellation is seen as the call's status, not as an exception.
          co_await asio::this_coro::throw_if_cancelled(false);
          // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
          PolicyRequest request;
          RequestOptions options = unary_options();
          auto result = co_await client.get_policy(std::move(request), std::move(options));
          outcome.set_value(std::move(result));
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    if (c.cancel_while_pending) {
      testing::wait_until([&] { return server.call_count() >= i + 1; },
                          "the call to reach the server", [] { std::this_thread::yield(); });
      EXPECT_GT(connection.use_count(), held_by_others);  // the pending call holds it
      asio::post(io_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    }
    auto result = done.get();
    if (c.code == StatusCode::Ok) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->message.policy, "p");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(status_code(result.error()), c.code);
    }
    // Emitted after the outcome: the slot's handler is gone and nothing is left to cancel.
    EXPECT_TRUE(run([&cancel]() -> asio::awaitable<bool> {
      cancel.emit(asio::cancellation_type::terminal);
      co_return true;
    }()));
    EXPECT_TRUE(released()) << connection.use_count() - held_by_others << " still held";
  }
  // The channel is still up for the next call.
  server.script("GetPolicy", ScriptedReply::typed(reply));
  EXPECT_TRUE(run(client.get_policy(PolicyRequest{}, unary_options())));
}

TEST_F(ChannelTest, ReadinessFailsAfterStopAndReconnectsAfterRestart) {
  FakeControlPlane server({});
  auto channel = open(server.url(), trust_test_ca());
  ASSERT_TRUE(channel);
  TavelCommanderClient client(BearerTokenService(*channel, token("t")));
  ASSERT_TRUE(run(client.get_policy(PolicyRequest{}, unary_options())));

  server.stop();
  // The relay ends once the server has closed the connection.
  testing::wait_until([&] { return !channel->connection()->alive(); },
                      "the relay to end after the server closed",
                      [] { std::this_thread::yield(); });
  auto down = run(client.get_policy(PolicyRequest{}, unary_options()));
  ASSERT_FALSE(down);
  EXPECT_EQ(status_code(down.error()), StatusCode::Unknown);
  EXPECT_EQ(down.error().message(),
            "Service was not ready: failed to connect to " + server.url() +
                ": TCP connect to localhost:" + std::to_string(server.port()) +
                " failed: Connection refused");
  EXPECT_EQ(server.call_count(), 1u);

  server.restart();
  auto up = run(client.get_policy(PolicyRequest{"again", "", ""}, unary_options()));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(server.call_count(), 2u);
}

TEST_F(ChannelTest, CommandStreamReturnsAtTheHeadThenPullsMessages) {
  FakeControlPlane server({});
  kestro::CommandResponse get_config;
  get_config.set_command(kestro::GET_CONFIGURATION);
  kestro::CommandResponse seven;
  seven.set_command(static_cast<kestro::CommandType>(7));
  ScriptedReply stream;
  stream.stream = {get_config.SerializeAsString(), seven.SerializeAsString()};
  stream.initial_metadata = {{"x-stream", "yes"}};
  server.script("GetCommands", stream);
  auto channel = open(server.url(), trust_test_ca());
  ASSERT_TRUE(channel);
  TavelCommanderClient client(BearerTokenService(*channel, token("t")));

  auto opened = run(client.get_commands(CommandRequest{"{\"agent_assessment\":\"{}\"}"}, {}));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->metadata.find("x-stream"), "yes");
  auto& commands = *opened->message;
  auto first = run(commands.next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->command, CommandType::GetConfiguration);
  auto second = run(commands.next());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(static_cast<int32_t>((*second)->command), 7);
  auto end = run(commands.next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(server.calls()[0].deadline);

  // Closed with a status: that status on the next pull.
  ScriptedReply failing;
  failing.code = grpc::StatusCode::ABORTED;
  failing.status_message = "go away";
  server.script("GetCommands", failing);
  auto again = run(client.get_commands(CommandRequest{}, {}));
  ASSERT_TRUE(again);
  auto status = run(again->message->next());
  ASSERT_FALSE(status);
  EXPECT_EQ(status_code(status.error()), StatusCode::Aborted);
  EXPECT_EQ(status.error().message(), "go away");

  // An open stream that is dropped is cancelled.
  ScriptedReply hanging;
  hanging.hang = true;
  server.script("GetCommands", hanging);
  auto open_stream = run(client.get_commands(CommandRequest{}, {}));
  ASSERT_TRUE(open_stream);
  open_stream->message.reset();
}

TEST_F(ChannelTest, ConnectErrorsFromRealFailures) {
  FakeControlPlane server({});
  std::string port = std::to_string(server.port());

  auto untrusted =
      open(server.url(), *build_root_store(CertificateSources{test_pki().other_ca_cert, {}}));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(
      untrusted.error().message(),
      ::testing::StartsWith("failed to connect to " + server.url() + ": TLS handshake failed: "));
  EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate verify failed"));

  FakeControlPlane stopped({});
  std::string stopped_url = stopped.url();
  std::string stopped_port = std::to_string(stopped.port());
  stopped.stop();
  auto refused = open(stopped_url, trust_test_ca());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to connect to " + stopped_url +
                                           ": TCP connect to localhost:" + stopped_port +
                                           " failed: Connection refused");

  // A label longer than 63 bytes fails in the resolver itself, without a query leaving the host.
  std::string bad_host(70, 'a');
  auto unresolved = open("https://" + bad_host + ".example:" + port, trust_test_ca());
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(
      unresolved.error().message(),
      ::testing::StartsWith("failed to connect to https://" + bad_host + ".example:" + port +
                            ": TCP connect to " + bad_host + ".example:" + port + " failed: "));

  auto bad_url = open("not a url", trust_test_ca());
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message(),
            "invalid URL (not a url) to connect to Kestro Cloud: relative URL without a base");

  // The IP host is checked against the certificate's IP name.
  auto by_ip = open("https://127.0.0.1:" + port, trust_test_ca());
  EXPECT_TRUE(by_ip) << format_error_chain(by_ip.error());

  // With a CA file, only its first certificate is trusted.
  ControlPlaneConnectionSettings settings;
  settings.root_store_filepath = test_pki().other_ca_cert;
  auto with_file = run(open_channel(server.url(), settings, {}, trust_test_ca(), environment()));
  ASSERT_FALSE(with_file);
  EXPECT_THAT(with_file.error().message(), HasSubstr("certificate verify failed"));
}

TEST_F(ChannelTest, ConnectTimeOutRunsOnTheInjectedClock) {
  // A listener that accepts and never answers the TLS handshake.
  asio::io_context listener_io;
  tcp::acceptor acceptor(listener_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  auto clocks = std::make_shared<testing::FakeClocks>();
  ChannelEnvironment env{clocks, io_.get_executor(), system_resolver()};
  std::string url = "https://localhost:" + std::to_string(port);
  auto result = spawn(open_channel(url, {}, {}, trust_test_ca(), env));
  tcp::socket accepted(listener_io);
  acceptor.accept(accepted);
  clocks->wait_until_sleeping(1);
  clocks->advance(Duration::from_secs(29));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clocks->advance(Duration::from_secs(1));
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to connect to " + url + ": connection attempt timed out after 30s");
}

// A reconnection that nobody waits for any more and whose channel is gone is cut at once, not
// left to run to its connect time-out.
TEST_F(ChannelTest, AReconnectionEndsWithTheLastHandle) {
  FakeControlPlane server({});
  auto clocks = std::make_shared<testing::FakeClocks>();
  ChannelEnvironment env{clocks, io_.get_executor(), system_resolver()};
  auto opened = run(open_channel(server.url(), {}, {}, trust_test_ca(), env));
  ASSERT_TRUE(opened) << format_error_chain(opened.error());
  std::optional<ControlPlaneChannel> channel(std::move(*opened));
  const uint16_t port = server.port();
  server.stop();
  testing::wait_until([&] { return !channel->connection()->alive(); },
                      "the relay to end after the server closed",
                      [] { std::this_thread::yield(); });

  // The server's port now accepts and never answers the TLS handshake; on the fake clock the
  // connect time-out never comes.
  asio::io_context listener_io;
  tcp::acceptor acceptor(listener_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::cancellation_signal give_up;
  auto waited = std::make_shared<std::promise<bool>>();
  asio::post(io_, [&] {
    asio::co_spawn(
        io_,
        [](const ControlPlaneChannel* channel,
           std::shared_ptr<std::promise<bool>> out) -> asio::awaitable<void> {
          Status ready = co_await channel->ready();
          out->set_value(static_cast<bool>(ready));
        }(&*channel, waited),
        asio::bind_cancellation_slot(give_up.slot(), asio::detached));
  });
  tcp::socket attempt(listener_io);
  acceptor.accept(attempt);
  asio::post(io_, [&] { give_up.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(waited->get_future().get());

  channel.reset();
  // The attempt's connection closes: read what it sent until the end, within a deadline.
  timeval limit{30, 0};
  ASSERT_EQ(::setsockopt(attempt.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit),
            0);
  boost::system::error_code ec;
  std::array<char, 4096> sink;
  while (!ec) attempt.read_some(asio::buffer(sink), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the attempt went on running: " << ec.message();
}

// A platform store ends chains at its self-signed roots only; the certificate of a configured
// CA file is the one anchor wherever it sits in the chain.
TEST_F(ChannelTest, PlatformAnchorsAreRootsAndACaFileAnchorsAtItsCertificate) {
  testing::TestCa root;
  testing::TestCa intermediate = root.issue_intermediate("Kestro Test Intermediate CA");
  auto leaf = intermediate.issue_for({"localhost", "127.0.0.1"});
  testing::TempDir dir;
  FakeControlPlane::Options options;
  options.cert_file = dir.write("server.pem", leaf.chain_pem).string();
  options.key_file = dir.write("server.key", leaf.key_pem).string();
  FakeControlPlane server(options);
  const std::string root_file = dir.write("root.pem", root.certificate_pem()).string();
  const std::string intermediate_file =
      dir.write("intermediate.pem", intermediate.certificate_pem()).string();

  auto by_root = open(server.url(), *build_root_store(CertificateSources{root_file, std::nullopt}));
  EXPECT_TRUE(by_root) << format_error_chain(by_root.error());
  auto by_intermediate =
      open(server.url(), *build_root_store(CertificateSources{intermediate_file, std::nullopt}));
  ASSERT_FALSE(by_intermediate) << "an intermediate in the platform store ended the chain";
  EXPECT_THAT(by_intermediate.error().message(), HasSubstr("certificate verify failed"));

  ControlPlaneConnectionSettings settings;
  settings.root_store_filepath = intermediate_file;
  auto by_file = run(open_channel(server.url(), settings, {}, trust_test_ca(), environment()));
  EXPECT_TRUE(by_file) << format_error_chain(by_file.error());
}

}  // namespace
}  // namespace kestro::controlplane
