#include "assessment/gatherers.hpp"

#include <sstream>

#include "base/debug_record.hpp"

namespace kestro::assessment {
namespace {

enum class ProcessReadingError { Unavailable = 1 };
constexpr std::string_view error_domain(ProcessReadingError) { return "assessment.process"; }

template <class T>
Gathered<T> unavailable() {
  co_return fail(ProcessReadingError::Unavailable,
                 std::string(NonLinuxProcessReader::kUnavailable));
}

struct Present {
  bool present;
};
std::ostream& operator<<(std::ostream& os, Present p) {
  return os << (p.present ? "true" : "false");
}

struct DebugOptionalName {
  std::optional<std::string_view> name;
};
std::ostream& operator<<(std::ostream& os, const DebugOptionalName& n) {
  if (!n.name) return os << "None";
  return os << "Some(" << *n.name << ')';
}

std::string_view deployment_model_name(types::AgentProxyDeploymentModel model) {
  switch (model) {
    case types::AgentProxyDeploymentModel::Vm:
      return "Vm";
    case types::AgentProxyDeploymentModel::Kubernetes:
      return "Kubernetes";
    case types::AgentProxyDeploymentModel::EcsFargate:
      return "EcsFargate";
    case types::AgentProxyDeploymentModel::LambdaContainer:
      return "LambdaContainer";
    case types::AgentProxyDeploymentModel::VirtualAppliance:
      return "VirtualAppliance";
  }
  return "Unknown";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const AwsEnvironmentVariablesArgs& a) {
  return DebugRecord(os, "AwsEnvironmentVariablesArgs")
      .field("ecs_container_metadata_uri", a.ecs_container_metadata_uri)
      .field("aws_region", a.aws_region)
      .field("aws_default_region", a.aws_default_region)
      .field("aws_container_credentials_full_url", a.aws_container_credentials_full_url)
      .field("aws_container_credentials_relative_url", a.aws_container_credentials_relative_url)
      .end();
}

std::ostream& operator<<(std::ostream& os, const WindowsKerberosArgs& a) {
  return DebugRecord(os, "WindowsKerberosArgs")
      .field("kerberos_attestation_enabled", a.kerberos_attestation_enabled)
      .end();
}

Gathered<std::filesystem::path> NonLinuxProcessReader::get_exe_path(uint32_t) {
  return unavailable<std::filesystem::path>();
}
Gathered<SystemTime> NonLinuxProcessReader::get_exe_mtime(const std::filesystem::path&) {
  return unavailable<SystemTime>();
}
Gathered<std::string> NonLinuxProcessReader::get_user_name(uint32_t) {
  return unavailable<std::string>();
}
Gathered<std::string> NonLinuxProcessReader::get_name(uint32_t) {
  return unavailable<std::string>();
}
Gathered<std::string> NonLinuxProcessReader::get_command_line(uint32_t) {
  return unavailable<std::string>();
}

std::ostream& operator<<(std::ostream& os, const AssessmentGatheringParameters& p) {
  std::optional<std::string_view> model;
  if (p.agent_proxy_deployment_model)
    model = deployment_model_name(*p.agent_proxy_deployment_model);
  std::optional<std::string> controller;
  if (p.agent_controller_url) controller = p.agent_controller_url->href();
  std::optional<std::string> client_id;
  if (p.client_id) client_id = p.client_id->to_string();
  std::optional<std::string_view> machine_id;
  if (p.machine_id_gatherer) machine_id = "MachineIdGatherer";
  std::optional<std::string> handle;
  if (p.network_attestation_handle) {
    std::ostringstream text;
    text << *p.network_attestation_handle;
    handle = text.str();
  }
  return DebugRecord(os, "AssessmentGatheringParameters")
      .field("agent_proxy_deployment_model", DebugOptionalName{model})
      .field("aws_environment_vars", p.aws_environment_vars)
      .field("kerberos_args", p.kerberos_args)
      .field("agent_controller_url", controller)
      .field("client_id", client_id)
      .field("resource_set_id", p.resource_set_id)
      .field("network_attestation_handle", DebugOptionalName{handle})
      .field("client_workload_id", p.client_workload_id)
      .field("env_var_allow_list", p.env_var_allow_list)
      .field("authorization_chain", p.authorization_chain)
      .field("trusted_oidc_token", Present{p.trusted_oidc_token != nullptr})
      .field("hostname_gatherer", Present{p.hostname_gatherer != nullptr})
      .field("machine_id_gatherer", DebugOptionalName{machine_id})
      .field("serial_number_gatherer", Present{p.serial_number_gatherer != nullptr})
      .field("network_interfaces", Present{p.network_interfaces != nullptr})
      .field("crowdstrike", Present{p.crowdstrike != nullptr})
      .field("process_reader", Present{p.process_reader != nullptr})
      .end();
}

std::string_view to_string(CloudPlatform platform) noexcept {
  return platform == CloudPlatform::Aws ? "AWS" : "Azure";
}

std::ostream& operator<<(std::ostream& os, CloudPlatform platform) {
  return os << to_string(platform);
}

}  // namespace kestro::assessment
