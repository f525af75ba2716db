// The reading corpus: testdata/corpus.txt holds one case per line,
//   <target> <input> => ok <compact rendering> | err <displayed error>
// Inputs are escaped: \t \n \r \\ \xHH, and $(N*text) repeats text N times. A target prefixed
// "b:" is read from the buffered input by value, "r:" by reference.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "json/record_fixtures.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kestro::json {
namespace {

struct Case {
  int line = 0;
  std::string target;
  std::string input;
  std::string expected;
};

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      size_t star = s.find('*', i);
      size_t close = s.find(')', star);
      size_t count = std::stoul(std::string(s.substr(i + 2, star - i - 2)));
      std::string piece = unescape(s.substr(star + 1, close - star - 1));
      for (size_t k = 0; k < count; ++k) out += piece;
      i = close;
      continue;
    }
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default: out += '\\'; out += e;
    }
  }
  return out;
}

std::vector<Case> load_corpus() {
  std::ifstream in(KESTRO_TESTDATA_DIR "/corpus.txt");
  std::vector<Case> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.find(' ');
    size_t arrow = line.rfind(" => ");
    if (space == std::string::npos || arrow == std::string::npos || arrow < space) {
      ADD_FAILURE() << "corpus line " << number << " is malformed";
      continue;
    }
    cases.push_back({number, line.substr(0, space),
                     unescape(std::string_view(line).substr(space + 1, arrow - space - 1)),
                     unescape(std::string_view(line).substr(arrow + 4))});
  }
  return cases;
}

template <class T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    return to_compact_json(v);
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
    JsonWriter w(out);
    w.begin_object();
    for (const auto& [k, x] : v) w.key(k).string(x);
    w.end_object();
    return out;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out;
    JsonWriter w(out);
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
std::string outcome(const JsonResult<T>& r) {
  if (!r) return "err " + r.error().to_string();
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

void PrintTo(const Case& c, std::ostream* os) { *os << "corpus line " << c.line; }

class Corpus : public testing::TestWithParam<Case> {};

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

INSTANTIATE_TEST_SUITE_P(Json, Corpus, testing::ValuesIn(load_corpus()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return "line" + std::to_string(info.param.line);
                         });

}  // namespace
}  // namespace kestro::json
