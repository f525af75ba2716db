#include "types/template_variables.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "types/resolvable_value.hpp"

namespace kestro::types {
namespace {

using namespace std::string_literals;

// Non-ASCII word characters: an accented letter, a combining acute accent (Mark), the connector
// punctuation U+203F, Arabic-Indic digit one (Nd), the zero-width joiner (Join_Control). U+2028
// (line separator) and U+00A0 (no-break space) are not word characters.
const std::string kCafe = "caf\xC3\xA9";
const std::string kCombining = "e\xCC\x81x";
const std::string kUndertie =
    "a\xE2\x80\xBF"
    "b";
const std::string kArabicOne = "\xD9\xA1";
const std::string kZwj =
    "a\xE2\x80\x8D"
    "b";
const std::string kLineSep = "\xE2\x80\xA8";
const std::string kNbsp = "\xC2\xA0";

TEST(ResolvableValue, ClassifiesWholeTextOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> name;  // nullopt: Resolved
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"$", std::nullopt},
      {"$A", "A"},
      {"$1", "1"},
      {"$API_KEY", "API_KEY"},
      {"$" + kCafe, kCafe},
      {"$" + kCombining, kCombining},
      {"$" + kUndertie, kUndertie},
      {"$" + kArabicOne, kArabicOne},
      {"$" + kZwj, kZwj},
      {"$A B", std::nullopt},
      {" $A", std::nullopt},
      {"$A-B", std::nullopt},
      {"$$A", std::nullopt},
      {"Bearer $A", std::nullopt},
      {"$A\n", std::nullopt},
      {"$A" + kLineSep, std::nullopt},
      {"$A" + kNbsp, std::nullopt},
      {"$A\xFF", std::nullopt},  // an invalid byte is not a word character
      {"$\xC3", std::nullopt},   // truncated sequence
      {"$A\0B"s, std::nullopt},
      {"A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResolvableValue v = ResolvableValue::from(c.text);
    EXPECT_EQ(v.is_resolved(), !c.name.has_value());
    EXPECT_EQ(v.variable_name(), c.name);
    // The text is kept unchanged in both variants.
    if (c.name) {
      EXPECT_EQ(v.debug_string(), "Unresolved(" + c.text + ")");
      EXPECT_EQ(std::move(v).into_resolved(), std::nullopt);
    } else {
      EXPECT_EQ(v.debug_string(), "Resolved(**REDACTED**)");
      EXPECT_EQ(std::move(v).into_resolved(), c.text);
    }
  }
}

TEST(ResolvableValue, DebugFormNeverShowsTheResolvedValue) {
  struct Entry {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Entry> list = {{"KEY", "s3cr3t-value"}};
  ResolvableValue v = ResolvableValue::from("$KEY");
  std::ostringstream before;
  before << v;
  EXPECT_EQ(before.str(), "Unresolved($KEY)");
  ASSERT_TRUE(v.resolve(list).has_value());
  std::ostringstream after;
  after << v;
  EXPECT_EQ(after.str(), "Resolved(**REDACTED**)");
  EXPECT_EQ(after.str().size(), 22u);
  EXPECT_EQ(std::move(v).into_resolved(), "s3cr3t-value");
}

struct Cred {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const Cred&, const Cred&) = default;
};

std::vector<std::string> names_of(const std::vector<Cred>& list) {
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.name + "=" + c.value.value_or("<none>"));
  return names;
}

