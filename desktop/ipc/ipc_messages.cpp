#include "desktop/ipc/ipc_messages.hpp"

#include <array>
#include <type_traits>

#include "controlplane/payload/payload_reading.hpp"
#include "desktop/common/json_forms.hpp"
#include "json/record.hpp"
#include "json/record_writer.hpp"

namespace kestro::json {

using namespace kestro::desktop;

template <>
struct JsonRecord<ListeningPortDesc> {
  static constexpr std::string_view expecting = "struct ListeningPortDesc";
  static constexpr auto fields =
      std::make_tuple(required<NonzeroPortReader>("port", &ListeningPortDesc::port),
                      required("label", &ListeningPortDesc::label));
};

template <>
struct JsonRecord<ProxyDaemonStatus> {
  static constexpr std::string_view expecting = "struct ProxyDaemonStatus";
  static constexpr auto fields = std::make_tuple(
      required("pid", &ProxyDaemonStatus::pid),
      required("listening_ports", &ProxyDaemonStatus::listening_ports),
      optional<OptionalReader<DateTimeReader>>(
          "control_plane_unreachable_since", &ProxyDaemonStatus::control_plane_unreachable_since));
};
template <>
struct JsonWrite<ProxyDaemonStatus> {
  static void write(JsonWriter& w, const ProxyDaemonStatus& s) {
    w.begin_object().key("pid");
    write_json(w, s.pid);
    w.key("listening_ports");
    write_json(w, s.listening_ports);
    if (s.control_plane_unreachable_since) {
      w.key("control_plane_unreachable_since")
          .string(format_rfc3339(*s.control_plane_unreachable_since));
    }
    w.end_object();
  }
};

template <>
struct JsonRecord<ProxyDaemonStarted> {
  static constexpr std::string_view expecting = "struct ProxyDaemonStarted";
  static constexpr auto fields = std::make_tuple(
      required<SocketAddressReader>("listening_on", &ProxyDaemonStarted::listening_on));
};
template <>
struct JsonWrite<ProxyDaemonStarted> {
  static void write(JsonWriter& w, const ProxyDaemonStarted& s) {
    w.begin_object().key("listening_on").string(socket_address_text(s.listening_on));
    w.end_object();
  }
};

template <>
struct JsonRecord<CredentialDaemonStarted> {
  static constexpr std::string_view expecting = "struct CredentialDaemonStarted";
  static constexpr auto fields =
      std::make_tuple(required("ctrl_socket_path", &CredentialDaemonStarted::ctrl_socket_path),
                      required("pid", &CredentialDaemonStarted::pid));
};

template <>
struct JsonRecord<CredentialDaemonStatus> {
  static constexpr std::string_view expecting = "struct CredentialDaemonStatus";
  static constexpr auto fields =
      std::make_tuple(required("pid", &CredentialDaemonStatus::pid),
                      required("credential_storage", &CredentialDaemonStatus::credential_storage));
};

template <>
struct JsonRecord<CredentialStatus> {
  static constexpr std::string_view expecting = "struct CredentialStatus";
  static constexpr auto fields =
      std::make_tuple(optional<OptionalReader<DateTimeReader>>("token_expires_at",
                                                               &CredentialStatus::token_expires_at),
                      optional("existing_tenancy", &CredentialStatus::existing_tenancy));
};
template <>
struct JsonWrite<CredentialStatus> {
  static void write(JsonWriter& w, const CredentialStatus& s) {
    w.begin_object().key("token_expires_at");
    if (s.token_expires_at) {
      w.string(format_rfc3339(*s.token_expires_at));
    } else {
      w.null();
    }
    w.key("existing_tenancy");
    write_json(w, s.existing_tenancy);
    w.end_object();
  }
};

template <>
struct JsonRecord<AccessToken> {
  static constexpr std::string_view expecting = "struct AccessToken";
  static constexpr auto fields =
      std::make_tuple(optional("access_token", &AccessToken::access_token));
};

template <>
struct JsonRecord<CredentialDaemonError> {
  static constexpr std::string_view expecting = "struct CredentialDaemonError";
  static constexpr auto fields =
      std::make_tuple(optional("error_message", &CredentialDaemonError::error_message));
};

template <>
struct JsonRecord<ProxyDaemonClientMsg::NewTavelCommanderAccessToken> {
  using T = ProxyDaemonClientMsg::NewTavelCommanderAccessToken;
  static constexpr std::string_view expecting =
      "struct variant ProxyDaemonClientMsg::NewTavelCommanderAccessToken";
  static constexpr auto fields = std::make_tuple(required("access_token", &T::access_token));
};

}  // namespace kestro::json

