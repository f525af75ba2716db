// Access events end to end: exchanges driven through the in-process proxy with curl, queued by
// the chains, carried by the reporter to the fake gRPC control plane's `ReportEvents` over a
// real channel.

#include <poll.h>

#include <algorithm>
#include <future>
#include <set>

#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "control_plane/fake_control_plane.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "controlplane/transport/test_fixture.hpp"
#include "json/value.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/events/event_reporter.hpp"
#include "proxy/integration/pipeline_fixtures.hpp"
#include "proxy/testing/harness.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/waiting.hpp"

namespace kestro::proxy {
namespace {

using kestro::testing::FakeControlPlane;
using ::testing::Contains;
using testing::HarnessConfig;
using ::testing::HasSubstr;
using testing::ProxyHarness;

class EventReporting : public controlplane::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    server = std::make_unique<FakeControlPlane>(FakeControlPlane::Options{});
    holder = std::make_shared<controlplane::ConnectionHolder>();
    connect();
    client = std::make_shared<controlplane::DefaultControlPlaneClient>(holder);
    requests = std::make_shared<FlushRequestChannel>(io_.get_executor(), 1);
    final_done = std::make_shared<FlushCompletedChannel>(io_.get_executor(), 1);
    single_done = std::make_shared<FlushCompletedChannel>(io_.get_executor(), 1);
  }
  void TearDown() override {
    if (reporter.valid()) {
      ASSERT_TRUE(requests->try_send(boost::system::error_code{}, kFinalFlush));
      reporter_clocks->advance(Duration::from_secs(60));
      reporter.get();
    }
    requests.reset();
    final_done.reset();
    single_done.reset();
    // The channel's relay keeps the io_context busy until the channel goes.
    client.reset();
    holder.reset();
    server.reset();
    ChannelTest::TearDown();
  }

  // What the connect loop does: an authenticated channel to the server, stored in the holder.
  void connect() {
    auto channel = open(server->url(), trust_test_ca());
    ASSERT_TRUE(channel) << format_error_chain(channel.error());
    controlplane::TokenSource token = []() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return std::string("tok.en");
    };
    auto stored = [](controlplane::SharedConnectionHolder h, controlplane::ControlPlaneChannel c,
                     controlplane::TokenSource t) -> boost::asio::awaitable<bool> {
      auto guard = co_await h->mutex.lock();
      h->channel.emplace(std::move(c), std::move(t));
      co_return true;
    };
    EXPECT_TRUE(run(stored(holder, std::move(*channel), std::move(token))));
  }

  void start_reporter() {
    EventReporterSettings s{client, requests,        final_done, single_done,
                            queue,  reporter_clocks, nullptr};
    reporter =
        boost::asio::co_spawn(io_, run_event_reporter(std::move(s)), boost::asio::use_future);
  }

  // `count` exchanges on one keep-alive curl connection.
  static void drive(const ProxyHarness& proxy, size_t count, size_t first = 0) {
    std::string urls;
    for (size_t i = 0; i < count; ++i) urls += fmt::format(" http://svc.test/item/{}", first + i);
    auto out = testing::run_command(
        fmt::format("curl -s -o /dev/null -w '%{{http_code}}\\n' -x http://127.0.0.1:{}{}",
                    proxy.port(), urls));
    ASSERT_EQ(out.exit_code, 0);
    ASSERT_EQ(std::count(out.output.begin(), out.output.end(), '\n'), static_cast<long>(count));
  }

  static HarnessConfig with_events(std::shared_ptr<EventQueuing> events) {
    HarnessConfig config;
    config.events = std::move(events);
    return config;
  }

  // The ReportEvents payloads the server received, in order.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& call : server->calls()) {
      if (call.method != "/kestro.TavelCommander/ReportEvents") continue;
      kestro::EventRequests m;
      EXPECT_TRUE(m.ParseFromString(call.request));
      out.push_back(m.events());
    }
    return out;
  }

  std::unique_ptr<FakeControlPlane> server;
  controlplane::SharedConnectionHolder holder;
  std::shared_ptr<controlplane::ControlPlaneClient> client;
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(size_t{1000});
  std::shared_ptr<kestro::testing::FakeClocks> reporter_clocks =
      std::make_shared<kestro::testing::FakeClocks>();
  std::shared_ptr<FlushRequestChannel> requests;
  std::shared_ptr<FlushCompletedChannel> final_done;
  std::shared_ptr<FlushCompletedChannel> single_done;
  std::future<void> reporter;
};

struct Batch {
  uint64_t count = 0;
  std::vector<std::string> event_ids;
  std::vector<std::string> types;
};
Batch read_batch(const std::string& payload) {
  Batch b;
  auto v = json::parse_json_value(payload);
  EXPECT_TRUE(v) << payload;
  if (!v) return b;
  // The envelope: exactly "count" then "events".
  EXPECT_TRUE(payload.starts_with(R"({"count":)")) << payload.substr(0, 40);
  EXPECT_EQ(v->as_object()->size(), 2u);
  b.count = *v->pointer("/count")->as_number()->as_u64();
  for (const json::JsonValue& e : *v->pointer("/events")->as_array()) {
    b.event_ids.emplace_back(*e.pointer("/meta/eventId")->as_string());
    b.types.emplace_back(*e.pointer("/meta/eventType")->as_string());
  }
  EXPECT_EQ(b.count, b.event_ids.size());
  return b;
}

