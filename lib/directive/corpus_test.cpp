// The directive reading corpus: testdata/corpus.txt holds one case per line,
//   <target> <input> => ok <diagnostic text> | ok ~<part of it> | err <displayed error>
// the format of the json corpus, with "ok ~" added for long records checked by a part of their
// text. Inputs are escaped: \t \n \r \\ \xHH, and $(N*text) repeats text N times. A target
// prefixed "b:" is read from the buffered input by value, "r:" by reference (as inside untagged
// unions).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "directive/diagnostic.hpp"
#include "directive/reader.hpp"
#include "directive/reader_tables.hpp"
#include "json/buffered.hpp"
#include "testing/corpus.hpp"

namespace kestro::directive {
namespace {

using Case = kestro::testing::CorpusCase;

std::vector<Case> load_corpus() {
  return kestro::testing::load_corpus(KESTRO_TESTDATA_DIR "/corpus.txt");
}

template <class T>
std::string show(const T& v) {
  if constexpr (requires(std::ostream & os) { os << v; }) {
    std::ostringstream os;
    os << v;
    return std::move(os).str();
  } else {
    return "";
  }
}

// "ok <text>" or "err <message with position>".
template <class T>
std::string read_as(std::string_view mode, const std::string& input) {
  Result<T> result = [&]() -> Result<T> {
    if (mode.empty()) return json::read_json<T>(input);
    json::JsonTextReader reader(input);
    json::BufferedValue buffered;
    if (!json::buffer_value(reader, buffered) || !reader.finish())
      return std::unexpected(reader.take_error().to_error());
    return json::read_json<T>(buffered, mode == "r:");
  }();
  if (!result) return "err " + result.error().message();
  return "ok " + show(*result);
}

using Reader = std::function<std::string(std::string_view, const std::string&)>;

const std::map<std::string, Reader, std::less<>>& readers() {
  static const std::map<std::string, Reader, std::less<>> table = {
      {"directive",
       [](std::string_view mode, const std::string& in) {
         if (!mode.empty()) return read_as<AgentProxyDirective>(mode, in);
         auto d = parse_directive_json(in);  // the public entry
         return d ? "ok " + show(*d) : "err " + d.error().message();
       }},
      {"uuid", read_as<types::Uuid>},
      {"uuids", read_as<std::vector<types::Uuid>>},
      {"workload", read_as<AgentProxyDirectiveServerWorkload>},
      {"endpoint", read_as<AgentProxyDirectiveServerWorkloadServiceEndpoint>},
      {"client", read_as<ClientWorkload>},
      {"error", read_as<ErrorMessage>},
      {"agent", read_as<Agent>},
      {"filters", read_as<AgentProxyDirectiveFilters>},
      {"inject", read_as<AgentProxyDirectiveFiltersInject>},
      {"http", read_as<AgentProxyDirectiveFiltersInjectHTTP>},
      {"userpass", read_as<AgentProxyDirectiveFiltersInjectUsernamePassword>},
      {"guard", read_as<AgentProxyDirectiveFiltersGuard>},
      {"aidr", read_as<AgentProxyDirectiveFiltersGuardCrowdstrikeAidr>},
      {"tls", read_as<ClientTlsAuthentication>},
      {"collect", read_as<CollectRequest>},
      {"chain", read_as<types::HttpCollectRequest>},
      {"edge", read_as<EdgeFunction>},
      {"request", read_as<HttpRequestFunctionParts>},
      {"template", read_as<HttpBodyTemplate>},
      {"credential", read_as<CredentialFunction>},
  };
  return table;
}

TEST(DirectiveCorpus, EveryCaseReadsAsExpected) {
  auto cases = load_corpus();
  ASSERT_GT(cases.size(), 100u);
  for (const Case& c : cases) {
    std::string_view target = c.target, mode;
    if (target.starts_with("b:") || target.starts_with("r:")) {
      mode = target.substr(0, 2);
      target.remove_prefix(2);
    }
    auto reader = readers().find(target);
    if (reader == readers().end()) {
      ADD_FAILURE() << "line " << c.line << ": unknown target " << c.target;
      continue;
    }
    std::string got = reader->second(mode, c.input);
    if (c.expected.starts_with("ok ~")) {
      EXPECT_TRUE(got.starts_with("ok ") && got.find(c.expected.substr(4)) != std::string::npos)
          << "line " << c.line << ": " << c.input << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.expected) << "line " << c.line << ": " << c.input;
    }
  }
}

}  // namespace
}  // namespace kestro::directive
