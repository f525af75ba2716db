#include "types/enumerations.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kestro::types {

namespace {

constexpr log::Target kLog{"kestro_types"};

constexpr std::array<std::string_view, 6> kLogLevelJsonNames{"Off",  "Trace", "Debug",
                                                             "Info", "Warn",  "Error"};
constexpr std::array<std::string_view, 5> kDeploymentModelJsonNames{
    "Vm", "Kubernetes", "EcsFargate", "LambdaContainer", "VirtualAppliance"};
constexpr std::array<std::string_view, 2> kTerminationTypedNames{"immediate", "sigkill"};
constexpr std::array<std::string_view, 2> kTerminationJsonNames{"Immediate", "AwaitSigkill"};

}  // namespace

bool matches_possible_value(std::string_view name, std::string_view value, bool ignore_ascii_case) {
  if (!ignore_ascii_case) return name == value;
  if (name.size() != value.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ascii::to_lower(name[i]) != ascii::to_lower(value[i])) return false;
  }
  return true;
}

std::string_view typed_name(LogLevel value) {
  return kLogLevelValues[static_cast<size_t>(value)].name;
}
std::string_view typed_name(AgentProxyDeploymentModel value) {
  return kAgentProxyDeploymentModelValues[static_cast<size_t>(value)].name;
}
std::string_view typed_name(TerminationStrategy value) {
  return kTerminationTypedNames[static_cast<size_t>(value)];
}
std::string_view json_name(LogLevel value) {
  return kLogLevelJsonNames[static_cast<size_t>(value)];
}
std::string_view json_name(AgentProxyDeploymentModel value) {
  return kDeploymentModelJsonNames[static_cast<size_t>(value)];
}
std::string_view json_name(TerminationStrategy value) {
  return kTerminationJsonNames[static_cast<size_t>(value)];
}

Result<LogLevel> log_level_from_str(std::string_view text) {
  std::string lowered = unicode::to_lower_full(text);
  for (const auto& possible : kLogLevelValues) {
    if (possible.name == lowered) return possible.value;
  }
  return fail(EnumerationError::InvalidLogLevel, fmt::format("Invalid log level '{}'", lowered));
}

log::LevelFilter to_level_filter(LogLevel value) {
  static constexpr std::array<log::LevelFilter, 6> kThresholds{
      log::LevelFilter::Off,  log::LevelFilter::Trace, log::LevelFilter::Debug,
      log::LevelFilter::Info, log::LevelFilter::Warn,  log::LevelFilter::Error};
  return kThresholds[static_cast<size_t>(value)];
}

TerminationStrategy termination_strategy_from(std::string_view text) {
  if (text == "sigkill") return TerminationStrategy::AwaitSigkill;
  if (text == "immediate") return TerminationStrategy::Immediate;
  kLog.warn("Unknown termination strategy '{}', defaulting to sigkill.", text);
  return TerminationStrategy::AwaitSigkill;
}

}  // namespace kestro::types
