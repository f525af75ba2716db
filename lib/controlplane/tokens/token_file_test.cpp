#include <unistd.h>

#include "controlplane/tokens/token_file.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/tokens/test_tokens.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

constexpr const char* kJwt = "aGVhZA.cGF5bG9hZA.c2ln";

std::string entry(const char* token = kJwt, int version = 1, const char* type = "Bearer") {
  return fmt::format(
      R"({{"version":{},"accessToken":"{}","tokenType":"{}","expiresIn":3600,"extra":[1]}})",
      version, token, type);
}

class TokenFileTest : public ::testing::Test {
 protected:
  std::string path = ::testing::TempDir() + "/tokens-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
  void write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  void TearDown() override { std::filesystem::remove(path); }
};

TEST_F(TokenFileTest, EntriesAreCheckedOneByOne) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  write("{\"A\":" + entry() + ",\"B\":" + entry(kJwt, 2) + ",\"C\":" + entry(kJwt, 1, "bearer") +
        ",\"D\":" + entry("a.b") + ",\"E\":" + entry("a.b.") + "}");
  auto loaded = load_token_file(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(loaded->contains("A"));
  EXPECT_TRUE(loaded->contains("E"));  // an empty third part is a JWT shape
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          "ERROR kestro_controlplane::connection::token::file_fetcher::file_token - Skipping invalid tenant 'B' entry in token file '" +
          path +
          "': Unsupported token version: found 2, expected 1. This tenant will not receive tokens until the file is fixed."));
  EXPECT_THAT(lines[1], HasSubstr("Unexpected token type: found 'bearer', expected 'Bearer'"));
  EXPECT_THAT(lines[2], HasSubstr("'D' entry"));
  EXPECT_THAT(
      lines[3],
      HasSubstr(
          "WARN kestro_controlplane::connection::token::file_fetcher::file_token - Loaded token file '" +
          path + "': valid=2, invalid=3"));
  EXPECT_EQ(logs.text().find("a.b"), std::string::npos);  // no token text in any line
}

TEST_F(TokenFileTest, WholeFileFailures) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  struct Case {
    std::string text;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"A\":" + entry(kJwt, 3) + ",\"B\":" + entry("x y.z.w") + "}",
            "No valid tenant entries found in token file '" + path + "': invalid=2"},
           {R"({"A":{"version":1,"accessToken":"a.b.c","tokenType":"Bearer"}})",
            "Unable to parse token file '" + path + "': "},
           {"[]", "Unable to parse token file '" + path + "': "},
       }) {
    write(c.text);
    auto loaded = load_token_file(path);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().message(), HasSubstr(c.message));
  }
  auto missing = load_token_file(path + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Unable to read token file '" + path +
                                           ".missing': No such file or directory (os error 2)");
  logs.clear();
  write("{}");
  auto empty = load_token_file(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_THAT(
      logs.text(),
      HasSubstr(
          "WARN kestro_controlplane::connection::token::file_fetcher::file_token - Token file '" +
          path + "' contains no tenant entries"));
}

