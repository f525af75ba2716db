// The network identity document, its shared state and the refresh task, against loopback
// attestor stubs on fake clocks: no request leaves this machine and no test waits for a timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "assessment/network_attestation.hpp"
#include "base/base64.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/metadata_stub.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/waiting.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::MetadataStub;
using testing::run_awaitable;
using Reply = MetadataStub::Reply;

// A document whose signed statement expires at `expires_at` (an RFC 3339 text).
AttestedNetIdentityDocument document_expiring(std::string_view expires_at,
                                              std::string serial = "0A") {
  return {encode_base64(fmt::format(R"({{"network":"n1","expiresAt":"{}"}})", expires_at)), "sig",
          "ES256", std::move(serial), std::nullopt};
}

std::string reply_body(const AttestedNetIdentityDocument& d) {
  return fmt::format(
      R"({{"document":"{}","signature":"{}","signatureAlg":"{}","certSerial":"{}"}})", d.document,
      d.signature, d.signature_alg, d.cert_serial);
}

class FixedSerial final : public SerialNumberGathering {
 public:
  explicit FixedSerial(Result<std::string> serial) : serial_(std::move(serial)) {}
  Gathered<std::string> get() override { co_return serial_; }

 private:
  Result<std::string> serial_;
};

// The fake wall clock starts at 2026-03-01T00:00:00Z.
constexpr std::string_view kStart = "2026-03-01T00:00:00Z";

// --- Reading ------------------------------------------------------------------------------------

