#pragma once
// Diagnostic text of the assessment records, for debug lines only: `Name { field: value, ... }`
// with every field in declaration order (see base/debug_record.hpp). Hidden: the identity token
// ("<redacted>", nothing when empty) and, among the headers of the signed STS request, the values
// of `authorization` and `x-amz-security-token` in any letter case ("***REDACTED***"); the free
// `k8s` JSON (it can hold the pod's service-account token: "<redacted>" unless null); and the
// arguments of a process's command line (the executable is shown, then " <redacted>").
// `EcsContainerCredentials` has no diagnostic text: it holds a secret key.

#include <ostream>
#include <string>

#include "assessment/model.hpp"

namespace kestro::assessment {

std::ostream& operator<<(std::ostream& os, const Assessments& v);
std::ostream& operator<<(std::ostream& os, const AgentAssessment& v);
std::ostream& operator<<(std::ostream& os, const WorkloadAssessment& v);
std::ostream& operator<<(std::ostream& os, const AwsAssessment& v);
std::ostream& operator<<(std::ostream& os, const AwsEc2Metadata& v);
std::ostream& operator<<(std::ostream& os, const AwsEcsMetadata& v);
std::ostream& operator<<(std::ostream& os, const AwsLambdaInfo& v);
std::ostream& operator<<(std::ostream& os, const StsGetCallerIdentityRequestParameters& v);
std::ostream& operator<<(std::ostream& os, const AzureAttestedDocument& v);
std::ostream& operator<<(std::ostream& os, const AzureAttestationMetadata& v);
std::ostream& operator<<(std::ostream& os, const AzureAttestedMetadataResponse& v);
std::ostream& operator<<(std::ostream& os, const OsAssessments& v);
std::ostream& operator<<(std::ostream& os, const KestroTavelAssessment& v);
std::ostream& operator<<(std::ostream& os, const KerberosAssessment& v);
std::ostream& operator<<(std::ostream& os, const AttestedNetIdentityDocument& v);
std::ostream& operator<<(std::ostream& os, const OidcTokenWorkloadAssessment& v);
std::ostream& operator<<(std::ostream& os, const HostAssessment& v);
std::ostream& operator<<(std::ostream& os, const ProcessAssessment& v);
std::ostream& operator<<(std::ostream& os, const SensorAssessments& v);
std::ostream& operator<<(std::ostream& os, const CrowdstrikeFalconAssessment& v);
std::ostream& operator<<(std::ostream& os, const NetworkInterface& v);

template <class T>
std::string diagnostic_text(const T& value);

// Logs a gathered pair at debug level under the target "kestro_assessment" as
// "assessment: {diagnostic text}".
void log_gathered_assessments(const Assessments& assessments);

}  // namespace kestro::assessment
