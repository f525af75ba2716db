#include "types/inject_filters.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "http/body.hpp"
#include "json/writer.hpp"
#include "types/types_error.hpp"

namespace kestro::types {
namespace {

const std::string kWrongFields = "Filter has the wrong number of fields, expected 2, found ";

TEST(NameValueFilters, FromMap) {
  auto h = HeaderFilter::try_from({{"action", "replace"}, {"Authorization", "Bearer $TOKEN"}});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, (HeaderFilter{"Authorization", "Bearer $TOKEN", InjectAction::Replace}));
  auto q = QueryParamFilter::try_from({{"action", "delete"}, {"", "x"}});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, (QueryParamFilter{"", "x", InjectAction::Delete}));
  EXPECT_EQ(HeaderFilter::try_from({{"action", "replace"}, {"action2", "v"}})->field_name,
            "action2");

  struct Case {
    TextMap map;
    std::string header_message;
    std::string query_message;
  };
  const std::vector<Case> cases = {
      {{}, kWrongFields + "0", kWrongFields + "0"},
      {{{"action", "replace"}}, kWrongFields + "1", kWrongFields + "1"},
      {{{"action", "replace"}, {"a", "1"}, {"b", "2"}}, kWrongFields + "3", kWrongFields + "3"},
      {{{"a", "1"}, {"b", "2"}},
       "HeaderFilter is missing 'action' field",
       "QueryParamFilter is missing 'action' field"},
      {{{"action", "Replace"}, {"a", "1"}},
       "Invalid inject action: 'Replace'",
       "Invalid inject action: 'Replace'"},
      {{{"action", " delete"}, {"a", "1"}},
       "Invalid inject action: ' delete'",
       "Invalid inject action: ' delete'"},
      {{{"action", ""}, {"a", "1"}}, "Invalid inject action: ''", "Invalid inject action: ''"},
  };
  for (const auto& c : cases) {
    auto hr = HeaderFilter::try_from(c.map);
    ASSERT_FALSE(hr.has_value());
    EXPECT_EQ(hr.error().message(), c.header_message);
    EXPECT_TRUE(hr.error().is(TypesError::FilterConversion));
    auto qr = QueryParamFilter::try_from(c.map);
    ASSERT_FALSE(qr.has_value());
    EXPECT_EQ(qr.error().message(), c.query_message);
  }
}

TEST(NameValueFilters, MapFormRoundTrips) {
  for (auto action : {InjectAction::Replace, InjectAction::Delete}) {
    HeaderFilter h{"X-Api-Key", "$K", action};
    TextMap map = HeaderFilter(h).into_map();
    EXPECT_EQ(map, (TextMap{{"X-Api-Key", "$K"}, {"action", std::string(display_name(action))}}));
    EXPECT_EQ(HeaderFilter::try_from(map).value(), h);
    QueryParamFilter q{"key", "$K", action};
    EXPECT_EQ(QueryParamFilter::try_from(QueryParamFilter(q).into_map()).value(), q);
  }
  // A filter named "action" loses its value to the action entry.
  TextMap map = HeaderFilter{"action", "v", InjectAction::Delete}.into_map();
  EXPECT_EQ(map, (TextMap{{"action", "delete"}}));
  EXPECT_EQ(HeaderFilter::try_from(map).error().message(), kWrongFields + "1");
}

TEST(BodyFilter, CreationRules) {
  struct Case {
    std::optional<std::string> value;
    InjectAction action;
    std::optional<std::string> path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::nullopt, InjectAction::Delete, std::nullopt,
       "BodyFilter requires a 'path' field to perform deletion"},
      {"v", InjectAction::Delete, std::nullopt,
       "BodyFilter requires a 'path' field to perform deletion"},
      {std::nullopt, InjectAction::Delete, "a.b", std::nullopt},
      {"ignored", InjectAction::Delete, "a.b", std::nullopt},
      {std::nullopt, InjectAction::Replace, "a.b",
       "BodyFilter requires a 'value' field to perform replacement"},
      {std::nullopt, InjectAction::Replace, std::nullopt,
       "BodyFilter requires a 'value' field to perform replacement"},
      {"v", InjectAction::Replace, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = BodyFilter::try_from({c.value, c.action, c.path});
    if (c.error) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().message(), *c.error);
    } else {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_EQ(f->value(), c.value);
      EXPECT_EQ(f->path(), c.path);
      EXPECT_EQ(f->action(), c.action);
    }
  }
  // A Replace filter without a path suits only text bodies.
  auto text_only = BodyFilter::create("v", std::nullopt, InjectAction::Replace).value();
  json::JsonValue body = json::JsonObject{};
  EXPECT_EQ(text_only.apply_to_json_body(body).error().message(),
            "Tried modifying a JSON body without a 'path' field in the body filter");
}

