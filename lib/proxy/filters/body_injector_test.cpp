// BodyInjector's failure records: a directive without a usable content type, a credential the
// resolution cannot give, and each body it cannot read, decode, parse, edit or re-encode. After
// every failure the body goes on as the client sent it (or, after a failed read, empty).

#include "proxy/filters/body_injector.hpp"

#include <gtest/gtest.h>

#include "proxy/exchange/body_codec.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::failure;
using testing::Recorded;

// A body whose size is not known ahead (a chunked upload).
class UnsizedBody final : public http::Body {
 public:
  explicit UnsizedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override {
    if (done_) co_return http::EndOfStream{};
    done_ = true;
    co_return http::DataFrame{bytes_};
  }

 private:
  std::string bytes_;
  bool done_ = false;
};

// A body of a known size whose connection breaks after its first bytes.
class CutBody final : public http::Body {
 public:
  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override {
    if (sent_) co_return fail("connection reset");
    sent_ = true;
    co_return http::DataFrame{"{\"au"};
  }
  http::SizeHint size_hint() const override { return {20, 20}; }

 private:
  bool sent_ = false;
};

constexpr std::string_view kJson = R"("contentType":"application/json",)";
constexpr std::string_view kForm = R"("contentType":"application/x-www-form-urlencoded",)";
constexpr std::string_view kSecretAt =
    R"("body":[{"value":"$SECRET","action":"replace","path":"auth.key"}])";

struct Case {
  std::string name;
  std::string inject;  // the members of the directive's inject record
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<http::BodyPtr()> body;
  Recorded expected;
  std::string body_after;
  std::vector<std::string> logged;  // warnings and errors
};

http::BodyPtr bytes(std::string text) { return http::memory_body(std::move(text)); }

TEST(BodyInjector, RecordsEachFailureWithItsExceptionReasonAndSeverity) {
  const auto not_applicable = McpException(AccessPolicyExceptionCode::CredentialNotApplicable);
  const std::string json_body = R"({"auth":{"key":"mine"}})";
  const std::string too_large(kBodyIntrospectionLimit + 1, 'a');
  const std::vector<Case> cases = {
      {"no content type",
       std::string(kSecretAt),
       {},
       [&] { return bytes(json_body); },
       failure(not_applicable, "Directive is missing content type. Unable to parse request body.",
               EventSeverity::Warning),
       json_body,
       {"ERROR Directive is missing content type. Unable to parse request body."}},
      {"an unsupported content type",
       R"("contentType":"text/plain",)" + std::string(kSecretAt),
       {},
       [&] { return bytes(json_body); },
       failure(not_applicable,
               "Directive contains an unsupported content type: text/plain. Unable to parse "
               "request body.",
               EventSeverity::Warning),
       json_body,
       {"ERROR Directive contains an unsupported content type: text/plain. Unable to parse request body."}},
      {"a credential the resolution has not",
       std::string(kJson) + R"("body":[{"value":"$OTHER","action":"replace","path":"auth.key"}])",
       {},
       [&] { return bytes(json_body); },
       failure(McpException(TavelApiExceptionCode::CredentialUnavailable),
               "Missing workload credential: OTHER", EventSeverity::Error),
       json_body,
       {"ERROR Resolve variables failed: Missing workload credential: OTHER"}},
      {"an unknown content coding",
       std::string(kJson) + std::string(kSecretAt),
       {{"content-encoding", "br"}},
       [&] { return bytes(json_body); },
       failure(not_applicable,
               "Kestro was unable to decode the request body: unsupported content encoding: br",
               EventSeverity::Warning),
       json_body,
       {"ERROR Could not parse the HTTP body: Kestro was unable to decode the request body: unsupported content encoding: br"}},
      {"a body of unknown size",
       std::string(kJson) + std::string(kSecretAt),
       {},
       [&] { return std::make_unique<UnsizedBody>(json_body); },
       failure(not_applicable,
               "Request body size unknown. No body introspection/injection attempted by Kestro.",
               EventSeverity::Warning),
       json_body,
       {"ERROR Could not parse the HTTP body: Request body size unknown. No body introspection/injection attempted by Kestro."}},
      {"a body over the introspection limit",
       std::string(kJson) + std::string(kSecretAt),
       {},
       [&] { return bytes(too_large); },
       failure(not_applicable,
               "Request body size exceeded Kestro's introspection size. No body "
               "introspection/injection attempted.",
               EventSeverity::Warning),
       too_large,
       {"ERROR Could not parse the HTTP body: Request body size exceeded Kestro's introspection size. No body introspection/injection attempted."}},
      {"a body that fails to arrive",
       std::string(kJson) + std::string(kSecretAt),
       {},
       [] { return std::make_unique<CutBody>(); },
       failure(not_applicable, "Kestro unable to read body: connection reset.",
               EventSeverity::Error),
       "",
       {"ERROR Could not parse the HTTP body: Kestro unable to read body: connection reset."}},
      {"gzip that is not",
       std::string(kJson) + std::string(kSecretAt),
       {{"content-encoding", "gzip"}},
       [&] { return bytes(json_body); },
       failure(not_applicable,
               "Kestro was unable to decode the request body: incorrect header check.",
               EventSeverity::Warning),
       json_body,
       {"ERROR Could not parse the HTTP body: Kestro was unable to decode the request body: incorrect header check."}},
      {"JSON that does not parse",
       std::string(kJson) + std::string(kSecretAt),
       {},
       [] { return bytes("{\"auth\":"); },
       failure(not_applicable, "Kestro unable to parse JSON in the request body.",
               EventSeverity::Warning),
       "{\"auth\":",
       {"ERROR Could not parse the HTTP body: Kestro unable to parse JSON in the request body."}},
      {"a JSON filter without a path",
       std::string(kJson) + R"("body":[{"value":"$SECRET","action":"replace"}])",
       {},
       [&] { return bytes(json_body); },
       failure(not_applicable,
               "Tried modifying a JSON body without a 'path' field in the body filter",
               EventSeverity::Error),
       json_body,
       {"ERROR Could not parse the HTTP body: Tried modifying a JSON body without a 'path' field in the body filter"}},
      {"a form filter without a path",
       std::string(kForm) + R"("body":[{"value":"$SECRET","action":"replace"}])",
       {},
       [] { return bytes("a=1"); },
       failure(not_applicable, "Tried modifying a body without a 'path' field in the body filter",
               EventSeverity::Error),
       "a=1",
       {"ERROR Could not parse the HTTP body: Tried modifying a body without a 'path' field in the body filter"}},
      {"written",
       std::string(kJson) + std::string(kSecretAt),
       {},
       [&] { return bytes(json_body); },
       testing::injected(),
       R"({"auth":{"key":"s3cret"}})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyInjector filter(std::make_shared<testing::MapCredentials>(
        std::map<std::string, std::string>{{"SECRET", "s3cret"}}));
    testing::FilterExchange exchange;
    exchange.context.set_directive(testing::make_directive(
        {.extra_target = fmt::format(R"(,"filters":{{"inject":{{"http":{{{}}}}}}})", c.inject)}));
    auto headers = c.headers;
    headers.emplace_back("content-type", "application/json");
    exchange.request("http://localhost/p", headers, {}, "POST").body = c.body();
    testing::ProblemLog log;
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(log.lines(), c.logged);
    ASSERT_TRUE(exchange.message.request);
    auto sent = kestro::testing::run_awaitable(http::collect_body(*exchange.message.request->body));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->data == c.body_after) << sent->data.substr(0, 200);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
