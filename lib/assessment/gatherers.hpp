#pragma once
// The fact sources of a gathering run, each behind a small interface named for what it yields,
// and the record of inputs that holds them. A run asks only the sources its parameters hold;
// what an absent source would fill stays absent in the report. Sources are shared by concurrent
// runs: every implementation is safe to call from several tasks at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assessment/model.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "types/client_id.hpp"
#include "types/enumerations.hpp"
#include "url/url.hpp"

namespace kestro::assessment {

template <class T>
using Gathered = boost::asio::awaitable<Result<T>>;

class HostnameGathering {
 public:
  virtual ~HostnameGathering() = default;
  virtual Gathered<std::string> get() = 0;
};

class SerialNumberGathering {
 public:
  virtual ~SerialNumberGathering() = default;
  virtual Gathered<std::string> get() = 0;
};

class NetworkInterfacesGathering {
 public:
  virtual ~NetworkInterfacesGathering() = default;
  virtual Gathered<std::vector<NetworkInterface>> get() = 0;
};

class CrowdstrikeGathering {
 public:
  virtual ~CrowdstrikeGathering() = default;
  virtual Gathered<CrowdstrikeFalconAssessment> get() = 0;
};

// Facts about a running process of this machine.
class ProcessReading {
 public:
  virtual ~ProcessReading() = default;
  virtual Gathered<std::filesystem::path> get_exe_path(uint32_t pid) = 0;
  virtual Gathered<SystemTime> get_exe_mtime(const std::filesystem::path& path) = 0;
  virtual Gathered<std::string> get_user_name(uint32_t pid) = 0;
  virtual Gathered<std::string> get_name(uint32_t pid) = 0;
  virtual Gathered<std::string> get_command_line(uint32_t pid) = 0;
};

// The reader of platforms without process facts: every operation fails with one text.
class NonLinuxProcessReader final : public ProcessReading {
 public:
  static constexpr std::string_view kUnavailable =
      "Process metadata gathering is not available on this platform.";
  Gathered<std::filesystem::path> get_exe_path(uint32_t) override;
  Gathered<SystemTime> get_exe_mtime(const std::filesystem::path&) override;
  Gathered<std::string> get_user_name(uint32_t) override;
  Gathered<std::string> get_name(uint32_t) override;
  Gathered<std::string> get_command_line(uint32_t) override;
};

// The domain the machine belongs to, which names the Kerberos service.
class DomainGathering {
 public:
  virtual ~DomainGathering() = default;
  virtual Gathered<std::string> get() = 0;
};

// A client security context waiting for the server's reply token (mutual authentication).
class SecurityContext {
 public:
  virtual ~SecurityContext() = default;
  virtual Gathered<std::monostate> complete_context(std::span<const uint8_t> server_token) = 0;
};

class KerberosAssessmentGathering {
 public:
  virtual ~KerberosAssessmentGathering() = default;
  virtual Gathered<KerberosAssessment> get() = 0;
};

// The SHA-256 of a file as 64 lower-case hexadecimal digits.
class FileHashing {
 public:
  virtual ~FileHashing() = default;
  virtual Gathered<std::string> hash_file(const std::filesystem::path& path) = 0;
};

class AwsAssessmentGathering {
 public:
  virtual ~AwsAssessmentGathering() = default;
  virtual Gathered<AwsEc2Metadata> fetch_aws_ec2_metadata() = 0;
  virtual Gathered<AwsEcsMetadata> fetch_aws_ecs_metadata(std::string container_metadata_uri) = 0;
};

class AzureAssessmentGathering {
 public:
  virtual ~AzureAssessmentGathering() = default;
  virtual Gathered<AzureAttestedDocument> fetch_azure_metadata() = 0;
};

class TrustedOidcTokenProviding {
 public:
  virtual ~TrustedOidcTokenProviding() = default;
  virtual Gathered<TrustedOidcToken> get_trusted_oidc_token() = 0;
};

// The machine id source. A concrete type: on this platform it reads the machine id file under
// `root` (the machine's "/" unless a test gives its own) on the blocking pool.
class MachineIdGatherer {
 public:
  explicit MachineIdGatherer(std::filesystem::path root = "/") : root_(std::move(root)) {}
  Gathered<std::string> get() const;

 private:
  std::filesystem::path root_;
};

class NetworkAttestationHandle;  // the network-attestation state a run takes its document from
// `NetworkAttestationHandle { shared_state: .. }` (network_attestation.cpp).
std::ostream& operator<<(std::ostream& os, const NetworkAttestationHandle& handle);

// AWS locations taken from the environment.
struct AwsEnvironmentVariablesArgs {
  std::string ecs_container_metadata_uri;
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_default_region;
  std::optional<std::string> aws_container_credentials_full_url;
  std::optional<std::string> aws_container_credentials_relative_url;
  friend bool operator==(const AwsEnvironmentVariablesArgs&,
                         const AwsEnvironmentVariablesArgs&) = default;
};

struct WindowsKerberosArgs {
  bool kerberos_attestation_enabled = false;
  friend bool operator==(const WindowsKerberosArgs&, const WindowsKerberosArgs&) = default;
};

std::ostream& operator<<(std::ostream& os, const AwsEnvironmentVariablesArgs& args);
std::ostream& operator<<(std::ostream& os, const WindowsKerberosArgs& args);

// What one gathering run depends on: how the agent is deployed, what it reports and the fact
// sources it asks. Read-only while runs use it.
struct AssessmentGatheringParameters {
  std::optional<types::AgentProxyDeploymentModel> agent_proxy_deployment_model;
  AwsEnvironmentVariablesArgs aws_environment_vars;
  WindowsKerberosArgs kerberos_args;
  std::optional<url::Url> agent_controller_url;
  std::optional<types::ClientId> client_id;
  std::optional<std::string> resource_set_id;
  std::shared_ptr<NetworkAttestationHandle> network_attestation_handle;
  std::optional<std::string> client_workload_id;
  std::vector<std::string> env_var_allow_list;  // variables a request may ask for
  std::optional<std::vector<types::Uuid>> authorization_chain;
  std::shared_ptr<TrustedOidcTokenProviding> trusted_oidc_token;
  std::shared_ptr<HostnameGathering> hostname_gatherer;
  std::shared_ptr<MachineIdGatherer> machine_id_gatherer;
  std::shared_ptr<SerialNumberGathering> serial_number_gatherer;
  std::shared_ptr<NetworkInterfacesGathering> network_interfaces;
  std::shared_ptr<CrowdstrikeGathering> crowdstrike;
  std::shared_ptr<ProcessReading> process_reader;
  // The same values and the same source objects (by address).
  friend bool operator==(const AssessmentGatheringParameters&,
                         const AssessmentGatheringParameters&) = default;
};

// `AssessmentGatheringParameters { ... }`, every field in order; the sources only as present or
// absent, never their state.
std::ostream& operator<<(std::ostream& os, const AssessmentGatheringParameters& parameters);

// The cloud platform a run detected, as the log names it: "AWS" or "Azure".
enum class CloudPlatform : uint8_t { Aws, Azure };
std::string_view to_string(CloudPlatform platform) noexcept;
std::ostream& operator<<(std::ostream& os, CloudPlatform platform);

}  // namespace kestro::assessment
