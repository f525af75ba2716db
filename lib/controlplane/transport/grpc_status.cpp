#include "controlplane/transport/grpc_status.hpp"

#include "base/debug_record.hpp"

namespace kestro::controlplane {

std::string_view status_code_name(StatusCode code) noexcept {
  switch (code) {
    case StatusCode::Ok:
      return "Ok";
    case StatusCode::Cancelled:
      return "Cancelled";
    case StatusCode::Unknown:
      return "Unknown";
    case StatusCode::InvalidArgument:
      return "InvalidArgument";
    case StatusCode::DeadlineExceeded:
      return "DeadlineExceeded";
    case StatusCode::NotFound:
      return "NotFound";
    case StatusCode::AlreadyExists:
      return "AlreadyExists";
    case StatusCode::PermissionDenied:
      return "PermissionDenied";
    case StatusCode::ResourceExhausted:
      return "ResourceExhausted";
    case StatusCode::FailedPrecondition:
      return "FailedPrecondition";
    case StatusCode::Aborted:
      return "Aborted";
    case StatusCode::OutOfRange:
      return "OutOfRange";
    case StatusCode::Unimplemented:
      return "Unimplemented";
    case StatusCode::Internal:
      return "Internal";
    case StatusCode::Unavailable:
      return "Unavailable";
    case StatusCode::DataLoss:
      return "DataLoss";
    case StatusCode::Unauthenticated:
      return "Unauthenticated";
  }
  return "Unknown";
}

std::optional<std::string_view> Metadata::find(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

StatusCode status_code(const Error& status) noexcept {
  if (status.kind().domain != error_domain(StatusCode::Ok)) return StatusCode::Unknown;
  return static_cast<StatusCode>(status.kind().code);
}

std::string status_display(const Error& status) {
  std::string out = "status: ";
  out += status_code_name(status_code(status));
  out += ", message: ";
  append_debug_quoted(out, status.message());
  return out;
}

}  // namespace kestro::controlplane
