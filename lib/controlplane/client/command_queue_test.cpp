// The connect loop and the command queues against the fake control plane, timed on a fake clock.
#include "controlplane/client/command_queue.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/cache.hpp"
#include "assessment/gathering_run.hpp"
#include "control_plane/fake_control_plane.hpp"
#include "control_plane/test_pki.hpp"
#include "controlplane/transport/connection_slot.hpp"
#include "controlplane/transport/connection_status.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "controlplane/transport/test_fixture.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "fake_clocks.hpp"
#include "log_capture.hpp"
#include "metadata_stub.hpp"
#include "test_ca.hpp"
#include "waiting.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeClocks;
using testing::FakeControlPlane;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ScriptedReply;

// The process's gatherer as the queue makes it, over the metadata stub at `host` and on fake
// clocks of its own (the queue's clocks count only the queue's own sleeps).
assessment::AssessmentGathererCell loopback_gatherers(std::string host) {
  return assessment::AssessmentGathererCell(
      [host](const assessment::AssessmentGatheringParameters& parameters) {
        auto client = assessment::MetadataClient::create(std::make_shared<FakeClocks>());
        return assessment::create_assessment_gatherer(
            parameters, assessment::MetadataEndpoints{host, host}, std::move(client),
            std::make_shared<cli::MapEnvironment>());
      });
}

constexpr const char* kEndpointHost = "acme.ec.kestro.test";

// Polls `p` until it holds or the wait limit of real time has passed.
template <class Predicate>
bool eventually(Predicate p) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

asio::awaitable<bool> completed(asio::awaitable<Status> op) {
  Status done = co_await std::move(op);
  co_return done.has_value();
}

size_t count_lines(const LogCapture& logs, std::string_view needle) {
  auto lines = logs.lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

class IssuerProvider final : public TokenProviding {
 public:
  explicit IssuerProvider(std::optional<std::string> issuer) : issuer_(std::move(issuer)) {}
  asio::awaitable<Result<std::optional<CloudAccessToken>>> try_get_token() override {
    std::optional<std::string> issuer;
    {
      std::lock_guard lock(mutex_);
      issuer = issuer_;
    }
    if (!issuer) co_return std::optional<CloudAccessToken>();
    co_return std::optional<CloudAccessToken>(
        CloudAccessToken(KestroIdpAccessToken{"tok.en", UtcSeconds{}, {*issuer, 0}}));
  }
  void set(std::optional<std::string> issuer) {
    std::lock_guard lock(mutex_);
    issuer_ = std::move(issuer);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> issuer_;
};

// A fake control plane serving the tenant endpoint "https://acme.ec.kestro.test", which the
// queue's resolver sends to the fake's loopback port.
class QueueTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    auto leaf = ca_.issue_for({kEndpointHost, "localhost"});
    ca_file_ = dir_.write("ca.pem", ca_.certificate_pem()).string();
    FakeControlPlane::Options options;
    options.cert_file = dir_.write("server.pem", leaf.chain_pem).string();
    options.key_file = dir_.write("server.key", leaf.key_pem).string();
    server_ = std::make_unique<FakeControlPlane>(options);
    settings_.root_store_filepath = ca_file_;
    provider_ = std::make_shared<IssuerProvider>("https://acme.id.kestro.test");
    clear_slot();
    connection_status::set_disconnected();
  }
  void TearDown() override {
    clear_slot();
    clocks_.reset();
    ChannelTest::TearDown();
    server_.reset();
  }

  void clear_slot() {
    auto& slot = control_plane_connection();
    auto guard = run(slot.mutex.lock());
    slot.value.channel.reset();
  }
  std::optional<BearerTokenService> slot_channel() {
    auto& slot = control_plane_connection();
    auto guard = run(slot.mutex.lock());
    return slot.value.channel;
  }

  CommandQueueEnvironment environment() {
    CommandQueueEnvironment env;
    env.clocks = clocks_;
    env.connect.clocks = clocks_;
    env.connect.proxies = [] { return http::ProxyMatcher(); };
    uint16_t port = server_->port();
    env.connect.resolve = [port](std::string host,
                                 uint16_t) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
      if (host != kEndpointHost && host != "localhost") co_return fail("unknown host " + host);
      co_return std::vector<tcp::endpoint>{
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
    };
    env.gatherers = &gatherers_;
    return env;
  }

  std::future<void> start_global(std::shared_ptr<ControlChannel> control) {
    CommandQueueStarter starter(io_.get_executor(), environment());
    return starter.start_global_command_queue(client_, provider_, parameters_, settings_,
                                              std::move(control));
  }

  // Advances by `delay` minus a nanosecond, checks the queue still waits, then by the nanosecond.
  void expect_wait(Duration delay) {
    clocks_->wait_until_sleeping(1);
    clocks_->advance(delay.saturating_sub(Duration::from_nanos(1)));
    EXPECT_EQ(clocks_->pending_sleeps(), 1u) << delay.as_millis_saturating() << " ms";
    clocks_->advance(Duration::from_nanos(1));
  }

  testing::TestCa ca_;
  testing::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<FakeControlPlane> server_;
  ControlPlaneConnectionSettings settings_;
  std::shared_ptr<IssuerProvider> provider_;
  std::shared_ptr<FakeClocks> clocks_ = std::make_shared<FakeClocks>();
  std::shared_ptr<ControlPlaneClient> client_ =
      std::make_shared<DefaultControlPlaneClient>(nullptr, clocks_);
  std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters_ =
      std::make_shared<assessment::AssessmentGatheringParameters>();
  // The gathering asks a loopback metadata stub, which knows no platform, on clocks of its own.
  std::unique_ptr<testing::MetadataStub> metadata_ = testing::MetadataStub::start();
  assessment::AssessmentGathererCell gatherers_ = loopback_gatherers(metadata_->host());
};

