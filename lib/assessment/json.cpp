// The JSON texts of the two reports.

#include "assessment/host_writer.hpp"
#include "assessment/model.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "json/writer.hpp"

namespace kestro::assessment {
namespace {

using json::JsonWriter;

constexpr log::Target kLog{"kestro_assessment"};

void write_map(JsonWriter& w, const TextMap& map) {
  w.begin_object();
  for (const auto& [name, value] : map) w.key(name).string(value);
  w.end_object();
}

void write(JsonWriter& w, const std::string& text);
void write(JsonWriter& w, const AwsAssessment& v);
void write(JsonWriter& w, const AzureAttestedDocument& v);
void write(JsonWriter& w, const KerberosAssessment& v);
void write(JsonWriter& w, const AttestedNetIdentityDocument& v);
void write(JsonWriter& w, const OidcTokenWorkloadAssessment& v);
void write(JsonWriter& w, const CrowdstrikeFalconAssessment& v);
Status write(JsonWriter& w, const HostAssessment& v);

// `value`, or null when it is absent.
template <class T>
void write_or_null(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    write(w, *value);
  } else {
    w.null();
  }
}

void write(JsonWriter& w, const std::string& text) { w.string(text); }

void write(JsonWriter& w, const StsGetCallerIdentityRequestParameters& v) {
  w.begin_object().key("headers");
  write_map(w, v.headers);
  w.key("region").string(v.region).end_object();
}

void write(JsonWriter& w, const AwsAssessment& v) {
  w.begin_object();
  if (v.ec2) {
    w.key("instanceIdentityDocument").string(v.ec2->instance_identity_document);
    w.key("instanceIdentityDocumentSignature").string(v.ec2->instance_identity_document_signature);
  }
  if (v.ecs) {
    w.key("ecs").begin_object();
    w.key("containerMetadata").string(v.ecs->container_metadata);
    w.key("taskMetadata").string(v.ecs->task_metadata);
    w.end_object();
  }
  if (v.lambda) w.key("lambda").begin_object().key("arn").string(v.lambda->arn).end_object();
  if (v.sts_get_caller_identity) {
    w.key("stsGetCallerIdentity");
    write(w, *v.sts_get_caller_identity);
  }
  w.end_object();
}

void write(JsonWriter& w, const AzureAttestedDocument& v) {
  const AzureAttestationMetadata& m = v.attested_document;
  w.begin_object().key("attested_document").begin_object();
  w.key("encoding").string(m.attested_metadata.encoding);
  w.key("signature").string(m.attested_metadata.signature);
  w.key("nonce").string(m.nonce);
  w.end_object().end_object();
}

void write(JsonWriter& w, const KerberosAssessment& v) {
  w.begin_object().key("document").string(v.document);
  w.key("signature").string(v.signature).end_object();
}

void write(JsonWriter& w, const AttestedNetIdentityDocument& v) {
  w.begin_object().key("document").string(v.document);
  w.key("signature").string(v.signature);
  w.key("signatureAlg").string(v.signature_alg);
  w.key("certSerial").string(v.cert_serial);
  w.key("certFingerprint");
  write_or_null(w, v.cert_fingerprint);
  w.end_object();
}

// Only the token goes into the report; the claims stay with the agent.
void write(JsonWriter& w, const OidcTokenWorkloadAssessment& v) {
  w.begin_object().key("identityToken").string(v.identity_token).end_object();
}

Status write(JsonWriter& w, const ProcessAssessment& v) {
  // The report holds paths as text: one that is not UTF-8 cannot be written.
  if (!unicode::is_valid_utf8(v.exe_path))
    return fail(ReportError::InvalidPath, "path contains invalid UTF-8 characters");
  w.begin_object();
  w.key("exePath").string(v.exe_path);
  w.key("userName").string(v.user_name);
  w.key("pid").number(uint64_t{v.pid});
  w.key("name").string(v.name);
  w.key("commandLine").string(v.command_line);
  if (v.exe_hash) w.key("exeHash").string(*v.exe_hash);
  w.end_object();
  return {};
}

void write(JsonWriter& w, const CrowdstrikeFalconAssessment& v) {
  w.begin_object().key("agentId").string(v.agent_id).end_object();
}

void write(JsonWriter& w, const NetworkInterface& v) {
  w.begin_object().key("name").string(v.name);
  w.key("macAddress");
  write_or_null(w, v.mac_address);
  w.key("ipv4Addresses").begin_array();
  for (const auto& a : v.ipv4_addresses) w.string(url::to_string(a));
  w.end_array().key("ipv6Addresses").begin_array();
  for (const auto& a : v.ipv6_addresses) w.string(url::to_string(a));
  w.end_array().end_object();
}

Status write(JsonWriter& w, const HostAssessment& v) {
  w.begin_object().key("hostname").string(v.hostname);
  w.key("machineId").string(v.machine_id);
  if (v.process) {
    w.key("process");
    if (auto written = write(w, *v.process); !written) return written;
  }
  if (v.system_serial_number) w.key("systemSerialNumber").string(*v.system_serial_number);
  if (v.sensors) {
    w.key("sensors").begin_object().key("crowdStrike");
    write_or_null(w, v.sensors->crowdstrike);
    w.end_object();
  }
  if (v.network_interfaces) {
    w.key("networkInterfaces").begin_array();
    for (const auto& i : *v.network_interfaces) write(w, i);
    w.end_array();
  }
  w.end_object();
  return {};
}

Status write(std::string& out, const WorkloadAssessment& a) {
  JsonWriter w(out, json::NumberForm::standard);
  w.begin_object().key("aws");
  write_or_null(w, a.aws);
  w.key("azure");
  write_or_null(w, a.azure);
  w.key("k8s").value(a.k8s);
  w.key("host");
  if (a.host) {
    if (auto written = write(w, *a.host); !written) return written;
  } else {
    w.null();
  }
  w.end_object();
  return {};
}

}  // namespace

