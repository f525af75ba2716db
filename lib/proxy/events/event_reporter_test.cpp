#include "proxy/events/event_reporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task_group.hpp"
#include "json/value.hpp"
#include "proxy/events/event_queue.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using controlplane::ControlPlaneClientError;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Records every `ReportEvents` payload; the first
// `failures` calls fail, and each call first takes `latency` of fake time.
class RecordingClient final : public controlplane::ControlPlaneClient {
 public:
  explicit RecordingClient(std::shared_ptr<testing::FakeClocks> clocks)
      : clocks_(std::move(clocks)) {}

  struct Call {
    std::string payload;
  };
  std::vector<Call> calls;
  size_t failures = 0;
  Duration latency = Duration::zero();

  asio::awaitable<Result<void>> report_events(std::string events) override {
    calls.push_back(Call{std::move(events)});
    if (latency != Duration::zero()) co_await clocks_->sleep_for(latency);
    if (failures > 0) {
      --failures;
      co_return std::unexpected(ControlPlaneClientError::grpc_status("14"));
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> get_commands(std::string, uint64_t) override {
    co_return std::unexpected(ControlPlaneClientError::no_client());
  }
  asio::awaitable<Result<controlplane::CredentialsAnswer>> get_credentials(
      std::string, std::string, std::string, std::string_view, std::vector<std::string>,
      std::span<const directive::CollectResponse>) override {
    co_return std::unexpected(ControlPlaneClientError::no_client());
  }
  asio::awaitable<Result<std::string>> get_certificate(std::string, std::string, std::string,
                                                       std::string) override {
    co_return std::unexpected(ControlPlaneClientError::no_client());
  }
  asio::awaitable<Result<controlplane::DirectiveAnswer>> get_directive(std::string, std::string,
                                                                       std::string) override {
    co_return std::unexpected(ControlPlaneClientError::no_client());
  }
  asio::awaitable<Result<controlplane::AssignedServerWorkloadsAnswer>>
  get_assigned_server_workloads(std::string, std::string, std::optional<std::string>) override {
    co_return std::unexpected(ControlPlaneClientError::no_client());
  }
  asio::awaitable<Result<std::shared_ptr<const types::Tenancy>>> tenancy() override {
    co_return std::shared_ptr<const types::Tenancy>();
  }

 private:
  std::shared_ptr<testing::FakeClocks> clocks_;
};

EventJson event(size_t i) { return EventJson{fmt::format(R"({{"n":{}}})", i)}; }

// The numbers of the events of one payload, checking its envelope.
std::vector<uint64_t> numbers_of(const std::string& payload) {
  auto value = json::parse_json_value(payload);
  EXPECT_TRUE(value.has_value()) << payload;
  std::vector<uint64_t> out;
  if (!value) return out;
  const json::JsonArray* events = value->pointer("/events")->as_array();
  EXPECT_EQ(*value->pointer("/count")->as_number()->as_u64(), events->size());
  for (const json::JsonValue& e : *events) out.push_back(*e.pointer("/n")->as_number()->as_u64());
  return out;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// A reporter on a single-threaded io_context driven by the test and the fake clocks.
struct ReporterFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>(clocks);
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(size_t{1000});
  std::shared_ptr<FlushRequestChannel> requests =
      std::make_shared<FlushRequestChannel>(io.get_executor(), 1);
  std::shared_ptr<FlushCompletedChannel> final_done =
      std::make_shared<FlushCompletedChannel>(io.get_executor(), 1);
  std::shared_ptr<FlushCompletedChannel> single_done =
      std::make_shared<FlushCompletedChannel>(io.get_executor(), 1);
  TaskGroup group;

  ~ReporterFixture() override {
    // A reporter still waiting ends at the forced cancel; nothing is left parked.
    group.cancel(asio::cancellation_type::terminal);
    poll();
    requests->close();
    final_done->close();
    single_done->close();
    poll();
  }

  void queue_n(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      asio::co_spawn(io, queue->queue_event(event(i)), asio::detached);
    poll();
  }
  void start() {
    EventReporterSettings s{client, requests, final_done, single_done, queue, clocks, nullptr};
    group.spawn(io.get_executor(), run_event_reporter(std::move(s)));
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }
  void advance(Duration d) {
    clocks->advance(d);
    poll();
  }
  void request(uint8_t kind) {
    ASSERT_TRUE(requests->try_send(boost::system::error_code{}, kind));
    poll();
  }
  bool confirmed(FlushCompletedChannel& channel) {
    bool got = false;
    channel.try_receive([&](boost::system::error_code ec) { got = !ec; });
    return got;
  }
  bool ended() { return group.size() == 0; }
};

TEST_F(ReporterFixture, HundredTwentyEventsGoOutAsFiftyFiftyTwentyThenTheReporterIdles) {
  testing::LogCapture logs(log::LevelFilter::Info, clocks);
  queue_n(0, 120);
  start();
  ASSERT_EQ(client->calls.size(), 3u);
  EXPECT_EQ(numbers_of(client->calls[0].payload), range(0, 50));
  EXPECT_EQ(numbers_of(client->calls[1].payload), range(50, 100));
  EXPECT_EQ(numbers_of(client->calls[2].payload), range(100, 120));
  // The envelope exactly: count first, the events' own texts joined.
  std::vector<EventJson> last;
  for (size_t i = 100; i < 120; ++i) last.push_back(event(i));
  EXPECT_EQ(client->calls[2].payload, controlplane::events_batch_text(last).text);
  EXPECT_THAT(client->calls[2].payload,
              ::testing::StartsWith(R"({"count":20,"events":[{"n":100},)"));
  std::vector<std::string> lines;
  for (const std::string& l : logs.lines()) lines.push_back(l.substr(l.find(" - ") + 3));
  EXPECT_THAT(lines,
              ElementsAre("Starting the event reporting thread",
                          "Sending 50 events with 70 remaining.", "50 events sent successfully.",
                          "Sending 50 events with 20 remaining.", "50 events sent successfully.",
                          "Sending 20 events with 0 remaining.", "20 events sent successfully."));
  EXPECT_EQ(testing::run_awaitable(queue->size()), 0u);
  // Idle: the next look is 30 s later.
  EXPECT_EQ(clocks->pending_sleeps(), 1u);
  queue_n(120, 121);
  advance(Duration::from_secs(29));
  EXPECT_EQ(client->calls.size(), 3u);
  advance(Duration::from_secs(1));
  ASSERT_EQ(client->calls.size(), 4u);
  EXPECT_EQ(numbers_of(client->calls[3].payload), range(120, 121));
}

// A busy proxy fills the queue's bound well within the idle look's 30 s: a whole batch ends the
// idle wait, with the flush-request channel open or closed, and fewer events wait for the look.
TEST_F(ReporterFixture, AWholeBatchQueuedWhileTheReporterIdlesGoesOutAtOnce) {
  start();
  ASSERT_EQ(clocks->pending_sleeps(), 1u);
  queue_n(0, kEventBatchSize - 1);
  EXPECT_TRUE(client->calls.empty());
  queue_n(kEventBatchSize - 1, kEventBatchSize);
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(numbers_of(client->calls[0].payload), range(0, kEventBatchSize));
  EXPECT_EQ(clocks->pending_sleeps(), 1u);  // idle again, for the whole 30 s

  requests->close();
  poll();
  queue_n(100, 100 + kEventBatchSize);
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_EQ(numbers_of(client->calls[1].payload), range(100, 100 + kEventBatchSize));

  // A list of events that brings the queue past a batch at once counts too.
  std::vector<EventJson> list;
  for (size_t i = 200; i < 200 + 2 * kEventBatchSize; ++i) list.push_back(event(i));
  asio::co_spawn(io, queue->queue_events(std::move(list)), asio::detached);
  poll();
  ASSERT_EQ(client->calls.size(), 4u);
  EXPECT_EQ(numbers_of(client->calls[3].payload),
            range(200 + kEventBatchSize, 200 + 2 * kEventBatchSize));
  EXPECT_EQ(testing::run_awaitable(queue->size()), 0u);
}

// The daemon's stop asks for the final flush whenever it comes: after an idle look and while
// that look's batch is still on its way (the moment a cancelled receive left the channel
// refusing a send), and while a woken reporter sends.
TEST_F(ReporterFixture, AFinalFlushIsTakenWhileABatchIsOnItsWayAfterALook) {
  client->latency = Duration::from_secs(5);
  start();
  queue_n(0, 10);
  advance(kEventIdlePoll);  // the look: the batch goes, taking 5 s
  ASSERT_EQ(client->calls.size(), 1u);
  ASSERT_TRUE(requests->try_send(boost::system::error_code{}, kFinalFlush));
  poll();
  queue_n(10, 10 + kEventBatchSize);
  advance(Duration::from_secs(5));
  advance(Duration::from_secs(5));
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_EQ(numbers_of(client->calls[1].payload), range(10, 10 + kEventBatchSize));
  EXPECT_TRUE(confirmed(*final_done));
  EXPECT_TRUE(ended());
}

// The back-off after a failed batch is not cut short by the events that come meanwhile: the
// control plane that failed is not asked again before its delay.
TEST_F(ReporterFixture, AWholeBatchDoesNotShortenTheBackOffOfAFailedOne) {
  client->failures = 1;
  queue_n(0, 10);
  start();
  ASSERT_EQ(client->calls.size(), 1u);
  queue_n(10, 10 + kEventBatchSize);
  EXPECT_EQ(client->calls.size(), 1u);
  advance(Duration::from_millis(999));
  EXPECT_EQ(client->calls.size(), 1u);
  advance(Duration::from_millis(1));
  ASSERT_EQ(client->calls.size(), 3u);
  EXPECT_EQ(numbers_of(client->calls[1].payload), range(0, kEventBatchSize));
  EXPECT_EQ(numbers_of(client->calls[2].payload), range(kEventBatchSize, 10 + kEventBatchSize));
  EXPECT_EQ(clocks->pending_sleeps(), 1u);
}

// The queue keeps its emptied chunks while events come, and gives them back at the first look
// after a whole idle wait that finds it empty again (the load has stopped).
TEST_F(ReporterFixture, TheQueuesKeptChunksGoOnceALookAfterAQuietWaitFindsItEmpty) {
  start();
  queue_n(0, kEventBatchSize);  // the first chunk; sent at once, the chunk kept
  ASSERT_EQ(client->calls.size(), 1u);
  queue_n(100, 100 + kEventBatchSize);
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_EQ(queue->chunks_mapped(), 1u);  // the kept chunk served

  queue_n(200, 210);  // a trickle: it waits for the look
  advance(kEventIdlePoll);
  ASSERT_EQ(client->calls.size(), 3u);
  queue_n(300, 301);
  EXPECT_EQ(queue->chunks_mapped(), 2u);  // the look after the quiet wait gave the chunk back
  advance(kEventIdlePoll);
  EXPECT_EQ(client->calls.size(), 4u);
}

TEST_F(ReporterFixture, FailedBatchesAreRetriedWithBackoffAndNothingIsLostOrSentTwice) {
  testing::LogCapture logs(log::LevelFilter::Error, clocks);
  client->failures = 8;
  queue_n(0, 70);
  start();
  // The same oldest batch after 1, 2, 4, 8, 16, 30, 30 s.
  const int64_t gaps[] = {1, 2, 4, 8, 16, 30, 30};
  for (int64_t gap : gaps) {
    const size_t before = client->calls.size();
    advance(Duration::from_secs(gap).saturating_sub(Duration::from_millis(1)));
    EXPECT_EQ(client->calls.size(), before) << gap;
    queue_n(1000 + before, 1001 + before);  // producers go on meanwhile
    advance(Duration::from_millis(1));
    EXPECT_EQ(client->calls.size(), before + 1) << gap;
  }
  // The eighth failure waits 30 s; then everything goes, in order, exactly once.
  advance(Duration::from_secs(30));
  ASSERT_GE(client->calls.size(), 8u);
  std::vector<uint64_t> delivered;
  for (size_t i = 8; i < client->calls.size(); ++i) {
    for (uint64_t n : numbers_of(client->calls[i].payload)) delivered.push_back(n);
  }
  std::vector<uint64_t> expected = range(0, 70);
  for (uint64_t i = 1001; i <= 1007; ++i) expected.push_back(i);
  EXPECT_EQ(delivered, expected);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(client->calls[i].payload, client->calls[0].payload);
  EXPECT_THAT(logs.lines(),
              Contains(::testing::AllOf(
                  HasSubstr("ERROR kestro_proxy::event_sending "),
                  HasSubstr(" - Event dispatch error: Unable to log event: Kestro: Internal error "
                            "occurred. gRPC status 14."))));
  // A success reset the delay: the next failure waits 1 s.
  client->failures = 1;
  queue_n(2000, 2001);
  advance(Duration::from_secs(30));
  const size_t before = client->calls.size();
  advance(Duration::from_secs(1));
  ASSERT_EQ(client->calls.size(), before + 1);
  EXPECT_EQ(numbers_of(client->calls.back().payload), std::vector<uint64_t>{2000});
}

TEST_F(ReporterFixture, EventsQueuedDuringABatchStayForTheNext) {
  client->latency = Duration::from_secs(5);
  queue_n(0, 3);
  start();
  ASSERT_EQ(client->calls.size(), 1u);
  queue_n(3, 5);
  advance(Duration::from_secs(5));
  ASSERT_EQ(client->calls.size(), 2u);  // at once, without the idle wait
  EXPECT_EQ(numbers_of(client->calls[1].payload), range(3, 5));
  advance(Duration::from_secs(5));
  EXPECT_EQ(testing::run_awaitable(queue->size()), 0u);
}

// Exchanges that go on producing while the reporter sends: each follow-on batch waits for the
// events already on their way (one per round through the scheduler here) until it is full, and
// the rest goes as soon as the producers stop, with no timer in between.
TEST_F(ReporterFixture, FollowOnBatchesFillWhileProducersRunAndTheRestGoesWhenTheyStop) {
  start();
  queue_n(0, 40);  // fewer than a batch: they wait for the idle look
  auto producer = [](std::shared_ptr<EventQueue> q) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (size_t i = 40; i < 260; ++i) {
      co_await q->queue_event(event(i));
      co_await asio::post(executor, asio::use_awaitable);
    }
  };
  asio::co_spawn(io, producer(queue), asio::detached);
  // The reporter's idle look and the producer run side by side.
  clocks->advance(kEventIdlePoll);
  poll();
  std::vector<size_t> sizes;
  std::vector<uint64_t> delivered;
  for (const auto& call : client->calls) {
    std::vector<uint64_t> numbers = numbers_of(call.payload);
    sizes.push_back(numbers.size());
    delivered.insert(delivered.end(), numbers.begin(), numbers.end());
  }
  // The look sends what is there (the 40 and the producer's first few); each follow-on batch
  // fills to 50 while the producer runs, and the rest goes once it has stopped.
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_GE(sizes.front(), 40u);
  EXPECT_LT(sizes.front(), 50u);
  for (size_t i = 1; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 50u) << i;
  EXPECT_LE(sizes.back(), 50u);
  EXPECT_EQ(delivered, range(0, 260));
  EXPECT_EQ(testing::run_awaitable(queue->size()), 0u);
  EXPECT_EQ(clocks->pending_sleeps(), 1u);  // idle again
}

TEST_F(ReporterFixture, SingleFlushSendsConfirmsAndKeepsRunning) {
  start();
  EXPECT_THAT(client->calls, IsEmpty());
  queue_n(0, 3);
  request(kSingleFlush);
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(numbers_of(client->calls[0].payload), range(0, 3));
  EXPECT_TRUE(confirmed(*single_done));
  EXPECT_FALSE(confirmed(*final_done));
  EXPECT_FALSE(ended());
  queue_n(3, 4);
  advance(Duration::from_secs(30));
  EXPECT_EQ(client->calls.size(), 2u);
}

TEST_F(ReporterFixture, FlushOfAnEmptyQueueIsConfirmedAfterOneLook) {
  start();
  request(kSingleFlush);
  EXPECT_TRUE(confirmed(*single_done));
  EXPECT_THAT(client->calls, IsEmpty());
  request(kFinalFlush);
  EXPECT_TRUE(confirmed(*final_done));
  EXPECT_TRUE(ended());
}

TEST_F(ReporterFixture, FinalFlushWithTheControlPlaneDownListsTheEventsConfirmsAndEnds) {
  testing::LogCapture logs(log::LevelFilter::Error, clocks);
  client->failures = 100;
  start();
  queue_n(0, 3);
  request(kFinalFlush);
  ASSERT_EQ(client->calls.size(), 1u);  // one attempt, no back-off waited out
  EXPECT_TRUE(confirmed(*final_done));
  EXPECT_TRUE(ended());
  EXPECT_THAT(logs.lines(),
              Contains(HasSubstr("Unable to send all events. Events that could not be sent: "
                                 R"({"n":0}, {"n":1}, {"n":2})")));
  EXPECT_EQ(testing::run_awaitable(queue->size()), 3u);
}

TEST_F(ReporterFixture, GoneConfirmationReceiverIsOnlyADebugLine) {
  testing::LogCapture logs(log::LevelFilter::Debug, clocks);
  single_done->close();
  start();
  request(kSingleFlush);
  EXPECT_THAT(logs.lines(),
              Contains(HasSubstr("single_flush_events_completed channel has been closed")));
  EXPECT_FALSE(ended());
}

TEST_F(ReporterFixture, ClosedRequestChannelIsReportedOnceAndTheDelayStillCounts) {
  testing::LogCapture logs(log::LevelFilter::Error, clocks);
  start();
  requests->close();
  poll();
  advance(Duration::from_secs(30));
  advance(Duration::from_secs(30));
  size_t closed_lines = 0;
  for (const std::string& l : logs.lines()) {
    if (l.ends_with("Couldn't read flush-events command. Channel is closed.")) ++closed_lines;
  }
  EXPECT_EQ(closed_lines, 1u);
  EXPECT_EQ(clocks->pending_sleeps(), 1u);  // waiting, not spinning
}

TEST_F(ReporterFixture, GracefulCancelOfItsGroupEndsTheReporterAtItsWait) {
  start();
  EXPECT_EQ(group.size(), 1u);
  EXPECT_EQ(clocks->pending_sleeps(), 1u);
  group.cancel(asio::cancellation_type::total);
  poll();
  EXPECT_TRUE(ended());
  EXPECT_EQ(group.panicked(), 0u);
  EXPECT_THAT(client->calls, IsEmpty());
}

// --- The queue -----------------------------------------------------------------------------

TEST(EventQueue, AdmitsOneMoreThanTheBoundThenDropsWithErrorAndWarning) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  EventQueue queue(size_t{3});
  for (size_t i = 0; i < 4; ++i) testing::run_awaitable(queue.queue_event(event(i)));
  EXPECT_EQ(testing::run_awaitable(queue.size()), 4u);
  EXPECT_THAT(logs.lines(), IsEmpty());
  testing::run_awaitable(queue.queue_event(event(4)));
  std::vector<EventJson> ten(10, event(9));
  testing::run_awaitable(queue.queue_events(ten));
  EXPECT_EQ(testing::run_awaitable(queue.size()), 4u);
  std::vector<std::string> lines;
  for (const std::string& l : logs.lines()) lines.push_back(l.substr(l.find(" ") + 1));
  EXPECT_THAT(
      lines,
      ElementsAre("ERROR kestro_proxy::event_sending - Reached event queue memory boundary of 3",
                  "WARN kestro_proxy::event_sending - Event queue is full, dropping 1 event",
                  "ERROR kestro_proxy::event_sending - Reached event queue memory boundary of 3",
                  "WARN kestro_proxy::event_sending - Event queue is full, dropping 10 event(s)"));
}