TEST(CommandStreamRequest, CarriesTheAssessmentAsAnEscapedString) {
  assessment::AgentAssessment a;
  std::string text;
  a.serialize(text);
  ASSERT_FALSE(text.empty());
  std::string request = command_stream_request(a);
  ASSERT_TRUE(request.starts_with("{\"agent_assessment\":\"{\\\""));
  ASSERT_TRUE(request.ends_with("}\"}"));
  std::string unescaped;
  std::string_view inner(request);
  inner.remove_prefix(std::string_view("{\"agent_assessment\":\"").size());
  inner.remove_suffix(2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') ++i;
    unescaped += inner[i];
  }
  EXPECT_EQ(unescaped, text);
}

TEST_F(QueueTest, ConnectLoopRetriesEverySecondAndPublishes) {
  LogCapture logs(log::LevelFilter::Trace);
  server_->stop();
  std::mutex mutex;
  std::vector<ConnectionStatus> seen;
  auto receiver = std::make_shared<connection_status::Receiver>(connection_status::subscribe());
  std::atomic<bool> stop_recording{false};
  asio::co_spawn(
      io_,
      [&, receiver]() -> asio::awaitable<void> {
        for (;;) {
          auto value = co_await receiver->changed();
          std::lock_guard lock(mutex);
          seen.push_back(value);
          if (value == ConnectionStatus::Connected) co_return;
        }
      },
      asio::detached);
  auto env = environment();
  auto done = spawn(completed(connect_and_publish_control_plane(
      "https://acme.ec.kestro.test", settings_, provider_, env.connect)));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(eventually([&] {
      return count_lines(logs, "ERROR kestro_controlplane::commands - failed to connect to") ==
             static_cast<size_t>(attempt);
    }));
    EXPECT_EQ(count_lines(
                  logs, "INFO kestro_controlplane::commands - Attempt connecting to Kestro Cloud."),
              static_cast<size_t>(attempt));
    EXPECT_FALSE(slot_channel());
    if (attempt == 3) server_->restart();
    expect_wait(Duration::from_secs(1));
  }
  done.get();
  ASSERT_TRUE(slot_channel());
  EXPECT_EQ(connection_status::current(), ConnectionStatus::Connected);
  EXPECT_THAT(
      logs.lines(),
      Contains(HasSubstr("INFO kestro_controlplane::commands - Connected to Kestro Cloud.")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !seen.empty() && seen.back() == ConnectionStatus::Connected;
  }));
  using S = ConnectionStatus;
  EXPECT_THAT(seen, ElementsAre(S::Connecting, S::Disconnected, S::Connecting, S::Disconnected,
                                S::Connecting, S::Disconnected, S::Connecting, S::Connected));

  // A failed reconnection leaves the previous channel in the slot.
  auto previous = slot_channel()->channel().connection();
  server_->stop();
  auto again = spawn(completed(connect_and_publish_control_plane(
      "https://acme.ec.kestro.test", settings_, provider_, env.connect)));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "failed to connect to") == 4; }));
  EXPECT_EQ(slot_channel()->channel().connection(), previous);
  server_->restart();
  expect_wait(Duration::from_secs(1));
  again.get();
  EXPECT_NE(slot_channel()->channel().connection(), previous);
}

