#include "openid_client/callback_server.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/close_on_exec.hpp"
#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "openid_client/errors.hpp"
#include "openid_client/page_template.hpp"
#include "proxy/listener/peer_owner.hpp"
#include "url/percent.hpp"

namespace kestro::openid_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr log::Target kLog{"kestro_openid_client::callback_server"};

constexpr std::string_view kMissingCodeExplanation =
    "The authorization server did not provide an authorization code. This usually indicates that "
    "there is a configuration error in your Kestro cloud tenant. It may also be an intermittent "
    "error. Try again in a few minutes. If retrying does not help, contact your Kestro "
    "administrator with the code shown above.";
constexpr std::string_view kTokenFailedExplanation =
    "Communication with the authorization server failed. This usually indicates that there is a "
    "configuration error in your Kestro cloud tenant. It may also be an intermittent error. Try "
    "again in a few minutes. If retrying does not help, contact your Kestro administrator with the "
    "error message shown above.";
constexpr std::string_view kInvalidStateExplanation =
    "The answer of the authorization server does not belong to the login that this program "
    "started. Close this browser tab and restart the login process.";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

PageResponse plain_text(unsigned status, std::string body) {
  PageResponse page;
  page.status = status;
  page.headers = {{"content-type", "text/plain; charset=utf-8"},
                  {"x-content-type-options", "nosniff"}};
  page.body = std::move(body);
  return page;
}

struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::optional<std::string> state;
};

// The query's `code` and `error` (each at most once) and `state`; a repeated key is a decoding
// failure described by the error's message.
Result<CallbackParams> decode_query(std::string_view query) {
  CallbackParams params;
  for (auto& [name, value] : url::parse_form_urlencoded(query)) {
    std::optional<std::string>* slot = nullptr;
    if (name == "code")
      slot = &params.code;
    else if (name == "error")
      slot = &params.error;
    else if (name == "state")
      slot = &params.state;
    if (slot == nullptr) continue;
    if (*slot) return fail("duplicate field `" + name + "`");
    *slot = std::move(value);
  }
  return params;
}

asio::awaitable<PageResponse> callback_get(std::string_view query,
                                           std::shared_ptr<OpenIdAuthCodeExchange> exchange) {
  auto params = decode_query(query);
  if (!params) co_return plain_text(400, "Query deserialize error: " + params.error().message());
  if (params->error) {
    const auto text = provider_error_text(*params->error);
    co_return render_result_page(true, text.highlighted, text.explanation);
  }
  if (!params->code) {
    co_return render_result_page(true, "Missing authorization code", kMissingCodeExplanation);
  }
  // A code is redeemed only for the state this login sent: another page or process cannot make
  // the server spend its one login on a code of its own.
  if (!params->state || !exchange->state_matches(*params->state)) {
    co_return render_result_page(true, "Invalid state", kInvalidStateExplanation);
  }
  auto outcome = co_await exchange->exchange_code(std::move(*params->code));
  const bool failed = !outcome.has_value();
  (void)exchange->result_cell()->set(std::move(outcome));
  // The server that serves this page stops a little later (`session`).
  if (failed) co_return render_result_page(true, "Token request failed", kTokenFailedExplanation);
  co_return render_result_page(false, "Your application has been given permissions to use Kestro.",
                               "You can close this window and return to your application.");
}

PageResponse serve_known_assets(std::string_view raw_name) {
  const std::string name = url::percent_decode(raw_name);
  for (const auto& asset : known_assets()) {
    if (asset.name == name) {
      PageResponse page;
      page.headers = {{"content-type", std::string(asset.content_type)},
                      {"content-encoding", "gzip"}};
      page.body = std::string(asset.gzip_bytes);
      return page;
    }
  }
  return plain_text(404, "Not found: " + name);
}

using Places = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The live connections of one server, closed at cancellation.
struct Connections {
  std::mutex mutex;
  std::set<std::shared_ptr<tcp::socket>> sockets;
  bool closed = false;
  bool stop_scheduled = false;
  // The sessions, and the server's delayed stop: all awaited before the server's task ends.
  TaskGroup tasks;
};

// Once a code has been exchanged (the outcome recorded or not), the server stops a little later.
void schedule_stop(Connections& connections,
                   const std::shared_ptr<OpenIdAuthCodeExchange>& exchange,
                   const asio::any_io_executor& executor) {
  if (!exchange->result_cell()->get()) return;
  {
    std::lock_guard lock(connections.mutex);
    if (connections.stop_scheduled) return;
    connections.stop_scheduled = true;
  }
  connections.tasks.spawn(
      executor,
      [](std::shared_ptr<const Clocks> clocks,
         std::shared_ptr<CancellationToken> cancellation) -> asio::awaitable<void> {
        (void)co_await clocks->sleep_for(kShutdownDelay);
        cancellation->cancel();
      }(exchange->clocks(), exchange->cancellation()));
}

