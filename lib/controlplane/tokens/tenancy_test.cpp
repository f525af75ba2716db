#include <unistd.h>

#include "controlplane/tokens/tenancy_resolution.hpp"

#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/tokens/token_provider.hpp"
#include "controlplane/tokens/trusted_domains.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

TEST(TenancyFromIssuer, SplitsTheHostAtTheFirstIdLabel) {
  struct Case {
    const char* issuer;
    const char* tenant;  // null: unrecognized
    const char* stack;
  };
  for (const Case& c : std::vector<Case>{
           {"https://acme.id.eu.kestro.io/x", "acme", "eu.kestro.io"},
           {"https://acme.id.eu.kestro.io:8443/path?q#f", "acme", "eu.kestro.io"},
           {"http://acme.id.kestro.io", "acme", "kestro.io"},
           {"https://a.b.id.c.id.d", "a.b", "c.id.d"},
           {"https://ACME.ID.EU.Kestro.IO", "acme", "eu.kestro.io"},
           {"https://bücher.id.example.com", "xn--bcher-kva", "example.com"},
           {"https://acme.id.bücher.example", "acme", "xn--bcher-kva.example"},
           {"https://user:pw@acme.id.x.y/", "acme", "x.y"},
           {"https://.id.kestro.io", nullptr, nullptr},
           {"https://acme.id.", nullptr, nullptr},
           {"https://acme.kestro.io", nullptr, nullptr},
           {"https://acmeid.kestro.io", nullptr, nullptr},
           {"https://10.0.0.1", nullptr, nullptr},
           {"https://[::1]", nullptr, nullptr},
           {"acme.id.kestro.io", nullptr, nullptr},
           {"", nullptr, nullptr},
           {"mailto:acme.id.x", nullptr, nullptr},
       }) {
    SCOPED_TRACE(c.issuer);
    auto t = tenancy_from_issuer(c.issuer);
    if (c.tenant) {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->tenant, c.tenant);
      EXPECT_EQ(t->stack_domain, c.stack);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), std::string("unrecognized token issuer: ") + c.issuer);
    }
  }
}

TEST(TokenEndpointUrl, ReplacesOnlyThePath) {
  auto url = url::Url::parse("https://u:p@acme.id.x.y:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(token_endpoint_url(*url), "https://u:p@acme.id.x.y:8443/api/token?q=1#frag");
  EXPECT_EQ(token_endpoint_url(*url::Url::parse("https://[::1]")), "https://[::1]/api/token");
}

// Answers from a script: an error, no token, or a token with the given issuer.
class ScriptedProvider final : public TokenProviding {
 public:
  explicit ScriptedProvider(std::vector<std::optional<std::string>> script, bool errors = false)
      : script_(std::move(script)), errors_(errors) {}
  asio::awaitable<Result<std::optional<CloudAccessToken>>> try_get_token() override {
    ++calls;
    size_t i = std::min(calls - 1, script_.size() - 1);
    if (errors_ && !script_[i]) co_return fail("credential daemon unreachable");
    if (!script_[i]) co_return std::optional<CloudAccessToken>();
    co_return std::optional<CloudAccessToken>(CloudAccessToken(
        KestroIdpAccessToken{"secret-token-text", UtcSeconds{}, {*script_[i], 0}}));
  }
  size_t calls = 0;

 private:
  std::vector<std::optional<std::string>> script_;
  bool errors_;
};

// Runs resolve_tenancy to its end; returns the waits it made, in seconds.
std::vector<uint64_t> waits_until_resolved(ScriptedProvider& provider, Duration max_backoff,
                                           size_t max_attempts,
                                           std::shared_ptr<const types::Tenancy>& out) {
  asio::io_context io;
  auto clocks = std::make_shared<testing::FakeClocks>();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await resolve_tenancy(clocks, max_backoff, provider);
      },
      asio::detached);
  std::vector<uint64_t> waits;
  auto start = clocks->monotonic_now();
  for (size_t attempt = 0; attempt < max_attempts && !out; ++attempt) {
    io.restart();
    io.poll();
    if (out) break;
    // Step the clock a second at a time to find when the sleep ends.
    auto before = clocks->monotonic_now();
    size_t calls = provider.calls;
    while (provider.calls == calls) {
      clocks->advance(Duration::from_secs(1));
      io.restart();
      io.poll();
    }
    waits.push_back(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clocks->monotonic_now() - before)
            .count()));
  }
  (void)start;
  return waits;
}

TEST(ResolveTenancy, BacksOffUntilATokenYieldsATenancy) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  ScriptedProvider provider(
      {std::nullopt, std::nullopt, std::nullopt, "https://acme.id.eu.kestro.io"});
  std::shared_ptr<const types::Tenancy> tenancy;
  auto waits = waits_until_resolved(provider, Duration::from_secs(15), 10, tenancy);
  EXPECT_EQ(waits, (std::vector<uint64_t>{1, 2, 4}));
  ASSERT_TRUE(tenancy);
  EXPECT_EQ(*tenancy, (types::Tenancy{"acme", "eu.kestro.io"}));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          "DEBUG kestro_controlplane::tenancy - Unable to determine tenancy until an authentication token is obtained"));
  EXPECT_THAT(
      lines[3],
      HasSubstr("Reconstructed tenancy from token; Tenant: acme; Stack domain: eu.kestro.io"));
}