TEST(EventQueue, ListIsAdmittedWholeEvenPastTheBound) {
  EventQueue queue(size_t{3});
  std::vector<EventJson> five(5, event(1));
  testing::run_awaitable(queue.queue_events(five));
  testing::run_awaitable(queue.queue_events(five));
  EXPECT_EQ(testing::run_awaitable(queue.size()), 5u);
  EventQueue::Batch b = testing::run_awaitable(queue.peek_oldest(50));
  EXPECT_EQ(b.events.size(), 5u);
  EXPECT_EQ(testing::run_awaitable(queue.remove_oldest(2)), 3u);
}

TEST(EventQueue, DefaultBoundIsAHundredSeventyThousandAndStaysBounded) {
  EXPECT_EQ(event_queue_bound(), kDefaultEventQueueBound);
  EXPECT_EQ(event_queue()->bound(), 170000u);
  EXPECT_EQ(event_queue(), event_queue());
  EXPECT_FALSE(set_event_queue_bound(5));  // fixed once the queue is in use
  // A flood far past the bound leaves the queue at bound + 1 events.
  testing::LogCapture quiet(log::LevelFilter::Off);
  EventQueue queue;
  auto flood = [&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < kDefaultEventQueueBound + 1000; ++i) {
      EventJson e{"{}"};  // a named argument: g++ 12 mishandles temporaries in co_await
      co_await queue.queue_event(std::move(e));
    }
  };
  testing::run_awaitable(flood());
  EXPECT_EQ(testing::run_awaitable(queue.size()), kDefaultEventQueueBound + 1);
}

