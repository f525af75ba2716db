#include "types/collect_chain.hpp"

#include <gtest/gtest.h>

namespace kestro::types {
namespace {

HttpPath path(std::string_view text) { return HttpPath::try_from(text).value(); }
IdentityAsJson refine(std::string_view p) { return IdentityAsJson{path(p)}; }

class CollectChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(headers_.append("x-token", R"({"inner":"{\"deep\":7}","plain":"v"})").has_value());
    ASSERT_TRUE(headers_.append("x-plain", "abc").has_value());
  }
  http::HeaderMap headers_;
  const std::string body_ = R"({"data":{"json":"{\"a\":{\"b\":[1,2]}}","n":42,"t":true}})";
};

TEST_F(CollectChain, EvaluatesBaseThenRefinementsInOrder) {
  struct Case {
    HttpCollectRequest chain;
    bool ok;
    std::string expected;
  };
  const std::string kBase = "Error processing first request in ordered request chain: ";
  const std::vector<Case> cases = {
      {{HeaderAsText{"x-plain"}, {}}, true, "abc"},
      {{BodyAsJson{path("data.n")}, {}}, true, "42"},
      {{BodyAsJson{path("data.t")}, {}}, true, "true"},
      {{HeaderAsText{"x-token"}, {refine("plain")}}, true, "v"},
      // A JSON document held as a string is refined by the next step.
      {{HeaderAsText{"x-token"}, {refine("inner"), refine("deep")}}, true, "7"},
      {{BodyAsJson{path("data.json")}, {refine("a")}}, true, R"({"b":[1,2]})"},
      {{BodyAsJson{path("data.json")}, {refine("a.b")}}, true, "[1,2]"},
      {{BodyAsJson{path("data.json")}, {refine("a.b"), refine("0")}},
       false,
       "Error collecting path 0 from JSON body: Couldn't find 0 in JSON"},
      {{HeaderAsText{"x-missing"}, {refine("a")}},
       false,
       kBase + "Header x-missing not found in response"},
      {{BodyAsJson{path("data.zz")}, {}},
       false,
       kBase + "Error collecting path data.zz from JSON body: Couldn't find data.zz in JSON"},
      {{HeaderAsAWSSignatureV4AccessKeyId{"x-plain"}, {}},
       false,
       kBase + "Header is not a valid AWS SigV4 format or is incomplete."},
      // A plain header value is not JSON; the later refinement never runs.
      {{HeaderAsText{"x-plain"}, {refine("a"), refine("b")}},
       false,
       "Error collecting path a from JSON body: Couldn't parse JSON string: "},
      {{HeaderAsText{"x-token"}, {refine("missing.x"), refine("b")}},
       false,
       "Error collecting path missing.x from JSON body: Couldn't find missing.x in JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto r = c.chain.collect_from_response(headers_, body_);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_TRUE(r.error().message().starts_with(c.expected)) << r.error().message();
    }
  }
}

HttpCollectRequest chain(size_t refinements) {
  HttpCollectRequest c{HeaderAsText{"x-token"}, {}};
  for (size_t i = 0; i < refinements; ++i) c.refinement_requests.push_back(refine("a"));
  return c;
}

TEST(ResponseQuery, PresenceRulesInOrder) {
  struct Case {
    bool value, multi, with;
    std::optional<uint64_t> duration;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {true, false, false, 60, std::nullopt},
      {false, true, false, 0, std::nullopt},
      {true, false, true, std::nullopt, std::nullopt},
      {false, false, false, std::nullopt,
       "ResponseQuery must specify either value_collect or value_collect_multi"},
      {false, false, true, 5,
       "ResponseQuery must specify either value_collect or value_collect_multi"},
      {true, true, false, std::nullopt,
       "ResponseQuery must have exactly one of value_collect or value_collect_multi, not both"},
      {true, false, false, std::nullopt,
       "ResponseQuery must specify either cache_with or cache_duration"},
      {false, true, true, 5,
       "ResponseQuery must have exactly one of cache_with or cache_duration, not both"},
  };
  for (const auto& c : cases) {
    ResponseQueryUnchecked q{"Bearer $TOKEN", std::nullopt, std::nullopt, std::nullopt, c.duration};
    if (c.value) q.value_collect = chain(0);
    if (c.multi) q.value_collect_multi = chain(2);
    if (c.with) q.cache_with = chain(0);
    auto r = ResponseQuery::try_from(q);
    ASSERT_EQ(r.has_value(), !c.error) << c.error.value_or("");
    if (c.error) {
      EXPECT_EQ(r.error().message(), *c.error);
      continue;
    }
    EXPECT_EQ(r->field_template, "Bearer $TOKEN");
    EXPECT_EQ(r->value_collect, c.value ? chain(0) : chain(2));
    if (c.with) {
      EXPECT_EQ(std::get<HttpCollectRequest>(r->cache_with), chain(0));
    } else {
      EXPECT_EQ(std::get<uint64_t>(r->cache_with), *c.duration);
    }
  }
}

TEST(ResponseQuery, ConversionBackChoosesKeysByShape) {
  // Read from "valueCollect" holding two requests: written back under "valueCollectMulti".
  ResponseQueryUnchecked read{"$T", chain(1), std::nullopt, std::nullopt, 300};
  ResponseQuery q = ResponseQuery::try_from(read).value();
  ResponseQueryUnchecked back = ResponseQueryUnchecked::from(q);
  EXPECT_EQ(back, (ResponseQueryUnchecked{"$T", std::nullopt, chain(1), std::nullopt, 300}));
  EXPECT_EQ(ResponseQuery::try_from(back).value(), q);

  ResponseQuery single{"$T", chain(0), ResponseQueryCache(chain(0))};
  EXPECT_EQ(ResponseQueryUnchecked::from(single),
            (ResponseQueryUnchecked{"$T", chain(0), std::nullopt, chain(0), std::nullopt}));
  EXPECT_EQ(ResponseQuery::try_from(ResponseQueryUnchecked::from(single)).value(), single);
}

}  // namespace
}  // namespace kestro::types