TEST(ResolvableValue, ResolveConsumesTheFirstMatchingCredential) {
  struct Case {
    std::string template_text;
    std::vector<Cred> list;
    std::optional<std::string> error;  // nullopt: success
    std::optional<std::string> value;  // on success
    std::vector<std::string> list_after;
  };
  const std::vector<Case> cases = {
      {"$A", {{"X", "x"}, {"A", "a"}, {"Y", "y"}}, std::nullopt, "a", {"X=x", "Y=y"}},
      // The last entry moves into the freed place.
      {"$A", {{"A", "a"}, {"X", "x"}, {"Y", "y"}}, std::nullopt, "a", {"Y=y", "X=x"}},
      {"$A", {{"X", "x"}, {"Y", "y"}, {"A", "a"}}, std::nullopt, "a", {"X=x", "Y=y"}},
      {"$A", {{"A", "1"}, {"A", "2"}}, std::nullopt, "1", {"A=2"}},
      {"$A", {{"A", ""}}, std::nullopt, "", {}},
      {"$A", {{"A", std::nullopt}}, std::string(kUnresolvedCredential), std::nullopt, {"A=<none>"}},
      {"$A",
       {{"a", "lower"}, {"AB", "ab"}},
       std::string(kMissingCredential),
       std::nullopt,
       {"a=lower", "AB=ab"}},
      {"$A", {}, std::string(kMissingCredential), std::nullopt, {}},
      {"literal", {{"literal", "x"}}, std::string(kAlreadyResolved), std::nullopt, {"literal=x"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.template_text);
    ResolvableValue v = ResolvableValue::from(c.template_text);
    const ResolvableValue original = v;
    Status s = v.resolve(c.list);
    EXPECT_EQ(names_of(c.list), c.list_after);
    if (c.error) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), *c.error);
      EXPECT_TRUE(s.error().is(TypesError::Resolution));
      EXPECT_EQ(v, original);
    } else {
      ASSERT_TRUE(s.has_value());
      EXPECT_TRUE(v.is_resolved());
      EXPECT_EQ(std::move(v).into_resolved(), c.value);
    }
  }
}

TEST(ResolvableValue, ACredentialServesOneValueAndAValueResolvesOnce) {
  std::vector<Cred> list = {{"A", "1"}};
  ResolvableValue first = ResolvableValue::from("$A");
  ResolvableValue second = ResolvableValue::from("$A");
  ASSERT_TRUE(first.resolve(list).has_value());
  EXPECT_EQ(second.resolve(list).error().message(), kMissingCredential);
  list.push_back({"A", "2"});
  EXPECT_EQ(first.resolve(list).error().message(), kAlreadyResolved);
  EXPECT_EQ(list.size(), 1u);
}

TEST(TemplateVariables, FindsTheLongestRunAfterTheFirstUsableDollar) {
  struct Case {
    std::string text;
    std::optional<std::string> first;
    std::vector<std::string> all;
  };
  const std::vector<Case> cases = {
      {"Bearer $TOKEN", "TOKEN", {"TOKEN"}},
      {"$A$B", "A", {"A", "B"}},
      {"x$A", "A", {"A"}},
      {"$$X", "X", {"X"}},
      {"$A.B", "A", {"A"}},
      {"price $ 5", std::nullopt, {}},
      {"$-x", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"$", std::nullopt, {}},
      {"$A and $B and $A", "A", {"A", "B", "A"}},
      {"$" + kCombining + "-y", kCombining, {kCombining}},
      {"$" + kUndertie + " $" + kCafe, kUndertie, {kUndertie, kCafe}},
      {"$ab" + kLineSep + "cd", "ab", {"ab"}},
      {"$\xFF$ok", "ok", {"ok"}},
      {"$ab\xE2\x80", "ab", {"ab"}},  // truncated trailing sequence ends the run
      {"a\0$b"s, "b", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = find_template_variable(c.text);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.first);
    EXPECT_EQ(template_variables(c.text), c.all);
  }
}

TEST(TemplateVariables, FoundNameViewsTheInput) {
  const std::string text = "Bearer $TOKEN";
  auto name = find_template_variable(text);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->data(), text.data() + 8);
  auto m = next_template_variable(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 7u);
  EXPECT_EQ(m->end, text.size());
}

