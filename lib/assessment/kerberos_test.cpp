// The Kerberos attested-document exchange against a loopback agent-controller stub, with a fake
// security context (the real GSSAPI context against a real KDC is in kerberos_kdc_test.cpp), and
// the gathering step's cache and gate on fake clocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "assessment/kerberos.hpp"
#include "base/base64.hpp"
#include "testing/child_process.hpp"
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
using ::testing::StartsWith;
using Reply = MetadataStub::Reply;

TEST(KerberosDocumentExpiry, ReadsASigned64BitInteger) {
  struct Case {
    std::string_view statement;  // base64-encoded below
    std::optional<int64_t> expiry;
  } cases[] = {
      {R"({"expiresAt":1700000000})", 1700000000},
      {R"({"expiresAt":-5,"other":"x"})", -5},
      {"{\"expiresAt\":9223372036854775807}\n", 9223372036854775807},
      {R"({"expiresAt":1.7e9})", std::nullopt},
      {R"({"expiresAt":1700000000.0})", std::nullopt},
      {R"({"expiresAt":"1700000000"})", std::nullopt},
      {R"({"expiresAt":18446744073709551615})", std::nullopt},
      {R"({"expiresAt":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto expiry = kerberos_document_expiry({encode_base64(c.statement), "sig"});
    if (c.expiry) {
      ASSERT_TRUE(expiry.has_value()) << expiry.error().message();
      EXPECT_EQ(*expiry, *c.expiry);
    } else {
      ASSERT_FALSE(expiry.has_value());
      EXPECT_EQ(expiry.error().message(), "No field 'expiresAt' in decoded JSON");
    }
  }
  // Base64 and JSON faults fail before the member is looked at.
  for (std::string_view document :
       {"eyJhIjoxfQ", "eyJleHBpcmVzQXQiOjF9===", "eyJleHBpcmVzQXQi_jF9"}) {
    auto expiry = kerberos_document_expiry({std::string(document), "sig"});
    ASSERT_FALSE(expiry.has_value()) << document;
    EXPECT_THAT(expiry.error().message(), StartsWith("invalid base64")) << document;
  }
  auto trailing = kerberos_document_expiry({encode_base64(R"({"expiresAt":1} x)"), "sig"});
  ASSERT_FALSE(trailing.has_value());
  EXPECT_THAT(trailing.error().message(), HasSubstr("trailing characters"));
}

TEST(KerberosRealm, IsTheDomainInCapitals) {
  EXPECT_EQ(to_upper_full("kestro.test"), "KESTRO.TEST");
  EXPECT_EQ(to_upper_full("Corp.Example"), "CORP.EXAMPLE");
  EXPECT_EQ(to_upper_full("stra\xc3\x9f"
                          "e.de"),
            "STRASSE.DE");
}

// --- The exchange ----------------------------------------------------------------------------------

class FixedDomain final : public DomainGathering {
 public:
  explicit FixedDomain(Result<std::string> domain) : domain_(std::move(domain)) {}
  Gathered<std::string> get() override { co_return domain_; }

 private:
  Result<std::string> domain_;
};

// What the fake contexts saw.
struct ContextLog {
  std::vector<std::string> targets;
  std::vector<std::string> answers;  // the tokens handed to complete_context
};

// Accepts the answer token "server-token" and nothing else (another leg, or a corrupt token).
class FakeContext final : public SecurityContext {
 public:
  explicit FakeContext(std::shared_ptr<ContextLog> log) : log_(std::move(log)) {}
  Gathered<std::monostate> complete_context(std::span<const uint8_t> token) override {
    std::string answer(token.begin(), token.end());
    log_->answers.push_back(answer);
    if (answer == "server-token") co_return std::monostate{};
    co_return fail("unable to complete security context");
  }

 private:
  std::shared_ptr<ContextLog> log_;
};

class FakeContexts final : public KerberosContextStarting {
 public:
  explicit FakeContexts(std::shared_ptr<ContextLog> log) : log_(std::move(log)) {}
  Gathered<KerberosClientStart> start(std::string target) override {
    log_->targets.push_back(target);
    const std::string first = "client-token";
    co_return KerberosClientStart{std::make_unique<FakeContext>(log_),
                                  std::vector<uint8_t>(first.begin(), first.end())};
  }

 private:
  std::shared_ptr<ContextLog> log_;
};

struct Exchange {
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::shared_ptr<MetadataClient> client = MetadataClient::create(clocks);
  std::shared_ptr<ContextLog> contexts = std::make_shared<ContextLog>();

  Result<KerberosAssessment> run(std::string controller_url,
                                 Result<std::string> domain = std::string("kestro.test")) {
    WindowsKerberosGatherer gatherer(*url::Url::parse(controller_url),
                                     std::make_shared<FixedDomain>(std::move(domain)),
                                     std::make_shared<FakeContexts>(contexts), client);
    auto outcome = testing::spawn_future(io, gatherer.get());
    testing::wait_until(
        [&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        "the exchange",
        [&] {
          io.restart();
          io.run_one_for(std::chrono::milliseconds(5));
          // A controller that never answers: let the 200 ms limit pass once the request waits.
          if (clocks->next_sleep_ends_in() == Duration::from_millis(200) && stalled)
            clocks->advance(Duration::from_millis(200));
        });
    return outcome.get();
  }
  bool stalled = false;
};

constexpr std::string_view kDocumentPath = "/api/v1/attested-document/kerberos";
const std::string kBody = R"({"signature":"s","document":"d","extra":[1,2]})";

TEST(KerberosExchange, AuthenticatesMutuallyBeforeReadingTheDocument) {
  auto stub = MetadataStub::start();
  const std::string answer = "WWW-Authenticate: Negotiate " + encode_base64("server-token") +
                             "\r\nContent-Type: application/json\r\n";
  stub->reply("GET", std::string(kDocumentPath), {.header_lines = answer, .body = kBody});
  Exchange e;
  auto document = e.run("http://" + stub->host() + "/base/path/?q=1#frag");
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(*document, (KerberosAssessment{"d", "s"}));
  EXPECT_THAT(e.contexts->targets, ::testing::ElementsAre("HTTP/127.0.0.1@KESTRO.TEST"));
  EXPECT_THAT(e.contexts->answers, ::testing::ElementsAre("server-token"));
  auto requests = stub->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kDocumentPath);  // no query carried over
  EXPECT_EQ(requests[0].header("authorization"), "Negotiate " + encode_base64("client-token"));
}

TEST(KerberosExchange, ControllerRepliesThatFailTheExchange) {
  const std::string good = encode_base64("server-token");
  struct Case {
    std::string name;
    Reply reply;
    std::string error;                 // the start of the error text
    std::vector<std::string> answers;  // the tokens the context was given
  } cases[] = {
      {"no header",
       {.body = kBody},
       "WWW-Authenticate header missing when retrieving Kerberos attested document",
       {}},
      {"scheme alone",
       {.header_lines = "WWW-Authenticate: Negotiate\r\n", .body = kBody},
       "Token is missing from WWW-Authenticate header",
       {}},
      {"two spaces: an empty token",
       {.header_lines = "WWW-Authenticate: Negotiate  " + good + "\r\n", .body = kBody},
       "Unable to complete the Kerberos security context: unable to complete security context",
       {""}},
      {"another scheme word is not compared",
       {.header_lines = "WWW-Authenticate: Kerberos " + good + "\r\n", .body = kBody},
       "",
       {}},
      {"url-safe base64",
       {.header_lines = "WWW-Authenticate: Negotiate c2VydmVyLXRva2Vu_w==\r\n", .body = kBody},
       "Token in WWW-Authenticate header is not valid base64: ",
       {}},
      {"unpadded base64",
       {.header_lines = "WWW-Authenticate: Negotiate c2VydmVyLXRva2VuMQ\r\n", .body = kBody},
       "Token in WWW-Authenticate header is not valid base64: ",
       {}},
      {"not visible ASCII",
       {.header_lines = "WWW-Authenticate: Negotiate \xc3\xa9" + good + "\r\n", .body = kBody},
       "WWW-Authenticate header contains invalid characters: ",
       {}},
      {"garbage token",
       {.header_lines = "WWW-Authenticate: Negotiate " + encode_base64("garbage") + "\r\n",
        .body = kBody},
       "Unable to complete the Kerberos security context: unable to complete security context",
       {"garbage"}},
      {"401 with a challenge",
       {.status = 401, .header_lines = "WWW-Authenticate: Negotiate " + good + "\r\n"},
       "Error when retrieving Kerberos attested document from Agent Controller. Status code: 401",
       {}},
      {"a redirect is not followed",
       {.status = 302, .header_lines = "Location: http://127.0.0.1:1/elsewhere\r\n"},
       "Error when retrieving Kerberos attested document from Agent Controller. Status code: 302",
       {}},
      {"body without signature",
       {.header_lines = "WWW-Authenticate: Negotiate " + good + "\r\n",
        .body = R"({"document":"d"})"},
       "Unable to parse Kerberos attested document: missing field `signature`",
       {"server-token"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = MetadataStub::start();
    stub->reply("GET", std::string(kDocumentPath), c.reply);
    Exchange e;
    auto document = e.run("http://" + stub->host());
    if (c.error.empty()) {
      EXPECT_TRUE(document.has_value());
      continue;
    }
    ASSERT_FALSE(document.has_value());
    EXPECT_THAT(document.error().message(), StartsWith(c.error));
    EXPECT_EQ(e.contexts->answers, c.answers);
    // The tokens never appear in an error text.
    EXPECT_THAT(document.error().message(),
                ::testing::Not(HasSubstr(encode_base64("client-token"))));
  }
}

TEST(KerberosExchange, FailuresBeforeAndAroundTheRequest) {
  {
    Exchange e;  // no domain: no context, no request
    auto document = e.run("http://127.0.0.1:9/", fail("No results returned"));
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().message(),
              "Failed to gather the domain of the host: No results returned");
    EXPECT_TRUE(e.contexts->targets.empty());
  }
  {
    Exchange e;
    auto document = e.run("mailto:controller");
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().message(), "Agent Control URL does not contain a host");
  }
  {
    auto stub = MetadataStub::start();  // a controller that never answers
    stub->reply("GET", std::string(kDocumentPath), {.hold_before_head = true});
    Exchange e;
    e.stalled = true;
    auto document = e.run("http://" + stub->host());
    ASSERT_FALSE(document.has_value());
    EXPECT_THAT(document.error().message(),
                StartsWith("Timeout reached when retrieving Kerberos attested document from the "
                           "Agent Controller: "));
    stub->release();
  }
  {
    Exchange e;  // nothing listens on the port
    const uint16_t port = testing::free_loopback_port();
    auto document = e.run(fmt::format("http://127.0.0.1:{}/", port));
    ASSERT_FALSE(document.has_value());
    EXPECT_THAT(document.error().message(),
                StartsWith("Unable to retrieve Kerberos attested document from the Agent "
                           "Controller: "));
  }
}

// --- The gathering step -----------------------------------------------------------------------------

class CountingGatherer final : public KerberosAssessmentGathering {
 public:
  Gathered<KerberosAssessment> get() override {
    ++calls;
    co_return outcome;
  }
  Result<KerberosAssessment> outcome = fail("down");
  int calls = 0;
};

struct Step {
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::shared_ptr<AssessmentCache> cache = AssessmentCache::create(clocks);
  RwLocked<RetryBackoff> gate{std::make_unique<RetryBackoff>(clocks)};
  CountingGatherer gatherer;

  Result<std::optional<KerberosAssessment>> gather() {
    return run_awaitable(gather_kerberos_attested_document(*cache, gate, gatherer));
  }
};

// 2026-03-01T00:00:00Z, the fake wall clock's start.
constexpr int64_t kStartSecs = 1772323200;

KerberosAssessment expiring_at(int64_t secs) {
  return {encode_base64(fmt::format(R"({{"expiresAt":{}}})", secs)), "sig"};
}

TEST(KerberosStep, ServesTheCacheUntilTheDocumentExpires) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  Step s;
  s.gatherer.outcome = expiring_at(kStartSecs + 60);
  auto first = s.gather();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, expiring_at(kStartSecs + 60));
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre(HasSubstr(
                                "INFO kestro_assessment::gather - Getting Kestro Kerberos "
                                "assessment.")));
  // Until the expiry (inclusive) no exchange and no log line, even with the controller down.
  s.gatherer.outcome = fail("down");
  logs.clear();
  s.clocks->advance(Duration::from_secs(60));
  auto cached = s.gather();
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  EXPECT_EQ(s.gatherer.calls, 1);
  EXPECT_TRUE(logs.lines().empty());
  s.clocks->advance(Duration::from_secs(1));
  auto lapsed = s.gather();
  ASSERT_FALSE(lapsed.has_value());
  EXPECT_EQ(lapsed.error().message(), "down");
  EXPECT_EQ(s.gatherer.calls, 2);
}