TEST_F(TokenFileTest, RefresherTicksEverySixtySecondsAndKeepsTheCacheOnAnEmptyFile) {
  testing::LogCapture logs(log::LevelFilter::Error);
  // Declared before the runtime: the finished task still touches its slot on the worker thread.
  asio::cancellation_signal stop;
  auto runtime = Runtime::create({1, 2});
  ASSERT_TRUE(runtime);
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto cache = std::make_shared<TokenFileCache>();
  write("{\"A\":" + entry() + ",\"B\":" + entry() + "}");
  auto done = spawn_token_refresher((*runtime)->executor(), clocks, path, cache,
                                    asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  clocks->wait_until_sleeping(1);
  EXPECT_EQ(cache->size(), 0u);  // nothing read at the start
  clocks->advance(Duration::from_secs(59));
  EXPECT_EQ(cache->size(), 0u);
  clocks->advance(Duration::from_secs(1));
  clocks->wait_until_sleeping(1);
  EXPECT_EQ(cache->size(), 2u);

  write("{\"A\":" + entry() + "}");  // B disappears
  clocks->advance(Duration::from_secs(60));
  clocks->wait_until_sleeping(1);
  EXPECT_EQ(cache->size(), 1u);

  write("{}");  // an empty file keeps the cached tenants
  clocks->advance(Duration::from_secs(60));
  clocks->wait_until_sleeping(1);
  EXPECT_EQ(cache->size(), 1u);
  write("not json");  // so does a failing reload
  clocks->advance(Duration::from_secs(60));
  clocks->wait_until_sleeping(1);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_TRUE(cache->entry("A"));

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR kestro_controlplane::connection::token::file_fetcher ["));
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          "] - Token file '" + path +
          "' reloaded as empty while 1 tenant(s) were cached; keeping cached tokens instead of wiping them"));
  EXPECT_THAT(lines[1], HasSubstr("ERROR kestro_controlplane::token_refresher ["));
  EXPECT_THAT(lines[1], HasSubstr("] - Failed to reload token file: Unable to parse token file '" +
                                  path + "': "));
  EXPECT_THAT(lines[1], HasSubstr(". This will be retried in 60 seconds."));

  asio::post((*runtime)->executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
  done.wait();
  runtime->reset();
  clocks.reset();
}

constexpr const char* kSecret = "file-token-secret-0123456789abcd";

std::string hs_jwks() {
  return fmt::format(R"({{"keys":[{{"kty":"oct","kid":"k1","k":"{}"}}]}})",
                     test_tokens::b64url(kSecret));
}

std::string file_token(const std::string& claims,
                       const char* header = R"({"alg":"HS256","kid":"k1"})") {
  return test_tokens::hs_token("HS256", kSecret, header, claims);
}

struct FetcherFixture {
  std::shared_ptr<TokenFileCache> cache = std::make_shared<TokenFileCache>();
  std::shared_ptr<SharedJwks> jwks = std::make_shared<SharedJwks>();
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();

  void put(const std::string& token, int64_t expires_in = 600) {
    TokenFileEntries entries;
    entries.emplace("acme", FileCloudAccessToken{1, token, "Bearer", expires_in});
    cache->replace("f", std::move(entries));
  }
  // The fetch's token text, or its error message.
  std::pair<bool, std::string> fetch(const std::string& tenant = "acme") {
    FileTokenFetcher fetcher(tenant, cache, jwks, TrustedDomains(std::vector<TrustedEntry>{}),
                             "agents", clocks);
    return testing::run_awaitable([&]() -> asio::awaitable<std::pair<bool, std::string>> {
      auto token = co_await fetcher.fetch_token();
      if (!token) co_return std::pair{false, token.error().message()};
      co_return std::pair{true, fmt::format("{}", token->expires_at().time_since_epoch().count())};
    }());
  }
};

TEST(FileTokenFetcher, ValidatesTheCachedTokenWithTheSharedKeysAndAudience) {
  FetcherFixture f;
  const int64_t now = test_tokens::kNow;
  std::string good = file_token(fmt::format(
      R"({{"aud":"agents","iss":"https://acme.id.eu.kestro.io","tenant":"acme","exp":{}}})",
      now + 3600));
  f.put(good);
  EXPECT_EQ(f.fetch(), (std::pair<bool, std::string>{false, "JWKS is not loaded!"}));
  f.jwks->set(*JwkSet::parse(hs_jwks()));
  EXPECT_EQ(f.fetch("other"), (std::pair<bool, std::string>{
                                  false, "Tenant 'other' token not found in shared token file"}));
  // Expires at base + expiresIn, moving with every fetch until "exp" caps it.
  EXPECT_EQ(f.fetch(), (std::pair<bool, std::string>{true, std::to_string(now + 600)}));
  f.clocks->advance(Duration::from_secs(3100));
  EXPECT_EQ(f.fetch(), (std::pair<bool, std::string>{true, std::to_string(now + 3600)}));

  struct Case {
    std::string token;
    std::string message;
  };
  const std::string prefix = "Unable to validate tenant 'acme' token: ";
  for (
      const Case& c : std::vector<Case>{
          {file_token(
               R"({"aud":"other","iss":"https://acme.id.eu.kestro.io","tenant":"acme","exp":9999999999})"),
           "invalid audience (expected audience: agents)"},
          {file_token(R"({"iss":"https://acme.id.eu.kestro.io","tenant":"acme","exp":9999999999})"),
           "missing required claim: aud"},
          {file_token(
               R"({"aud":"agents","iss":"https://evil.example","tenant":"acme","exp":9999999999})"),
           "Issuer https://evil.example not found in trusted domains"},
          {file_token(
               R"({"aud":"agents","iss":"https://acme.id.eu.kestro.io","tenant":"acme","exp":9999999999})",
               R"({"alg":"HS256"})"),
           "No kid in token"},
          {file_token(
               R"({"aud":"agents","iss":"https://acme.id.eu.kestro.io","tenant":"acme","exp":9999999999})",
               R"({"alg":"HS256","kid":"k2"})"),
           "No key with kid=k2 found in JWKS"},
          {test_tokens::flip_signature_byte(good), "invalid signature"},
      }) {
    f.put(c.token);
    EXPECT_EQ(f.fetch(), (std::pair<bool, std::string>{false, prefix + c.message}));
  }
}

}  // namespace
}  // namespace kestro::controlplane
