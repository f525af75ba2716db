// The reading corpus: testdata/corpus.txt holds one case per line,
//   <target> <input> => ok <compact rendering> | err <displayed error>
// Inputs are escaped: \t \n \r \\ \xHH, and $(N*text) repeats text N times. A target prefixed
// "b:" is read from the buffered input by value, "r:" by reference.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "json/record_fixtures.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/corpus.hpp"

namespace kestro::json {
namespace {

using Case = kestro::testing::CorpusCase;

std::vector<Case> load_corpus() {
  return kestro::testing::load_corpus(KESTRO_TESTDATA_DIR "/corpus.txt");
}

template <class T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    return to_compact_json(v, NumberForm::source_text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string out;
    append_json_string(out, v);
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<int>(v));
  } else if constexpr (std::is_same_v<T, TextMap>) {
    std::string out;
    JsonWriter w(out, NumberForm::source_text);
    w.begin_object();
    for (const auto& [k, x] : v) w.key(k).string(x);
    w.end_object();
    return out;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out;
    JsonWriter w(out, NumberForm::source_text);
    w.begin_array();
    for (const auto& x : v) w.string(x);
    w.end_array();
    return out;
  } else if constexpr (std::is_same_v<T, std::vector<fixtures::Header>>) {
    fixtures::HttpInject h;
    h.headers = v;
    return fixtures::render(h);
  } else {
    return fixtures::render(v);
  }
}

template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "err " + r.error().message();
  return "ok " + show(*r);
}

// Reads `input` as T from text, or buffered by value ('b') or by reference ('r').
template <class T>
std::string read_as(char mode, std::string_view input) {
  if (mode == 't') return outcome(read_json<T>(input));
  JsonTextReader reader(input);
  BufferedValue buffered;
  if (!buffer_value(reader, buffered) || !reader.finish())
    return "err " + reader.take_error().to_string();
  return outcome(read_json<T>(buffered, mode == 'r'));
}

using Runner = std::function<std::string(char, std::string_view)>;

const std::map<std::string, Runner, std::less<>>& runners() {
  static const std::map<std::string, Runner, std::less<>> table = {
      {"value", read_as<JsonValue>},
      {"skip",
       [](char, std::string_view input) -> std::string {
         JsonTextReader reader(input);
         if (!reader.skip_value() || !reader.finish())
           return "err " + reader.take_error().to_string();
         return "ok";
       }},
      {"string", read_as<std::string>},
      {"bool", read_as<bool>},
      {"u16", read_as<uint16_t>},
      {"u32", read_as<uint32_t>},
      {"u64", read_as<uint64_t>},
      {"i64", read_as<int64_t>},
      {"strings", read_as<std::vector<std::string>>},
      {"map", read_as<TextMap>},
      {"mode", read_as<fixtures::Mode>},
      {"severity", read_as<fixtures::Severity>},
      {"method", read_as<fixtures::Method>},
      {"headers", read_as<std::vector<fixtures::Header>>},
      {"endpoint", read_as<fixtures::Endpoint>},
      {"http", read_as<fixtures::HttpInject>},
      {"inject", read_as<fixtures::Inject>},
      {"edge", read_as<fixtures::Edge>},
      {"collect", read_as<fixtures::Collect>},
      {"httpcollect", read_as<fixtures::HttpCollect>},
      {"template", read_as<fixtures::Template>},
      {"signature", read_as<fixtures::Signature>},
      {"doc", read_as<fixtures::Doc>},
  };
  return table;
}

class Corpus : public ::testing::TestWithParam<Case> {};

TEST_P(Corpus, ReadsAsExpected) {
  const Case& c = GetParam();
  std::string_view target = c.target;
  char mode = 't';
  if (target.size() > 2 && target[1] == ':') {
    mode = target[0];
    target.remove_prefix(2);
  }
  auto it = runners().find(target);
  ASSERT_NE(it, runners().end()) << "unknown target " << c.target;
  EXPECT_EQ(it->second(mode, c.input), c.expected) << "corpus line " << c.line;
}

INSTANTIATE_TEST_SUITE_P(Json, Corpus, ::testing::ValuesIn(load_corpus()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "line" + std::to_string(info.param.line);
                         });

}  // namespace
}  // namespace kestro::json
