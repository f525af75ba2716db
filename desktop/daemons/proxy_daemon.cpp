// The proxy daemon's run: the stand-ins of the collaborators left empty, the loop check and the
// root certificates before anything starts, the proxy's listener and accept loop, the daemon's
// socket and the signals, the start reported once the daemon can inject, and the shutdown that
// awaits every task.
#include "desktop/daemons/proxy_daemon.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/close_on_exec.hpp"
#include "base/descriptor_limit.hpp"
#include "base/executors.hpp"
#include "base/logging.hpp"
#include "desktop/common/json_forms.hpp"
#include "desktop/daemons/proxy_daemon_run.hpp"
#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/ipc/ipc.hpp"
#include "proxy/listener/tcp_server.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using proxy_daemon_detail::kLog;
using proxy_daemon_detail::kTuple;
using proxy_daemon_detail::ProxyDaemonError;
using proxy_daemon_detail::ProxyDaemonRun;
using proxy_daemon_detail::serve_ipc;
using proxy_daemon_detail::start_background_tasks;

namespace proxy_daemon_detail {

void ProxyDaemonRun::close() {
  if (background_stop) background_stop->close();
  if (context->control) context->control->close();
  if (context->events.requests) context->events.requests->close();
  if (acceptor) {
    asio::post(*http_strand, [acceptor = acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  if (signals) {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  }
}

}  // namespace proxy_daemon_detail

namespace {

// The stand-ins of the control-plane side.
asio::awaitable<Status> wait_for_command_queue_stop(std::shared_ptr<controlplane::TokenProviding>,
                                                    std::shared_ptr<CommandQueueControl> control) {
  while (true) {
    auto [ec, stop] = co_await control->async_receive(kTuple);
    if (ec || stop) co_return Status{};
  }
}

asio::awaitable<Status> answer_flushes(EventReporterChannels channels) {
  while (true) {
    auto [ec, kind] = co_await channels.requests->async_receive(kTuple);
    if (ec) co_return Status{};
    if (kind == 1) {
      auto [sent] = co_await channels.single_completed->async_send(boost::system::error_code{},
                                                                   std::monostate{}, kTuple);
      (void)sent;
    } else {
      auto [sent] = co_await channels.final_completed->async_send(boost::system::error_code{},
                                                                  std::monostate{}, kTuple);
      (void)sent;
      co_return Status{};
    }
  }
}

void apply_defaults(ProxyDaemonOptions& options) {
  if (!options.clocks) options.clocks = system_clocks();
  ProxyDaemonCollaborators& c = options.collaborators;
  if (!c.run_command_queue) c.run_command_queue = wait_for_command_queue_stop;
  if (!c.run_event_reporter) c.run_event_reporter = answer_flushes;
  if (!c.update_root_certificates)
    c.update_root_certificates = []() -> asio::awaitable<Status> { co_return Status{}; };
  if (!c.directive_cache) c.directive_cache = credentials::directive_cache(false);
  if (!c.http_handler)
    c.http_handler = std::make_shared<proxy::HttpHandler>(proxy::HttpHandlerOptions{});
}

// Every intercepted connection holds two descriptors: the soft limit goes up to the hard one.
void raise_descriptors() {
  if (auto limits = raise_descriptor_limit()) {
    kLog.info("Open descriptor limit: {}.", limits->soft);
  } else {
    kLog.warn("Unable to raise the open descriptor limit: {}", limits.error().message());
  }
}

// Step 11: the proxy's listener on 127.0.0.1, on a strand of its own.
Status bind_http_listener(ProxyDaemonRun& run) {
  const tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), run.options.http_proxy_port);
  run.http_strand = asio::make_strand(io_executor_of(run.executor));
  auto acceptor = std::make_shared<tcp::acceptor>(*run.http_strand);
  boost::system::error_code ec;
  ec = open_close_on_exec(*acceptor, address.protocol());
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(address, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(Error(ProxyDaemonError::Bind,
                                 fmt::format("Unable to bind to {}", socket_address_text(address)),
                                 std::make_shared<const Error>(ec.message())));
  }
  run.acceptor = std::move(acceptor);
  run.context->port = run.acceptor->local_endpoint().port();
  run.context->abort_http = [strand = *run.http_strand, acceptor = run.acceptor] {
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  };
  return {};
}

// Step 12: the accept loop ("HTTP", not one of the tasks whose end ends the daemon). Its end,
// after its connections have been drained, closes `http_done`.
void start_http_server(ProxyDaemonRun& run) {
  ProxyDaemonCollaborators& c = run.options.collaborators;
  // The heap's free memory goes back to the system after a burst of connections closes; the
  // upstream connections the burst left idle go first.
  proxy::TcpServerOptions server;
  proxy::MemoryTrimOptions trim;
  trim.before_trim = c.close_idle_upstream;
  server.trimmer =
      std::make_shared<proxy::MemoryTrimmer>(run.executor, run.clocks, std::move(trim));
  server.clocks = run.clocks;
  server.drain_limit = kDaemonDrainLimit;
  run.context->http_done = std::make_shared<TaskChannel<std::monostate>>(run.executor, 1);
  run.tasks->spawn([](std::shared_ptr<tcp::acceptor> acceptor,
                      std::shared_ptr<proxy::ConnectionHandling> handler,
                      std::shared_ptr<TaskChannel<std::monostate>> done,
                      proxy::TcpServerOptions server) -> asio::awaitable<void> {
    struct CloseOnExit {
      std::shared_ptr<TaskChannel<std::monostate>> channel;
      ~CloseOnExit() { channel->close(); }
    } close_done{std::move(done)};
    Status served = co_await proxy::run_tcp_server(*acceptor, handler, std::move(server));
    if (!served) kLog.error("{}", error_with_causes(served.error()));
  }(run.acceptor, c.http_handler, run.context->http_done, std::move(server)));
}

// SIGTERM and SIGINT stop the daemon as `jxd stop` does: through its own socket.
void start_signal_watch(ProxyDaemonRun& run) {
  run.signals = std::make_shared<asio::signal_set>(run.executor, SIGTERM, SIGINT);
  run.tasks->spawn([](std::shared_ptr<asio::signal_set> signals, std::filesystem::path own_pipe,
                      std::shared_ptr<const Clocks> clocks) -> asio::awaitable<void> {
    auto [ec, number] = co_await signals->async_wait(kTuple);
    if (ec) co_return;
    kLog.info("Received signal {}: shutting down the proxy daemon.", number);
    Status sent = co_await shutdown_proxy_daemon(own_pipe, clocks);
    if (!sent) {
      kLog.error("Unable to shut down on the signal: {}", error_with_causes(sent.error()));
    }
  }(run.signals, run.options.own_pipe, run.clocks));
}

// Steps 2-16, once the loop check has passed and the root certificates are loaded.
asio::awaitable<Status> run_proxy_tasks(ProxyDaemonRun& run) {
  start_background_tasks(run);
  if (Status bound = bind_http_listener(run); !bound) co_return bound;
  start_http_server(run);

  // 13. The daemon's socket; the socket directory may not exist yet: a daemon started on its
  // own makes it (0700).
  Status private_dir = ensure_private_directory(run.options.own_pipe.parent_path());
  auto bound = private_dir ? IpcListener::bind(run.executor, run.options.own_pipe, run.clocks)
                           : Result<std::unique_ptr<IpcListener>>(pass_error(private_dir));
  if (!bound) co_return pass_error(bound);
  run.ipc = std::move(*bound);
  const size_t ipc_index = run.names.size();
  run.start("IPC listener", serve_ipc(run.ipc, run.context));
  start_signal_watch(run);

  // 15. Started, once the daemon can inject.
  if (run.options.startup && run.options.collaborators.wait_until_ready) {
    co_await run.options.collaborators.wait_until_ready(run.context->tokens, run.ready_by);
  }
  if (run.options.startup) {
    const tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"),
                                run.options.http_proxy_port);
    ProxyStartupStatus started{ProxyStartupStatus::Started{ProxyDaemonStarted{address}}};
    if (!run.options.startup->try_send(boost::system::error_code{}, std::move(started))) {
      co_return fail(DaemonError::Internal, "Internal credential daemon communication failed.");
    }
  }

  // 16. Until the IPC listener ends, or another task fails.
  auto decides = [ipc_index](const TaskEnd& e) {
    return e.index == ipc_index || e.kind != TaskEnd::Kind::Returned;
  };
  TaskEnd end = co_await run.tasks->wait(decides);
  if (end.kind != TaskEnd::Kind::Returned) {
    co_return std::unexpected(task_join_error(end, run.names[end.index]));
  }
  if (end.error) co_return std::unexpected(std::move(*end.error));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> run_proxy_daemon(ProxyDaemonOptions options) {
  apply_defaults(options);
  const MonotonicTime ready_by = add_clamped(options.clocks->monotonic_now(), kProxyReadinessLimit);
  raise_descriptors();
  ProxyDaemonCollaborators& c = options.collaborators;
  auto executor = co_await asio::this_coro::executor;
  // 1. The loop check.
  {
    http::ProxyMatcher matcher = c.proxy_matcher ? *c.proxy_matcher : http::ProxyMatcher::system();
    Status checked = co_await check_proxy_loop(matcher, options.http_proxy_port, options.clocks);
    if (!checked) co_return checked;
  }
  // 2. The outbound root certificates. Without a root store the proxy could verify no server:
  // the start fails with the loader's error, before anything is reported as started.
  if (Status loaded = co_await c.update_root_certificates(); !loaded) co_return loaded;

  ProxyDaemonRun run(options, executor);
  run.ready_by = ready_by;
  Status ran = co_await run_proxy_tasks(run);
  // Every task is awaited before the daemon ends: those still waiting are told to end, the rest
  // are stopped (the accept loop, if it still runs, drains its connections first).
  run.close();
  bool stopped = co_await run.tasks->stop(*run.clocks, kDaemonStopLimit);
  (void)stopped;  // logged by the stop
  if (run.ipc) co_await end_ipc_sessions(*run.ipc, *run.clocks);
  co_return ran;
}

}  // namespace kestro::desktop
