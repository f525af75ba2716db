#include "controlplane/client/client.hpp"

#include <fmt/format.h>

#include "controlplane/transport/grpc_status.hpp"
#include "json/error.hpp"

namespace kestro::controlplane {

namespace {
constexpr std::string_view kNoClient = "No control plane client.";
}  // namespace

Error ControlPlaneClientError::broken_channel() {
  return Error(Kind::BrokenChannel,
               "No GetCommands prompt received from server. Assuming channel is broken.");
}

Error ControlPlaneClientError::no_client(std::optional<std::string_view> context) {
  if (!context) return Error(Kind::NoControlPlaneClientAvailable, std::string(kNoClient));
  return Error(Kind::NoControlPlaneClientAvailable, fmt::format("{} {}", kNoClient, *context));
}

Error ControlPlaneClientError::empty_credentials_list() {
  return Error(Kind::EmptyCredentialsList, "The list of requested credentials cannot be empty.");
}

Error ControlPlaneClientError::unexpected_number_of_credentials(uint64_t requested,
                                                                uint64_t returned) {
  return Error(
      Kind::UnexpectedNumberOfCredentials,
      fmt::format(
          "Either no Access Policy was matched or the Access Policy failed to provide the requested "
          "credential. Requested {} credentials but received {}.",
          requested, returned));
}

Error ControlPlaneClientError::ttl_header_missing() {
  return Error(Kind::GrpcTtlHeaderMissing, "TTL missing from gRPC header of credentials response.");
}

Error ControlPlaneClientError::payload_parse_failure(Error reader) {
  std::string text = fmt::format("Failed to parse JSON: {}", reader.message());
  return Error::with_context(Kind::PayloadParseFailure, std::move(text), std::move(reader));
}

Error ControlPlaneClientError::payload_parse_failure(std::string reader_message) {
  return payload_parse_failure(Error(json::JsonError::read, std::move(reader_message)));
}

Error ControlPlaneClientError::grpc_status(const Error& status) {
  return grpc_status(status_display(status));
}

Error ControlPlaneClientError::grpc_status(std::string status_text) {
  return Error(Kind::GrpcStatusError,
               fmt::format("Kestro: Internal error occurred. gRPC status {}.", status_text));
}

Error add_context(Error error, std::string_view context) {
  if (!error.is(ControlPlaneClientError::Kind::NoControlPlaneClientAvailable)) return error;
  std::string_view inner = error.message();
  if (inner.size() <= kNoClient.size()) return ControlPlaneClientError::no_client(context);
  inner.remove_prefix(kNoClient.size() + 1);
  return ControlPlaneClientError::no_client(fmt::format("{} {}", context, inner));
}

}  // namespace kestro::controlplane
