#include "http/header_edits.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

namespace kestro::http {
namespace {

// The map's entries as "name=value" (a "*" after a sensitive value), in order.
std::vector<std::string> rendered(const HeaderMap& map) {
  std::vector<std::string> out;
  for (const auto& e : map.entries())
    out.push_back(e.name + "=" + e.value + (e.sensitive ? "*" : ""));
  return out;
}

// The same edits made one call at a time: what a batch must end as.
std::vector<std::string> one_by_one(HeaderMap map, std::span<const HeaderEdit> edits,
                                    std::vector<std::string>& results) {
  for (const HeaderEdit& edit : edits) {
    if (edit.remove) {
      results.push_back(map.remove(edit.name) > 0 ? "changed" : "unchanged");
    } else {
      auto set = map.set(edit.name, edit.value, edit.sensitive);
      results.push_back(set ? "changed" : set.error().message());
    }
  }
  return rendered(map);
}

std::vector<std::string> batch_results(const std::vector<Result<bool>>& applied) {
  std::vector<std::string> out;
  for (const auto& r : applied)
    out.push_back(r ? (*r ? "changed" : "unchanged") : r.error().message());
  return out;
}

TEST(HeaderMap, ABatchOfEditsEndsAsItsEditsOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> start;
    std::vector<HeaderEdit> edits;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a set keeps the place of the first old value and drops the others",
       {{"a", "1"}, {"X-Key", "old"}, {"b", "2"}, {"x-key", "older"}},
       {{.name = "x-KEY", .value = "new", .sensitive = true}},
       {"a=1", "x-key=new*", "b=2"}},
      {"new names go to the end in the order of their sets",
       {{"a", "1"}},
       {{.name = "z", .value = "26"},
        {.name = "m", .value = "13"},
        {.name = "Z", .value = "again"}},
       {"a=1", "z=again", "m=13"}},
      {"a name removed and set again goes to the end",
       {{"a", "1"}, {"b", "2"}},
       {{.name = "A", .remove = true}, {.name = "c", .value = "3"}, {.name = "a", .value = "new"}},
       {"b=2", "c=3", "a=new"}},
      {"a name set, removed and set again stands where its last set put it",
       {},
       {{.name = "a", .value = "1"},
        {.name = "b", .value = "2"},
        {.name = "a", .remove = true},
        {.name = "c", .value = "3"},
        {.name = "a", .value = "4"}},
       {"b=2", "c=3", "a=4"}},
      {"a refused set leaves the name as it was",
       {{"a", "1"}},
       {{.name = "a", .value = "x\r\ny"}, {.name = "bad name", .value = "v"}},
       {"a=1"}},
      {"removing a name that is absent changes nothing",
       {{"a", "1"}},
       {{.name = "b", .remove = true}},
       {"a=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap map;
    for (const auto& [n, v] : c.start) ASSERT_TRUE(map.append(n, v));
    std::vector<std::string> expected_results;
    EXPECT_EQ(one_by_one(map, c.edits, expected_results), c.expected);
    auto applied = apply_header_edits(map, c.edits);
    EXPECT_EQ(rendered(map), c.expected);
    EXPECT_EQ(batch_results(applied), expected_results);
  }
}

// Long random runs over a few names in mixed letter case, sets and removes interleaved, some
// refused: the batch and the calls one by one agree on every entry and every result.
TEST(HeaderMap, RandomBatchesEndAsTheirEditsOneByOne) {
  const std::vector<std::string> names = {"a",     "A",     "b", "B",       "c",
                                          "x-Key", "X-KEY", "d", "bad name"};
  std::mt19937 random(51);
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE(run);
    HeaderMap map;
    const int start = static_cast<int>(random() % 8);
    for (int i = 0; i < start; ++i) {
      const std::string& n = names[random() % (names.size() - 1)];
      ASSERT_TRUE(map.append(n, "s" + std::to_string(i)));
    }
    std::vector<std::string> values;  // the edits' views stay valid
    const int count = static_cast<int>(random() % 40);
    values.reserve(static_cast<size_t>(count));
    std::vector<HeaderEdit> edits;
    for (int i = 0; i < count; ++i) {
      values.push_back(random() % 10 == 0 ? "bad\n" : "v" + std::to_string(i));
      edits.push_back({.name = names[random() % names.size()],
                       .value = values.back(),
                       .remove = random() % 3 == 0,
                       .sensitive = random() % 2 == 0});
    }
    std::vector<std::string> expected_results;
    const auto expected = one_by_one(map, edits, expected_results);
    auto applied = apply_header_edits(map, edits);
    ASSERT_EQ(rendered(map), expected);
    ASSERT_EQ(batch_results(applied), expected_results);
  }
}

}  // namespace
}  // namespace kestro::http
