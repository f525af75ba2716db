#include "assessment/diagnostic.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/ascii.hpp"
#include "base/debug_record.hpp"
#include "base/logging.hpp"
#include "http/headers.hpp"
#include "json/value.hpp"

namespace kestro::assessment {
namespace {

constexpr log::Target kLog{"kestro_assessment"};

// The headers of a signed request: the signature and the session token are never shown.
struct SignedHeaders {
  const TextMap& headers;
};
std::ostream& operator<<(std::ostream& os, SignedHeaders h) {
  os << '{';
  bool first = true;
  for (const auto& [name, value] : h.headers) {
    os << (first ? "" : ", ") << DebugQuoted{name} << ": ";
    first = false;
    if (ascii::iequals(name, "authorization") || ascii::iequals(name, "x-amz-security-token")) {
      os << DebugQuoted{"***REDACTED***"};
    } else {
      os << DebugQuoted{value};
    }
  }
  return os << '}';
}

// Free JSON that may hold a credential (the pod's service-account token in "k8s"): shown only as
// present or not, "null" or "<redacted>".
struct MaskedJson {
  const json::JsonValue& value;
};
std::ostream& operator<<(std::ostream& os, MaskedJson j) {
  return os << (j.value.is_null() ? "null" : "<redacted>");
}

// A command line: the executable as it stands, the arguments (which can carry passwords) masked.
// The executable is the leading double-quoted text, else (also when the quote is not closed) the
// leading word.
struct MaskedCommandLine {
  std::string_view text;
};
std::ostream& operator<<(std::ostream& os, MaskedCommandLine c) {
  std::string_view text = c.text;
  size_t end = text.starts_with('"') ? text.find('"', 1) : std::string_view::npos;
  if (end != std::string_view::npos) {
    ++end;
  } else {
    end = text.find_first_of(" \t");
  }
  std::string_view executable = text.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
  bool has_arguments = rest.find_first_not_of(" \t") != std::string_view::npos;
  std::string shown(executable);
  if (has_arguments) shown += " <redacted>";
  return os << DebugQuoted{shown};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Assessments& v) {
  return DebugRecord(os, "Assessments")
      .field("workload_assessment", v.workload_assessment)
      .field("agent_assessment", v.agent_assessment)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AgentAssessment& v) {
  return DebugRecord(os, "AgentAssessment")
      .field("agent_proxy_version", v.agent_proxy_version)
      .field("aws", v.aws)
      .field("azure", v.azure)
      .field("k8s", MaskedJson{v.k8s})
      .field("os", v.os)
      .field("kestro_tavel", v.kestro_tavel)
      .field("github", v.github)
      .field("gitlab", v.gitlab)
      .field("gcp", v.gcp)
      .field("terraform", v.terraform)
      .field("oidc", v.oidc)
      .field("version", v.version)
      .field("authorization_chain", v.authorization_chain)
      .end();
}

std::ostream& operator<<(std::ostream& os, const WorkloadAssessment& v) {
  return DebugRecord(os, "WorkloadAssessment")
      .field("aws", v.aws)
      .field("azure", v.azure)
      .field("k8s", MaskedJson{v.k8s})
      .field("host", v.host)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AwsAssessment& v) {
  return DebugRecord(os, "AwsAssessment")
      .field("ec2", v.ec2)
      .field("ecs", v.ecs)
      .field("lambda", v.lambda)
      .field("sts_get_caller_identity", v.sts_get_caller_identity)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AwsEc2Metadata& v) {
  return DebugRecord(os, "AwsEc2Metadata")
      .field("instance_identity_document", v.instance_identity_document)
      .field("instance_identity_document_signature", v.instance_identity_document_signature)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AwsEcsMetadata& v) {
  return DebugRecord(os, "AwsEcsMetadata")
      .field("container_metadata", v.container_metadata)
      .field("task_metadata", v.task_metadata)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AwsLambdaInfo& v) {
  return DebugRecord(os, "AwsLambdaInfo").field("arn", v.arn).end();
}

std::ostream& operator<<(std::ostream& os, const StsGetCallerIdentityRequestParameters& v) {
  return DebugRecord(os, "StsGetCallerIdentityRequestParameters")
      .field("headers", SignedHeaders{v.headers})
      .field("region", v.region)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AzureAttestedDocument& v) {
  return DebugRecord(os, "AzureAttestedDocument")
      .field("attested_document", v.attested_document)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AzureAttestationMetadata& v) {
  return DebugRecord(os, "AzureAttestationMetadata")
      .field("attested_metadata", v.attested_metadata)
      .field("nonce", v.nonce)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AzureAttestedMetadataResponse& v) {
  return DebugRecord(os, "AzureAttestedMetadataResponse")
      .field("encoding", v.encoding)
      .field("signature", v.signature)
      .end();
}

std::ostream& operator<<(std::ostream& os, const OsAssessments& v) {
  return DebugRecord(os, "OsAssessments").field("environment", DebugTextMap{v.environment}).end();
}

std::ostream& operator<<(std::ostream& os, const KestroTavelAssessment& v) {
  return DebugRecord(os, "KestroTavelAssessment")
      .field("kerberos", v.kerberos)
      .field("net_identity", v.net_identity)
      .end();
}

std::ostream& operator<<(std::ostream& os, const KerberosAssessment& v) {
  return DebugRecord(os, "KerberosAssessment")
      .field("document", v.document)
      .field("signature", v.signature)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AttestedNetIdentityDocument& v) {
  return DebugRecord(os, "AttestedNetIdentityDocument")
      .field("document", v.document)
      .field("signature", v.signature)
      .field("signature_alg", v.signature_alg)
      .field("cert_serial", v.cert_serial)
      .field("cert_fingerprint", v.cert_fingerprint)
      .end();
}

std::ostream& operator<<(std::ostream& os, const OidcTokenWorkloadAssessment& v) {
  return DebugRecord(os, "OidcTokenWorkloadAssessment")
      .field("identity_token", DebugSecret{v.identity_token})
      .field("iss", v.iss)
      .field("aud", v.aud)
      .field("sub", v.sub)
      .end();
}

std::ostream& operator<<(std::ostream& os, const HostAssessment& v) {
  return DebugRecord(os, "HostAssessment")
      .field("hostname", v.hostname)
      .field("machine_id", v.machine_id)
      .field("process", v.process)
      .field("system_serial_number", v.system_serial_number)
      .field("sensors", v.sensors)
      .field("network_interfaces", v.network_interfaces)
      .end();
}

std::ostream& operator<<(std::ostream& os, const ProcessAssessment& v) {
  return DebugRecord(os, "ProcessAssessment")
      .field("exe_path", v.exe_path)
      .field("user_name", v.user_name)
      .field("pid", v.pid)
      .field("name", v.name)
      .field("command_line", MaskedCommandLine{v.command_line})
      .field("exe_hash", v.exe_hash)
      .end();
}

std::ostream& operator<<(std::ostream& os, const SensorAssessments& v) {
  return DebugRecord(os, "SensorAssessments").field("crowdstrike", v.crowdstrike).end();
}

std::ostream& operator<<(std::ostream& os, const CrowdstrikeFalconAssessment& v) {
  return DebugRecord(os, "CrowdstrikeFalconAssessment").field("agent_id", v.agent_id).end();
}

std::ostream& operator<<(std::ostream& os, const NetworkInterface& v) {
  std::vector<std::string> v4, v6;
  for (const auto& a : v.ipv4_addresses) v4.push_back(url::to_string(a));
  for (const auto& a : v.ipv6_addresses) v6.push_back(url::to_string(a));
  return DebugRecord(os, "NetworkInterface")
      .field("name", v.name)
      .field("mac_address", v.mac_address)
      .field("ipv4_addresses", v4)
      .field("ipv6_addresses", v6)
      .end();
}

template <class T>
std::string diagnostic_text(const T& value) {
  return debug_string(value);
}

template std::string diagnostic_text(const Assessments&);
template std::string diagnostic_text(const AgentAssessment&);
template std::string diagnostic_text(const WorkloadAssessment&);
template std::string diagnostic_text(const AttestedNetIdentityDocument&);
template std::string diagnostic_text(const OidcTokenWorkloadAssessment&);
template std::string diagnostic_text(const StsGetCallerIdentityRequestParameters&);
template std::string diagnostic_text(const KerberosAssessment&);
template std::string diagnostic_text(const AzureAttestedMetadataResponse&);

void log_gathered_assessments(const Assessments& assessments) {
  kLog.debug("assessment: {}", fmt::streamed(assessments));
}

}  // namespace kestro::assessment
