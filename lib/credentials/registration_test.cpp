#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include "credentials/registration.hpp"
#include "fake_clocks.hpp"
#include "log_capture.hpp"
#include "loopback_server.hpp"
#include "run_awaitable.hpp"
#include "test_ca.hpp"

namespace kestro::credentials {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

controlplane::CloudAccessToken token(std::string text) {
  controlplane::KestroIdpAccessToken t;
  t.access_token = std::move(text);
  return controlplane::CloudAccessToken(std::move(t));
}

// Answers from a script; the last answer repeats. Records the monotonic time of every call.
class ScriptedTokens final : public controlplane::TokenProviding {
 public:
  using Answer = Result<std::optional<controlplane::CloudAccessToken>>;
  ScriptedTokens(std::shared_ptr<testing::FakeClocks> clocks, std::deque<Answer> script)
      : clocks_(std::move(clocks)), script_(std::move(script)) {}
  asio::awaitable<Answer> try_get_token() override {
    calls.push_back(clocks_->monotonic_now());
    Answer a = script_.front();
    if (script_.size() > 1) script_.pop_front();
    co_return a;
  }
  std::vector<MonotonicTime> calls;

 private:
  std::shared_ptr<testing::FakeClocks> clocks_;
  std::deque<Answer> script_;
};

class MockRegistrant final : public Registrant {
 public:
  MockRegistrant(std::shared_ptr<testing::FakeClocks> clocks, size_t failures)
      : clocks_(std::move(clocks)), failures_(failures) {}
  asio::awaitable<Status> register_agent(std::string url, const controlplane::CloudAccessToken& t,
                                         Duration timeout) override {
    attempts.push_back(clocks_->monotonic_now());
    urls.push_back(url);
    tokens.push_back(t.access_token());
    EXPECT_EQ(timeout, Duration::from_secs(5));
    if (failures_ > 0) {
      --failures_;
      co_return fail("non-success status code from Kestro Cloud");
    }
    co_return Status{};
  }
  std::vector<MonotonicTime> attempts;
  std::vector<std::string> urls;
  std::vector<std::string> tokens;

 private:
  std::shared_ptr<testing::FakeClocks> clocks_;
  size_t failures_;
};

// Runs `task` to its end on the test thread, moving the fake clocks one second whenever it
// waits only on them. `settled` tells when the task waits on the clocks alone.
void drive(
    asio::io_context& io, testing::FakeClocks& clocks, asio::awaitable<void> task,
    const std::function<bool()>& settled = [] { return true; }) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(2ms);
    io.restart();
    io.poll();
    if (clocks.pending_sleeps() > 0 && settled()) clocks.advance(Duration::from_secs(1));
  }
  if (done.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish";
    return;
  }
  done.get();
}

std::vector<int64_t> seconds_between(const std::vector<MonotonicTime>& times) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < times.size(); ++i) {
    out.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(times[i] - times[i - 1]).count());
  }
  return out;
}

const auto kTenancy = std::make_shared<const types::Tenancy>(types::Tenancy{"acme", "kestro.test"});

TEST(Registration, BodyHasSortedKeysAndTheBuildRevision) {
  EXPECT_THAT(
      registration_body(),
      ::testing::MatchesRegex(
          R"(\{"assessment":\{"gitSha":"[0-9a-f]{40}","version":"1\.35\.6259"\},"id":0\})"));
  EXPECT_EQ(registration_url(*kTenancy), "https://acme.api.kestro.test/api/agents");
}

TEST(Registration, TokenProviderFailuresBackOffOneTwoFourFour) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  testing::LogCapture logs(log::LevelFilter::Debug, clocks);
  std::deque<ScriptedTokens::Answer> script;
  for (int i = 0; i < 5; ++i) script.push_back(std::unexpected(Error("token store is empty")));
  script.push_back(std::optional<controlplane::CloudAccessToken>(token("t-1")));
  auto tokens = std::make_shared<ScriptedTokens>(clocks, script);
  MockRegistrant registrant(clocks, 0);
  asio::io_context io;
  int notified = 0;
  drive(io, *clocks,
        run_registration(
            tokens, [&] { return ++notified, true; }, kTenancy, registrant,
            RegistrationSettings{clocks, registration_url}));
  EXPECT_THAT(seconds_between(tokens->calls), ElementsAre(1, 2, 4, 4, 4));
  ASSERT_EQ(registrant.attempts.size(), 1u);
  EXPECT_EQ(registrant.urls[0], "https://acme.api.kestro.test/api/agents");
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(is_agent_registered());
  auto text = logs.text();
  EXPECT_THAT(
      text,
      HasSubstr("ERROR kestro_cloud_registration::registration - Registration failed. Will attempt "
                "to register again. Error token store is empty"));
  EXPECT_THAT(
      text,
      HasSubstr("INFO kestro_cloud_registration::registration - Agent registered with tenant acme "
                "and stack kestro.test"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("no active receivers")));
}