// Reads one request: the wait for its first byte has no limit (a browser keeps idle connections
// open), the request once begun must be whole within `kRequestLimit`. False when it is not, or
// on a read error.
asio::awaitable<bool> read_request(tcp::socket& socket, beast::flat_buffer& buffer,
                                   beast::http::request_parser<beast::http::string_body>& parser,
                                   const Clocks& clocks) {
  if (buffer.size() == 0) {
    auto [wait_error] =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return false;
  }
  auto read = co_await with_closing_timeout(
      clocks, kRequestLimit, socket,
      beast::http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable)));
  co_return read && !std::get<0>(*read);
}

asio::awaitable<void> session(std::shared_ptr<tcp::socket> socket,
                              std::shared_ptr<OpenIdAuthCodeExchange> exchange,
                              std::shared_ptr<Connections> connections,
                              std::shared_ptr<Places> places) {
  struct Leave {
    Places& places;
    ~Leave() {
      places.try_receive([](boost::system::error_code) {});
    }
  } leave{*places};
  auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  for (;;) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    if (!co_await read_request(*socket, buffer, parser, *exchange->clocks())) break;
    auto request = parser.release();
    PageResponse page = co_await handle_request(std::string_view(request.method_string()),
                                                std::string_view(request.target()), exchange);
    schedule_stop(*connections, exchange, executor);
    beast::http::response<beast::http::string_body> response(
        static_cast<beast::http::status>(page.status), request.version());
    for (const auto& [name, value] : page.headers) response.set(name, value);
    response.body() = std::move(page.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, written] =
        co_await beast::http::async_write(*socket, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  std::lock_guard lock(connections->mutex);
  connections->sockets.erase(socket);
}

}  // namespace

PageResponse render_result_page(bool is_error, std::string_view highlighted,
                                std::string_view explanation) {
  std::string html(kResultPageTemplate);
  replace_all(html, "${SUCCESS_OR_ERROR}", is_error ? "error" : "success");
  replace_all(html, "${HIGHLIGHTED_MESSAGE_TEXT}", highlighted);
  replace_all(html, "${EXPLANATION_TEXT}", explanation);
  PageResponse page;
  page.headers = {{"content-type", "text/html"}};
  page.body = std::move(html);
  return page;
}

ProviderErrorText provider_error_text(std::string_view error) {
  static constexpr std::string_view kTemporary =
      "Your Kestro tenant enountered an error. This is most likely temporary. Try again in a few "
      "minutes.";
  static constexpr std::string_view kTechnical =
      "There was a technical error. Please report this to your Kestro administrator or customer "
      "support.";
  if (error == "access_denied") {
    return {"access_denied",
            "You canceled the login. If this was a mistake, close this browser tab and restart "
            "the login process."};
  }
  if (error == "server_error") return {"server_error", kTemporary};
  if (error == "temporarily_unavailable") return {"temporarily_unavailable", kTemporary};
  if (error == "invalid_request") return {"invalid_request", kTechnical};
  if (error == "unauthorized_client") return {"unauthorized_client", kTechnical};
  if (error == "unsupported_response_type") return {"unsupported_response_type", kTechnical};
  if (error == "invalid_scope") return {"invalid_scope", kTechnical};
  return {"unknown_error", "The authorization server returned an unknown error code."};
}

asio::awaitable<PageResponse> handle_request(std::string_view method, std::string_view target,
                                             std::shared_ptr<OpenIdAuthCodeExchange> exchange) {
  std::string_view path = target;
  std::string_view query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  constexpr std::string_view kAssets = "/assets/";
  const bool is_callback = path == "/callback";
  const bool is_asset = path.starts_with(kAssets) && path.size() > kAssets.size() &&
                        path.substr(kAssets.size()).find('/') == std::string_view::npos;
  if (!is_callback && !is_asset) co_return plain_text(404, "Not Found");
  if (method != "GET") co_return plain_text(405, "Method Not Allowed");
  if (is_asset) co_return serve_known_assets(path.substr(kAssets.size()));
  PageResponse page = co_await callback_get(query, std::move(exchange));
  co_return page;
}

