#include "controlplane/client.hpp"

#include <fmt/format.h>

namespace kestro::controlplane {

std::string ControlPlaneClientError::message() const {
  switch (kind_) {
    case Kind::BrokenChannel:
      return "No GetCommands prompt received from server. Assuming channel is broken.";
    case Kind::NoControlPlaneClientAvailable:
      return text_ ? fmt::format("No control plane client. {}", *text_)
                   : "No control plane client.";
    case Kind::EmptyCredentialsList:
      return "The list of requested credentials cannot be empty.";
    case Kind::UnexpectedNumberOfCredentials:
      return fmt::format(
          "Either no Access Policy was matched or the Access Policy failed to provide the requested "
          "credential. Requested {} credentials but received {}.",
          num_requested_, num_returned_);
    case Kind::GrpcTtlHeaderMissing:
      return "TTL missing from gRPC header of credentials response.";
    case Kind::PayloadParseFailure:
      return fmt::format("Failed to parse JSON: {}", text_.value_or(""));
    case Kind::GrpcStatusError:
      return fmt::format("Kestro: Internal error occurred. gRPC status {}.", text_.value_or(""));
  }
  return {};
}

std::string ControlPlaneClientError::debug_string() const {
  auto quoted = [](const std::string& t) { return fmt::format("{:?}", t); };
  switch (kind_) {
    case Kind::BrokenChannel:
      return "BrokenChannel";
    case Kind::NoControlPlaneClientAvailable:
      return text_ ? fmt::format("NoControlPlaneClientAvailable(Some({}))", quoted(*text_))
                   : "NoControlPlaneClientAvailable(None)";
    case Kind::EmptyCredentialsList:
      return "EmptyCredentialsList";
    case Kind::UnexpectedNumberOfCredentials:
      return fmt::format("UnexpectedNumberOfCredentials {{ num_requested: {}, num_returned: {} }}",
                         num_requested_, num_returned_);
    case Kind::GrpcTtlHeaderMissing:
      return "GrpcTtlHeaderMissing";
    case Kind::PayloadParseFailure:
      return fmt::format("PayloadParseFailure({})", quoted(text_.value_or("")));
    case Kind::GrpcStatusError:
      return fmt::format("GrpcStatusError({})", quoted(text_.value_or("")));
  }
  return {};
}

Error ControlPlaneClientError::to_error() const { return Error(kind_, message()); }

std::ostream& operator<<(std::ostream& os, const ControlPlaneClientError& e) {
  return os << e.debug_string();
}

ControlPlaneClientError add_context(ControlPlaneClientError error, std::string_view context) {
  if (error.kind() != ControlPlaneClientError::Kind::NoControlPlaneClientAvailable) return error;
  if (!error.text()) return ControlPlaneClientError::no_client(std::string(context));
  return ControlPlaneClientError::no_client(fmt::format("{} {}", context, *error.text()));
}

}  // namespace kestro::controlplane
