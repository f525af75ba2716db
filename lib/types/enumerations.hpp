#pragma once
// The small closed enumerations shared by the option table, the desktop configuration and the
// assessments: their typed names (what users type), their JSON names (what is written) and their
// parsers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/logging.hpp"

namespace kestro::types {

// Declaration order matters: the possible-value lists and the threshold table follow it. It is not
// a verbosity order.
enum class LogLevel : uint8_t { Off, Trace, Debug, Info, Warn, Error };
enum class AgentProxyDeploymentModel : uint8_t {
  Vm,
  Kubernetes,
  EcsFargate,
  LambdaContainer,
  VirtualAppliance
};
enum class TerminationStrategy : uint8_t { Immediate, AwaitSigkill };

enum class EnumerationError { InvalidLogLevel = 1 };
constexpr std::string_view error_domain(EnumerationError) { return "enumeration"; }

// A value a command-line option accepts: the variant and its typed name.
template <class E>
struct PossibleValue {
  E value;
  std::string_view name;
};

inline constexpr std::array<PossibleValue<LogLevel>, 6> kLogLevelValues{{
    {LogLevel::Off, "off"},
    {LogLevel::Trace, "trace"},
    {LogLevel::Debug, "debug"},
    {LogLevel::Info, "info"},
    {LogLevel::Warn, "warn"},
    {LogLevel::Error, "error"},
}};
inline constexpr std::array<PossibleValue<AgentProxyDeploymentModel>, 5>
    kAgentProxyDeploymentModelValues{{
        {AgentProxyDeploymentModel::Vm, "vm"},
        {AgentProxyDeploymentModel::Kubernetes, "kubernetes"},
        {AgentProxyDeploymentModel::EcsFargate, "ecs_fargate"},
        {AgentProxyDeploymentModel::LambdaContainer, "lambda_container"},
        {AgentProxyDeploymentModel::VirtualAppliance, "virtual_appliance"},
    }};

// The possible values of an enumeration, in declaration order.
template <class E>
constexpr std::span<const PossibleValue<E>> possible_values();
template <>
constexpr std::span<const PossibleValue<LogLevel>> possible_values<LogLevel>() {
  return kLogLevelValues;
}
template <>
constexpr std::span<const PossibleValue<AgentProxyDeploymentModel>>
possible_values<AgentProxyDeploymentModel>() {
  return kAgentProxyDeploymentModelValues;
}

// Whether an option value equals a typed name: byte for byte, or, for an option declared
// case-insensitive, after ASCII lower-casing of both (non-ASCII letters are not folded). Nothing
// is trimmed and there are no aliases or prefixes.
bool matches_possible_value(std::string_view name, std::string_view value, bool ignore_ascii_case);

// The first possible value, in declaration order, that `value` matches; none when no name does
// (the caller reports its invalid-value error with the names of `possible_values`).
template <class E>
std::optional<E> match_possible_value(std::string_view value, bool ignore_ascii_case) {
  for (const auto& possible : possible_values<E>()) {
    if (matches_possible_value(possible.name, value, ignore_ascii_case)) return possible.value;
  }
  return std::nullopt;
}

// Typed names ("off", "ecs_fargate", "sigkill", ...).
std::string_view typed_name(LogLevel value);
std::string_view typed_name(AgentProxyDeploymentModel value);
std::string_view typed_name(TerminationStrategy value);
// JSON names: the variant names ("Off", "EcsFargate", "AwaitSigkill", ...), also the diagnostic
// names of the deployment model.
std::string_view json_name(LogLevel value);
std::string_view json_name(AgentProxyDeploymentModel value);
std::string_view json_name(TerminationStrategy value);

// `LogLevel::from_str`: the text fully lower-cased (Unicode), then compared whole with the typed
// names. Fails with "Invalid log level '<lower-cased text>'".
Result<LogLevel> log_level_from_str(std::string_view text);

// `LogLevel::to_level_filter`: the threshold of the logging facility.
log::LevelFilter to_level_filter(LogLevel value);

// `TerminationStrategy::from`: exactly "immediate" or "sigkill" (case-sensitive); anything else is
// `AwaitSigkill` with a warning.
TerminationStrategy termination_strategy_from(std::string_view text);

}  // namespace kestro::types
