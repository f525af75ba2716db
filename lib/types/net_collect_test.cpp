#include "types/net_collect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/types_error.hpp"

namespace kestro::types {
namespace {

HttpPath path(std::string_view text) { return HttpPath::try_from(text).value(); }

TEST(HttpPath, SplitsAtEveryDotAndRefusesEmptySegments) {
  auto abc = HttpPath::try_from("a.b.c");
  ASSERT_TRUE(abc.has_value());
  EXPECT_EQ(abc->segments, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(abc->text(), "a.b.c");
  EXPECT_EQ(http_path_into_text(*abc), "a.b.c");
  EXPECT_EQ(path("x-api-key").segments.size(), 1u);
  EXPECT_EQ(HttpPath{}.text(), "");

  for (std::string bad : {"", "a.", ".a", "a..b", ".", "a.b."}) {
    auto r = HttpPath::try_from(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(),
              "HttpPaths must not contain empty segments, but the provided path is '" + bad + "'");
  }
}

TEST(HttpPath, TenThousandSegments) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += (i ? ".s" : "s");
  auto p = HttpPath::try_from(text);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->segments.size(), 10000u);
  EXPECT_EQ(p->text(), text);
}

TEST(CollectEnumerations, JsonNamesAreExact) {
  EXPECT_EQ(collect_location_from_json("http.header"), CollectLocation::Header);
  EXPECT_EQ(collect_location_from_json("http.body"), CollectLocation::Body);
  EXPECT_EQ(collect_location_from_json("http.identity"), CollectLocation::Identity);
  EXPECT_EQ(collect_location_from_json("http.headers"), std::nullopt);
  EXPECT_EQ(collect_location_from_json("HTTP.HEADER"), std::nullopt);
  EXPECT_EQ(data_format_from_json("aws.signature.v4.accessKeyId"),
            DataFormat::AwsSignatureV4AccessKeyId);
  EXPECT_EQ(data_format_from_json("aws.signature.v4.accesskeyid"), std::nullopt);
  EXPECT_EQ(display_name(CollectLocation::Identity), "identity");
  EXPECT_EQ(json_name(CollectLocation::Identity), "http.identity");
  EXPECT_EQ(display_name(DataFormat::Json), "json");
}

TEST(ValidateHttpCollectRequest, Matrix) {
  using L = CollectLocation;
  using F = DataFormat;
  struct Case {
    L type;
    F format;
    std::string path;  // "" stands for a path without segments
    std::variant<std::string, ValidatedHttpCollectRequest> expected;  // message or result
  };
  const std::string kBodyFormat =
      "Body collect requests must have a json format, but provided format was ";
  const std::string kIdentityFormat =
      "Identity collect requests must have a json format, but provided format was ";
  const std::string kHeaderFormat =
      "Header collect requests must have a text or aws sigv4 format, but provided format was ";
  const std::vector<Case> cases = {
      {L::Header, F::Text, "x-api-key", NonIdentityHttpCollectRequest(HeaderAsText{"x-api-key"})},
      {L::Header, F::Text, "X-Api-Key", NonIdentityHttpCollectRequest(HeaderAsText{"X-Api-Key"})},
      {L::Header, F::AwsSignatureV4AccessKeyId, "authorization",
       NonIdentityHttpCollectRequest(HeaderAsAWSSignatureV4AccessKeyId{"authorization"})},
      {L::Header, F::Json, "x", kHeaderFormat + "json"},
      {L::Header, F::Text, "a.b",
       std::string("Expected a single segment for HTTP header collect request, but provided "
                   "path was a.b")},
      // The segment count is checked before the format.
      {L::Header, F::Json, "a.b",
       std::string("Expected a single segment for HTTP header collect request, but provided "
                   "path was a.b")},
      {L::Body, F::Json, "a.b.c", NonIdentityHttpCollectRequest(BodyAsJson{path("a.b.c")})},
      {L::Body, F::Text, "a", kBodyFormat + "text"},
      {L::Body, F::AwsSignatureV4AccessKeyId, "a", kBodyFormat + "aws.signature.v4.accessKeyId"},
      {L::Identity, F::Json, "token.value", IdentityAsJson{path("token.value")}},
      {L::Identity, F::Text, "a", kIdentityFormat + "text"},
      {L::Identity, F::AwsSignatureV4AccessKeyId, "a",
       kIdentityFormat + "aws.signature.v4.accessKeyId"},
      // No segments is reported first, whatever the rest.
      {L::Header, F::Json, "",
       std::string("Non-empty path to data required for valid HTTP collect requests")},
      {L::Body, F::Text, "",
       std::string("Non-empty path to data required for valid HTTP collect requests")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(json_name(c.type)) + " " + std::string(json_name(c.format)) + " " +
                 c.path);
    HttpCollectRequestUnchecked raw{c.type, c.format, c.path.empty() ? HttpPath{} : path(c.path)};
    auto r = validate_http_collect_request(raw);
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *message);
      EXPECT_TRUE(r.error().is(TypesError::CollectRequest));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, std::get<ValidatedHttpCollectRequest>(c.expected));
      // Converting back gives the request that was validated.
      EXPECT_EQ(HttpCollectRequestUnchecked::from_validated(*r), raw);
    }
  }
}