TEST(Registration, WaitsForATokenEveryTwoSecondsAndRetriesEveryTwoSecondsWithAFreshToken) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  testing::LogCapture logs(log::LevelFilter::Debug, clocks);
  std::deque<ScriptedTokens::Answer> script(3, std::optional<controlplane::CloudAccessToken>());
  script.push_back(std::optional<controlplane::CloudAccessToken>(token("t-1")));
  script.push_back(std::optional<controlplane::CloudAccessToken>(token("t-2")));
  auto tokens = std::make_shared<ScriptedTokens>(clocks, script);
  MockRegistrant registrant(clocks, 3);
  asio::io_context io;
  drive(io, *clocks,
        run_registration(
            tokens, [] { return false; }, kTenancy, registrant,
            RegistrationSettings{clocks, registration_url}));
  // The token is fetched again before every attempt, so an outage that outlasts the first
  // token's life ends with the provider's next one.
  EXPECT_THAT(seconds_between(tokens->calls), ElementsAre(2, 2, 2, 2, 2, 2));
  EXPECT_THAT(seconds_between(registrant.attempts), ElementsAre(2, 2, 2));
  EXPECT_THAT(registrant.tokens, ElementsAre("t-1", "t-2", "t-2", "t-2"));
  auto lines = logs.lines();
  auto count = [&](std::string_view needle) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != l.npos; });
  };
  EXPECT_EQ(count("DEBUG kestro_cloud_registration::registration - Waiting for token"), 3);
  EXPECT_EQ(
      count(
          "WARN kestro_cloud_registration::registration - Failed to register the Tavel component: "
          "non-success status code from Kestro Cloud"),
      3);
  EXPECT_EQ(
      count("INFO kestro_cloud_registration::registration - Retrying Tavel component registration"),
      3);
  EXPECT_EQ(
      count(
          "WARN kestro_cloud_registration::registration - Failed to send registration success: no "
          "active receivers"),
      1);
}

// --- CloudRegistrant against a loopback HTTPS stub ---------------------------------------------------

struct Stub {
  testing::TestCa ca;
  testing::TempDir dir;
  std::string root_path = dir.write("root.pem", ca.certificate_pem()).string();
  std::shared_ptr<std::vector<testing::HttpRequest>> seen =
      std::make_shared<std::vector<testing::HttpRequest>>();
  std::shared_ptr<std::deque<testing::HttpResponse>> answers =
      std::make_shared<std::deque<testing::HttpResponse>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::unique_ptr<testing::LoopbackServer> server = testing::LoopbackServer::tls(
      testing::make_server_tls_context(ca.issue_for({"127.0.0.1"})),
      [seen = seen, answers = answers,
       mutex = mutex](testing::LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
        std::function<testing::HttpResponse(const testing::HttpRequest&)> handler =
            [seen, answers, mutex](const testing::HttpRequest& r) {
              std::lock_guard lock(*mutex);
              seen->push_back(r);
              testing::HttpResponse a = answers->front();
              if (answers->size() > 1) answers->pop_front();
              return a;
            };
        co_await testing::serve_http(s, handler);
      });
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(server->port()) + "/api/agents";
  }
  size_t requests() const {
    std::lock_guard lock(*mutex);
    return seen->size();
  }
};

