#include "json/buffered.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/source.hpp"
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
  EXPECT_EQ(to_compact_json(v.to_json_value(), NumberForm::source_text),
            R"({"a":"x","b":[true,null,-2,2.5],"c":"y\n"})");
}

TEST(BufferedValue, OwnedTextSurvivesMoves) {
  JsonTextReader reader(R"(["\u0041b"])");
  BufferedValue v;
  ASSERT_TRUE(buffer_value(reader, v));
  std::vector<BufferedValue> moved;
  for (int i = 0; i < 64; ++i) moved.push_back(v);  // reallocations move and copy the nodes
  EXPECT_EQ(moved.back().list()[0].text(), "Ab");
}

static_assert(sizeof(BufferedValue) == 16, "a buffered node takes 16 bytes");
static_assert(std::is_trivially_copyable_v<BufferedValue> &&
                  std::is_trivially_destructible_v<BufferedValue>,
              "the waiting stack keeps nodes in raw storage");

std::string repeated(std::string_view open, std::string_view item, size_t count,
                     std::string_view close) {
  std::string s(open);
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    s += item;
  }
  return s += close;
}

// Hostile shapes at a small size: each reads within a budget of 40 bytes per input byte and ends
// with the budget error under a budget of the input's own size, positioned where it was passed.
TEST(BufferedValue, EveryShapeStaysWithinTheMemoryBudget) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"zeros", repeated("[", "0", 20000, "]")},
      {"empty lists", repeated("[", "[]", 20000, "]")},
      {"empty objects", repeated("[", "{}", 20000, "]")},
      {"members", repeated("{", "\"k\":0", 20000, "}")},
      {"nested", repeated("[", repeated("[", "[0,{\"a\":[]}]", 5, "]"), 2000, "]")},
      {"escaped strings", repeated("[", "\"\\u00e9\\n\"", 20000, "]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      JsonTextReader reader(c.text);
      reader.set_memory_budget(40 * c.text.size());
      BufferedValue v;
      EXPECT_TRUE(buffer_value(reader, v) && reader.finish()) << reader.error().to_string();
      EXPECT_LE(reader.memory_used(), 40 * c.text.size());
    }
    JsonTextReader reader(c.text);
    reader.set_memory_budget(c.text.size());
    BufferedValue v;
    ASSERT_FALSE(buffer_value(reader, v));
    EXPECT_TRUE(reader.error().message.starts_with("document exceeds the memory budget of "))
        << reader.error().message;
    EXPECT_TRUE(reader.error().positioned());
  }
}

TEST(BufferedValue, TheDefaultBudgetIs64MiBAndNamedInTheError) {
  std::string text = repeated("[", "0", 5'000'000, "]");  // about 10 MB
  JsonTextReader reader(text);
  BufferedValue v;
  ASSERT_FALSE(buffer_value(reader, v));
  EXPECT_EQ(reader.error().message, "document exceeds the memory budget of 64 MiB");
}

static_assert(sizeof(JsonValue) == 16, "a generic value takes 16 bytes");