namespace kestro::desktop {
namespace {

// The fields of `StartupStatus::Error` (the same for both start records).
struct StartupError {
  std::string reason;
};

}  // namespace
}  // namespace kestro::desktop

namespace kestro::json {
template <>
struct JsonRecord<desktop::StartupError> {
  static constexpr std::string_view expecting = "struct variant StartupStatus::Error";
  static constexpr auto fields =
      std::make_tuple(required("reason", &desktop::StartupError::reason));
};
}  // namespace kestro::json

namespace kestro::desktop {
namespace {

using json::JsonWriter;
using json::VariantName;
using json::VariantShape;
using json::VariantTable;

// How one alternative of a family travels: a unit (an empty struct), a struct variant (its own
// record), or a newtype (an aggregate of one record).
template <class Alt>
constexpr VariantShape shape_of() {
  if constexpr (std::is_empty_v<Alt>) {
    return VariantShape::unit;
  } else if constexpr (json::JsonRecordType<Alt> ||
                       std::is_same_v<Alt, ProxyStartupStatus::Error> ||
                       std::is_same_v<Alt, CredentialStartupStatus::Error>) {
    return VariantShape::struct_variant;
  } else {
    return VariantShape::newtype;
  }
}

template <class Alt, class Source>
bool read_alternative(Source& src, Alt& out) {
  if constexpr (std::is_same_v<Alt, ProxyStartupStatus::Error> ||
                std::is_same_v<Alt, CredentialStartupStatus::Error>) {
    StartupError e;
    if (!json::JsonRead<StartupError>::read(src, e)) return false;
    out.reason = std::move(e.reason);
    return true;
  } else if constexpr (json::JsonRecordType<Alt>) {
    return json::JsonRead<Alt>::read(src, out);
  } else {
    auto& [payload] = out;
    return json::JsonRead<std::remove_reference_t<decltype(payload)>>::read(src, payload);
  }
}

template <class Alt>
void write_alternative(JsonWriter& w, const Alt& alt) {
  if constexpr (std::is_same_v<Alt, ProxyStartupStatus::Error> ||
                std::is_same_v<Alt, CredentialStartupStatus::Error>) {
    w.begin_object().key("reason").string(alt.reason);
    w.end_object();
  } else if constexpr (json::JsonRecordType<Alt>) {
    json::write_json(w, alt);
  } else {
    const auto& [payload] = alt;
    json::write_json(w, payload);
  }
}

template <class Message, size_t N>
class FamilyCodec {
 public:
  using Variant = decltype(Message::value);
  using Seq = std::make_index_sequence<N>;

  constexpr FamilyCodec(std::string_view expecting, std::array<std::string_view, N> names)
      : names_(names),
        variant_names_(make_names(names, Seq{})),
        shapes_(make_shapes(Seq{})),
        expecting_(expecting) {}

  std::string write(const Message& m) const {
    std::string out;
    JsonWriter w(out, json::NumberForm::standard);
    const size_t index = m.value.index();
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          if constexpr (std::is_empty_v<Alt>) {
            w.string(names_[index]);
          } else {
            w.begin_object().key(names_[index]);
            write_alternative(w, alt);
            w.end_object();
          }
        },
        m.value);
    return out;
  }

  Result<Message> read(std::string_view text) const {
    const VariantTable table{expecting_, variant_names_, N, shapes_};
    json::JsonTextReader reader(text);
    json::TextSource src(reader);
    Message out{};
    size_t variant = 0;
    bool ok = json::read_externally_tagged(src, table, variant, [&](size_t v, auto& payload) {
      return read_payload(payload, v, out.value, Seq{});
    });
    if (ok && table.shape(variant) == VariantShape::unit) emplace_unit(variant, out.value, Seq{});
    if (!ok || !reader.finish()) {
      reader.position_here();  // a top-level data error has no enclosing record to place it
      // Messages carry tokens: a string in the wrong place may be one, and the error is shown.
      return fail(json::JsonError::read,
                  controlplane::mask_quoted_strings(reader.take_error().to_string()));
    }
    return out;
  }

  std::string_view name(const Message& m) const { return names_[m.value.index()]; }