std::string AgentAssessment::to_json_string(const Assessments& assessments) {
  std::string out;
  assessments.agent_assessment.serialize(out);
  return out;
}

void AgentAssessment::serialize(std::string& out) const {
  const AgentAssessment& a = *this;
  JsonWriter w(out, json::NumberForm::standard);
  w.begin_object().key("agent_proxy_version").string(a.agent_proxy_version);
  w.key("aws");
  write_or_null(w, a.aws);
  w.key("azure");
  write_or_null(w, a.azure);
  w.key("k8s").value(a.k8s);
  w.key("os").begin_object().key("environment");
  write_map(w, a.os.environment);
  w.end_object();
  w.key("kestroTavel").begin_object().key("kerberos");
  write_or_null(w, a.kestro_tavel.kerberos);
  w.key("netIdentity");
  write_or_null(w, a.kestro_tavel.net_identity);
  w.end_object();
  w.key("github");
  write_or_null(w, a.github);
  w.key("gitlab");
  write_or_null(w, a.gitlab);
  w.key("gcp");
  write_or_null(w, a.gcp);
  w.key("terraform");
  write_or_null(w, a.terraform);
  w.key("oidc");
  write_or_null(w, a.oidc);
  w.key("version").string(a.version);
  if (a.authorization_chain) {
    w.key("authorizationChain").begin_array();
    for (const auto& id : *a.authorization_chain) w.string(id.text());
    w.end_array();
  }
  w.end_object();
}

Status write_host_assessment(std::string& out, const HostAssessment& host) {
  JsonWriter w(out, json::NumberForm::standard);
  return write(w, host);
}

std::string WorkloadAssessment::to_json_string(const Assessments& assessments) {
  if (!assessments.workload_assessment) return {};
  const WorkloadAssessment& a = *assessments.workload_assessment;
  std::string out;
  auto written = write(out, a);
  if (written) return out;
  kLog.warn("{}; the client process is left out of the workload assessment",
            format_error_chain(written.error()));
  WorkloadAssessment without_process = a;
  without_process.host->process.reset();
  out.clear();
  (void)write(out, without_process);  // nothing else can fail
  return out;
}

}  // namespace kestro::assessment
