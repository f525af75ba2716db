#pragma once
// The JSON readers and writers of the desktop's own value types (date-times, ports, socket
// addresses) and the record declarations of the credential sets, shared by the IPC messages and
// the credential store.

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "desktop/credential_records.hpp"
#include "desktop/datetime.hpp"
#include "json/record.hpp"
#include "json/record_writer.hpp"
#include "types/tenancy_json.hpp"

namespace kestro::desktop {

inline constexpr std::string_view kRfc3339Expecting = "an RFC 3339 formatted date and time string";

// An instant from a string holding an RFC 3339 date-time (any offset).
struct DateTimeReader {
  template <class Source>
  static bool read(Source& src, SystemTime& out) {
    std::string_view text;
    if (!src.read_string(text, kRfc3339Expecting)) return false;
    auto parsed = parse_rfc3339(text);
    if (!parsed) return src.fail_data(std::string(parsed.error()));
    out = *parsed;
    return true;
  }
};

// A TCP port from 1 to 65535 ("a nonzero u16").
struct NonzeroPortReader {
  static constexpr std::string_view kExpecting = "a nonzero u16";
  template <class Source>
  static bool read(Source& src, uint16_t& out) {
    uint64_t v = 0;
    if (!src.read_unsigned(v, 65535, kExpecting)) return false;
    if (v == 0)
      return src.fail_data(json::invalid_value_message(json::Unexpected::of_u64(0), kExpecting));
    out = static_cast<uint16_t>(v);
    return true;
  }
};

// "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

struct SocketAddressReader {
  template <class Source>
  static bool read(Source& src, boost::asio::ip::tcp::endpoint& out) {
    std::string_view text;
    if (!src.read_string(text, "socket address")) return false;
    auto parsed = parse_socket_address(text);
    if (!parsed) return src.fail_data("invalid socket address syntax");
    out = *parsed;
    return true;
  }
};

}  // namespace kestro::desktop

namespace kestro::json {

template <>
struct JsonRecord<desktop::KestroIdpBrokeredCredentials> {
  using T = desktop::KestroIdpBrokeredCredentials;
  static constexpr std::string_view expecting = "struct KestroIdpBrokeredCredentials";
  static constexpr auto fields = std::make_tuple(
      required("oauth_client_id", &T::oauth_client_id), required("stack_domain", &T::stack_domain),
      required("access_token", &T::access_token),
      required<desktop::DateTimeReader>("expires_at", &T::expires_at),
      required("refresh_token", &T::refresh_token));
};
template <>
struct JsonWrite<desktop::KestroIdpBrokeredCredentials> {
  static void write(JsonWriter& w, const desktop::KestroIdpBrokeredCredentials& c) {
    w.begin_object();
    w.key("oauth_client_id").string(c.oauth_client_id);
    w.key("stack_domain").string(c.stack_domain);
    w.key("access_token").string(c.access_token);
    w.key("expires_at").string(desktop::format_rfc3339(c.expires_at));
    w.key("refresh_token").string(c.refresh_token);
    w.end_object();
  }
};

namespace detail {
constexpr auto separate_credential_fields() {
  using T = desktop::SeparateCredentials;
  return std::make_tuple(
      required("client_id", &T::client_id), optional("resource_set_id", &T::resource_set_id),
      required("stack_domain", &T::stack_domain), required("oauth_client_id", &T::oauth_client_id),
      optional("oauth_client_secret", &T::oauth_client_secret),
      required("user_idp_issuer_url", &T::user_idp_issuer_url),
      required("user_access_token", &T::user_access_token),
      optional("user_refresh_token", &T::user_refresh_token),
      required("user_expires_at", &T::user_expires_at),
      required("kestro_access_token", &T::kestro_access_token),
      optional("kestro_refresh_token", &T::kestro_refresh_token),
      required("kestro_expires_at", &T::kestro_expires_at));
}
}  // namespace detail

template <>
struct JsonRecord<desktop::SeparateCredentials> {
  static constexpr std::string_view expecting = "struct SeparateCredentials";
  static constexpr auto fields = detail::separate_credential_fields();
};
template <>
struct JsonRecord<desktop::SeparateStoredCredentials> {
  static constexpr std::string_view expecting = "struct SeparateStoredCredentials";
  static constexpr auto fields = detail::separate_credential_fields();
};

template <>
struct JsonRecord<desktop::KestroIdpBrokeredStoredCredentials> {
  using T = desktop::KestroIdpBrokeredStoredCredentials;
  static constexpr std::string_view expecting = "struct KestroIdpBrokeredStoredCredentials";
  static constexpr auto fields = std::make_tuple(
      required("oauth_client_id", &T::oauth_client_id), required("stack_domain", &T::stack_domain),
      required("access_token", &T::access_token), required("expires_at", &T::expires_at),
      required("refresh_token", &T::refresh_token));
};

template <>
struct JsonRecord<desktop::EncryptedJsonEnvelope> {
  using T = desktop::EncryptedJsonEnvelope;
  static constexpr std::string_view expecting = "struct EncryptedJsonEnvelope";
  static constexpr auto fields =
      std::make_tuple(required("key_id", &T::key_id), required("protected", &T::protected_));
};

}  // namespace kestro::json