TEST_F(QueueTest, ConnectLoopWithoutTrustAnchorsReturnsTheFailure) {
  auto env = environment();
  env.connect.platform_roots = [] { return Result<SharedRootStore>(fail("no certificates")); };
  // The lambda outlives its coroutine: it is named and the test awaits the outcome below.
  auto connect = [&]() -> asio::awaitable<std::string> {
    auto channel = co_await connect_to_control_plane("https://acme.ec.kestro.test", settings_,
                                                     provider_, env.connect);
    co_return channel ? std::string("connected") : channel.error().message();
  };
  auto done = asio::co_spawn(io_, connect(), asio::use_future);
  EXPECT_EQ(done.get(), "unable to build root store: no certificates");
}

// Without a descriptor left (or without anchors for a while), the trust anchors cannot be read:
// the global queue backs off as after a failed run and connects once they can, instead of
// ending the task that runs it.
TEST_F(QueueTest, GlobalQueueRetriesAFailedRootStoreWithItsBackOff) {
  LogCapture logs(log::LevelFilter::Trace);
  auto failures = std::make_shared<std::atomic<int>>(3);
  CommandQueueEnvironment env = environment();
  env.connect.platform_roots = [failures]() -> Result<SharedRootStore> {
    if (failures->fetch_sub(1) > 0) return fail("Too many open files");
    return build_root_store();
  };
  ScriptedReply hang;
  hang.hang = true;
  server_->script("GetCommands", hang);
  auto control = std::make_shared<ControlChannel>(1);
  CommandQueueStarter starter(io_.get_executor(), env);
  auto queue =
      starter.start_global_command_queue(client_, provider_, parameters_, settings_, control);
  const char* exited = "Command queue exited: unable to build root store: Too many open files";
  uint64_t expected_ms[] = {1, 2, 4};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return count_lines(logs, exited) == i + 1; })) << i << logs.text();
    EXPECT_EQ(connection_status::current(), ConnectionStatus::Disconnected);
    EXPECT_EQ(queue.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the queue ended";
    expect_wait(Duration::from_millis(expected_ms[i]));
  }
  ASSERT_TRUE(eventually([&] { return server_->open_command_streams() == 1; })) << logs.text();
  EXPECT_TRUE(slot_channel());
  EXPECT_EQ(count_lines(logs, exited), 3u);
  ASSERT_TRUE(control->try_send(true));
  queue.get();
}

TEST_F(QueueTest, GlobalQueueBacksOffAfterShortRunsAndResetsAfterALongOne) {
  LogCapture logs(log::LevelFilter::Trace);
  server_->script("GetCommands", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  auto control = std::make_shared<ControlChannel>(1);
  auto queue = start_global(control);
  const char* exited = "] - Command queue exited: ";
  uint64_t expected_ms[] = {1, 2, 4, 8, 16};
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(eventually([&] { return count_lines(logs, exited) == i + 1; })) << i << logs.text();
    if (i == 4) {
      // The next run holds the stream open until its silence limit: a long run.
      ScriptedReply hang;
      hang.hang = true;
      server_->script("GetCommands", hang);
    }
    expect_wait(Duration::from_millis(expected_ms[i]));
  }
  ASSERT_TRUE(eventually([&] { return server_->open_command_streams() == 1; }));
  server_->script("GetCommands", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  clocks_->wait_until_sleeping(1);
  clocks_->advance(Duration::from_secs(65));
  // Reset: the reconnection follows at once, and the next short failure waits 1 ms again.
  ASSERT_TRUE(eventually([&] { return count_lines(logs, exited) == 7; }));
  EXPECT_THAT(logs.lines(),
              Contains(HasSubstr("Command queue exited: No GetCommands prompt received")));
  EXPECT_THAT(logs.lines(),
              Contains(HasSubstr("Command queue exited: Kestro: Internal error occurred. "
                                 "gRPC status status: Unavailable, message: \"busy\".")));
  expect_wait(Duration::from_millis(1));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, exited) == 8; }));
  expect_wait(Duration::from_millis(2));
  EXPECT_TRUE(eventually([&] {
    return count_lines(logs, "Connecting to Kestro Cloud at https://acme.ec.kestro.test") == 9;
  }));
  EXPECT_EQ(count_lines(logs, "Starting command queue..."), 8u);

  // Inside the queue's task, each line names the task.
  EXPECT_THAT(
      logs.lines(),
      Contains(::testing::ContainsRegex(
          "WARN kestro_controlplane::command_queue_starter \\[[0-9]+\\] - Command queue exited: ")));
  ASSERT_TRUE(control->try_send(true));
  queue.get();                             // ends without error
  EXPECT_FALSE(control->try_send(false));  // the queue has gone
}