TEST(ValidatedHttpCollectRequest, NarrowingAndDebugRendering) {
  ValidatedHttpCollectRequest header = NonIdentityHttpCollectRequest(HeaderAsText{"x-api-key"});
  auto r = require_identity_collect_request(header);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Expected an identity HTTP collect request, found NonIdentity(\n"
            "    HeaderAsText(\n"
            "        \"x-api-key\",\n"
            "    ),\n"
            ")");
  EXPECT_EQ(require_non_identity_collect_request(header).value(),
            NonIdentityHttpCollectRequest(HeaderAsText{"x-api-key"}));

  ValidatedHttpCollectRequest identity = IdentityAsJson{path("a.b")};
  auto n = require_non_identity_collect_request(identity);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(),
            "Expected a non-identity HTTP collect request, found Identity(\n"
            "    IdentityAsJson(\n"
            "        HttpPath {\n"
            "            segments: [\n"
            "                \"a\",\n"
            "                \"b\",\n"
            "            ],\n"
            "        },\n"
            "    ),\n"
            ")");
  EXPECT_EQ(require_identity_collect_request(identity).value(), IdentityAsJson{path("a.b")});

  EXPECT_EQ(debug_string(NonIdentityHttpCollectRequest(BodyAsJson{path("tok\"en")})),
            "NonIdentity(\n"
            "    BodyAsJson(\n"
            "        HttpPath {\n"
            "            segments: [\n"
            "                \"tok\\\"en\",\n"
            "            ],\n"
            "        },\n"
            "    ),\n"
            ")");
  EXPECT_EQ(
      debug_string(NonIdentityHttpCollectRequest(HeaderAsAWSSignatureV4AccessKeyId{"a\\b\n\x01"})),
      "NonIdentity(\n"
      "    HeaderAsAWSSignatureV4AccessKeyId(\n"
      "        \"a\\\\b\\n\\u{1}\",\n"
      "    ),\n"
      ")");
}

TEST(CollectedHttpData, FromRequestKeepsTypeAndPath) {
  auto item = CollectedHttpData::from_request(
      NonIdentityHttpCollectRequest(HeaderAsAWSSignatureV4AccessKeyId{"authorization"}),
      std::nullopt);
  EXPECT_EQ(item.type, CollectLocation::Header);
  EXPECT_EQ(item.path, path("authorization"));
  EXPECT_EQ(item.value, std::nullopt);
  auto body = CollectedHttpData::from_request(IdentityAsJson{path("a.b")}, "v");
  EXPECT_EQ(body, (CollectedHttpData{CollectLocation::Identity, path("a.b"), "v"}));
}

TEST(CollectedHttpData, JsonFormKeepsDeclarationOrder) {
  struct Case {
    CollectedHttpData item;
    std::string json;
  };
  const std::vector<Case> cases = {
      {CollectedHttpData::from_request(
           NonIdentityHttpCollectRequest(HeaderAsAWSSignatureV4AccessKeyId{"authorization"}),
           std::nullopt),
       R"({"type":"http.header","path":"authorization","value":null})"},
      {{CollectLocation::Body, path("a.b"), "x\"\n"},
       R"({"type":"http.body","path":"a.b","value":"x\"\n"})"},
      {{CollectLocation::Identity, path("z"), ""},
       R"({"type":"http.identity","path":"z","value":""})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::JsonWriter w(out, json::NumberForm::source_text);
    c.item.write_json(w);
    EXPECT_EQ(out, c.json);
  }
  std::string list;
  json::JsonWriter w(list, json::NumberForm::source_text);
  w.begin_array();
  cases[0].item.write_json(w);
  cases[2].item.write_json(w);
  w.end_array();
  EXPECT_EQ(list, "[" + cases[0].json + "," + cases[2].json + "]");
}

}  // namespace
}  // namespace kestro::types
