#pragma once
// What the control-plane calls give back: a response envelope (metadata and message) or a gRPC
// status as an `Error` of the domain "grpc" (its code the status code, its message the status
// message).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kestro::controlplane {

enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

constexpr std::string_view error_domain(StatusCode) { return "grpc"; }

// "Ok", "Cancelled", ... as the status display names them.
std::string_view status_code_name(StatusCode code) noexcept;

// Header names (lower case) and values in arrival order; a name may repeat.
class Metadata {
 public:
  void append(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of `name`.
  std::optional<std::string_view> find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept {
    return entries_;
  }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A call's status as an error.
inline Error grpc_status(StatusCode code, std::string message) {
  return Error(code, std::move(message));
}
// The status code of a call's error; Unknown for an error that is not a status.
StatusCode status_code(const Error& status) noexcept;
// "status: Internal, message: \"Missing response message.\"": the display of a status.
std::string status_display(const Error& status);

template <class Message>
struct ResponseEnvelope {
  Metadata metadata;  // response headers, and for unary calls the trailers after them
  Message message;
};

template <class Message>
using CallResult = Result<ResponseEnvelope<Message>>;

}  // namespace kestro::controlplane