TEST_F(EventReporting, ExchangesReachReportEventsInBatchesOfFiftyFiftyTwenty) {
  ProxyHarness proxy(with_events(queue));
  // Two events an exchange (request and response): 60 exchanges make 120 events.
  drive(proxy, 60);
  ASSERT_EQ(run(queue->size()), 120u);
  start_reporter();
  reporter_clocks->wait_until_sleeping(1);  // the idle wait after the last batch
  auto sent = payloads();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint64_t> counts;
  std::set<std::string> ids;
  size_t requests_seen = 0;
  for (const std::string& p : sent) {
    Batch b = read_batch(p);
    counts.push_back(b.count);
    ids.insert(b.event_ids.begin(), b.event_ids.end());
    requests_seen += std::count(b.types.begin(), b.types.end(), "http.request");
  }
  EXPECT_EQ(counts, (std::vector<uint64_t>{50, 50, 20}));
  EXPECT_EQ(ids.size(), 120u);
  EXPECT_EQ(requests_seen, 60u);
  // Request and response of one exchange, in that order.
  Batch first = read_batch(sent[0]);
  EXPECT_EQ(first.types[0], "http.request");
  EXPECT_EQ(first.types[1], "http.response");
  for (const auto& call : server->calls()) EXPECT_EQ(call.authorization, "Bearer tok.en");
  EXPECT_EQ(run(queue->size()), 0u);
}

TEST_F(EventReporting, AStoppedControlPlaneLosesNothingAndGetsNothingTwice) {
  kestro::testing::LogCapture logs(log::LevelFilter::Info, reporter_clocks);
  ProxyHarness proxy(with_events(queue));
  drive(proxy, 5);
  start_reporter();
  reporter_clocks->wait_until_sleeping(1);
  ASSERT_EQ(payloads().size(), 1u);

  server->stop();
  drive(proxy, 30, 100);  // 60 events while the control plane is away
  reporter_clocks->advance(Duration::from_secs(30));
  // Retries after 1, 2 and 4 s of the fake clock, each failing.
  for (int64_t delay : {1, 2, 4}) {
    reporter_clocks->wait_until_sleeping(1);
    reporter_clocks->advance(Duration::from_secs(static_cast<uint64_t>(delay)));
  }
  reporter_clocks->wait_until_sleeping(1);  // waiting 8 s now
  EXPECT_EQ(run(queue->size()), 60u);

  server->restart();
  connect();  // the connect loop's new channel
  reporter_clocks->advance(Duration::from_secs(8));
  reporter_clocks->wait_until_sleeping(1);  // idle again: everything went
  EXPECT_EQ(run(queue->size()), 0u);

  std::vector<std::string> all;
  std::vector<uint64_t> counts;
  for (const std::string& p : payloads()) {
    Batch b = read_batch(p);
    counts.push_back(b.count);
    all.insert(all.end(), b.event_ids.begin(), b.event_ids.end());
  }
  EXPECT_EQ(counts, (std::vector<uint64_t>{10, 50, 10}));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());  // none twice
  EXPECT_EQ(all.size(), 70u);                                                   // none lost
  size_t failures = 0;
  for (const std::string& l : logs.lines()) {
    if (l.find("ERROR kestro_proxy::event_sending - Event dispatch error: Unable to log event: "
               "Kestro: Internal error occurred. gRPC status") != std::string::npos) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 4u);
}

// What a client socket holds within `limit`: the bytes that came before the peer closed, and
// whether it closed.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received receive(boost::asio::ip::tcp::socket& socket, std::string_view until, int limit_ms) {
  Received out;
  char buf[4096];
  while (out.bytes.find(until) == std::string::npos) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, limit_ms) <= 0) break;
    boost::system::error_code ec;
    size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    out.bytes.append(buf, n);
    if (ec) {
      out.closed = true;
      break;
    }
  }
  return out;
}

