#include "types/net_collect_value.hpp"

#include <gtest/gtest.h>

namespace kestro::types {
namespace {

HttpPath path(std::string_view text) { return HttpPath::try_from(text).value(); }

TEST(JsonValueAtPath, Table) {
  struct Case {
    std::string document;
    std::string path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"b":"x"}})", "a.b", "x"},
      {R"({"a":{"b":"\u00e9\n\"q\""}})", "a.b", "\xC3\xA9\n\"q\""},
      {R"({"a":{"b":null}})", "a.b", std::nullopt},
      {R"({"a":[{"b":1}]})", "a.b", std::nullopt},
      {R"({"a":{"b":{"d":1,"c":true}}})", "a.b", R"({"c":true,"d":1})"},
      {R"({"a":{"b":2.5}})", "a.b", "2.5"},
      {R"({"a":{"b":2.50}})", "a.b", "2.5"},
      {R"({"a":{"b":1E2}})", "a.b", "100.0"},
      {R"({"a":{"b":[18446744073709551616, -0, 1e20, 7]}})", "a.b",
       "[1.8446744073709552e+19,-0.0,1e+20,7]"},
      {R"({"a":{"b":[1, "x", {"z":null}]}})", "a.b", R"([1,"x",{"z":null}])"},
      {R"({"a":{"b":false}})", "a.b", "false"},
      {R"({"a":{"B":1}})", "a.b", std::nullopt},
      {R"({"a":{"b":1}})", "a", R"({"b":1})"},
      {R"([1,2])", "0", std::nullopt},
      {R"("a")", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " " + c.path);
    auto doc = json::parse_json_value(c.document);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(json_value_at_path(*doc, path(c.path)), c.expected);
  }
}

TEST(CollectIdentityValue, ParsesTheWholeTextThenWalks) {
  struct Case {
    std::string text;
    std::string path;
    bool ok;
    std::string expected;  // value, or the start of the message
  };
  const std::vector<Case> cases = {
      {" \t\r\n{\"a\":42}\n ", "a", true, "42"},
      {R"({"a":"x"})", "a", true, "x"},
      {R"({"a":null})", "a", false, "Couldn't find a in JSON"},
      {R"({"b":1})", "a", false, "Couldn't find a in JSON"},
      {R"({"a":{"b":1}})", "a.c", false, "Couldn't find a.c in JSON"},
      {R"({"a":1} {"a":2})", "a", false, "Couldn't parse JSON string: "},
      {"Bearer abc", "a", false, "Couldn't parse JSON string: "},
      {"", "a", false, "Couldn't parse JSON string: "},
      {"{\"a\":\"\xFF\"}", "a", false, "Couldn't parse JSON string: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = collect_identity_value(path(c.path), c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_TRUE(r.error().message().starts_with(c.expected)) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.expected.size() - 1);
    }
  }
  // The reader's own text, position included, follows the prefix.
  EXPECT_EQ(collect_identity_value(path("a"), "").error().message(),
            "Couldn't parse JSON string: " + json::parse_json_value("").error().message());
}

TEST(CollectHeaderText, LookupAndCharacterCheck) {
  http::HeaderMap headers;
  for (auto [name, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"content-type", "application/json"},
           {"x-api-key", "first"},
           {"X-API-KEY", "second"},
           {"x-empty", ""},
           {"x-tab", "a\tb ~"},
           {"x-high", "caf\xC3\xA9"},
           {"x-ctl", "a\x7F"},
           {"x-bin", "a\x01"}}) {
    ASSERT_TRUE(headers.append(name, value).has_value()) << name;
  }
  struct Case {
    std::string name;
    bool ok;
    std::string expected;  // the value, or the message
  };
  const std::string kConvert = " to string: failed to convert header to a str";
  const std::vector<Case> cases = {
      {"X-Api-Key", true, "first"},
      {"x-empty", true, ""},
      {"x-tab", true, "a\tb ~"},
      {"x-missing", false, "Header x-missing not found in response"},
      {"x-api-key ", false, "Header x-api-key  not found in response"},
      {"", false, "Header  not found in response"},
      {"x-high", false, "Error converting header x-high" + kConvert},
      {"x-ctl", false, "Error converting header x-ctl" + kConvert},
      {"x-bin", false, "Error converting header x-bin" + kConvert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = collect_header_text(c.name, headers);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.expected);
  }
}

TEST(CollectNonIdentityValue, EachKind) {
  http::HeaderMap headers;
  ASSERT_TRUE(headers.append("x-api-key", "k1").has_value());
  ASSERT_TRUE(
      headers
          .append(
              "authorization",
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date, Signature=5d672d79c15b13162d9279b0855cfba6789a8"
              "edb4c82c400e06b5924a6f2b5d7")
          .has_value());
  ASSERT_TRUE(headers.append("x-bad-auth", "Bearer abc").has_value());
  const std::string body = R"({"token":{"value":"t0k","n":null},"list":[1]})";

  struct Case {
    NonIdentityHttpCollectRequest request;
    std::string body;
    bool ok;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {HeaderAsText{"X-API-KEY"}, body, true, "k1"},
      {HeaderAsText{"x-missing"}, body, false, "Header x-missing not found in response"},
      {HeaderAsAWSSignatureV4AccessKeyId{"Authorization"}, body, true, "AKIDEXAMPLE"},
      {HeaderAsAWSSignatureV4AccessKeyId{"x-bad-auth"}, body, false,
       "Header is not a valid AWS SigV4 format or is incomplete."},
      {HeaderAsAWSSignatureV4AccessKeyId{"x-nope"}, body, false,
       "Header x-nope not found in response"},
      {BodyAsJson{path("token.value")}, body, true, "t0k"},
      {BodyAsJson{path("token")}, body, true, R"({"n":null,"value":"t0k"})"},
      {BodyAsJson{path("token.n")}, body, false,
       "Error collecting path token.n from JSON body: Couldn't find token.n in JSON"},
      {BodyAsJson{path("list.0")}, body, false,
       "Error collecting path list.0 from JSON body: Couldn't find list.0 in JSON"},
      {BodyAsJson{path("a")}, "not json", false,
       "Error collecting path a from JSON body: Couldn't parse JSON string: "},
  };
  for (const auto& c : cases) {
    auto r = collect_non_identity_value(c.request, headers, c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.expected;
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_TRUE(r.error().message().starts_with(c.expected)) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace kestro::types
