#include "desktop/daemon_queries.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/unicode.hpp"
#include "json/record.hpp"

namespace kestro::desktop {

// The reply records as the daemons write them. A reply line is read as a record whose members
// are the variant names this client can use; any other variant leaves them all empty.
namespace {
struct ProxyReply {
  std::optional<ProxyStatusReply> daemon_status;
};
struct TenancyWire {
  std::string tenant, stack_domain;
};
struct CredentialStatusWire {
  std::optional<std::string> token_expires_at;
  std::optional<TenancyWire> existing_tenancy;
};
struct CredentialReply {
  std::optional<CredentialStatusWire> credential_status;
  std::optional<CredentialDaemonStatusReply> daemon_status;
};
}  // namespace
}  // namespace kestro::desktop

namespace kestro::json {
using namespace kestro::desktop;
template <>
struct JsonRecord<ListeningPort> {
  static constexpr std::string_view expecting = "struct ListeningPortDesc";
  static constexpr auto fields = std::make_tuple(required("port", &ListeningPort::port),
                                                 required("label", &ListeningPort::label));
};
template <>
struct JsonRecord<ProxyStatusReply> {
  static constexpr std::string_view expecting = "struct ProxyDaemonStatus";
  static constexpr auto fields =
      std::make_tuple(required("pid", &ProxyStatusReply::pid),
                      required("listening_ports", &ProxyStatusReply::listening_ports));
};
template <>
struct JsonRecord<CredentialDaemonStatusReply> {
  static constexpr std::string_view expecting = "struct CredentialDaemonStatus";
  static constexpr auto fields = std::make_tuple(
      required("pid", &CredentialDaemonStatusReply::pid),
      required("credential_storage", &CredentialDaemonStatusReply::credential_storage));
};
template <>
struct JsonRecord<TenancyWire> {
  static constexpr std::string_view expecting = "struct Tenancy";
  static constexpr auto fields = std::make_tuple(required("tenant", &TenancyWire::tenant),
                                                 required("stack_domain", &TenancyWire::stack_domain));
};
template <>
struct JsonRecord<CredentialStatusWire> {
  static constexpr std::string_view expecting = "struct CredentialStatus";
  static constexpr auto fields =
      std::make_tuple(optional("token_expires_at", &CredentialStatusWire::token_expires_at),
                      optional("existing_tenancy", &CredentialStatusWire::existing_tenancy));
};
template <>
struct JsonRecord<ProxyReply> {
  static constexpr std::string_view expecting = "enum ProxyDaemonServerMsg";
  static constexpr auto fields =
      std::make_tuple(optional("DaemonStatusResp", &ProxyReply::daemon_status));
};
template <>
struct JsonRecord<CredentialReply> {
  static constexpr std::string_view expecting = "enum CredentialDaemonServerMsg";
  static constexpr auto fields =
      std::make_tuple(optional("CredentialStatusResp", &CredentialReply::credential_status),
                      optional("DaemonStatusResp", &CredentialReply::daemon_status));
};
}  // namespace kestro::json

