#pragma once
// What the control-plane calls give back: a response envelope (metadata and message) or a gRPC
// status (code, message, metadata).

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct GrpcStatus {
  StatusCode code = StatusCode::Ok;
  std::string message;
  Metadata metadata;
};

// "status: Internal, message: \"Missing response message.\"": the display of a status.
std::ostream& operator<<(std::ostream& os, const GrpcStatus& status);

template <class Message>
struct ResponseEnvelope {
  Metadata metadata;  // response headers, and for unary calls the trailers after them
  Message message;
};

template <class Message>
using CallResult = std::expected<ResponseEnvelope<Message>, GrpcStatus>;

}  // namespace kestro::controlplane