asio::awaitable<Status> serve_callback(tcp::acceptor acceptor,
                                       std::shared_ptr<OpenIdAuthCodeExchange> exchange) {
  auto executor = co_await asio::this_coro::executor;
  auto connections = std::make_shared<Connections>();
  auto acceptor_ptr = std::make_shared<tcp::acceptor>(std::move(acceptor));
  const auto server_executor = acceptor_ptr->get_executor();
  boost::system::error_code local_error;
  const tcp::endpoint local = acceptor_ptr->local_endpoint(local_error);
  // One entry per session: a send waits while every place is taken.
  auto places = std::make_shared<Places>(server_executor, kMaxSessions);
  exchange->cancellation()->on_cancel([acceptor_ptr, connections, places, server_executor] {
    asio::post(server_executor, [acceptor_ptr, connections, places] {
      boost::system::error_code ignored;
      acceptor_ptr->close(ignored);
      places->close();
      std::lock_guard lock(connections->mutex);
      connections->closed = true;
      for (const auto& socket : connections->sockets) {
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
      }
    });
  });
  ExponentialBackoff retry{kAcceptRetryFirst, kAcceptRetryFirst, kAcceptRetryMax};
  for (;;) {
    auto [place_error] = co_await places->async_send(boost::system::error_code{},
                                                     asio::as_tuple(asio::use_awaitable));
    if (place_error || exchange->cancellation()->cancelled()) break;
    auto socket = std::make_shared<tcp::socket>(server_executor);
    auto [accept_error] =
        co_await acceptor_ptr->async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (exchange->cancellation()->cancelled()) break;
    if (accept_error) {
      if (accept_error == asio::error::operation_aborted || !acceptor_ptr->is_open()) break;
      places->try_receive([](boost::system::error_code) {});
      // Without descriptors the same accept fails again at once: pause, longer each time.
      (void)co_await exchange->clocks()->sleep_for(retry.current);
      next_backoff(retry);
      continue;
    }
    retry.reset();
    (void)set_close_on_exec(socket->native_handle());
    // The listener is on loopback, which every local user can reach: only this user's browser
    // may deliver the code.
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket->remote_endpoint(peer_error);
    auto owner = peer_error || local_error
                     ? Result<uid_t>(fail("the connection's addresses cannot be read"))
                     : proxy::peer_socket_owner(local, peer);
    if (!owner || *owner != ::geteuid()) {
      if (owner) {
        kLog.warn(
            "Refusing a login callback connection from {}:{}: it belongs to uid {}, not to "
            "this user.",
            peer.address().to_string(), peer.port(), *owner);
      } else {
        kLog.warn("Refusing a login callback connection: {}", owner.error().message());
      }
      boost::system::error_code ignored;
      socket->close(ignored);
      places->try_receive([](boost::system::error_code) {});
      continue;
    }
    {
      std::lock_guard lock(connections->mutex);
      if (connections->closed) break;
      connections->sockets.insert(socket);
    }
    connections->tasks.spawn(executor, session(socket, exchange, connections, places));
  }
  boost::system::error_code ignored;
  acceptor_ptr->close(ignored);
  // The sessions end (an idle one at once, one under way within the limit) before the server.
  co_await asio::this_coro::reset_cancellation_state();
  bool drained = co_await connections->tasks.drain(*exchange->clocks(), kSessionDrainLimit);
  if (!drained) kLog.warn("The login callback server's sessions did not end in time.");
  co_return Status{};
}

// A login's start binds its callback server's port (the redirect URL names it) and starts the
// server: it is defined here, beside the server it starts.
asio::awaitable<Result<OpenIdAuthCodeExchange::Started>> OpenIdAuthCodeExchange::start(
    asio::io_context::executor_type io, StartOptions options) {
  auto http = OpenIdHttpClient::create(options.user_agent, std::move(options.http_settings));
  if (!http) kestro::fatal("Client should build");
  std::shared_ptr<const OpenIdHttpClient> client = std::move(*http);

  auto provider = co_await discover_with_token_endpoint(*client, options.issuer_url);
  if (!provider) co_return pass_error(provider);

  auto secrets = LoginSecrets::generate();
  if (!secrets) co_return pass_error(secrets);
  auto cancellation = std::make_shared<CancellationToken>();
  auto result = std::make_shared<ResultCell>();

  // The server runs on one strand: its one worker.
  StrandExecutor strand = asio::make_strand(io);
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), 0);
  ec = open_close_on_exec(acceptor, wanted.protocol());
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return std::unexpected(port_binding_failure(Error(ec.message())));
  }
  std::string redirect =
      "http://" + local.address().to_string() + ":" + std::to_string(local.port()) + "/callback";

  auto exchange = std::make_shared<OpenIdAuthCodeExchange>(
      client, OidcClient{std::move(*provider), options.client_id, std::move(redirect)},
      std::move(*secrets), std::move(result), std::move(cancellation), options.clocks);

  kestro::spawn(strand, serve_callback(std::move(acceptor), exchange),
                [](std::exception_ptr failure, Status status) {
                  if (failure) {
                    std::fputs("The login callback server failed\n", stderr);
                  } else if (!status) {
                    std::fprintf(stderr, "%s\n", format_error_chain(status.error()).c_str());
                  }
                });
  co_return Started{std::move(exchange), local.port()};
}

}  // namespace kestro::openid_client