// Generic values are charged by the heap blocks they really take (element and member storage as
// it grows, long strings), read from text and built from buffered content alike.
TEST(BufferedValue, GenericValuesAreChargedTheirRealBytes) {
  constexpr size_t n = 20000;
  const std::string zeros = repeated("[", "0", n, "]");
  std::string members = "{";
  for (size_t i = 0; i < n; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(n - i) + "\":0";
  members += "}";
  const std::string long_strings = repeated("[", "\"" + std::string(40, 'x') + "\"", n, "]");
  struct Case {
    const std::string* text;
    size_t at_least;  // what the values themselves take
  };
  for (const Case& c : {Case{&zeros, n * sizeof(JsonValue)}, Case{&members, n * sizeof(JsonMember)},
                        Case{&long_strings, n * (sizeof(JsonValue) + heap_block_bytes(40))}}) {
    JsonTextReader fits(*c.text);
    fits.set_memory_budget(3 * c.at_least);
    JsonValue v;
    EXPECT_TRUE(read_json_value(fits, v)) << fits.error().to_string();
    EXPECT_GE(fits.memory_used(), c.at_least);

    JsonTextReader tight(*c.text);
    tight.set_memory_budget(c.at_least / 2);
    EXPECT_FALSE(read_json_value(tight, v));
    EXPECT_TRUE(tight.error().message.starts_with("document exceeds the memory budget of "));
  }
}

// An untagged union whose generic alternative passes the budget fails with the budget error,
// even when a later alternative would have accepted the value.
TEST(BufferedValue, ABudgetPassedInAnAlternativeEndsTheRead) {
  const std::string text = repeated("[", "0", 20000, "]");
  JsonTextReader reader(text);
  // The buffered copy fits, the generic value built from it beside it not.
  reader.set_memory_budget(12 * text.size());
  TextSource src(reader);
  bool later_tried = false;
  bool ok = read_untagged(
      src, "U",
      [](BufferSource& b) {
        JsonValue v;
        return b.read_json_value(v);
      },
      [&](BufferSource&) { return later_tried = true; });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(later_tried);
  EXPECT_TRUE(reader.error().message.starts_with("document exceeds the memory budget of "))
      << reader.error().message;
}

// What typed readers allocate is charged too: the strings they copy, the storage of their lists
// and the scratch buffer that decodes escaped strings.
TEST(BufferedValue, TypedStringsListsAndTheScratchAreCharged) {
  const std::string item = "\"" + std::string(100, 'x') + "\\n\"";
  const std::string text = repeated("[", item, 1000, "]");
  {
    JsonTextReader reader(text);
    reader.set_memory_budget(4 * text.size());
    TextSource src(reader);
    std::vector<std::string> out;
    ASSERT_TRUE(JsonRead<std::vector<std::string>>::read(src, out)) << reader.error().to_string();
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_GE(reader.memory_used(), 1000 * heap_block_bytes(102));
  }
  {
    JsonTextReader reader(text);
    reader.set_memory_budget(text.size() / 2);
    TextSource src(reader);
    std::vector<std::string> out;
    ASSERT_FALSE(JsonRead<std::vector<std::string>>::read(src, out));
    EXPECT_TRUE(reader.error().message.starts_with("document exceeds the memory budget of "))
        << reader.error().message;
  }
  // One long escaped string: its decoding scratch and its copy are both held.
  const std::string one = "\"" + std::string(100000, 'x') + "\\n\"";
  JsonTextReader reader(one);
  reader.set_memory_budget(one.size() * 3 / 2);
  TextSource src(reader);
  std::string out;
  ASSERT_FALSE(JsonRead<std::string>::read(src, out));
  EXPECT_TRUE(reader.error().message.starts_with("document exceeds the memory budget of "));
}

// When none of the other alternatives fits, the generic value is read again from the text once
// the buffered copy is gone: the two are never held at once, and the value is the same.
TEST(BufferedValue, AGenericLastAlternativeIsReadAfterTheBufferIsReleased) {
  const std::string text = repeated("[", "[\"a\",2.50,{\"k\":1,\"k\":[]}]", 4000, "]");
  auto read = [&](size_t budget, bool take_list, JsonValue& generic, bool& generic_taken) {
    JsonTextReader reader(text);
    reader.set_memory_budget(budget);
    TextSource src(reader);
    generic_taken = false;
    bool ok = read_untagged_else_value(
        src, [&](JsonValue&& v) { generic = std::move(v), generic_taken = true; },
        [&](BufferSource& b) {
          return take_list && b.read_list([](BufferSource&) { return true; });
        });
    if (!ok) {
      EXPECT_TRUE(reader.error().message.starts_with("document exceeds the memory budget of "))
          << reader.error().message;
    }
    return ok && reader.finish();
  };
  JsonValue generic;
  bool taken = false;
  ASSERT_TRUE(read(JsonTextReader::kMemoryBudget, false, generic, taken));
  EXPECT_TRUE(taken);
  auto expected = parse_json_value(text);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(generic, *expected);
  EXPECT_EQ(to_compact_json(generic, NumberForm::source_text),
            to_compact_json(*expected, NumberForm::source_text));
  // An alternative that fits wins, and the generic one is not taken.
  ASSERT_TRUE(read(JsonTextReader::kMemoryBudget, true, generic, taken));
  EXPECT_FALSE(taken);

  // The budget that the larger of the buffered copy and the generic value needs is enough.
  JsonTextReader alone(text);
  JsonValue v;
  ASSERT_TRUE(read_json_value(alone, v));
  JsonTextReader buffering(text);
  BufferedValue b;
  ASSERT_TRUE(buffer_value(buffering, b));
  const size_t needed = std::max(alone.memory_used(), buffering.memory_used());
  EXPECT_TRUE(read(needed + needed / 4, false, generic, taken));
  EXPECT_FALSE(read(needed / 2, false, generic, taken));
}

// Buffered values are freed once their union is read: a document of many of them holds one at a
// time.
TEST(BufferedValue, BufferedContentIsReleasedOnceItsUnionIsRead) {
  const std::string element = repeated("{", "\"k\":[0,1,2,\"\\n\"]", 50, "}");
  const std::string text = repeated("[", element, 2000, "]");
  JsonTextReader reader(text);
  reader.set_memory_budget(text.size());  // far less than the buffered copies of all elements
  TextSource src(reader);
  size_t elements = 0;
  bool ok = src.read_list([&](TextSource& item) {
    ++elements;
    return read_untagged(item, "U", [](BufferSource& b) {
      return b.read_map("a map", [](std::string_view, BufferSource&) { return true; });
    });
  });
  EXPECT_TRUE(ok && reader.finish()) << reader.error().to_string();
  EXPECT_EQ(elements, 2000u);
  EXPECT_LT(reader.memory_used(), 64u << 10);
}

// A long list is held once: stored in place once its length is known, not waiting whole on the
// stack and then copied. Its content is the same, whatever its elements hide (brackets, commas
// and quotes in strings, nested long lists), and text that ends or breaks inside it fails as it
// would anyway.
TEST(BufferedValue, ALongListIsHeldOnce) {
  const std::string inner = repeated("[", "0", 3000, "]");
  const std::string tricky = repeated("[", R"("],[{\",\\",1,{"a":[1,2]},[])", 2000, "]");
  const std::string nested = repeated("[", inner, 3, "]");
  for (const std::string* text : {&inner, &tricky, &nested}) {
    JsonTextReader reader(*text);
    BufferedValue v;
    ASSERT_TRUE(buffer_value(reader, v) && reader.finish()) << reader.error().to_string();
    auto expected = parse_json_value(*text);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(v.to_json_value(), *expected);
  }
  const std::string zeros = repeated("[", "0", 200000, "]");
  JsonTextReader reader(zeros);
  reader.set_memory_budget(24 * 200000);  // one copy of the nodes (16 bytes each) and a margin
  BufferedValue v;
  EXPECT_TRUE(buffer_value(reader, v) && reader.finish()) << reader.error().to_string();
  EXPECT_EQ(v.list().size(), 200000u);
  for (std::string broken : {zeros.substr(0, zeros.size() - 1), zeros.substr(0, 100000) + "x]",
                             zeros.substr(0, 100000) + "]]"}) {
    JsonTextReader a(broken), b(broken);
    BufferedValue w;
    JsonValue g;
    EXPECT_FALSE(buffer_value(a, w) && a.finish());
    EXPECT_FALSE(read_json_value(b, g) && b.finish());
    EXPECT_EQ(a.error().to_string(), b.error().to_string());
  }
}

}  // namespace
}  // namespace kestro::json
