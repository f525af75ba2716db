#include "proxy/tunnel/tcp_passthrough.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/close_on_exec.hpp"
#include "base/logging.hpp"
#include "base/timeout.hpp"
#include "json/writer.hpp"
#include "proxy/tunnel/protocol_identification.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::tcp_passthrough"};
constexpr log::Target kConnectLog{"kestro_proxy::protocols::http::connect"};
constexpr log::Target kEventLog{"kestro_proxy::events"};

std::string endpoint_text(const tcp::endpoint& e) {
  std::string ip;
  directive::append_ip_address(e.address(), ip);
  return e.address().is_v6() ? fmt::format("[{}]:{}", ip, e.port())
                             : fmt::format("{}:{}", ip, e.port());
}

ExchangeContext new_passthrough_context(const Result<directive::AgentProxyDirective>& directive,
                                        const PassthroughTarget& target,
                                        const tcp::endpoint& server_address) {
  auto connection = std::make_shared<ProxiedConnection>();
  connection->client_address = target.client_address;
  connection->connection_id = new_connection_id();
  connection->proxy_port = target.proxy_port;
  connection->protocol = ApplicationProtocol::Unspecified;
  ExchangeContext context(std::move(connection));
  if (directive)
    context.resolved.directive = std::make_shared<const directive::AgentProxyDirective>(*directive);
  context.connection.server_host = target.target_host;
  context.server_workload_addr = server_address;
  return context;
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<boost::system::error_code> copy_direction(ReplayStream& from, tcp::socket& to,
                                                          ReplayStream& other) {
  std::array<char, kRelayBufferBytes> buffer;
  for (;;) {
    auto [read_error, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                               asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (write_error) {
        close_socket(from.socket());
        close_socket(other.socket());
        co_return write_error;
      }
    }
    if (read_error == asio::error::eof) {
      // Pass the end on; the other direction keeps going.
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return boost::system::error_code{};
    }
    if (read_error) {
      close_socket(from.socket());
      close_socket(other.socket());
      co_return read_error;
    }
  }
}

}  // namespace

std::string tcp_event_type(TcpEventKind kind) {
  return fmt::format("tcp.{}", kind == TcpEventKind::Open ? "open" : "close");
}

asio::awaitable<Result<tcp::socket>> DefaultServerWorkloadConnector::try_connect_to_server(
    std::string address, uint64_t timeout_secs) {
  auto endpoint = literal_socket_address(address);
  if (!endpoint) co_return fail(fmt::format("invalid server address {}", address));
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  if (auto opened = open_close_on_exec(socket, endpoint->protocol()); opened) {
    co_return fail(opened.message());
  }
  auto connected =
      co_await with_timeout(*clocks_, Duration::from_secs(timeout_secs),
                            socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable)));
  if (!connected) co_return fail("connection timeout");
  auto [ec] = *connected;
  if (ec) co_return fail(ec.message());
  co_return std::move(socket);
}