json::JsonValue parse(std::string_view text) { return json::parse_json_value(text).value(); }

TEST(BodyFilter, JsonBodyEdits) {
  struct Case {
    std::string body;
    InjectAction action;
    std::string path;
    std::string expected;
  };
  using A = InjectAction;
  const std::vector<Case> cases = {
      {R"({"a":{"b":1}})", A::Replace, "a.b", R"({"a":{"b":"v"}})"},
      {R"({"a":{"b":1}})", A::Replace, "a.c", R"({"a":{"b":1,"c":"v"}})"},
      {R"({})", A::Replace, "x", R"({"x":"v"})"},
      {R"({"b":1})", A::Replace, "a", R"({"a":"v","b":1})"},
      {R"({"a":5})", A::Replace, "a.b", R"({"a":5})"},
      {R"({})", A::Replace, "a.b", R"({})"},
      {R"({"a":{}})", A::Replace, "a.b.c", R"({"a":{}})"},
      {R"({"items":[{"id":1}]})", A::Replace, "items.0.id", R"({"items":[{"id":"v"}]})"},
      {R"({"items":[{"id":1}]})", A::Replace, "items.0", R"({"items":[{"id":1}]})"},
      {R"({"items":[{"id":1}]})", A::Replace, "items.01.id", R"({"items":[{"id":1}]})"},
      {R"({"items":[{"id":1}]})", A::Replace, "items.-.id", R"({"items":[{"id":1}]})"},
      {R"({"items":[{"id":1}]})", A::Replace, "items.1.id", R"({"items":[{"id":1}]})"},
      {R"({"a":1})", A::Replace, "", R"({"":"v","a":1})"},
      {R"({"a":{}})", A::Replace, "a.", R"({"a":{"":"v"}})"},
      {R"({"a":{}})", A::Replace, ".a", R"({"a":"v"})"},
      {R"({"a":{"":{"b":1}}})", A::Replace, "a..b", R"({"a":{"":{"b":"v"}}})"},
      // Pointer rules apply to the parent path; the last key is literal.
      {R"({"a/b":{"c":1}})", A::Replace, "a~1b.c", R"({"a/b":{"c":"v"}})"},
      {R"({"a":{"b":{"c":1}}})", A::Replace, "a/b.c", R"({"a":{"b":{"c":"v"}}})"},
      {R"({"a":{}})", A::Replace, "a.x~1y", R"({"a":{"x~1y":"v"}})"},
      {R"("text")", A::Replace, "a", R"("text")"},
      {R"(42)", A::Replace, "", R"(42)"},
      {R"(null)", A::Delete, "a", R"(null)"},
      {R"(true)", A::Replace, "a", R"(true)"},
      {R"([{"a":1}])", A::Replace, "x", R"([{"a":1}])"},
      {R"([{"a":1}])", A::Replace, "0.x", R"([{"a":1,"x":"v"}])"},
      {R"({"a":{"b":1,"c":2}})", A::Delete, "a.b", R"({"a":{"c":2}})"},
      {R"({"a":{"b":1}})", A::Delete, "a.z", R"({"a":{"b":1}})"},
      {R"({"a":1})", A::Delete, "a", R"({})"},
      // Numbers that are not touched keep their text.
      {R"({"id":123456789012345678901234567890,"r":1E2,"p":1.50,"n":-0,"t":"x"})", A::Replace, "t",
       R"({"id":123456789012345678901234567890,"n":-0,"p":1.50,"r":1E2,"t":"v"})"},
      {R"({"big":[18446744073709551616,0.1e-3],"gone":1})", A::Delete, "gone",
       R"({"big":[18446744073709551616,0.1e-3]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.path);
    auto filter = BodyFilter::create("v", c.path, c.action).value();
    json::JsonValue body = parse(c.body);
    ASSERT_TRUE(filter.apply_to_json_body(body).has_value());
    EXPECT_EQ(json::to_compact_json(body, json::NumberForm::source_text), c.expected);
  }
}

TEST(BodyFilter, LongPathsAndDeepBodies) {
  std::string path;
  for (int i = 0; i < 10000; ++i) path += i ? ".s" : "s";
  json::JsonValue body = parse(R"({"s":{"s":{"x":1}}})");
  ASSERT_TRUE(BodyFilter::create("v", path, InjectAction::Replace)->apply_to_json_body(body));
  EXPECT_EQ(json::to_compact_json(body, json::NumberForm::source_text), R"({"s":{"s":{"x":1}}})");
  // The deepest document the reader accepts, edited at its bottom.
  std::string deep, deep_path;
  for (int i = 0; i < 126; ++i) {
    deep += R"({"d":)";
    deep_path += "d.";
  }
  deep += "{}" + std::string(126, '}');
  json::JsonValue nested = parse(deep);
  ASSERT_TRUE(
      BodyFilter::create("v", deep_path + "k", InjectAction::Replace)->apply_to_json_body(nested));
  EXPECT_NE(json::to_compact_json(nested, json::NumberForm::source_text).find(R"({"k":"v"})"),
            std::string::npos);
}

TEST(BodyFilter, ReplaceValueIsAlwaysAString) {
  auto filter = BodyFilter::create("42", "n", InjectAction::Replace).value();
  json::JsonValue body = parse("{}");
  ASSERT_TRUE(filter.apply_to_json_body(body).has_value());
  EXPECT_EQ(json::to_compact_json(body, json::NumberForm::source_text), R"({"n":"42"})");
}

TEST(BodyFilter, TextBody) {
  auto replace = BodyFilter::create("abc", std::nullopt, InjectAction::Replace).value();
  struct Case {
    std::string body, expected;
  };
  const Case cases[] = {
      {"token=$T&id=$I", "token=abc&id=abc"},
      {"no variables", "no variables"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    ASSERT_TRUE(replace.apply_to_text_body(body).has_value());
    EXPECT_EQ(body, c.expected);
  }
  std::string body = "x=$A";
  ASSERT_TRUE(BodyFilter::create("$1", "p", InjectAction::Replace)->apply_to_text_body(body));
  EXPECT_EQ(body, "x=$1");

  auto del = BodyFilter::create(std::nullopt, "a", InjectAction::Delete).value();
  body = "x=$A";
  auto r = del.apply_to_text_body(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Unsupported action 'delete' for HTTP text body");
  EXPECT_EQ(body, "x=$A");
}

TEST(BodyFilter, TextBodyRewriteIsHeldToTheBodyLimit) {
  const std::string kTooLarge =
      "The HTTP text body would be larger than the body limit of 16777216 bytes once its "
      "template variables are replaced";
  struct Case {
    std::string name, body;
    size_t value_size;
    bool ok;
  };
  const Case cases[] = {
      {"one value filling the limit", "$x", http::kBodyLimit, true},
      {"text and value filling the limit", "a$x", http::kBodyLimit - 1, true},
      {"text beside a value of the whole limit", "a$x", http::kBodyLimit, false},
      // 1 MB of variables with a 4096-byte value would make 2 GiB.
      {"many variables, long value",
       std::string(1'000'000, '$') + "x" +
           [] {
             std::string s;
             for (int i = 0; i < 500'000; ++i) s += "$x";
             return s;
           }(),
       4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = BodyFilter::create(std::string(c.value_size, 'v'), "p", InjectAction::Replace);
    std::string body = c.body;
    auto r = filter->apply_to_text_body(body);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_LE(body.size(), http::kBodyLimit);
    } else {
      EXPECT_EQ(r.error().message(), kTooLarge);
      EXPECT_TRUE(r.error().is(TypesError::BodyEdit));
      EXPECT_EQ(body, c.body);  // untouched
    }
  }
}

TEST(BodyFilter, FiltersApplyInOrderStoppingAtTheFirstFailure) {
  std::vector<BodyFilter> filters = {
      BodyFilter::create("1", "a", InjectAction::Replace).value(),
      BodyFilter::create(std::nullopt, "b", InjectAction::Delete).value(),
      BodyFilter::create("3", "c", InjectAction::Replace).value(),
  };
  std::string body = "$X";
  Status s;
  for (const auto& f : filters) {
    s = f.apply_to_text_body(body);
    if (!s) break;
  }
  EXPECT_EQ(body, "1");
  EXPECT_FALSE(s.has_value());
}

TEST(JsonPointerFromPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "/a"}, {"a.b", "/a/b"}, {"a..b", "/a//b"}, {".", "//"}, {"a/b.c", "/a/b/c"},
  };
  for (const auto& [path, pointer] : cases) EXPECT_EQ(json_pointer_from_path(path), pointer);
}

TEST(BodyFiltersForPath, MatchCondition) {
  std::vector<BodyFilter> filters = {BodyFilter::create("v", "a", InjectAction::Replace).value()};
  struct Case {
    TextMap match;
    std::string path;
    bool applies;
  };
  const std::vector<Case> cases = {
      {{{"type", "path"}, {"value", "/v1/token"}}, "/v1/token", true},
      {{{"type", "path"}, {"value", "/v1/token"}}, "/v1/token/", false},
      {{{"type", "path"}, {"value", "/v1/token"}}, "/V1/token", false},
      {{{"type", "path"}, {"value", ""}}, "/", false},
      {{{"type", "host"}, {"value", "/v1/token"}}, "/other", true},
      {{{"type", "Path"}, {"value", "/v1/token"}}, "/other", true},
      {{{"value", "/v1/token"}}, "/other", true},
      {{{"type", "path"}}, "/other", true},
      {{}, "/other", true},
  };
  for (const auto& c : cases) {
    auto r = body_filters_for_path(c.match, filters, c.path);
    EXPECT_EQ(r.has_value(), c.applies) << c.path;
    if (r) {
      EXPECT_EQ(*r, filters);
    }
    EXPECT_EQ(body_filters_for_path(c.match, {}, c.path), std::nullopt);
  }
}

TEST(HttpInjectFilter, FindsAndFillsTheVariable) {
  HeaderFilter h{"Authorization", "$A:$B", InjectAction::Replace};
  EXPECT_EQ(h.variable_name(), "A");
  auto view = h.as_resolvable();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind(), HttpInjectFilter::Kind::Header);
  EXPECT_EQ(view->variable_name(), "A");
  view->resolve_variable("x");
  EXPECT_EQ(h.field_value, "x:x");
  EXPECT_FALSE(h.as_resolvable());
  EXPECT_EQ(h.variable_name(), std::nullopt);

  QueryParamFilter q{"key", "pre-$KEY", InjectAction::Replace};
  auto qv = q.as_resolvable();
  ASSERT_TRUE(qv);
  EXPECT_EQ(qv->kind(), HttpInjectFilter::Kind::QueryParam);
  qv->resolve_variable("$OTHER");
  EXPECT_EQ(q.param_value, "pre-$OTHER");

  auto body = BodyFilter::create("{$SECRET}", "a", InjectAction::Replace).value();
  auto bv = body.as_resolvable();
  ASSERT_TRUE(bv);
  EXPECT_EQ(bv->kind(), HttpInjectFilter::Kind::Body);
  EXPECT_EQ(bv->variable_name(), "SECRET");
  bv->resolve_variable("s");
  EXPECT_EQ(body.value(), "{s}");

  auto no_value = BodyFilter::create(std::nullopt, "a", InjectAction::Delete).value();
  EXPECT_FALSE(no_value.as_resolvable());
  EXPECT_EQ(no_value.variable_name(), std::nullopt);
  HeaderFilter plain{"X", "literal", InjectAction::Replace};
  EXPECT_FALSE(plain.as_resolvable());
}

TEST(HttpContentType, FromJson) {
  using K = HttpContentType::Kind;
  EXPECT_EQ(HttpContentType::from_json("application/json").value().kind, K::Json);
  EXPECT_EQ(HttpContentType::from_json("application/x-www-form-urlencoded").value().kind,
            K::XWwwFormUrlencoded);
  for (std::string text : {"application/json; charset=utf-8", "Application/JSON", ""}) {
    EXPECT_EQ(HttpContentType::from_json(json::JsonValue(text)).value(),
              (HttpContentType{K::Unsupported, text}));
  }
  for (auto v : {parse("1"), parse("true"), parse("[]"), parse("{}"), parse("null")}) {
    auto r = HttpContentType::from_json(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "data did not match any variant of untagged enum HttpContentType");
  }
}

TEST(InjectFilters, DebugFormsHideValues) {
  std::ostringstream os;
  os << HeaderFilter{"Authorization", "Bearer s3cr3t", InjectAction::Replace} << "|"
     << QueryParamFilter{"key", "s3cr3t", InjectAction::Delete} << "|"
     << BodyFilter::create("s3cr3t", "a.b", InjectAction::Replace).value() << "|"
     << BodyFilter::create(std::nullopt, "a", InjectAction::Delete).value();
  EXPECT_EQ(os.str().find("s3cr3t"), std::string::npos) << os.str();
  EXPECT_EQ(os.str(),
            "HeaderFilter { field_name: \"Authorization\", field_value: **REDACTED**, action: "
            "Replace }|QueryParamFilter { param_name: \"key\", param_value: **REDACTED**, action: "
            "Delete }|BodyFilter { value: Some(**REDACTED**), action: Replace, path: "
            "Some(\"a.b\") }|BodyFilter { value: None, action: Delete, path: Some(\"a\") }");
}

TEST(InjectFilters, DebugFormsEscapeNames) {
  std::ostringstream os;
  os << HeaderFilter{"X-\"A\"\n", "v", InjectAction::Delete};
  EXPECT_EQ(os.str(),
            "HeaderFilter { field_name: \"X-\\\"A\\\"\\n\", field_value: **REDACTED**, "
            "action: Delete }");
}

TEST(CheckHeaderInjection, RefusesWhatWouldSplitTheRequest) {
  const std::string big(1 << 20, 'v');
  struct Case {
    HeaderFilter filter;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{"Authorization", "Bearer x\ty !~", InjectAction::Replace}, std::nullopt},
      {{"X-Big", big, InjectAction::Replace}, std::nullopt},
      {{"X-Utf8", "caf\xC3\xA9", InjectAction::Replace}, std::nullopt},
      {{"X-A", "a\r\nX-Evil: 1", InjectAction::Replace},
       "Cannot inject header X-A: its value contains CR, LF or NUL"},
      {{"X-A", "a\nb", InjectAction::Replace},
       "Cannot inject header X-A: its value contains CR, LF or NUL"},
      {{"X-A", std::string("a\0b", 3), InjectAction::Replace},
       "Cannot inject header X-A: its value contains CR, LF or NUL"},
      {{"X-A", big + "\r", InjectAction::Replace},
       "Cannot inject header X-A: its value contains CR, LF or NUL"},
      {{"X-A\r\nX-Evil", "v", InjectAction::Replace},
       "Cannot inject a header whose name is not a valid HTTP header name"},
      {{"", "v", InjectAction::Replace},
       "Cannot inject a header whose name is not a valid HTTP header name"},
      {{"X A", "v", InjectAction::Replace},
       "Cannot inject a header whose name is not a valid HTTP header name"},
      {{"X:A", "v", InjectAction::Replace},
       "Cannot inject a header whose name is not a valid HTTP header name"},
      // Deleting puts nothing on the wire.
      {{"X-A", "a\r\n", InjectAction::Delete}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_header_injection({&c.filter, 1});
    EXPECT_EQ(r.has_value(), !c.error);
    if (c.error && !r) {
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_TRUE(r.error().is(TypesError::HeaderInjection));
    }
  }
  // One bad filter refuses the whole list, whatever its position.
  std::vector<HeaderFilter> list = {{"X-Ok", "1", InjectAction::Replace},
                                    {"X-Bad", "\n", InjectAction::Replace}};
  EXPECT_FALSE(check_header_injection(list).has_value());
}

}  // namespace
}  // namespace kestro::types