// The texts are kept back to back in large chunks (2 MiB): events of every size, one larger than
// a chunk, go out in order and byte for byte whatever the batch and removal sizes, and the queue
// works on after it was drained (the second round on the chunk it kept).
TEST(EventQueue, TextsComeBackInOrderAcrossChunksAndAfterADrain) {
  EventQueue queue(size_t{100000});
  std::vector<EventJson> all;
  for (size_t i = 0; i < 3000; ++i) {
    const size_t pad = i == 1234 ? 2560 * 1024 : (i * 37) % 3000;
    all.push_back(EventJson{fmt::format(R"({{"n":{},"p":"{}"}})", i, std::string(pad, 'x'))});
  }
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < 1500; ++i) testing::run_awaitable(queue.queue_event(all[i]));
    testing::run_awaitable(queue.queue_events({all.begin() + 1500, all.end()}));
    size_t next = 0;
    for (size_t step = 1; next < all.size(); step = step % 13 + 1) {
      EventQueue::BatchText batch = testing::run_awaitable(queue.oldest_batch_text(50));
      const size_t n = std::min<size_t>(50, all.size() - next);
      ASSERT_EQ(batch.count, n);
      ASSERT_EQ(batch.queued, all.size() - next);
      ASSERT_EQ(
          batch.text,
          controlplane::events_batch_text(std::span<const EventJson>(all).subspan(next, n)).text);
      EventQueue::Batch copies = testing::run_awaitable(queue.peek_oldest(step));
      ASSERT_EQ(copies.events.front(), all[next]);
      const size_t removed = std::min(step, all.size() - next);
      ASSERT_EQ(testing::run_awaitable(queue.remove_oldest(step)), all.size() - next - removed);
      next += removed;
    }
    EXPECT_EQ(testing::run_awaitable(queue.size()), 0u);
    EXPECT_EQ(testing::run_awaitable(queue.oldest_batch_text(50)).count, 0u);
  }
  testing::run_awaitable(queue.queue_events({all[7], all[8]}));
  EXPECT_EQ(testing::run_awaitable(queue.joined_texts()), all[7].text + ", " + all[8].text);
}

