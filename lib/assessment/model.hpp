#pragma once
// The assessment reports that calls to the control plane carry: the agent's (machine, cloud,
// version, identity tokens, authorization chain) and, for calls made for a client connection,
// the workload's (cloud facts, host and client process). Records are plain values built by one
// gathering run and read only afterwards.
//
// JSON form (json.cpp): compact, keys in the order of the members below, camelCase except
// `agent_proxy_version` and `attested_document`; each member says whether an absent value is
// written as null or its key left out; maps in ascending byte order of their keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/shared_text.hpp"
#include "base/text_map.hpp"
#include "json/value.hpp"
#include "types/client_id.hpp"
#include "types/uuid.hpp"
#include "url/host.hpp"

namespace kestro::assessment {

using kestro::SharedText;  // the large documents: one buffer for every record made from a reading
using kestro::TextMap;     // ascending byte order of the names

// The agent's version as its reports state it, and the report format version.
inline constexpr std::string_view kAgentProxyVersion = "1.35.6259";
inline constexpr std::string_view kReportFormatVersion = "1.0.0";

// --- Cloud facts -------------------------------------------------------------------------------

// The instance-identity document and its signature as the instance metadata service sent them.
// Written flattened into the AWS object.
struct AwsEc2Metadata {
  SharedText instance_identity_document;            // instanceIdentityDocument
  SharedText instance_identity_document_signature;  // instanceIdentityDocumentSignature
  friend bool operator==(const AwsEc2Metadata&, const AwsEc2Metadata&) = default;
};

// The two ECS metadata documents, raw.
struct AwsEcsMetadata {
  SharedText container_metadata;  // containerMetadata
  SharedText task_metadata;       // taskMetadata
  friend bool operator==(const AwsEcsMetadata&, const AwsEcsMetadata&) = default;
};

struct AwsLambdaInfo {
  std::string arn;
  friend bool operator==(const AwsLambdaInfo&, const AwsLambdaInfo&) = default;
};

// The signed headers and region of a presigned STS GetCallerIdentity request, which the control
// plane sends on its own behalf. The headers carry the signature and session token.
struct StsGetCallerIdentityRequestParameters {
  TextMap headers;
  std::string region;
  friend bool operator==(const StsGetCallerIdentityRequestParameters&,
                         const StsGetCallerIdentityRequestParameters&) = default;
};

// Absent parts are left out of the JSON object (`{}` when nothing is there).
struct AwsAssessment {
  std::optional<AwsEc2Metadata> ec2;    // flattened
  std::optional<AwsEcsMetadata> ecs;    // ecs
  std::optional<AwsLambdaInfo> lambda;  // lambda
  std::optional<StsGetCallerIdentityRequestParameters>
      sts_get_caller_identity;  // stsGetCallerIdentity
  friend bool operator==(const AwsAssessment&, const AwsAssessment&) = default;
};

// The reply of the Azure attested-document endpoint.
struct AzureAttestedMetadataResponse {
  SharedText encoding;
  SharedText signature;
  friend bool operator==(const AzureAttestedMetadataResponse&,
                         const AzureAttestedMetadataResponse&) = default;

  // Reads a reply body (see `KerberosAssessment::deserialize`).
  static Result<AzureAttestedMetadataResponse> deserialize(std::string_view text);
};

// Written as {"encoding", "signature", "nonce"}: the reply flattened, then the nonce.
struct AzureAttestationMetadata {
  AzureAttestedMetadataResponse attested_metadata;
  std::string nonce;
  friend bool operator==(const AzureAttestationMetadata&,
                         const AzureAttestationMetadata&) = default;
};

struct AzureAttestedDocument {
  AzureAttestationMetadata attested_document;  // attested_document
  friend bool operator==(const AzureAttestedDocument&, const AzureAttestedDocument&) = default;
};

// --- Facts from the tenant's own services --------------------------------------------------------

// The attested document the agent controller returns for a Kerberos-authenticated request.
struct KerberosAssessment {
  std::string document;
  std::string signature;
  friend bool operator==(const KerberosAssessment&, const KerberosAssessment&) = default;