TEST(KerberosStep, FailuresSpaceTheAttempts) {
  Step s;
  // Failures at 0 s, 1 s and 3 s: waits of 1 s, 2 s, then 4 s.
  EXPECT_FALSE(s.gather().has_value());
  s.clocks->advance(Duration::from_secs(1));
  EXPECT_FALSE(s.gather().has_value());
  s.clocks->advance(Duration::from_secs(2));
  EXPECT_FALSE(s.gather().has_value());
  EXPECT_EQ(s.gatherer.calls, 3);
  s.clocks->advance(Duration::from_secs(3));  // 6 s: skipped, no error
  auto skipped = s.gather();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, std::nullopt);
  EXPECT_EQ(s.gatherer.calls, 3);
  s.clocks->advance(Duration::from_secs(1));  // 7 s: tried
  s.gatherer.outcome = expiring_at(kStartSecs + 3600);
  auto tried = s.gather();
  ASSERT_TRUE(tried.has_value() && tried->has_value());
  EXPECT_EQ(s.gatherer.calls, 4);
}

TEST(KerberosStep, DocumentsWithoutUsableExpiryAreUsedButNotCached) {
  const KerberosAssessment cases[] = {
      {encode_base64(R"({"expiresAt":"soon"})"), "sig"},
      expiring_at(-5),
      expiring_at(9223372036854775807),
  };
  for (const auto& document : cases) {
    SCOPED_TRACE(document.document);
    testing::LogCapture logs(log::LevelFilter::Error);
    Step s;
    s.gatherer.outcome = document;
    auto first = s.gather();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(**first, document);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("ERROR kestro_assessment::gather - Failed to write "
                                           "Kerberos attestation data to cache: "));
    // Not cached: the next run asks again (the last attempt succeeded, so at once).
    auto second = s.gather();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(s.gatherer.calls, 2);
  }
  testing::LogCapture logs(log::LevelFilter::Error);
  Step s;
  s.gatherer.outcome = cases[0];
  (void)s.gather();
  EXPECT_THAT(logs.lines().at(0),
              HasSubstr("Failed to write Kerberos attestation data to cache: Retrieving expiration "
                        "from Kerberos attestation document failed, skipping attestation-document "
                        "caching: No field 'expiresAt' in decoded JSON"));
}

}  // namespace
}  // namespace kestro::assessment
