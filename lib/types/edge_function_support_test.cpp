#include "types/edge_function_support.hpp"

#include <gtest/gtest.h>

namespace kestro::types {
namespace {

TEST(ApplyNameValueFilter, RemovesCaseInsensitivelyThenAppends) {
  struct Case {
    std::string name;
    InjectAction action;
    NameValueList before;
    NameValueList after;
  };
  using A = InjectAction;
  const std::vector<Case> cases = {
      {"X-Key",
       A::Replace,
       {{"a", "1"}, {"x-key", "old"}, {"b", "2"}, {"X-KEY", "old2"}},
       {{"a", "1"}, {"b", "2"}, {"X-Key", "v"}}},
      {"X-Key", A::Delete, {{"a", "1"}, {"x-KEY", "old"}}, {{"a", "1"}}},
      {"X-Key", A::Delete, {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {"X-Key", A::Replace, {}, {{"X-Key", "v"}}},
      // Full Unicode lower-casing: the Kelvin sign lowers to "k", "İ" to "i̇", "Σ" to "σ".
      {"\xE2\x84\xAA"
       "ey",
       A::Delete,
       {{"key", "1"}, {"KEY", "2"}, {"x", "3"}},
       {{"x", "3"}}},
      {"key",
       A::Delete,
       {{"\xE2\x84\xAA"
         "EY",
         "1"},
        {"x", "3"}},
       {{"x", "3"}}},
      {"\xC3\x89T\xC3\x89", A::Delete, {{"\xC3\xA9t\xC3\xA9", "1"}, {"ete", "2"}}, {{"ete", "2"}}},
      {"\xCE\xA3", A::Delete, {{"\xCF\x83", "1"}}, {}},
      {"\xC4\xB0", A::Delete, {{"i\xCC\x87", "1"}, {"i", "2"}}, {{"i", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NameValueList headers = c.before;
    apply_name_value_filter(HeaderFilter{c.name, "v", c.action}, headers);
    EXPECT_EQ(headers, c.after);
    NameValueList query = c.before;
    apply_name_value_filter(QueryParamFilter{c.name, "v", c.action}, query);
    EXPECT_EQ(query, c.after);
  }
}

TEST(EdgeFunctionDescriptions, Texts) {
  EXPECT_EQ(describe_encode_function("$USER:$PASS", Encoding::Base64, "Basic $ENCODED", 300),
            "encode function to encode $USER:$PASS as Base64, cache as Basic $ENCODED for 300s");
  EXPECT_EQ(describe_credential_function("127.0.0.1", 8080),
            "credential function to 127.0.0.1:8080");
  EXPECT_EQ(describe_credential_function("::1", 0), "credential function to ::1:0");
  EXPECT_EQ(display_name(Encoding::Base64), "Base64");
}

}  // namespace
}  // namespace kestro::types