TEST_F(QueueTest, GlobalQueueGathersWithTheProcessAssessmentCache) {
  LogCapture logs(log::LevelFilter::Trace);
  server_->script("GetCommands", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  // An AWS host whose instance identity the process-wide cache already holds: the stream's
  // assessment carries it without asking the metadata service for it.
  auto aws = testing::MetadataStub::start();
  aws->reply("PUT", "/latest/api/token", {.body = "token"});
  assessment::AssessmentGathererCell cell = loopback_gatherers(aws->host());
  auto global = assessment::AssessmentCache::global();
  run([](std::shared_ptr<assessment::AssessmentCache> cache) -> asio::awaitable<bool> {
    // A named value: g++ 12 mishandles a temporary argument inside a co_await expression.
    assessment::AwsEc2Metadata held{"Z2xvYmFs", "global-signature"};
    co_await cache->store_for(cache->aws_ec2_metadata, held, Duration::from_secs(600));
    co_return true;
  }(global));
  CommandQueueEnvironment env = environment();
  env.gatherers = &cell;
  auto control = std::make_shared<ControlChannel>(1);
  CommandQueueStarter starter(io_.get_executor(), env);
  auto queue =
      starter.start_global_command_queue(client_, provider_, parameters_, settings_, control);
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "Command queue exited: ") >= 1; }))
      << logs.text();
  ASSERT_TRUE(control->try_send(true));
  queue.get();
  bool seen = false;
  for (const auto& call : server_->calls()) {
    if (!call.method.ends_with("/GetCommands")) continue;
    auto* request = dynamic_cast<const ::kestro::CommandRequest*>(call.decoded.get());
    ASSERT_NE(request, nullptr);
    EXPECT_THAT(request->agent_assessment(),
                HasSubstr(R"(\"aws\":{\"instanceIdentityDocument\":\"Z2xvYmFs\")"));
    seen = true;
  }
  EXPECT_TRUE(seen);
  for (const auto& r : aws->requests()) EXPECT_FALSE(r.target.starts_with("/latest/dynamic/"));
  // Leave the process-wide slot as other tests expect it: expired.
  run([](std::shared_ptr<assessment::AssessmentCache> cache) -> asio::awaitable<bool> {
    assessment::AwsEc2Metadata lapsed;
    co_await cache->store_until(cache->aws_ec2_metadata, lapsed, SystemTime{});
    co_return true;
  }(global));
}

TEST_F(QueueTest, ControlMessagesRestartAndStopTheGlobalQueue) {
  LogCapture logs(log::LevelFilter::Trace);
  ScriptedReply hang;
  hang.hang = true;
  server_->script("GetCommands", hang);
  auto control = std::make_shared<ControlChannel>(1);
  auto queue = start_global(control);

  // `false` while running: tenancy and connection again, at once, nothing logged as an exit.
  ASSERT_TRUE(eventually([&] { return server_->open_command_streams() == 1; }));
  provider_->set("https://other.id.kestro.test");
  ASSERT_TRUE(control->try_send(false));
  ASSERT_TRUE(eventually([&] {
    return count_lines(logs, "Connecting to Kestro Cloud at https://other.ec.kestro.test") == 1;
  }));
  // The other tenant's endpoint does not resolve: the connect loop retries; `false` while
  // connecting restarts with the tenancy of the token at that moment.
  ASSERT_TRUE(eventually(
      [&] { return count_lines(logs, "failed to connect to https://other.ec.kestro.test") >= 1; }));
  provider_->set("https://acme.id.kestro.test");
  ASSERT_TRUE(control->try_send(false));
  ASSERT_TRUE(eventually(
      [&] { return server_->open_command_streams() == 1 && server_->call_count() == 2; }));
  EXPECT_EQ(count_lines(logs, "Command queue exited"), 0u);

  // `true` while backing off ends the queue at once.
  server_->script("GetCommands", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  server_->stop();
  server_->restart();
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "Command queue exited") == 1; }));
  clocks_->wait_until_sleeping(1);
  ASSERT_TRUE(control->try_send(true));
  EXPECT_EQ(queue.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  queue.get();
}