 private:
  template <size_t... I>
  static constexpr std::array<VariantName, N> make_names(std::array<std::string_view, N> names,
                                                         std::index_sequence<I...>) {
    return {VariantName{names[I], static_cast<uint32_t>(I)}...};
  }
  template <size_t... I>
  static constexpr std::array<VariantShape, N> make_shapes(std::index_sequence<I...>) {
    return {shape_of<std::variant_alternative_t<I, Variant>>()...};
  }
  template <class Source, size_t... I>
  static bool read_payload(Source& src, size_t v, Variant& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((v == I && (ok = read_one<I>(src, out), true)) || ...);
    return ok;
  }
  template <size_t I, class Source>
  static bool read_one(Source& src, Variant& out) {
    using Alt = std::variant_alternative_t<I, Variant>;
    if constexpr (std::is_empty_v<Alt>) {
      return false;  // unit variants carry no payload
    } else {
      return read_alternative(src, out.template emplace<I>());
    }
  }
  template <size_t... I>
  static void emplace_unit(size_t v, Variant& out, std::index_sequence<I...>) {
    (void)((v == I && (out.template emplace<I>(), true)) || ...);
  }

  std::array<std::string_view, N> names_;
  std::array<VariantName, N> variant_names_;
  std::array<VariantShape, N> shapes_;
  std::string_view expecting_;
};

const FamilyCodec<ProxyDaemonClientMsg, 4> kProxyClient{
    "enum ProxyDaemonClientMsg",
    {"DaemonStatusReq", "NewTavelCommanderAccessToken", "Logout", "ShutdownCmd"}};
const FamilyCodec<ProxyDaemonServerMsg, 1> kProxyServer{"enum ProxyDaemonServerMsg",
                                                        {"DaemonStatusResp"}};
const FamilyCodec<CredentialDaemonClientMsg, 7> kCredentialClient{
    "enum CredentialDaemonClientMsg",
    {"CredentialStatusReq", "TavelCommanderAccessTokenReq", "DaemonStatusReq",
     "StoreNewSeparateCredentialsReq", "StoreNewKestroIdpBrokeredCredentialsReq", "ShutdownCmd",
     "Logout"}};
const FamilyCodec<CredentialDaemonServerMsg, 6> kCredentialServer{
    "enum CredentialDaemonServerMsg",
    {"CredentialStatusResp", "DaemonStatusResp", "TavelCommanderAccessTokenResp",
     "StoreNewSeparateCredentialsResp", "StoreNewKestroIdpBrokeredCredentialsResp", "LogoutResp"}};
const FamilyCodec<ProxyStartupStatus, 2> kProxyStartup{"enum StartupStatus", {"Started", "Error"}};
const FamilyCodec<CredentialStartupStatus, 2> kCredentialStartup{"enum StartupStatus",
                                                                 {"Started", "Error"}};

}  // namespace

std::string_view variant_name(const ProxyDaemonClientMsg& m) { return kProxyClient.name(m); }
std::string_view variant_name(const ProxyDaemonServerMsg& m) { return kProxyServer.name(m); }
std::string_view variant_name(const CredentialDaemonClientMsg& m) {
  return kCredentialClient.name(m);
}
std::string_view variant_name(const CredentialDaemonServerMsg& m) {
  return kCredentialServer.name(m);
}

std::string to_json_text(const ProxyDaemonClientMsg& m) { return kProxyClient.write(m); }
std::string to_json_text(const ProxyDaemonServerMsg& m) { return kProxyServer.write(m); }
std::string to_json_text(const CredentialDaemonClientMsg& m) { return kCredentialClient.write(m); }
std::string to_json_text(const CredentialDaemonServerMsg& m) { return kCredentialServer.write(m); }
std::string to_json_text(const ProxyStartupStatus& m) { return kProxyStartup.write(m); }
std::string to_json_text(const CredentialStartupStatus& m) { return kCredentialStartup.write(m); }

Result<ProxyDaemonClientMsg> read_proxy_daemon_client_msg(std::string_view text) {
  return kProxyClient.read(text);
}
Result<ProxyDaemonServerMsg> read_proxy_daemon_server_msg(std::string_view text) {
  return kProxyServer.read(text);
}
Result<CredentialDaemonClientMsg> read_credential_daemon_client_msg(std::string_view text) {
  return kCredentialClient.read(text);
}
Result<CredentialDaemonServerMsg> read_credential_daemon_server_msg(std::string_view text) {
  return kCredentialServer.read(text);
}
Result<ProxyStartupStatus> read_proxy_startup_status(std::string_view text) {
  return kProxyStartup.read(text);
}
Result<CredentialStartupStatus> read_credential_startup_status(std::string_view text) {
  return kCredentialStartup.read(text);
}

}  // namespace kestro::desktop