// A reporter that keeps up empties the queue now and then while two chunks are in use: the
// rounds after the first fill and drain the chunks it kept, and map none.
TEST(EventQueue, AQueueThatFillsAndEmptiesAgainMapsNoNewChunks) {
  EventQueue queue(size_t{100000});
  const EventJson kilobyte{fmt::format(R"({{"p":"{}"}})", std::string(1000, 'x'))};
  size_t after_first = 0;
  for (size_t round = 0; round < 4; ++round) {
    // About 1.5 chunks, taken out in batches as they come.
    for (size_t i = 0; i < 3000; ++i) {
      testing::run_awaitable(queue.queue_event(kilobyte));
      if (i % 100 == 99) (void)testing::run_awaitable(queue.remove_oldest(50));
    }
    while (testing::run_awaitable(queue.remove_oldest(50)) > 0) {
    }
    if (round == 0) after_first = queue.chunks_mapped();
  }
  EXPECT_EQ(after_first, 2u);
  EXPECT_EQ(queue.chunks_mapped(), after_first);
}

TEST(EventQueue, DiscardingQueueTakesAnything) {
  DiscardingEventQueue q;
  testing::run_awaitable(q.queue_event(event(1)));
  testing::run_awaitable(q.queue_events({event(1), event(2)}));
}

}  // namespace
}  // namespace kestro::proxy
