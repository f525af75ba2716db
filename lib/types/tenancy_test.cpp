#include "types/tenancy.hpp"
#include "types/tenancy_json.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "types/user_agent.hpp"

namespace kestro::types {
namespace {

namespace asio = boost::asio;

TEST(Tenancy, BuildsHostNamesFromTheTextsAsGiven) {
  Tenancy t{"Acme", "us.kestro.io."};
  EXPECT_EQ(t.ec_url(), "https://Acme.ec.us.kestro.io.");
  EXPECT_EQ(t.ec_url_with_trailing_slash(), "https://Acme.ec.us.kestro.io./");
  EXPECT_EQ(t.api_url(), "https://Acme.api.us.kestro.io.");
  EXPECT_EQ(t.id_url(), "https://Acme.id.us.kestro.io.");
  EXPECT_EQ(debug_string(t), "Tenancy { tenant: \"Acme\", stack_domain: \"us.kestro.io.\" }");
}

TEST(Tenancy, RootCaBaseDropsTheFirstLabelOfTheStackDomain) {
  struct Case {
    const char* stack_domain;
    const char* expected;
  };
  const Case cases[] = {
      {"a.b.c", "https://t.b.c"}, {"us.kestro.io", "https://t.kestro.io"},
      {"io", "https://t."},       // one label: empty parent
      {"", "https://t."},         // empty: the same
      {".b.c", "https://t.b.c"},  // the empty first piece is the one dropped
      {"a..b", "https://t..b"},   // doubled dot: the parent starts with "."
      {"a.b.", "https://t.b."},   // trailing dot kept
      {".", "https://t."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Tenancy{"t", c.stack_domain}.root_ca_base_url()), c.expected) << c.stack_domain;
  }
}

TEST(JoinIssuerPath, RemovesOnlyTrailingSlashes) {
  struct Case {
    const char* issuer;
    const char* expected;
  };
  const char* path = "/.well-known/openid-configuration";
  const Case cases[] = {
      {"https://i.example", "https://i.example/.well-known/openid-configuration"},
      {"https://i.example/", "https://i.example/.well-known/openid-configuration"},
      {"https://i.example//", "https://i.example/.well-known/openid-configuration"},
      {"https://i.example/ ", "https://i.example/ /.well-known/openid-configuration"},
      {"///", "/.well-known/openid-configuration"},
      {"", "/.well-known/openid-configuration"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_issuer_path(c.issuer, path), c.expected) << c.issuer;
}

TEST(UserAgent, StartsAsKestroAndIsReplacedBySetUserAgent) {
  asio::io_context io;
  std::vector<UserAgent> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        seen.push_back(co_await get_user_agent());
        co_await set_user_agent("KestroDesktop");
        seen.push_back(co_await get_user_agent());
        co_await set_user_agent("Kestro");  // back to the initial value for later tests
        seen.push_back(co_await get_user_agent());
      },
      asio::detached);
  io.run();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (UserAgent{"Kestro/1.35.6259", false}));
  EXPECT_EQ(seen[0].value.size(), 16u);
  EXPECT_EQ(seen[1], (UserAgent{"KestroDesktop/1.35.6259", false}));
  EXPECT_EQ(seen[2], seen[0]);
}

TEST(UserAgentDeathTest, AnInvalidProductNameStopsTheProcess) {
  EXPECT_DEATH(
      {
        asio::io_context io;
        asio::co_spawn(io, set_user_agent("bad\nname"), asio::detached);
        io.run();
      },
      "Failure to interpret as an HTTP header value\\.");
}

TEST(Tenancy, SerialisedFormIsAnObjectOfTenantAndStackDomain) {
  Tenancy t{"Acme \"one\"", "us.kestro.io"};
  EXPECT_EQ(to_json(t), R"({"tenant":"Acme \"one\"","stack_domain":"us.kestro.io"})");
  auto back = tenancy_from_json(to_json(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  struct Case {
    const char* text;
    const char* error;  // empty: reads as {"a", "b"}
  } cases[] = {
      {R"({"stack_domain":"b","x":[1],"tenant":"a"})", ""},
      {R"({"tenant":"a"})", "missing field `stack_domain` at line 1 column 14"},
      {R"({"tenant":"a","stack_domain":5})",
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"tenant":"a","tenant":"a","stack_domain":"b"})",
       "duplicate field `tenant` at line 1 column 22"},
      {R"("a")", "invalid type: string \"a\", expected struct Tenancy at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto r = tenancy_from_json(c.text);
    if (*c.error == 0) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, (Tenancy{"a", "b"}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestro::types