  // Reads a reply body: one JSON value (surrounding whitespace only) that is an object with the
  // keys above (other keys skipped, case-sensitive) or an array of the two values. The error
  // text is the reading error with its position ("missing field `signature` at line 1 ...").
  static Result<KerberosAssessment> deserialize(std::string_view bytes);
};

// The network identity document obtained from an attestor.
struct AttestedNetIdentityDocument {
  std::string document;
  std::string signature;
  std::string signature_alg;                    // signatureAlg
  std::string cert_serial;                      // certSerial
  std::optional<std::string> cert_fingerprint;  // certFingerprint, null when absent
  friend bool operator==(const AttestedNetIdentityDocument&,
                         const AttestedNetIdentityDocument&) = default;
};

struct KestroTavelAssessment {
  std::optional<KerberosAssessment> kerberos;               // null when absent
  std::optional<AttestedNetIdentityDocument> net_identity;  // netIdentity, null when absent
  friend bool operator==(const KestroTavelAssessment&, const KestroTavelAssessment&) = default;
};

struct OsAssessments {
  TextMap environment;  // always written, `{}` when empty
  friend bool operator==(const OsAssessments&, const OsAssessments&) = default;
};

// --- Identity tokens ---------------------------------------------------------------------------

// The kinds of trusted identity token, in the order of their numbers; each fills one key of the
// agent report.
enum class TrustedOidcTokenKind : uint8_t { Gcp, Github, Gitlab, Terraform, Oidc };

// The trusted identity token of a gathering run, as obtained (not decoded or checked here).
struct TrustedOidcToken {
  TrustedOidcTokenKind kind = TrustedOidcTokenKind::Oidc;
  std::string token_text;

  std::string token() const { return token_text; }
  // The token of the identity kind of a client id (ci_tokens.cpp); kinds that use no ID token
  // fail.
  static Result<TrustedOidcToken> from_client_identity(types::ClientIdentity::Kind kind,
                                                       std::string token_text);
};

// One trusted identity token. Only the token is written into the report (`{"identityToken":
// ...}`); the claims read from it key the credentials cache.
struct OidcTokenWorkloadAssessment {
  std::string identity_token;
  std::optional<std::string> iss;
  std::optional<std::string> aud;
  std::optional<std::string> sub;
  friend bool operator==(const OidcTokenWorkloadAssessment&,
                         const OidcTokenWorkloadAssessment&) = default;

  // Keeps the token and reads `iss`, `aud` (a string, or the first element of an array when
  // that is a string) and `sub` from its claims without verifying anything; the one check kept
  // is that the claims hold `exp` as a whole number. A token whose claims cannot be read gives
  // all three claims absent. Never fails.
  static OidcTokenWorkloadAssessment from_token(const TrustedOidcToken& token);
  // A copy with an empty token and the same claims.
  OidcTokenWorkloadAssessment without_identity_token() const;
};

// The report entry of each kind: present only when the token is present and of that kind.
std::optional<OidcTokenWorkloadAssessment> gcp_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token);
std::optional<OidcTokenWorkloadAssessment> github_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token);
std::optional<OidcTokenWorkloadAssessment> gitlab_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token);
std::optional<OidcTokenWorkloadAssessment> terraform_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token);
std::optional<OidcTokenWorkloadAssessment> generic_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token);

// --- Host facts (workload side) ------------------------------------------------------------------

// The client process that opened the proxied connection.
struct ProcessAssessment {
  std::string exe_path;   // exePath; the path's bytes (host_writer.hpp: must be UTF-8)
  std::string user_name;  // userName
  uint32_t pid = 0;
  std::string name;
  std::string command_line;             // commandLine
  std::optional<std::string> exe_hash;  // exeHash: SHA-256, 64 lower-case hex; left out when absent
  friend bool operator==(const ProcessAssessment&, const ProcessAssessment&) = default;
};

struct CrowdstrikeFalconAssessment {
  std::string agent_id;  // agentId
  friend bool operator==(const CrowdstrikeFalconAssessment&,
                         const CrowdstrikeFalconAssessment&) = default;
};