TEST(TemplateVariables, ReplaceAll) {
  struct Case {
    std::string text, value, expected;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"Bearer $TOKEN", "abc", "Bearer abc", true},
      {"$A:$B", "v", "v:v", true},
      {"$A", "$1", "$1", true},
      {"x $A y", "$$", "x $$ y", true},
      {"$A$B", "$C", "$C$C", true},  // the value is never rescanned
      {"no variables", "v", "no variables", false},
      {"price $ 5 $-x", "v", "price $ 5 $-x", false},
      {"", "v", "", false},
      {"token=$T&id=$I", "", "token=&id=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ReplacedText r = replace_template_variable(c.text, c.value);
    EXPECT_EQ(r.view(), c.expected);
    EXPECT_EQ(r.is_owned(), c.owned);
    if (!c.owned) {
      EXPECT_EQ(r.view().data(), c.text.data());
    }
  }
}

TEST(TemplateVariables, ReplaceWithinALimit) {
  struct Case {
    std::string text, value;
    size_t limit;
    std::optional<std::string> expected;  // nothing: over the limit
  };
  const std::vector<Case> cases = {
      {"a=$X&b=$X", "vv", 10, "a=vv&b=vv"},   // 9 bytes
      {"a=$X&b=$X", "vv", 9, "a=vv&b=vv"},    // exactly the limit
      {"a=$X&b=$X", "vv", 8, std::nullopt},   // the last value does not fit
      {"a=$X&b=$X!", "vv", 9, std::nullopt},  // the text after the last variable does not fit
      {"0123456789$X", "", 9, std::nullopt},  // the text before a variable does not fit
      {"$X$X$X$X", "12345678", 31, std::nullopt},
      {"$X$X$X$X", "12345678", 32, "12345678123456781234567812345678"},
      {"$X", "", 0, ""},
      {"long text, no variable", "v", 3, "long text, no variable"},  // not rewritten
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
    auto r = replace_template_variable_within(c.text, c.value, c.limit);
    ASSERT_EQ(r.has_value(), c.expected.has_value());
    if (r) {
      EXPECT_EQ(r->view(), *c.expected);
    }
  }
}

TEST(TemplateVariables, ReplaceNamed) {
  struct Case {
    std::string text, name, value, expected;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"$A $AB $A", "A", "v", "v $AB v", true},
      {"$A $AB $A", "B", "v", "$A $AB $A", false},
      {"$A $AB $A", "AB", "$A", "$A $A $A", true},
      {"$A$A", "A", "1", "11", true},
      {"$" + kCafe + " $caf", kCafe, "x", "x $caf", true},
      {"plain", "A", "v", "plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ReplacedText r = replace_named_template_variable(c.text, c.name, c.value);
    EXPECT_EQ(r.view(), c.expected);
    EXPECT_EQ(r.is_owned(), c.owned);
  }
}

TEST(TemplateVariables, EdgeFunctionVariables) {
  EXPECT_TRUE(is_edge_function_variable("PROXY_HOST"));
  EXPECT_TRUE(is_edge_function_variable("PROXY_"));
  EXPECT_FALSE(is_edge_function_variable("PROXY"));
  EXPECT_FALSE(is_edge_function_variable("proxy_host"));
  EXPECT_FALSE(is_edge_function_variable(""));
}

TEST(TemplateVariables, HostileInputsStayLinear) {
  // A megabyte of "$" (each one a failed start) and a megabyte-long name.
  std::string dollars(1 << 20, '$');
  EXPECT_EQ(find_template_variable(dollars), std::nullopt);
  EXPECT_FALSE(replace_template_variable(dollars, "v").is_owned());
  std::string long_name = "$" + std::string(1 << 20, 'a');
  EXPECT_EQ(find_template_variable(long_name)->size(), size_t{1} << 20);
  EXPECT_TRUE(ResolvableValue::from(long_name).variable_name().has_value());
  EXPECT_EQ(replace_template_variable(long_name, "v").view(), "v");
  // Many short variables: the output grows only by what is replaced.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "$a ";
  EXPECT_EQ(template_variables(many).size(), 100000u);
  EXPECT_EQ(replace_template_variable(many, "").view().size(), 100000u);
}

}  // namespace
}  // namespace kestro::types