// A message arriving from another thread while the stream is being opened or read ends that
// stream every time: the message's completion must cancel the stream on the queue's own
// executor, never from the sender's side, where the cancellation raced the stream's own steps
// and was now and then lost (the queue then ran on and never ended).
TEST_F(QueueTest, EveryMessageSentWhileTheStreamRunsIsObeyed) {
  ScriptedReply hang;
  hang.hang = true;
  server_->script("GetCommands", hang);
  auto control = std::make_shared<ControlChannel>(1);
  auto queue = start_global(control);
  constexpr size_t kRestarts = 12;
  for (size_t i = 1; i <= kRestarts; ++i) {
    ASSERT_TRUE(eventually([&] {
      return server_->open_command_streams() == 1 && server_->call_count() == i;
    })) << "restart "
        << i;
    ASSERT_TRUE(control->try_send(false));
  }
  ASSERT_TRUE(eventually([&] {
    return server_->open_command_streams() == 1 && server_->call_count() == kRestarts + 1;
  }));
  ASSERT_TRUE(control->try_send(true));
  ASSERT_EQ(queue.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  queue.get();
}

TEST_F(QueueTest, ServerRestartMidStreamWakesEveryWaiterOnce) {
  LogCapture logs(log::LevelFilter::Trace);
  ScriptedReply hang;
  hang.hang = true;
  server_->script("GetCommands", hang);
  std::mutex mutex;
  std::vector<ConnectionStatus> seen;
  auto receiver = std::make_shared<connection_status::Receiver>(connection_status::subscribe());
  int connected_seen = 0;
  asio::co_spawn(
      io_,
      [&, receiver]() -> asio::awaitable<void> {
        for (;;) {
          auto value = co_await receiver->changed();
          std::lock_guard lock(mutex);
          seen.push_back(value);
          if (value == ConnectionStatus::Connected && ++connected_seen == 2) co_return;
        }
      },
      asio::detached);
  auto control = std::make_shared<ControlChannel>(1);
  auto queue = start_global(control);
  ASSERT_TRUE(eventually([&] { return server_->open_command_streams() == 1; }));

  server_->stop();
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "Command queue exited") == 1; }));
  expect_wait(Duration::from_millis(1));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "failed to connect to") == 1; }));
  ASSERT_EQ(connection_status::current(), ConnectionStatus::Disconnected);

  std::atomic<int> woken{0};
  std::atomic<int> early{0};
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await connection_status::wait_until_connected();
          if (connection_status::current() != ConnectionStatus::Connected) ++early;
          ++woken;
        },
        asio::detached);
  }
  // Not woken by the next attempt's connecting, nor by its failure.
  expect_wait(Duration::from_secs(1));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "failed to connect to") == 2; }));
  EXPECT_EQ(woken.load(), 0);
  server_->restart();
  expect_wait(Duration::from_secs(1));
  ASSERT_TRUE(eventually([&] { return woken.load() == 50; }));
  EXPECT_EQ(early.load(), 0);
  ASSERT_TRUE(eventually([&] { return server_->open_command_streams() == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return connected_seen == 2;
  }));
  using S = ConnectionStatus;
  EXPECT_THAT(seen, ElementsAre(S::Connecting, S::Connected, S::Connecting, S::Disconnected,
                                S::Connecting, S::Disconnected, S::Connecting, S::Connected));
  EXPECT_EQ(woken.load(), 50);

  ASSERT_TRUE(control->try_send(true));
  queue.get();
}

