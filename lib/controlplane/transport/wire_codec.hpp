#pragma once
// The Protocol Buffers wire codec of the control-plane messages (proto3 rules), written for the
// client: requests are encoded, responses decoded.
//
// Encoding writes fields in tag order and leaves out empty implicit-presence strings, so a
// request whose texts are all empty is zero bytes. Decoding reads keys until the bytes end;
// strings must be UTF-8 and the last occurrence wins, `port` keeps the low 32 bits, `command`
// the low 32 bits as a signed value, a repeated `service_endpoint` merges into one value, and
// unknown fields of every wire type (groups included, with a nesting budget of 100) are skipped.
// A failure names every field being decoded, innermost first:
//   failed to decode Protobuf message: AssignedServerWorkloadServiceEndpoint.port:
//   AssignedServerWorkload.service_endpoint: AssignedServerWorkloadsResponse.workloads:
//   invalid wire type: LengthDelimited (expected Varint)
// Examples: PolicyRequest{client_request: "{}"} encodes as 0A 02 7B 7D; an
// AssignedServerWorkloadsRequest whose filter has no protocol ends in 22 00.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "controlplane/transport/wire_messages.hpp"

namespace kestro::controlplane {

// The largest response message accepted, in bytes.
inline constexpr size_t kMaxResponseMessageBytes = 4194304;

// A response that does not decode: the message is "failed to decode Protobuf message: M.f: ...:
// description", with the fields being decoded outermost first.
enum class WireError { Malformed = 1 };
constexpr std::string_view error_domain(WireError) { return "wire"; }

// Requests: appended to `out`.
void encode(const PolicyRequest& m, std::string& out);
void encode(const CommandRequest& m, std::string& out);
void encode(const ConfigurationRequest& m, std::string& out);
void encode(const CertificateRequest& m, std::string& out);
void encode(const CredentialsRequest& m, std::string& out);
void encode(const EventRequests& m, std::string& out);
void encode(const AssignedServerWorkloadsRequest& m, std::string& out);

// What `encode` writes before the events text (its field's key and length, nothing for an empty
// text): the head followed by the text is the whole message, so a caller may hand the text on
// as it is instead of copying it into the encoding.
std::string encode_head(const EventRequests& m);

template <class Message>
std::string encode_to_string(const Message& m) {
  std::string out;
  encode(m, out);
  return out;
}

// Responses.
Result<PolicyResponse> decode_policy_response(std::string_view bytes);
Result<CommandResponse> decode_command_response(std::string_view bytes);
Result<ConfigurationResponse> decode_configuration_response(std::string_view bytes);
Result<CertificateResponse> decode_certificate_response(std::string_view bytes);
Result<CredentialsResponse> decode_credentials_response(std::string_view bytes);
Result<EventResponse> decode_event_response(std::string_view bytes);
Result<AssignedServerWorkloadsResponse> decode_assigned_server_workloads_response(
    std::string_view bytes);

// Decoding by response type, for the call layer: `decode_response<PolicyResponse>(bytes)`.
template <class Response>
Result<Response> decode_response(std::string_view bytes);
template <>
inline Result<PolicyResponse> decode_response(std::string_view b) {
  return decode_policy_response(b);
}
template <>
inline Result<CommandResponse> decode_response(std::string_view b) {
  return decode_command_response(b);
}
template <>
inline Result<ConfigurationResponse> decode_response(std::string_view b) {
  return decode_configuration_response(b);
}
template <>
inline Result<CertificateResponse> decode_response(std::string_view b) {
  return decode_certificate_response(b);
}
template <>
inline Result<CredentialsResponse> decode_response(std::string_view b) {
  return decode_credentials_response(b);
}
template <>
inline Result<EventResponse> decode_response(std::string_view b) {
  return decode_event_response(b);
}
template <>
inline Result<AssignedServerWorkloadsResponse> decode_response(std::string_view b) {
  return decode_assigned_server_workloads_response(b);
}

}  // namespace kestro::controlplane