// The listener stops (as the daemon's does on `jxd stop` or SIGTERM) while 100 requests wait
// for a slow upstream. The 60 answered within the drain limit reach their clients whole, the 40
// still waiting are not cut before the limit and are cut after it, and the final flush carries
// the events of every answered request to the control plane.
TEST_F(EventReporting, AStopDuringOneHundredRequestsAnswersThoseDoneInTimeAndCutsTheRest) {
  constexpr size_t kAnswered = 60;
  constexpr size_t kRequests = 100;
  testing::HeldUpstream upstream(kRequests);
  testing::PipelineConfig pipeline;
  HttpUpstreamOptions options;
  options.platform_roots = false;
  options.proxy_matcher = [] { return http::ProxyMatcher(); };
  pipeline.real_upstream = std::move(options);
  pipeline.directive = testing::directive_from_json(fmt::format(R"({{
    "version": "1.0.0", "id": "dir-1", "resourceSetId": "rs-1",
    "issuedAt": "2026-12-15T03:00:00Z", "expirationTime": "2026-12-15T04:00:00Z",
    "targetWorkload": {{
      "id": "wl-1",
      "serviceEndpoint": {{"transportProtocol": "TCP", "host": "127.0.0.1", "port": {},
                          "tls": false}},
      "action": "forward",
      "filters": {{"inject": {{"http": {{"headers": [{{"x-key": "$KEY", "action": "replace"}}]}}}}}}
    }}
  }})",
                                                                upstream.port()));
  pipeline.credentials = {{"KEY", "k"}};
  ProxyHarness proxy(with_events(queue), std::move(pipeline));
  start_reporter();

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> clients;
  for (size_t i = 0; i < kRequests; ++i) {
    auto& client = clients.emplace_back(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), proxy.port()});
    boost::asio::write(
        client, boost::asio::buffer(fmt::format("GET http://127.0.0.1:{0}/item/{1} HTTP/1.1\r\n"
                                                "Host: 127.0.0.1:{0}\r\n\r\n",
                                                upstream.port(), i)));
  }
  kestro::testing::wait_until([&] { return upstream.arrived() == kRequests; },
                              "every request to reach the upstream");

  // The stop: the drain's graceful step is under way once its bound is the next sleep to end.
  auto stopped = std::async(std::launch::async, [&] { proxy.stop_listener(); });
  kestro::testing::wait_until(
      [&] { return proxy.clocks().next_sleep_ends_in() == Duration::from_secs(5); },
      "the connections' drain to start");
  for (size_t i = 0; i < kAnswered; ++i) upstream.release(i);
  for (size_t i = 0; i < kAnswered; ++i) {
    Received got = receive(clients[i], "\r\n\r\nok", 10000);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 ")) << i << ": " << got.bytes;
    EXPECT_TRUE(got.bytes.ends_with("\r\n\r\nok")) << i << ": " << got.bytes;
    // The stop asked for meanwhile makes this answer the connection's last.
    std::string lower = got.bytes;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_NE(lower.find("\r\nconnection: close\r\n"), std::string::npos) << i << ": " << got.bytes;
  }
  // The others wait on: not cut before the limit.
  for (size_t i = kAnswered; i < clients.size(); ++i) {
    Received got = receive(clients[i], "\r\n", 0);
    EXPECT_EQ(got.bytes, "") << i;
    EXPECT_FALSE(got.closed) << i;
  }
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The limit passes: the rest are cut, without an answer, and the listener's task ends.
  proxy.clocks().advance(Duration::from_secs(5));
  for (size_t i = kAnswered; i < clients.size(); ++i) {
    Received got = receive(clients[i], "\r\n", 10000);
    EXPECT_EQ(got.bytes, "") << i;
    EXPECT_TRUE(got.closed) << i;
  }
  stopped.get();

  // The final flush: the response event of every answered request (and of no other: the cut
  // ones were never answered) reaches the control plane, each once.
  ASSERT_TRUE(requests->try_send(boost::system::error_code{}, kFinalFlush));
  reporter_clocks->advance(Duration::from_secs(60));
  reporter.get();
  std::vector<std::string> ids;
  size_t requests_seen = 0;
  size_t answered = 0;
  for (const std::string& p : payloads()) {
    Batch b = read_batch(p);
    ids.insert(ids.end(), b.event_ids.begin(), b.event_ids.end());
    requests_seen += std::count(b.types.begin(), b.types.end(), "http.request");
    for (size_t at = p.find(R"("httpResponseCode":200)"); at != std::string::npos;
         at = p.find(R"("httpResponseCode":200)", at + 1)) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, kAnswered);
  EXPECT_GE(requests_seen, kAnswered);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(run(queue->size()), 0u);
}

TEST_F(EventReporting, AFullQueueDropsWithItsWarningAndStaysBounded) {
  kestro::testing::LogCapture logs(log::LevelFilter::Warn);
  auto small = std::make_shared<EventQueue>(size_t{9});
  ProxyHarness proxy(with_events(small));
  drive(proxy, 20);  // 40 events offered
  EXPECT_EQ(run(small->size()), 10u);
  size_t drops = 0;
  size_t boundary = 0;
  for (const std::string& l : logs.lines()) {
    // Written by the connections' tasks: each line carries its task's id.
    auto in_task = [&l](std::string_view head, std::string_view message) {
      return l.find(fmt::format("{} [", head)) != std::string::npos &&
             l.ends_with(fmt::format("] - {}", message));
    };
    if (in_task("WARN kestro_proxy::event_sending", "Event queue is full, dropping 1 event"))
      ++drops;
    if (in_task("ERROR kestro_proxy::event_sending", "Reached event queue memory boundary of 9")) {
      ++boundary;
    }
  }
  EXPECT_EQ(drops, 30u);  // one warning per dropped event
  EXPECT_EQ(boundary, 30u);
  // Every exchange still got its answer (drive checked 20 status lines).
}

}  // namespace
}  // namespace kestro::proxy