TEST_F(QueueTest, ScopedQueueFillsItsHolderSignalsOnceAndHonoursCancellation) {
  LogCapture logs(log::LevelFilter::Trace);
  const std::string endpoint = "https://acme.ec.kestro.test";
  CommandQueueStarter starter(io_.get_executor(), environment());
  {
    // Cancelled before it starts: no attempt, the signal's receiver learns nothing will come.
    CancellationToken token(io_.get_executor());
    token.cancel();
    FirstConnectionSignal signal;
    auto first = signal.get_future();
    auto holder = std::make_shared<ConnectionHolder>();
    starter
        .start_scoped_command_queue(endpoint, holder, nullptr, provider_, parameters_, settings_,
                                    token, std::move(signal))
        .get();
    EXPECT_THAT(logs.lines(), Contains(HasSubstr(""
                                                 "Command queue for 'https://acme.ec.kestro.test' "
                                                 "cancelled while connecting")));
    EXPECT_EQ(count_lines(logs, "Attempt connecting"), 0u);
    EXPECT_THROW(first.get(), std::future_error);
  }
  server_->script("GetCommands", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  CancellationToken token(io_.get_executor());
  FirstConnectionSignal signal;
  auto first = signal.get_future();
  auto holder = std::make_shared<ConnectionHolder>();
  auto queue = starter.start_scoped_command_queue(endpoint, holder, nullptr, provider_, parameters_,
                                                  settings_, token, std::move(signal));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "Command queue exited") == 1; }));
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::shared_ptr<GrpcConnection> connection;
  {
    auto guard = run(holder->mutex.lock());
    ASSERT_TRUE(holder->channel);
    connection = holder->channel->channel().connection();
  }
  expect_wait(Duration::from_millis(1));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "Command queue exited") == 2; }));
  {
    auto guard = run(holder->mutex.lock());
    EXPECT_NE(holder->channel->channel().connection(), connection);
  }
  // The scoped queue's connection is its own: the status and the process-wide slot stay as
  // they were.
  EXPECT_EQ(connection_status::current(), ConnectionStatus::Disconnected);
  EXPECT_FALSE(slot_channel());
  clocks_->wait_until_sleeping(1);
  token.cancel();
  EXPECT_EQ(queue.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  queue.get();
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("Command queue for 'https://acme.ec.kestro.test' "
                                               "cancelled during backoff")));
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("Starting Command Queue. Tavel Controller at "
                                               "https://acme.ec.kestro.test")));
}

TEST_F(QueueTest, ScopedQueueBacksOffAfterShortRunsAndResetsAfterALongOne) {
  LogCapture logs(log::LevelFilter::Trace);
  server_->script("GetCommands", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  CommandQueueStarter starter(io_.get_executor(), environment());
  CancellationToken token(io_.get_executor());
  auto holder = std::make_shared<ConnectionHolder>();
  auto queue = starter.start_scoped_command_queue("https://acme.ec.kestro.test", holder, nullptr,
                                                  provider_, parameters_, settings_, token, {});
  const char* exited = "Command queue exited: ";
  const uint64_t expected_ms[] = {1, 2, 4, 8, 16};
  for (size_t i = 0; i < std::size(expected_ms); ++i) {
    ASSERT_TRUE(eventually([&] { return count_lines(logs, exited) == i + 1; })) << i << logs.text();
    if (i + 1 == std::size(expected_ms)) {
      // The next run holds the stream open until its silence limit: a long run.
      ScriptedReply hang;
      hang.hang = true;
      server_->script("GetCommands", hang);
    }
    expect_wait(Duration::from_millis(expected_ms[i]));
  }
  ASSERT_TRUE(eventually([&] { return server_->open_command_streams() == 1; }));
  server_->script("GetCommands", ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  clocks_->wait_until_sleeping(1);
  clocks_->advance(Duration::from_secs(65));
  // Reset: the reconnection follows at once, and the next short failure waits 1 ms again.
  ASSERT_TRUE(eventually([&] { return count_lines(logs, exited) == 7; })) << logs.text();
  expect_wait(Duration::from_millis(1));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, exited) == 8; }));
  expect_wait(Duration::from_millis(2));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, exited) == 9; }));
  clocks_->wait_until_sleeping(1);
  token.cancel();
  EXPECT_EQ(queue.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  queue.get();
}

TEST_F(QueueTest, ScopedQueueCancelledWhileRunning) {
  LogCapture logs(log::LevelFilter::Trace);
  ScriptedReply hang;
  hang.hang = true;
  server_->script("GetCommands", hang);
  CommandQueueStarter starter(io_.get_executor(), environment());
  CancellationToken token(io_.get_executor());
  auto holder = std::make_shared<ConnectionHolder>();
  auto queue = starter.start_scoped_command_queue("https://acme.ec.kestro.test", holder, nullptr,
                                                  provider_, parameters_, settings_, token, {});
  ASSERT_TRUE(eventually([&] { return server_->open_command_streams() == 1; }));
  token.cancel();
  EXPECT_EQ(queue.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  queue.get();
  EXPECT_THAT(logs.lines(),
              Contains(HasSubstr("Command queue for 'https://acme.ec.kestro.test' cancelled")));
  EXPECT_TRUE(eventually([&] { return server_->open_command_streams() == 0; }));
  EXPECT_EQ(connection_status::current(), ConnectionStatus::Disconnected);
}

}  // namespace
}  // namespace kestro::controlplane