TEST(ResolveTenancy, ErrorsAndBadIssuersGrowTheWaitToTheMaximum) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  ScriptedProvider provider(
      {std::nullopt, "https://nowhere.example", "https://nowhere.example",
       "https://nowhere.example", "https://nowhere.example", std::nullopt, "https://t.id.s.d"},
      true);
  std::shared_ptr<const types::Tenancy> tenancy;
  auto waits = waits_until_resolved(provider, Duration::from_secs(10), 10, tenancy);
  EXPECT_EQ(waits, (std::vector<uint64_t>{1, 2, 4, 8, 10, 10}));
  ASSERT_TRUE(tenancy);
  EXPECT_EQ(tenancy->tenant, "t");
  std::string text = logs.text();
  EXPECT_THAT(
      text,
      HasSubstr(
          "ERROR kestro_controlplane::tenancy - Failed to fetch token for tenancy resolution: credential daemon unreachable"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "ERROR kestro_controlplane::tenancy - Failed to resolve tenancy: unrecognized token issuer: https://nowhere.example"));
  EXPECT_EQ(text.find("secret-token-text"), std::string::npos);
}

TEST(TrustedDomains, IssuerHostsAgainstDomainAndAddressEntries) {
  auto entries = parse_trusted_domains({"Example.COM", "10.1.2.3", "[2001:db8::1]", "bücher.de"});
  ASSERT_TRUE(entries) << entries.error().message();
  TrustedDomains domains = TrustedDomains::exactly(*entries);
  struct Case {
    const char* issuer;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{
           {"https://example.com", true},
           {"http://example.com:8080/realms/x", true},
           {"https://a.b.example.com/", true},
           {"https://EXAMPLE.com", true},
           {"https://notexample.com", false},
           {"https://example.com.evil.net", false},
           {"https://example.co", false},
           {"ftp://example.com", false},
           {"wss://example.com", false},
           {"example.com", false},
           {"", false},
           {"https://xn--bcher-kva.de", true},
           {"https://shop.bücher.de", true},
           {"https://10.1.2.3:9000", true},
           {"https://10.1.2.4", false},
           {"https://0x0a010203", true},  // the same IPv4 address, written in hexadecimal
           {"https://[2001:db8::1]/x", true},
           {"https://[2001:db8:0:0:0:0:0:1]", true},
           {"https://[2001:db8::2]", false},
           {"https://[::ffff:10.1.2.3]", false},  // an IPv4 entry never matches an IPv6 host
           {"https://1.example.com", true},
       }) {
    SCOPED_TRACE(c.issuer);
    EXPECT_EQ(is_trusted_issuer(domains, c.issuer), c.trusted);
  }
  // A domain entry never matches an address that ends with its text.
  auto numeric = parse_trusted_domains({"2.3"});
  ASSERT_TRUE(numeric);
  EXPECT_FALSE(is_trusted_issuer(TrustedDomains::exactly(*numeric), "https://10.1.2.3"));
  EXPECT_FALSE(is_trusted_issuer(TrustedDomains::exactly({}), "https://example.com"));
  EXPECT_FALSE(parse_trusted_domains({"exa mple.com"}));
}

TEST(TrustedDomains, BuiltInEntriesComeFirst) {
  TrustedDomains plain(std::vector<TrustedEntry>{});
  ASSERT_EQ(plain.entries().size(), 2u);
  EXPECT_TRUE(is_trusted_issuer(plain, "https://acme.id.eu.kestro.io"));
  EXPECT_TRUE(is_trusted_issuer(plain, "https://acme.id.kestro.dev"));
  EXPECT_FALSE(is_trusted_issuer(plain, "https://acme.id.example.com"));
  TrustedDomains extended(*parse_trusted_domains({"example.com", "example.com"}));
  ASSERT_EQ(extended.entries().size(), 4u);
  EXPECT_EQ(std::get<url::Domain>(extended.entries()[0]).name, "kestro.io");
  EXPECT_TRUE(is_trusted_issuer(extended, "https://acme.id.example.com"));
  EXPECT_EQ(untrusted_issuer_error("https://x").message(),
            "Issuer https://x not found in trusted domains");
}

TEST(LoadPemCertificate, ReadsAFileAndChecksItHoldsACertificate) {
  auto missing = load_pem_certificate("/nonexistent/ca.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto directory = load_pem_certificate("/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Failed to read file: Is a directory (os error 21)");
  std::string path = ::testing::TempDir() + "/not_a_cert-" + std::to_string(::getpid()) + ".pem";
  std::ofstream(path) << "hello";
  auto garbage = load_pem_certificate(path);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), HasSubstr("Failed to parse PEM: "));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kestro::controlplane