TEST(NetworkIdentityDocument, ReadsObjectsAndArraysStrictly) {
  const AttestedNetIdentityDocument four{"d", "s", "ES256", "01", std::nullopt};
  AttestedNetIdentityDocument five = four;
  five.cert_fingerprint = "ab:cd";
  struct Case {
    std::string_view body;
    std::optional<AttestedNetIdentityDocument> document;
    std::string_view error;  // a part of the error text
  } cases[] = {
      {R"({"certSerial":"01","signatureAlg":"ES256","signature":"s","document":"d"})", four, ""},
      {R"({"document":"d","signature":"s","signatureAlg":"ES256","certSerial":"01",)"
       R"("certFingerprint":null,"other":[1]})",
       four, ""},
      {R"({"document":"d","signature":"s","signatureAlg":"ES256","certSerial":"01",)"
       R"("certFingerprint":"ab:cd"})"
       "\n",
       five, ""},
      {R"(["d","s","ES256","01","ab:cd"])", five, ""},
      {R"(["d","s","ES256","01"])", std::nullopt,
       "invalid length 4, expected struct AttestedNetIdentityDocument with 5 elements"},
      {R"({"document":"d","signature":"s","signatureAlg":"ES256"})", std::nullopt,
       "missing field `certSerial`"},
      {R"({"document":"d","document":"e","signature":"s","signatureAlg":"a","certSerial":"1"})",
       std::nullopt, "duplicate field `document`"},
      {R"({"document":"d","signature":"s","signatureAlg":"ES256","certSerial":"01"} x)",
       std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_attested_net_identity_document(c.body);
    if (c.document) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *c.document);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_THAT(read.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(NetworkIdentityDocument, DecodesTheExpiryOfTheSignedStatement) {
  auto with_statement = [](std::string_view statement) {
    return AttestedNetIdentityDocument{encode_base64(statement), "s", "a", "c", std::nullopt};
  };
  const UtcInstant midnight{1772323200, 0};  // 2026-03-01T00:00:00Z
  struct Case {
    AttestedNetIdentityDocument document;
    std::optional<UtcInstant> expiry;
    std::string_view error;  // the start of the error text
  } cases[] = {
      {with_statement(R"({"expiresAt":"2026-03-01T00:00:00Z"})"), midnight, ""},
      {with_statement(R"({"expiresAt":"2026-03-01T02:00:00+02:00"})"), midnight, ""},
      {with_statement(R"({"expiresAt":"2026-02-28T21:30:00-02:30"})"), midnight, ""},
      {with_statement(R"({"expiresAt":"2026-03-01t00:00:00.25z"})"),
       UtcInstant{1772323200, 250'000'000}, ""},
      {with_statement(R"({"expiresAt":"2026-03-01 00:00:00.123456789123Z"})"),
       UtcInstant{1772323200, 123'456'789}, ""},
      {with_statement(R"({"expiresAt":"9999-12-31T23:59:59Z"})"), UtcInstant{253402300799, 0}, ""},
      // The URL-safe alphabet: "+" written as "-".
      {{"eyJleHBpcmVzQXQiOiIyMDI2LTAzLTAxVDAwOjAwOjAwWiIsImsiOiJ-In0=", "s", "a", "c",
        std::nullopt},
       std::nullopt,
       "unable to base64 decode network attested document: "},
      {{"eyJhIjoxfQ", "s", "a", "c", std::nullopt},
       std::nullopt,
       "unable to base64 decode network attested document: "},  // padding left out
      {with_statement("not json"), std::nullopt,
       "unable to parse network attested document JSON: "},
      {with_statement(R"(["expiresAt"])"), std::nullopt, "no field 'expiresAt' in decoded JSON"},
      {with_statement(R"({"expires":"2026-03-01T00:00:00Z"})"), std::nullopt,
       "no field 'expiresAt' in decoded JSON"},
      {with_statement(R"({"expiresAt":1772323200})"), std::nullopt,
       "unable to parse field 'expiresAt' in decoded JSON"},
      {with_statement(R"({"expiresAt":"2026-13-01T00:00:00Z"})"), std::nullopt,
       "unable to parse value of 'expiresAt' as valid timestamp: input is out of range"},
      {with_statement(R"({"expiresAt":"2026-02-29T00:00:00Z"})"), std::nullopt,
       "unable to parse value of 'expiresAt' as valid timestamp: input is out of range"},
      {with_statement(R"({"expiresAt":"2026-03-01T00:00"})"), std::nullopt,
       "unable to parse value of 'expiresAt' as valid timestamp: premature end of input"},
      {with_statement(R"({"expiresAt":"2026-03-01T00:00:00Zx"})"), std::nullopt,
       "unable to parse value of 'expiresAt' as valid timestamp: trailing input"},
      {with_statement(R"({"expiresAt":"2026-03-01X00:00:00Z"})"), std::nullopt,
       "unable to parse value of 'expiresAt' as valid timestamp: invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.document);
    auto expiry = decode_attested_document(c.document);
    if (c.expiry) {
      ASSERT_TRUE(expiry.has_value()) << expiry.error().message();
      EXPECT_EQ(*expiry, *c.expiry);
    } else {
      ASSERT_FALSE(expiry.has_value());
      EXPECT_THAT(expiry.error().message(), ::testing::StartsWith(std::string(c.error)));
    }
  }
}

TEST(NetworkIdentityDocument, RefreshesAtEightyPercentOfTheRemainingLife) {
  testing::FakeClocks clocks;
  const SystemTime now = clocks.wall_now();
  struct Case {
    std::string_view expires_at;
    std::optional<Duration> delay;
  } cases[] = {
      {"2026-03-01T00:01:40Z", Duration::from_secs(80)},
      {"2026-03-01T00:00:10Z", Duration::from_secs(8)},
      {"2026-03-01T00:00:00.5Z", Duration::from_millis(400)},
      {kStart, std::nullopt},
      {"2026-02-28T23:59:59Z", std::nullopt},
      {"1900-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    auto delay = compute_identity_refresh_delay(document_expiring(c.expires_at), now);
    if (c.delay) {
      ASSERT_TRUE(delay.has_value()) << delay.error().message();
      // Single precision: within a microsecond of the exact value.
      Duration difference =
          *delay < *c.delay ? c.delay->saturating_sub(*delay) : delay->saturating_sub(*c.delay);
      EXPECT_LT(difference, Duration::from_micros(1));
    } else {
      ASSERT_FALSE(delay.has_value());
      EXPECT_EQ(delay.error().message(), "Identity document is already expired.");
    }
  }
  // A far expiry is a long, representable delay, not an overflow; the instant itself lies beyond
  // the system clock's range and so can be no cache expiry.
  auto far = compute_identity_refresh_delay(document_expiring("9999-12-31T23:59:59Z"), now);
  ASSERT_TRUE(far.has_value());
  EXPECT_GT(far->secs(), 200'000'000'000u);
  EXPECT_FALSE(to_system_time(UtcInstant{253402300799, 0}).has_value());
  EXPECT_EQ(to_system_time(UtcInstant{1772323200, 0}), now);
}

TEST(NetworkIdentityDocument, AttestorPathReplacesPathQueryAndFragment) {
  struct Case {
    std::string_view base;
    std::string_view resolved;  // empty: an error
  } cases[] = {
      {"http://127.0.0.1:8080/base/x?q=1#f", "http://127.0.0.1:8080/netidentity"},
      {"https://attestor.example/", "https://attestor.example/netidentity"},
      {"https://u:p@[::1]:8443", "https://u:p@[::1]:8443/netidentity"},
      {"mailto:someone", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto base = url::Url::parse(c.base);
    ASSERT_TRUE(base.has_value());
    auto resolved = with_absolute_path(*base, "/netidentity");
    if (c.resolved.empty()) {
      EXPECT_FALSE(resolved.has_value());
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
      EXPECT_EQ(resolved->href(), c.resolved);
    }
  }
}

TEST(NetworkAttestationState, DiagnosticsNeverShowTheDocument) {
  NetworkAttestationState state;
  EXPECT_EQ(::testing::PrintToString(state), "NetworkAttestationState::InitialEmpty");
  state.value = NetworkAttestationState::Current{document_expiring(kStart, "secret-serial")};
  EXPECT_EQ(::testing::PrintToString(state), "NetworkAttestationState::Current");
  state.value = NetworkAttestationState::Expired{document_expiring(kStart, "secret-serial")};
  EXPECT_EQ(::testing::PrintToString(state), "NetworkAttestationState::Expired");
}

// --- The refresh task, against loopback attestors -----------------------------------------------

// A single-threaded io_context driven by the test; stubs answer from their own threads. The
// refresh task runs until the test ends, when the driver cancels it.
struct Driver {
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::shared_ptr<MetadataClient> client = MetadataClient::create(clocks);
  std::shared_ptr<NetworkAttestationHandle> handle = std::make_shared<NetworkAttestationHandle>();
  asio::cancellation_signal stop;

  ~Driver() {
    stop.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
  }

  void start(std::vector<std::string> urls, Duration timeout, ExponentialBackoff backoff,
             std::string serial = "SN-1") {
    NetworkAttestationTask task{{},
                                timeout,
                                backoff,
                                handle->shared_state,
                                std::make_shared<FixedSerial>(std::move(serial)),
                                client};
    for (const auto& u : urls) task.attestor_urls.push_back(*url::Url::parse(u));
    asio::co_spawn(io, fetch_network_identity_document(std::move(task)),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
  }

  template <class F>
  void run_until(F done, std::string_view what) {
    testing::wait_until(done, what, [this] {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    });
  }

  // Runs until the task sleeps (one pending sleep of `length`), which is then the only wait.
  void run_until_sleeping_for(Duration length) {
    run_until(
        [&] { return clocks->pending_sleeps() == 1 && clocks->next_sleep_ends_in() == length; },
        fmt::format("the task to sleep for {} s", length.secs()));
  }

  std::string state_name() {
    return run_awaitable([](std::shared_ptr<NetworkAttestationHandle::SharedState> s)
                             -> asio::awaitable<std::string> {
      auto guard = co_await s->read();
      co_return std::string(guard->name());
    }(handle->shared_state));
  }
  std::optional<AttestedNetIdentityDocument> held_document() {
    return run_awaitable([](std::shared_ptr<NetworkAttestationHandle::SharedState> s)
                             -> asio::awaitable<std::optional<AttestedNetIdentityDocument>> {
      auto guard = co_await s->read();
      if (auto* c = std::get_if<NetworkAttestationState::Current>(&guard->value))
        co_return c->document;
      if (auto* e = std::get_if<NetworkAttestationState::Expired>(&guard->value))
        co_return e->document;
      co_return std::nullopt;
    }(handle->shared_state));
  }
};

bool has_line(const testing::LogCapture& logs, std::string_view text) {
  for (const auto& line : logs.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

constexpr ExponentialBackoff kBackoff{Duration::from_secs(1), Duration::from_secs(1),
                                      Duration::from_secs(60), 2};
constexpr Duration kRequestTimeout = Duration::from_secs(7);
// The serial "a b&c", form-urlencoded.
constexpr std::string_view kTarget = "/netidentity?system_serial=a+b%26c";

TEST(NetworkAttestationTask, RefreshesThroughFailuresAndStallsUntilTheDocumentLapses) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  auto stub = MetadataStub::start();
  const auto first = document_expiring("2026-03-01T00:01:40Z");  // start + 100 s
  stub->reply("GET", std::string(kTarget), {.body = reply_body(first)});
  Driver d;
  d.start({"http://" + stub->host() + "/attestor/path?x=1#f"}, kRequestTimeout, kBackoff, "a b&c");

  // Success: Current, next refresh at 80 % of 100 s.
  d.run_until_sleeping_for(Duration::from_secs(80));
  EXPECT_EQ(d.state_name(), "Current");
  EXPECT_EQ(d.held_document(), first);
  EXPECT_TRUE(has_line(logs, "Obtained network identity document. Will refresh it in 80s"));
  ASSERT_EQ(stub->requests().size(), 1u);
  EXPECT_EQ(stub->requests()[0].target, kTarget);
  EXPECT_EQ(stub->requests()[0].method, "GET");

  // 4xx at +80 s: a send failure; the document has not lapsed, so it stays Current.
  stub->reply("GET", std::string(kTarget), {.status = 404, .body = "no"});
  d.clocks->advance(Duration::from_secs(80));
  d.run_until_sleeping_for(Duration::from_secs(2));
  EXPECT_EQ(d.state_name(), "Current");
  EXPECT_TRUE(has_line(logs,
                       "Unable to send request to network attestor: HTTP status 404 Not "
                       "Found for URL http://" +
                           stub->host() +
                           "/netidentity; Will attempt to acquire network identity "
                           "document again in 2s"));

  // 5xx at +82 s.
  stub->reply("GET", std::string(kTarget), {.status = 503, .body = "busy"});
  d.clocks->advance(Duration::from_secs(2));
  d.run_until_sleeping_for(Duration::from_secs(4));
  EXPECT_EQ(d.state_name(), "Current");
  EXPECT_TRUE(has_line(logs, "HTTP status 503 Service Unavailable"));

  // A stalled attestor at +86 s: the request times out after 7 s (+93 s), still before expiry.
  stub->reply("GET", std::string(kTarget), {.hold_before_head = true});
  d.clocks->advance(Duration::from_secs(4));
  d.run_until([&] { return stub->requests().size() == 4; }, "the stalled request");
  d.run_until_sleeping_for(kRequestTimeout);
  d.clocks->advance(kRequestTimeout);
  d.run_until_sleeping_for(Duration::from_secs(8));
  EXPECT_EQ(d.state_name(), "Current");
  EXPECT_TRUE(has_line(logs,
                       "timed out after 7000 ms; Will attempt to acquire network identity "
                       "document again in 8s"));

  // Stalled again at +101 s, failing at +108 s: the document lapsed at +100 s.
  d.clocks->advance(Duration::from_secs(8));
  d.run_until([&] { return stub->requests().size() == 5; }, "the second stalled request");
  d.run_until_sleeping_for(kRequestTimeout);
  d.clocks->advance(kRequestTimeout);
  d.run_until_sleeping_for(Duration::from_secs(16));
  EXPECT_EQ(d.state_name(), "Expired");
  EXPECT_EQ(d.held_document(), first);

  // The attestor recovers: Current again, and the back-off starts over.
  const auto second = document_expiring("2026-03-01T00:16:40Z");  // start + 1000 s
  stub->reply("GET", std::string(kTarget), {.body = reply_body(second)});
  d.clocks->advance(Duration::from_secs(16));  // +124 s: 876 s left, 700.8 s delay
  d.run_until([&] { return d.clocks->pending_sleeps() == 1 && stub->requests().size() == 6; },
              "the recovery");
  d.run_until([&] { return d.state_name() == "Current"; }, "the second document");
  EXPECT_EQ(d.held_document(), second);
  EXPECT_TRUE(has_line(logs, "Will refresh it in 700s"));
  stub->reply("GET", std::string(kTarget), {.status = 500});
  d.clocks->advance(*d.clocks->next_sleep_ends_in());
  d.run_until_sleeping_for(Duration::from_secs(2));
  stub->release();
}

TEST(NetworkAttestationTask, ExpiredOrUnreadableDocumentsAreNotPublished) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  auto stub = MetadataStub::start();
  stub->reply("GET", "/netidentity?system_serial=SN-1",
              {.body = reply_body(document_expiring("2026-02-28T00:00:00Z"))});
  Driver d;
  d.start({"http://" + stub->host()}, kRequestTimeout, kBackoff);
  d.run_until_sleeping_for(Duration::from_secs(2));
  EXPECT_EQ(d.state_name(), "InitialEmpty");
  EXPECT_TRUE(has_line(logs,
                       "Identity document is already expired.; Will attempt to acquire "
                       "network identity document again in 2s"));

  // A body without certSerial is a parse failure naming the field.
  stub->reply("GET", "/netidentity?system_serial=SN-1",
              {.body = R"({"document":"d","signature":"s","signatureAlg":"a"})"});
  d.clocks->advance(Duration::from_secs(2));
  d.run_until_sleeping_for(Duration::from_secs(4));
  EXPECT_EQ(d.state_name(), "InitialEmpty");
  EXPECT_TRUE(has_line(logs,
                       "Unable to parse response from network attestor: missing field "
                       "`certSerial`"));
}

TEST(NetworkAttestationTask, CycleErrorsWithoutAttestorsOrSerial) {
  struct Case {
    std::vector<std::string> urls;
    Result<std::string> serial;
    std::string_view error;
  } cases[] = {
      {{},
       std::string("SN"),
       "Unable to obtain an identity document from any of the configured network attestor URLs."},
      {{"http://127.0.0.1:9/"},
       fail("No results returned"),
       "Unable to retrieve the system serial number; Cause: No results returned"},
      {{"mailto:attestor"}, std::string("SN"), "Unable to create network attestor path: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    asio::io_context io;
    NetworkAttestationTask task{{},
                                kRequestTimeout,
                                kBackoff,
                                std::make_shared<NetworkAttestationHandle>()->shared_state,
                                std::make_shared<FixedSerial>(c.serial),
                                MetadataClient::create(std::make_shared<testing::FakeClocks>())};
    for (const auto& u : c.urls) task.attestor_urls.push_back(*url::Url::parse(u));
    auto outcome = run_awaitable(obtain_network_identity_document(task));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error().message(), ::testing::StartsWith(std::string(c.error)));
  }
}

TEST(NetworkAttestationTask, ShufflesTheAttestorsEveryCycle) {
  testing::LogCapture logs(log::LevelFilter::Error);
  std::vector<std::unique_ptr<MetadataStub>> stubs;
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    stubs.push_back(MetadataStub::start());
    urls.push_back("http://" + stubs.back()->host() + "/");
  }
  Driver d;
  const ExponentialBackoff constant{Duration::from_secs(1), Duration::from_secs(1),
                                    Duration::from_secs(1), 2};
  d.start(urls, kRequestTimeout, constant);
  constexpr size_t kCycles = 24;
  for (size_t cycle = 0; cycle < kCycles; ++cycle) {
    d.run_until([&] { return logs.lines().size() == 4 * (cycle + 1); }, "a failed cycle");
    d.run_until_sleeping_for(Duration::from_secs(1));
    d.clocks->advance(Duration::from_secs(1));
  }
  // Each cycle asks every attestor once (one error line each, then the cycle's line).
  std::set<std::vector<size_t>> orders;
  const auto lines = logs.lines();
  for (size_t cycle = 0; cycle < kCycles; ++cycle) {
    std::vector<size_t> order;
    for (size_t i = 0; i < 3; ++i) {
      const std::string& line = lines[4 * cycle + i];
      for (size_t s = 0; s < stubs.size(); ++s)
        if (line.find(stubs[s]->host() + "/netidentity") != std::string::npos) order.push_back(s);
    }
    ASSERT_EQ(std::set<size_t>(order.begin(), order.end()).size(), 3u) << "cycle " << cycle;
    EXPECT_THAT(lines[4 * cycle + 3],
                HasSubstr("Unable to obtain an identity document from any of the configured "
                          "network attestor URLs.; Will attempt"));
    orders.insert(order);
  }
  // 24 cycles in one order by chance: 6^-23.
  EXPECT_GT(orders.size(), 1u);
}

TEST(NetworkAttestationTask, AFailingAttestorIsLoggedAndTheNextOneAnswers) {
  testing::LogCapture logs(log::LevelFilter::Error);
  auto failing = MetadataStub::start();
  auto answering = MetadataStub::start();
  const auto document = document_expiring("2026-03-01T01:00:00Z");
  answering->reply("GET", "/netidentity?system_serial=SN-1", {.body = reply_body(document)});
  Driver d;
  d.start({"http://" + failing->host(), "http://" + answering->host()}, kRequestTimeout, kBackoff);
  d.run_until([&] { return d.state_name() == "Current"; }, "the document");
  EXPECT_EQ(d.held_document(), document);
  // When the failing one came first its error was logged alone; otherwise it was not asked.
  if (!failing->requests().empty()) {
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("Unable to send request to network attestor: HTTP "
                                           "status 404 Not Found for URL http://" +
                                           failing->host() + "/netidentity"));
  } else {
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(NetworkAttestationTask, StartSpawnsTheTaskOnTheCallersExecutorAndTheHandleStopsIt) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  auto stub = MetadataStub::start();
  const auto document = document_expiring("2099-01-01T00:00:00Z");
  stub->reply("GET", "/netidentity?system_serial=SN-9", {.body = reply_body(document)});
  asio::io_context io;
  std::shared_ptr<NetworkAttestationHandle> handle;
  std::vector<url::Url> urls{*url::Url::parse("http://" + stub->host())};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        handle =
            co_await start_network_attestation(urls, Duration::from_secs(5), kBackoff,
                                               std::make_shared<FixedSerial>(std::string("SN-9")),
                                               MetadataClient::create(system_clocks()));
      },
      asio::detached);
  std::optional<AttestedNetIdentityDocument> seen;
  testing::wait_until(
      [&] {
        if (!handle) return false;
        seen = run_awaitable([](std::shared_ptr<NetworkAttestationHandle::SharedState> s)
                                 -> asio::awaitable<std::optional<AttestedNetIdentityDocument>> {
          auto guard = co_await s->read();
          if (auto* c = std::get_if<NetworkAttestationState::Current>(&guard->value))
            co_return c->document;
          co_return std::nullopt;
        }(handle->shared_state));
        return seen.has_value();
      },
      "the first document",
      [&] {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
      });
  EXPECT_EQ(seen, document);
  EXPECT_TRUE(has_line(logs,
                       "DEBUG kestro_assessment::network_attestation - Spawned network "
                       "identity attestion refresh task."));
  // The handle owns the task: its stop ends the wait for the next refresh and awaits the task.
  auto stopped = testing::spawn_future(io, handle->stop(*system_clocks(), Duration::from_secs(5)));
  testing::wait_until(
      [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      "the refresh task to stop",
      [&] {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
      });
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(handle->refresh->size(), 0u);
}

// --- Reading the state --------------------------------------------------------------------------

struct StateDriver {
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  NetworkAttestationHandle handle;

  void set(NetworkAttestationState state) {
    run_awaitable([](std::shared_ptr<NetworkAttestationHandle::SharedState> s,
                     NetworkAttestationState v) -> asio::awaitable<void> {
      auto guard = co_await s->write();
      *guard = std::move(v);
    }(handle.shared_state, std::move(state)));
  }
  std::future<std::optional<AttestedNetIdentityDocument>> wait() {
    auto f =
        testing::spawn_future(io, handle.wait_for_document(kNetworkDocumentWaitLimit, *clocks));
    io.restart();
    io.poll();
    return f;
  }
  static bool ready(const std::future<std::optional<AttestedNetIdentityDocument>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void step(Duration d) {
    clocks->advance(d);
    io.restart();
    io.poll();
  }
};

TEST(NetworkAttestationHandle, WaitsUpToTheLimitForAFirstDocument) {
  const auto document = document_expiring("2026-03-01T01:00:00Z");
  {
    StateDriver s;  // Expired: nothing at once
    s.set({NetworkAttestationState::Expired{document}});
    auto f = s.wait();
    ASSERT_TRUE(StateDriver::ready(f));
    EXPECT_EQ(f.get(), std::nullopt);
  }
  {
    StateDriver s;  // Current: the document at once
    s.set({NetworkAttestationState::Current{document}});
    auto f = s.wait();
    ASSERT_TRUE(StateDriver::ready(f));
    EXPECT_EQ(f.get(), document);
  }
  {
    StateDriver s;  // InitialEmpty throughout: nothing once 2 s have passed, not before
    auto f = s.wait();
    for (int i = 0; i < 99; ++i) s.step(kNetworkDocumentPollInterval);
    EXPECT_FALSE(StateDriver::ready(f));
    s.step(kNetworkDocumentPollInterval);
    ASSERT_TRUE(StateDriver::ready(f));
    EXPECT_EQ(f.get(), std::nullopt);
  }
  {
    StateDriver s;  // Current 500 ms in: the document at the next look, 20 ms later
    auto f = s.wait();
    for (int i = 0; i < 25; ++i) s.step(kNetworkDocumentPollInterval);
    s.set({NetworkAttestationState::Current{document}});
    EXPECT_FALSE(StateDriver::ready(f));
    s.step(kNetworkDocumentPollInterval);
    ASSERT_TRUE(StateDriver::ready(f));
    EXPECT_EQ(f.get(), document);
  }
}

// --- The gathering step ---------------------------------------------------------------------------

struct StepDriver {
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::shared_ptr<AssessmentCache> cache = AssessmentCache::create(clocks);
  RwLocked<RetryBackoff> gate{std::make_unique<RetryBackoff>(clocks)};
  NetworkAttestationHandle handle;

  void set(NetworkAttestationState state) {
    run_awaitable([](std::shared_ptr<NetworkAttestationHandle::SharedState> s,
                     NetworkAttestationState v) -> asio::awaitable<void> {
      auto guard = co_await s->write();
      *guard = std::move(v);
    }(handle.shared_state, std::move(state)));
  }
  std::optional<AttestedNetIdentityDocument> gather() {
    return run_awaitable(gather_network_attested_document(*cache, gate, handle));
  }
  std::optional<AttestedNetIdentityDocument> cached() {
    return run_awaitable(cache->cached_if_unexpired(cache->network_identity_document));
  }
};

TEST(NetworkAttestedDocumentStep, CachesTheDocumentUntilItsExpiry) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  StepDriver s;
  const auto document = document_expiring("2026-03-01T00:10:00Z");
  s.set({NetworkAttestationState::Current{document}});
  EXPECT_EQ(s.gather(), document);
  EXPECT_TRUE(
      has_line(logs, "DEBUG kestro_assessment::gather - Getting network attested document."));
  EXPECT_TRUE(
      has_line(logs, "DEBUG kestro_assessment::gather - Cached network attested document."));
  // A fresh cached document is used even after the state has turned Expired, without a look.
  s.set({NetworkAttestationState::Expired{document}});
  logs.clear();
  s.clocks->advance(Duration::from_secs(600));  // exactly the expiry: still fresh
  EXPECT_EQ(s.gather(), document);
  EXPECT_TRUE(logs.lines().empty());
  s.clocks->advance(Duration::from_nanos(1));
  EXPECT_EQ(s.cached(), std::nullopt);
  EXPECT_EQ(s.gather(), std::nullopt);  // Expired: nothing, recorded as a failure
}

TEST(NetworkAttestedDocumentStep, AnExpiredStateClosesTheGate) {
  StepDriver s;
  const auto document = document_expiring("2026-03-01T00:10:00Z");
  s.set({NetworkAttestationState::Expired{document}});
  EXPECT_EQ(s.gather(), std::nullopt);
  // Within the delay the step is skipped even though a document is now published.
  s.set({NetworkAttestationState::Current{document}});
  s.clocks->advance(Duration::from_millis(999));
  EXPECT_EQ(s.gather(), std::nullopt);
  s.clocks->advance(Duration::from_millis(1));
  EXPECT_EQ(s.gather(), document);
}

TEST(NetworkAttestedDocumentStep, AnUnreadableOrUnrepresentableExpiryIsUsedButNotCached) {
  for (std::string_view expires_at : {"soon", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(expires_at);
    testing::LogCapture logs(log::LevelFilter::Error);
    StepDriver s;
    const auto document = document_expiring(expires_at);
    s.set({NetworkAttestationState::Current{document}});
    EXPECT_EQ(s.gather(), document);
    EXPECT_EQ(s.cached(), std::nullopt);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0],
                HasSubstr("ERROR kestro_assessment::gather - Failed to write network attested "
                          "document to cache: "));
    if (expires_at == "soon") {
      EXPECT_THAT(logs.lines()[0],
                  HasSubstr("retrieving expiration from the network attested document failed; "
                            "skipping attestation-document caching: unable to parse value of "
                            "'expiresAt' as valid timestamp: "));
    }
    // The attempt counts as a success: the gate stays open.
    EXPECT_TRUE(run_awaitable([](RwLocked<RetryBackoff>& g) -> asio::awaitable<bool> {
      auto guard = co_await g.read();
      co_return guard->should_attempt();
    }(s.gate)));
  }
}

}  // namespace
}  // namespace kestro::assessment
