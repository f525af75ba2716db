// Parses arbitrary command lines and environments against the agent proxy's option table. The
// input is NUL-separated: the first field holds "NAME=VALUE" lines, every further field is one
// argument. A parse must end in a record or an error; a record's display form must be JSON, and
// updating the record from the same parse result must change nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "types/agent_proxy_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t end = input.find('\0', start);
    fields.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::map<std::string, std::string, std::less<>> vars;
  std::string_view env_block = fields.front();
  while (!env_block.empty()) {
    size_t end = env_block.find('\n');
    std::string_view line = env_block.substr(0, end);
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    env_block.remove_prefix(end + 1);
  }
  std::vector<std::string> args(fields.begin() + 1, fields.end());

  using kestro::types::AgentProxyExternalArgs;
  auto command = kestro::types::agent_proxy_command(
      std::make_shared<kestro::cli::MapEnvironment>(std::move(vars)));
  auto parsed = command.parse(args);
  if (!parsed) {
    (void)command.render(parsed.error());
    return 0;
  }
  auto built = AgentProxyExternalArgs::from_parse_result(*parsed);
  if (!built) kestro::fatal("a parse of the full table must give a record");
  if (!kestro::json::parse_json_value(kestro::types::to_pretty_json(*built))) {
    kestro::fatal("the display form is not JSON");
  }
  AgentProxyExternalArgs updated = *built;
  if (!updated.take_update_from_parse_result(*parsed) || !(updated == *built)) {
    kestro::fatal("updating from the same parse result changed the record");
  }
  return 0;
}