struct SensorAssessments {
  std::optional<CrowdstrikeFalconAssessment> crowdstrike;  // crowdStrike, null when absent
  friend bool operator==(const SensorAssessments&, const SensorAssessments&) = default;
};

// One interface as the operating system's listing describes it (what the report takes of it).
struct OsNetworkInterface {
  struct Network {
    std::variant<url::Ipv4Address, url::Ipv6Address> address;
    uint8_t prefix_length = 0;
  };
  std::string name;
  std::optional<std::array<uint8_t, 6>> hardware_address;
  std::vector<Network> networks;  // in listing order
};

struct NetworkInterface {
  std::string name;
  std::optional<std::string> mac_address;  // macAddress, "0A:1B:2C:3D:4E:5F"; null when absent
  std::vector<url::Ipv4Address> ipv4_addresses;  // ipv4Addresses, dotted decimal
  std::vector<url::Ipv6Address> ipv6_addresses;  // ipv6Addresses, RFC 5952
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;

  static NetworkInterface from_os_interface(const OsNetworkInterface& interface);
};

// Absent optional parts are left out of the JSON object.
struct HostAssessment {
  std::string hostname;
  std::string machine_id;  // machineId
  std::optional<ProcessAssessment> process;
  std::optional<std::string> system_serial_number;  // systemSerialNumber
  std::optional<SensorAssessments> sensors;
  std::optional<std::vector<NetworkInterface>> network_interfaces;  // networkInterfaces
  friend bool operator==(const HostAssessment&, const HostAssessment&) = default;
};

// --- The two reports -----------------------------------------------------------------------------

struct Assessments;

struct WorkloadAssessment {
  std::optional<AwsAssessment> aws;            // null when absent
  std::optional<AzureAttestedDocument> azure;  // null when absent
  json::JsonValue k8s;                         // written as held
  std::optional<HostAssessment> host;          // null when absent
  friend bool operator==(const WorkloadAssessment&, const WorkloadAssessment&) = default;

  // The workload report of the pair, or the empty text when the pair has none (host_writer.hpp).
  static std::string to_json_string(const Assessments& assessments);
};

struct AgentAssessment {
  std::string agent_proxy_version{kAgentProxyVersion};
  std::optional<AwsAssessment> aws;            // null when absent
  std::optional<AzureAttestedDocument> azure;  // null when absent
  json::JsonValue k8s;                         // written as held
  OsAssessments os;
  KestroTavelAssessment kestro_tavel;                 // kestroTavel
  std::optional<OidcTokenWorkloadAssessment> github;  // null when absent, as are the next four
  std::optional<OidcTokenWorkloadAssessment> gitlab;
  std::optional<OidcTokenWorkloadAssessment> gcp;
  std::optional<OidcTokenWorkloadAssessment> terraform;
  std::optional<OidcTokenWorkloadAssessment> oidc;
  std::string version{kReportFormatVersion};
  std::optional<std::vector<types::Uuid>> authorization_chain;  // authorizationChain; left out
  friend bool operator==(const AgentAssessment&, const AgentAssessment&) = default;

  // Appends the compact JSON text of this report to `out`.
  void serialize(std::string& out) const;
  // The agent report of the pair.
  static std::string to_json_string(const Assessments& assessments);
};

// The result of one gathering run.
struct Assessments {
  std::optional<WorkloadAssessment> workload_assessment;  // absent for agent-only runs
  AgentAssessment agent_assessment;
  friend bool operator==(const Assessments&, const Assessments&) = default;
};

// --- Read from outside services ----------------------------------------------------------------

// The reply of the ECS container-credentials endpoint. The secret key and token sign the STS
// request of the AWS facts; they are never logged or written into a report (the record has no
// diagnostic text).
struct EcsContainerCredentials {
  std::string role_arn;              // RoleArn
  std::string access_key_id;         // AccessKeyId
  std::string secret_access_key;     // SecretAccessKey
  std::optional<std::string> token;  // Token: absent or null gives no session token
  std::string expiration;            // Expiration

  // Reads a reply body (see `KerberosAssessment::deserialize`).
  static Result<EcsContainerCredentials> deserialize(std::string_view bytes);
};

}  // namespace kestro::assessment
