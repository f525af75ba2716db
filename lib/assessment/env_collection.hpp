#pragma once
// Snapshots of the process environment as maps ordered by name (bytes of UTF-8, that is code
// points), filtered by a set of name patterns. A pattern is a literal name with optional anchors:
// "^" or "\A" before it (the name starts with it), "$" after it (the name ends with it, or with it
// and a final line feed), "\z" after it (the name ends with it exactly); without anchors the text
// may stand anywhere in the name. A backslash takes the next character literally. Other pattern
// syntax is refused when the set is built, so a pattern never means more than it says.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestro::assessment {

using EnvironmentMap = std::map<std::string, std::string, std::less<>>;

enum class EnvPatternError { Unsupported = 1 };
constexpr std::string_view error_domain(EnvPatternError) { return "assessment.env_pattern"; }

class EnvPatternSet {
 public:
  static Result<EnvPatternSet> compile(const std::vector<std::string>& patterns);
  // Whether at least one pattern matches `name`.
  bool matches(std::string_view name) const;

 private:
  struct Pattern {
    std::string literal;
    bool at_start = false;
    enum class End { Anywhere, LineEnd, TextEnd } end = End::Anywhere;
  };
  std::vector<Pattern> patterns_;
};

// "\A" + pattern + "\z": the pattern must match the whole name.
std::string anchored_pattern(std::string_view pattern);

// The variables of `environment` ("NAME=value" entries, the name before the first "=" after its
// first character) whose names are UTF-8 and match; a name seen twice keeps its later value.
EnvironmentMap collect_environment(const EnvPatternSet& patterns, char** environment);
// The entries of `map` whose names are UTF-8 and match.
EnvironmentMap filter_environment(const EnvironmentMap& map, const EnvPatternSet& patterns);
// The listed names that are set in `environment`, with their values.
EnvironmentMap collect_named_variables(const std::vector<std::string>& names, char** environment);
// Every variable of `environment`, whatever its name holds.
EnvironmentMap collect_all_variables(char** environment);

}  // namespace kestro::assessment