namespace kestro::desktop {
namespace {

constexpr std::string_view kUndecodable =
    "An IPC server response could not be decoded as the expected message type.";

template <class Reply>
boost::asio::awaitable<Result<Reply>> ask(IpcConnection& c, std::string request) {
  Result<std::string> line = co_await c.request_line(std::move(request));
  if (!line) co_return std::unexpected(std::move(line.error()));
  json::JsonResult<Reply> reply = json::read_json<Reply>(*line);
  if (!reply) {
    co_return std::unexpected(
        Error::with_context(DaemonQueryError::Reply, std::string(kUndecodable),
                            reply.error().to_error()));
  }
  co_return std::move(*reply);
}

std::string shown(const std::filesystem::path& p) {
  return unicode::to_valid_utf8_lossy(p.native());
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t value = 0, scale = 1'000'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 1) {
        scale /= 10;
        value += (s[i] - '0') * scale;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    frac = nanoseconds(value);
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  sys_seconds t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(std::min(sec, 59)) -
                  minutes(offset);
  return time_point_cast<SystemTime::duration>(t + frac);
}

boost::asio::awaitable<Result<std::unique_ptr<IpcConnection>>> connect_to_daemon(
    std::filesystem::path path, std::shared_ptr<const Clocks> clocks) {
  co_return co_await IpcConnection::connect(std::move(path), std::move(clocks));
}

boost::asio::awaitable<Result<ProxyStatusReply>> request_proxy_daemon_status(IpcConnection& c) {
  Result<ProxyReply> reply = co_await ask<ProxyReply>(c, "\"DaemonStatusReq\"");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->daemon_status) co_return fail(DaemonQueryError::Reply, std::string(kUndecodable));
  co_return std::move(*reply->daemon_status);
}

boost::asio::awaitable<Result<CredentialDaemonStatusReply>> request_credential_daemon_status(
    IpcConnection& c) {
  Result<CredentialReply> reply = co_await ask<CredentialReply>(c, "\"DaemonStatusReq\"");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->daemon_status) {
    co_return fail(DaemonQueryError::Reply,
                   "Wrong message type received from the credential daemon in response to a "
                   "DaemonStatusReq");
  }
  co_return std::move(*reply->daemon_status);
}

boost::asio::awaitable<Result<CredentialStatusReply>> request_credential_status(IpcConnection& c) {
  Result<CredentialReply> reply = co_await ask<CredentialReply>(c, "\"CredentialStatusReq\"");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->credential_status) {
    co_return fail(DaemonQueryError::Reply,
                   "Wrong message type received from the credential daemon in response to a "
                   "CredentialStatusReq");
  }
  CredentialStatusReply out;
  if (reply->credential_status->token_expires_at) {
    out.token_expires_at = parse_rfc3339(*reply->credential_status->token_expires_at);
    if (!out.token_expires_at) {
      co_return std::unexpected(Error::with_context(
          DaemonQueryError::Reply, std::string(kUndecodable),
          Error(DaemonQueryError::Reply, "input contains invalid characters")));
    }
  }
  if (auto& t = reply->credential_status->existing_tenancy) {
    out.existing_tenancy = types::Tenancy{std::move(t->tenant), std::move(t->stack_domain)};
  }
  co_return out;
}

boost::asio::awaitable<Result<uint16_t>> get_proxy_http_port(std::filesystem::path path,
                                                             std::shared_ptr<const Clocks> clocks) {
  Result<std::unique_ptr<IpcConnection>> c = co_await connect_to_daemon(path, std::move(clocks));
  if (!c) {
    co_return std::unexpected(Error::with_context(
        DaemonQueryError::Unreachable,
        "Unable to reach the proxy daemon: Start it using the command: jxd start",
        std::move(c.error())));
  }
  Result<ProxyStatusReply> status = co_await request_proxy_daemon_status(**c);
  if (!status) co_return std::unexpected(std::move(status.error()));
  for (const ListeningPort& p : status->listening_ports) {
    if (p.label == "http") co_return p.port;
  }
  co_return fail(DaemonQueryError::NotProxyingHttp, "The proxy daemon is not proxying HTTP.");
}

boost::asio::awaitable<Status> shutdown_daemon(DaemonKind kind, std::filesystem::path path,
                                               std::shared_ptr<const Clocks> clocks) {
  std::string_view name = kind == DaemonKind::Proxy ? "proxy daemon" : "credential daemon";
  Result<std::unique_ptr<IpcConnection>> c = co_await connect_to_daemon(path, std::move(clocks));
  if (!c) {
    co_return std::unexpected(Error::with_context(
        DaemonQueryError::Shutdown,
        fmt::format("Unable to connect to {} at path {}", name, shown(path)), std::move(c.error())));
  }
  Status sent = co_await (*c)->send_line("\"ShutdownCmd\"");
  if (!sent) {
    co_return std::unexpected(Error::with_context(
        DaemonQueryError::Shutdown,
        fmt::format("Unable to send shutdown command to the {} at path {}", name, shown(path)),
        std::move(sent.error())));
  }
  co_return Status{};
}

}  // namespace kestro::desktop