TEST(CloudRegistrant, ThreeFailuresThenSuccessOverHttps) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  testing::LogCapture logs(log::LevelFilter::Info, clocks);
  Stub stub;
  for (int i = 0; i < 3; ++i) stub.answers->push_back(testing::text_response(503, "busy"));
  stub.answers->push_back(testing::text_response(201, "created"));
  auto tokens = std::make_shared<ScriptedTokens>(
      clocks, std::deque<ScriptedTokens::Answer>{
                  std::optional<controlplane::CloudAccessToken>(token("tok-abc"))});
  // The exchanges' own time-outs run on clocks that never move: advancing the retry delays while
  // an attempt is still connecting must not time that attempt out.
  CloudRegistrant registrant(stub.root_path, std::make_shared<testing::FakeClocks>());
  asio::io_context io;
  std::string url = stub.url();
  auto failures_logged = [&] {
    auto lines = logs.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Failed to register the Tavel component") != l.npos;
    }));
  };
  // Advance only once the failed attempt has been logged.
  drive(
      io, *clocks,
      run_registration(tokens, nullptr, kTenancy, registrant,
                       RegistrationSettings{clocks, [url](const types::Tenancy&) { return url; }}),
      [&] { return failures_logged() == stub.requests() && stub.requests() > 0; });

  ASSERT_EQ(stub.seen->size(), 4u);
  for (const auto& r : *stub.seen) {
    EXPECT_EQ(r.method_string(), "POST");
    EXPECT_EQ(r.target(), "/api/agents");
    EXPECT_EQ(r[boost::beast::http::field::authorization], "Bearer tok-abc");
    EXPECT_EQ(r[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(r.body(), registration_body());
  }
  // content-type comes before authorization.
  std::vector<std::string> names;
  for (const auto& f : stub.seen->at(0)) names.emplace_back(f.name_string());
  auto ct = std::find(names.begin(), names.end(), "content-type");
  auto au = std::find(names.begin(), names.end(), "authorization");
  EXPECT_LT(ct, au);
  auto lines = logs.lines();
  auto count = [&](std::string_view needle) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != l.npos; });
  };
  EXPECT_EQ(
      count("WARN kestro_cloud_registration::registration - Registration unsuccessful: 503 busy"),
      3);
  EXPECT_EQ(
      count("Failed to register the Tavel component: non-success status code from Kestro Cloud"),
      3);
  EXPECT_EQ(count("Retrying Tavel component registration"), 3);
  EXPECT_EQ(count("Attempting to register the Tavel component"), 4);
  EXPECT_EQ(count("Agent registered with tenant acme and stack kestro.test"), 1);
  EXPECT_EQ(count("tok-abc"), 0);
}

TEST(CloudRegistrant, SingleAttempts) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  Stub stub;
  CloudRegistrant registrant(stub.root_path, clocks);
  auto attempt = [&](std::string url) {
    return testing::run_awaitable(
        registrant.register_agent(std::move(url), token("t"), Duration::from_secs(5)));
  };
  {
    stub.answers->push_back(testing::text_response(202, "accepted, with a body"));
    EXPECT_TRUE(attempt(stub.url()));
  }
  {
    // Warnings off: the body of a failure is not read and no line is written.
    testing::LogCapture logs(log::LevelFilter::Error, clocks);
    stub.answers->clear();
    stub.answers->push_back(testing::text_response(500, "broken"));
    auto r = attempt(stub.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "non-success status code from Kestro Cloud");
    EXPECT_EQ(logs.text(), "");
  }
  {
    CloudRegistrant missing_cert(stub.dir.path().string() + "/absent.pem", clocks);
    auto r = testing::run_awaitable(
        missing_cert.register_agent(stub.url(), token("t"), Duration::from_secs(5)));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(),
                ::testing::StartsWith("Failed to load certificate for registration: "));
  }
  {
    // Without the test CA the server's certificate is refused.
    CloudRegistrant untrusting(std::nullopt, clocks);
    auto r = testing::run_awaitable(
        untrusting.register_agent(stub.url(), token("t"), Duration::from_secs(5)));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(),
                ::testing::StartsWith("Error when attempting to register the Tavel component: "));
  }
}

TEST(CloudRegistrant, AServerThatNeverAnswersTimesOutAfterFiveSeconds) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  testing::TestCa ca;
  testing::TempDir dir;
  auto root = dir.write("root.pem", ca.certificate_pem()).string();
  std::atomic<bool> got{false};
  auto server = testing::LoopbackServer::tls(
      testing::make_server_tls_context(ca.issue_for({"127.0.0.1"})),
      [&got](testing::LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
          boost::system::error_code ec;
          co_await s.async_read_some(asio::buffer(buf),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          got = true;
        }
      });
  CloudRegistrant registrant(root, clocks);
  asio::io_context io;
  Status result;
  auto task = [&]() -> asio::awaitable<void> {
    result = co_await registrant.register_agent(
        "https://127.0.0.1:" + std::to_string(server->port()) + "/api/agents", token("t"),
        kRegistrationTimeout);
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(2ms);
  }
  clocks->advance(Duration::from_secs(4));
  io.restart();
  io.poll();
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  clocks->advance(Duration::from_secs(1));
  while (done.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(2ms);
  }
  done.get();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("Error when attempting to register the Tavel component: "));
  EXPECT_THAT(result.error().message(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace kestro::credentials
