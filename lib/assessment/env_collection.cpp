#include "assessment/env_collection.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace kestro::assessment {
namespace {

constexpr std::string_view kSyntax = ".^$*+?()[]{}|";

// Splits an entry into its name and value; the name's "=" is the first one after its first
// character (so "=C:=C:\work" names "=C:").
bool split_entry(std::string_view entry, std::string_view& name, std::string_view& value) {
  if (entry.size() < 2) return false;
  size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return false;
  name = entry.substr(0, eq);
  value = entry.substr(eq + 1);
  return true;
}

template <class Keep>
EnvironmentMap walk(char** environment, Keep keep) {
  EnvironmentMap map;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view name, value;
    if (!split_entry(*entry, name, value) || !keep(name)) continue;
    map.insert_or_assign(std::string(name), std::string(value));
  }
  return map;
}

}  // namespace

Result<EnvPatternSet> EnvPatternSet::compile(const std::vector<std::string>& patterns) {
  EnvPatternSet set;
  for (const std::string& text : patterns) {
    std::string_view rest(text);
    Pattern pattern;
    if (rest.starts_with("\\A")) {
      pattern.at_start = true;
      rest.remove_prefix(2);
    } else if (rest.starts_with('^')) {
      pattern.at_start = true;
      rest.remove_prefix(1);
    }
    if (rest.ends_with("\\z") && !rest.ends_with("\\\\z")) {
      pattern.end = Pattern::End::TextEnd;
      rest.remove_suffix(2);
    } else if (rest.ends_with('$') && !rest.ends_with("\\$")) {
      pattern.end = Pattern::End::LineEnd;
      rest.remove_suffix(1);
    }
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\') {
        if (i + 1 == rest.size() || std::isalnum(static_cast<unsigned char>(rest[i + 1])))
          return fail(EnvPatternError::Unsupported,
                      fmt::format("unsupported environment pattern: {}", text));
        pattern.literal.push_back(rest[++i]);
      } else if (kSyntax.find(c) != std::string_view::npos) {
        return fail(EnvPatternError::Unsupported,
                    fmt::format("unsupported environment pattern: {}", text));
      } else {
        pattern.literal.push_back(c);
      }
    }
    set.patterns_.push_back(std::move(pattern));
  }
  return set;
}

bool EnvPatternSet::matches(std::string_view name) const {
  for (const Pattern& p : patterns_) {
    auto ends_at = [&](size_t end) {
      if (p.at_start) return end == p.literal.size() && name.starts_with(p.literal);
      return end >= p.literal.size() &&
             name.substr(end - p.literal.size(), p.literal.size()) == p.literal;
    };
    switch (p.end) {
      case Pattern::End::TextEnd:
        if (ends_at(name.size())) return true;
        break;
      case Pattern::End::LineEnd:
        if (ends_at(name.size()) || (name.ends_with('\n') && ends_at(name.size() - 1))) return true;
        break;
      case Pattern::End::Anywhere:
        if (p.at_start ? name.starts_with(p.literal)
                       : name.find(p.literal) != std::string_view::npos)
          return true;
        break;
    }
  }
  return false;
}

std::string anchored_pattern(std::string_view pattern) { return fmt::format("\\A{}\\z", pattern); }

EnvironmentMap collect_environment(const EnvPatternSet& patterns, char** environment) {
  return walk(environment, [&](std::string_view name) {
    return unicode::is_valid_utf8(name) && patterns.matches(name);
  });
}

EnvironmentMap filter_environment(const EnvironmentMap& map, const EnvPatternSet& patterns) {
  EnvironmentMap out;
  for (const auto& [name, value] : map)
    if (unicode::is_valid_utf8(name) && patterns.matches(name)) out.emplace(name, value);
  return out;
}

EnvironmentMap collect_named_variables(const std::vector<std::string>& names, char** environment) {
  EnvironmentMap all = collect_all_variables(environment);
  EnvironmentMap out;
  for (const std::string& name : names)
    if (auto it = all.find(name); it != all.end()) out.insert_or_assign(name, it->second);
  return out;
}

EnvironmentMap collect_all_variables(char** environment) {
  return walk(environment, [](std::string_view) { return true; });
}

}  // namespace kestro::assessment
