#include "json/buffered.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace kestro::json {
namespace {

TEST(BufferedValue, KeepsDocumentOrderRepeatedKeysAndViews) {
  std::string text = R"({"b":1,"a":"x","b":[true,null,-2,2.5],"\u0063":"y\n"})";
  JsonTextReader reader(text);
  BufferedValue v;
  ASSERT_TRUE(buffer_value(reader, v));
  ASSERT_TRUE(reader.finish());
  ASSERT_EQ(v.kind(), BufferedValue::Kind::map);
  const auto& pairs = v.map();
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first.text(), "b");
  EXPECT_EQ(pairs[1].first.text(), "a");
  EXPECT_EQ(pairs[2].first.text(), "b");
  EXPECT_EQ(pairs[3].first.text(), "c");
  // Unescaped strings point into the text; decoded ones are owned.
  EXPECT_EQ(pairs[1].second.text().data(), text.data() + text.find("x\""));
  EXPECT_EQ(pairs[3].second.text(), "y\n");
  const auto& list = pairs[2].second.list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].kind(), BufferedValue::Kind::boolean);
  EXPECT_EQ(list[1].kind(), BufferedValue::Kind::unit);
  EXPECT_EQ(list[2].kind(), BufferedValue::Kind::signed_integer);
  EXPECT_EQ(list[3].kind(), BufferedValue::Kind::floating);
  // The generic value keeps one member per key, the later one, in key order.
  EXPECT_EQ(to_compact_json(v.to_json_value()), R"({"a":"x","b":[true,null,-2,2.5],"c":"y\n"})");
}

TEST(BufferedValue, OwnedTextSurvivesMoves) {
  JsonTextReader reader(R"(["\u0041b"])");
  BufferedValue v;
  ASSERT_TRUE(buffer_value(reader, v));
  std::vector<BufferedValue> moved;
  for (int i = 0; i < 64; ++i) moved.push_back(v);  // reallocations move and copy the nodes
  EXPECT_EQ(moved.back().list()[0].text(), "Ab");
}

}  // namespace
}  // namespace kestro::json
