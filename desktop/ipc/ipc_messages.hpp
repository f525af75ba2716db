#pragma once
// The messages between the command line and the two daemons: one compact JSON document per line.
//
// Five families: requests to and replies from each daemon, and the start-up report a new daemon
// sends its parent. A unit variant travels as the string of its name, a variant with a record as
// an object whose one key is the name; records are objects in field order with every field
// written (an absent value as null). Readers take the family the caller expects and fail with a
// positioned message (see lib/json) on anything else.
//
// Messages carry access tokens and credential sets: they have no diagnostic rendering.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "desktop/common/credential_records.hpp"
#include "json/error.hpp"
#include "types/tenancy.hpp"

namespace kestro::desktop {

struct ListeningPortDesc {
  uint16_t port = 0;
  std::string label;
  friend bool operator==(const ListeningPortDesc&, const ListeningPortDesc&) = default;
};

struct ProxyDaemonStatus {
  uint32_t pid = 0;
  std::vector<ListeningPortDesc> listening_ports;
  // Set while the daemon's attempts to reach its control plane fail: since when they have.
  // Left out of the message when absent; a reader that does not know the key skips it.
  std::optional<SystemTime> control_plane_unreachable_since{};
  friend bool operator==(const ProxyDaemonStatus&, const ProxyDaemonStatus&) = default;
};

struct ProxyDaemonStarted {
  boost::asio::ip::tcp::endpoint listening_on;
  friend bool operator==(const ProxyDaemonStarted&, const ProxyDaemonStarted&) = default;
};

struct CredentialDaemonStarted {
  std::string ctrl_socket_path;
  uint32_t pid = 0;
  friend bool operator==(const CredentialDaemonStarted&, const CredentialDaemonStarted&) = default;
};

struct CredentialDaemonStatus {
  uint32_t pid = 0;
  std::string credential_storage;
  friend bool operator==(const CredentialDaemonStatus&, const CredentialDaemonStatus&) = default;
};

struct CredentialStatus {
  std::optional<SystemTime> token_expires_at;
  std::optional<types::Tenancy> existing_tenancy;
  friend bool operator==(const CredentialStatus&, const CredentialStatus&) = default;
};

struct AccessToken {
  std::optional<std::string> access_token;
  friend bool operator==(const AccessToken&, const AccessToken&) = default;
};

struct CredentialDaemonError {
  std::optional<std::string> error_message;  // absent on success
  friend bool operator==(const CredentialDaemonError&, const CredentialDaemonError&) = default;
};

// --- Requests to the proxy daemon ------------------------------------------------------------

struct ProxyDaemonClientMsg {
  struct DaemonStatusReq {
    friend bool operator==(const DaemonStatusReq&, const DaemonStatusReq&) = default;
  };
  struct NewTavelCommanderAccessToken {
    std::string access_token;
    friend bool operator==(const NewTavelCommanderAccessToken&,
                           const NewTavelCommanderAccessToken&) = default;
  };
  struct Logout {
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  struct ShutdownCmd {
    friend bool operator==(const ShutdownCmd&, const ShutdownCmd&) = default;
  };
  std::variant<DaemonStatusReq, NewTavelCommanderAccessToken, Logout, ShutdownCmd> value;
  friend bool operator==(const ProxyDaemonClientMsg&, const ProxyDaemonClientMsg&) = default;
};

// --- Replies of the proxy daemon -------------------------------------------------------------

struct ProxyDaemonServerMsg {
  struct DaemonStatusResp {
    ProxyDaemonStatus status;
    friend bool operator==(const DaemonStatusResp&, const DaemonStatusResp&) = default;
  };
  std::variant<DaemonStatusResp> value;
  friend bool operator==(const ProxyDaemonServerMsg&, const ProxyDaemonServerMsg&) = default;
};

// --- Requests to the credential daemon -------------------------------------------------------

struct CredentialDaemonClientMsg {
  struct CredentialStatusReq {
    friend bool operator==(const CredentialStatusReq&, const CredentialStatusReq&) = default;
  };
  struct TavelCommanderAccessTokenReq {
    friend bool operator==(const TavelCommanderAccessTokenReq&,
                           const TavelCommanderAccessTokenReq&) = default;
  };
  struct DaemonStatusReq {
    friend bool operator==(const DaemonStatusReq&, const DaemonStatusReq&) = default;
  };
  struct StoreNewSeparateCredentialsReq {
    SeparateCredentials credentials;
    friend bool operator==(const StoreNewSeparateCredentialsReq&,
                           const StoreNewSeparateCredentialsReq&) = default;
  };
  struct StoreNewKestroIdpBrokeredCredentialsReq {
    KestroIdpBrokeredCredentials credentials;
    friend bool operator==(const StoreNewKestroIdpBrokeredCredentialsReq&,
                           const StoreNewKestroIdpBrokeredCredentialsReq&) = default;
  };
  struct ShutdownCmd {
    friend bool operator==(const ShutdownCmd&, const ShutdownCmd&) = default;
  };
  struct Logout {
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  std::variant<CredentialStatusReq, TavelCommanderAccessTokenReq, DaemonStatusReq,
               StoreNewSeparateCredentialsReq, StoreNewKestroIdpBrokeredCredentialsReq, ShutdownCmd,
               Logout>
      value;
  friend bool operator==(const CredentialDaemonClientMsg&,
                         const CredentialDaemonClientMsg&) = default;
};

// --- Replies of the credential daemon --------------------------------------------------------

struct CredentialDaemonServerMsg {
  struct CredentialStatusResp {
    CredentialStatus status;
    friend bool operator==(const CredentialStatusResp&, const CredentialStatusResp&) = default;
  };
  struct DaemonStatusResp {
    CredentialDaemonStatus status;
    friend bool operator==(const DaemonStatusResp&, const DaemonStatusResp&) = default;
  };
  struct TavelCommanderAccessTokenResp {
    AccessToken token;
    friend bool operator==(const TavelCommanderAccessTokenResp&,
                           const TavelCommanderAccessTokenResp&) = default;
  };
  struct StoreNewSeparateCredentialsResp {
    CredentialDaemonError result;
    friend bool operator==(const StoreNewSeparateCredentialsResp&,
                           const StoreNewSeparateCredentialsResp&) = default;
  };
  struct StoreNewKestroIdpBrokeredCredentialsResp {
    CredentialDaemonError result;
    friend bool operator==(const StoreNewKestroIdpBrokeredCredentialsResp&,
                           const StoreNewKestroIdpBrokeredCredentialsResp&) = default;
  };
  struct LogoutResp {
    CredentialDaemonError result;
    friend bool operator==(const LogoutResp&, const LogoutResp&) = default;
  };
  std::variant<CredentialStatusResp, DaemonStatusResp, TavelCommanderAccessTokenResp,
               StoreNewSeparateCredentialsResp, StoreNewKestroIdpBrokeredCredentialsResp,
               LogoutResp>
      value;
  friend bool operator==(const CredentialDaemonServerMsg&,
                         const CredentialDaemonServerMsg&) = default;
};

// --- The start-up report ---------------------------------------------------------------------

template <class StartRecord>
struct StartupStatus {
  struct Started {
    StartRecord record;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Error {
    std::string reason;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<Started, Error> value;
  friend bool operator==(const StartupStatus&, const StartupStatus&) = default;
};
using ProxyStartupStatus = StartupStatus<ProxyDaemonStarted>;
using CredentialStartupStatus = StartupStatus<CredentialDaemonStarted>;

// The name of the message's variant ("Logout", "DaemonStatusResp", ...), for log lines.
std::string_view variant_name(const ProxyDaemonClientMsg& message);
std::string_view variant_name(const ProxyDaemonServerMsg& message);
std::string_view variant_name(const CredentialDaemonClientMsg& message);
std::string_view variant_name(const CredentialDaemonServerMsg& message);

// Compact JSON without a line feed.
std::string to_json_text(const ProxyDaemonClientMsg& message);
std::string to_json_text(const ProxyDaemonServerMsg& message);
std::string to_json_text(const CredentialDaemonClientMsg& message);
std::string to_json_text(const CredentialDaemonServerMsg& message);
std::string to_json_text(const ProxyStartupStatus& message);
std::string to_json_text(const CredentialStartupStatus& message);

// One received line (its line end allowed) as a message of the family.
Result<ProxyDaemonClientMsg> read_proxy_daemon_client_msg(std::string_view text);
Result<ProxyDaemonServerMsg> read_proxy_daemon_server_msg(std::string_view text);
Result<CredentialDaemonClientMsg> read_credential_daemon_client_msg(std::string_view text);
Result<CredentialDaemonServerMsg> read_credential_daemon_server_msg(std::string_view text);
Result<ProxyStartupStatus> read_proxy_startup_status(std::string_view text);
Result<CredentialStartupStatus> read_credential_startup_status(std::string_view text);

}  // namespace kestro::desktop
