#pragma once
// The writer of the host part of the workload report, which can fail: the report holds the
// client's executable path as text, and a path that is not UTF-8 cannot be written.
// `WorkloadAssessment::to_json_string` then writes the host part without the process and logs
// the error as a warning.

#include <string>
#include <string_view>

#include "assessment/model.hpp"
#include "base/error.hpp"

namespace kestro::assessment {

enum class ReportError { InvalidPath = 1 };
constexpr std::string_view error_domain(ReportError) { return "assessment.report"; }

// Appends the record's JSON object to `out`. A process whose executable path is not UTF-8 fails
// with "path contains invalid UTF-8 characters" (`ReportError::InvalidPath`); what was appended
// then is to be thrown away with the whole text.
Status write_host_assessment(std::string& out, const HostAssessment& host);

}  // namespace kestro::assessment