asio::awaitable<boost::system::error_code> relay(ReplayStream& client, ReplayStream& server) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy_direction(client, server.socket(), server), asio::deferred),
          asio::co_spawn(ex, copy_direction(server, client.socket(), client), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  // The first failure in time is the relay's error.
  for (size_t which : order) {
    const auto& ec = which == 0 ? r1 : r2;
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<void> run_tcp_passthrough(ReplayStream client,
                                          Result<directive::AgentProxyDirective> directive,
                                          PassthroughTarget target,
                                          const PassthroughServices& services) {
  auto& events = *services.events;
  // 1. Destination.
  // Every address of the name, in the resolver's order: each is tried in turn when the ones
  // before it cannot be connected.
  auto resolved = co_await services.dns->resolve_all(
      fmt::format("{}:{}", target.target_host, target.target_port));
  if (!resolved) {
    kConnectLog.error(
        "Unable to resolve server workload hostname. Terminating connection. Error: {}",
        format_error_chain(resolved.error()));
    close_socket(client.socket());
    co_return;
  }
  // 2. A service endpoint's port replaces the CONNECT port.
  std::vector<tcp::endpoint> addresses = std::move(*resolved);
  if (directive && directive->server_workload.service_endpoint) {
    for (tcp::endpoint& address : addresses) {
      address.port(directive->server_workload.service_endpoint->port);
    }
  }
  tcp::endpoint server_address = addresses.front();
  // 3.
  ExchangeContext context = new_passthrough_context(directive, target, server_address);

  // 4. The directive's outcome.
  bool outcome_event = false;
  if (!directive) {
    const auto& e = directive.error();
    if (e.is(DirectiveError::DirectiveHostMismatch)) {
      context.event.reason = e.message();
      context.event.severity = EventSeverity::Error;
      outcome_event = true;
    } else if (e.is(DirectiveError::CannotGetDirective)) {
      context.event.reason = fmt::format("Unable to retrieve directive: {}.", e.message());
      context.event.severity = EventSeverity::Warning;
      outcome_event = true;
    }
  } else if (directive->error) {
    context.event.reason = directive->error->message;
    context.event.severity = directive->error->severity;
    outcome_event = true;
  }
  if (outcome_event)
    co_await events.send_tcp_event(context, TcpEventKind::Open, IdentifiedProtocol::Unidentified);

  // 5. Refusal on a directive that cannot be used.
  if (!directive && (directive.error().is(DirectiveError::CannotParseDirective) ||
                     directive.error().is(DirectiveError::CannotGetCredential))) {
    context.event.reason = directive.error().message();
    context.event.severity = EventSeverity::Error;
    co_await events.send_tcp_event(context, TcpEventKind::Open, IdentifiedProtocol::Unidentified);
    kLog.warn("{}", directive.error().message());
    kLog.warn("Terminating connection.");
    close_socket(client.socket());
    co_return;
  }

  // 6. Never to this proxy itself, through any of the addresses.
  if (std::any_of(addresses.begin(), addresses.end(),
                  [](const tcp::endpoint& a) { return is_own_proxy_address(a); })) {
    static constexpr std::string_view kSelf = "Kestro proxy is not allowed to connect to itself.";
    context.event.reason = std::string(kSelf);
    context.event.severity = EventSeverity::Error;
    co_await events.send_tcp_event(context, TcpEventKind::Open, IdentifiedProtocol::Unidentified);
    kLog.warn("{}", kSelf);
    kLog.warn("Terminating connection.");
    close_socket(client.socket());
    co_return;
  }

  // 7., 8.
  context.event.reason.reset();
  context.event.severity = EventSeverity::Info;
  IdentifiedProtocol protocol = identify_protocol(client, ClientBytesStrategy{});

  // 10. Connect: the addresses in order, until one answers.
  Result<tcp::socket> connected = fail("no address");
  for (const tcp::endpoint& address : addresses) {
    connected = co_await services.connector->try_connect_to_server(
        endpoint_text(address), context.connection_info->server_connect_timeout_secs);
    if (connected) {
      if (address != server_address) {
        server_address = address;
        context.server_workload_addr = address;
      }
      break;
    }
    kLog.debug("Could not connect to the server workload at {}: {}", endpoint_text(address),
               format_error_chain(connected.error()));
  }
  if (!connected) {
    std::string message = fmt::format("Could not connect to the server workload: {}",
                                      format_error_chain(connected.error()));
    kLog.error("{}", message);
    context.event.reason = std::move(message);
    context.event.severity = EventSeverity::Error;
    co_await events.send_tcp_event(context, TcpEventKind::Open, protocol);
    kLog.warn("Terminating connection.");
    close_socket(client.socket());
    co_return;
  }
  tcp::socket server_socket = std::move(*connected);
  ReplayStream server(server_socket, std::string());
  // 11. The server's greeting, only when the client said nothing identifiable.
  if (protocol == IdentifiedProtocol::Unidentified)
    protocol = identify_protocol(server, MySqlGreetingStrategy{});

  // 12., 13.
  co_await events.send_tcp_event(context, TcpEventKind::Open, protocol);
  auto relayed = co_await relay(client, server);
  if (relayed) {
    std::string message =
        fmt::format("An error occurred when proxying traffic: {}", relayed.message());
    kLog.error("{}", message);
    context.event.reason = std::move(message);
    context.event.severity = EventSeverity::Error;
  }
  co_await events.send_tcp_event(context, TcpEventKind::Close, protocol);
  // 14.
  close_socket(server.socket());
  close_socket(client.socket());
}

// --- the logging stand-in of the event queue ------------------------------------------------------

std::string tunnel_event_summary(const ExchangeContext& context, std::string_view event_type,
                                 IdentifiedProtocol protocol) {
  std::string out;
  json::JsonWriter w(out, json::NumberForm::standard);
  w.begin_object();
  auto add = [&w](std::string_view key, std::string_view value) { w.key(key).string(value); };
  add("eventType", event_type);
  add("connectionId", context.connection_info->connection_id.text());
  add("clientAddress", endpoint_text(context.connection_info->client_address));
  w.key("proxyPort").number(uint64_t{context.connection_info->proxy_port});
  add("transportProtocol", "TCP");
  if (context.connection.server_host) add("targetHost", *context.connection.server_host);
  if (context.server_workload_addr)
    add("serverAddress", endpoint_text(*context.server_workload_addr));
  if (auto name = event_name(protocol)) add("protocol", *name);
  if (context.event.reason) add("message", *context.event.reason);
  w.key("severity").number(uint64_t{static_cast<uint8_t>(context.event.severity)});
  w.key("outcome").number(uint64_t{static_cast<uint8_t>(context.event.outcome)});
  if (context.resolved.directive) add("directiveId", context.resolved.directive->id);
  w.end_object();
  return out;
}

namespace {

class LoggingTunnelEvents final : public TunnelEventReporting {
 public:
  asio::awaitable<void> send_tcp_event(const ExchangeContext& context, TcpEventKind kind,
                                       IdentifiedProtocol protocol) override {
    if (log::enabled(log::Level::Debug)) {
      kEventLog.debug("Event to log: {}",
                      tunnel_event_summary(context, tcp_event_type(kind), protocol));
    }
    co_return;
  }
  asio::awaitable<void> send_failure_event(const ExchangeContext& context) override {
    kEventLog.info("Event to log: {}", tunnel_event_summary(context, "tunnel.failure",
                                                            IdentifiedProtocol::Unidentified));
    co_return;
  }
};

}  // namespace

std::shared_ptr<TunnelEventReporting> logging_tunnel_events() {
  static const auto events = std::make_shared<LoggingTunnelEvents>();
  return events;
}

}  // namespace kestro::proxy
