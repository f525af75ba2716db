#pragma once
// What the proxy daemon's own files share (not for other users): its error codes and log
// target, the context its socket's handler works in, the state of one run of the daemon, and the
// steps that one file starts for another (the background tasks, the daemon's socket).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/executors.hpp"
#include "base/logging.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "desktop/daemons/daemon_support.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "desktop/ipc/ipc.hpp"
#include "types/tenancy.hpp"

namespace kestro::desktop::proxy_daemon_detail {

inline constexpr log::Target kLog{"kestro_desktop::proxy_daemon"};
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

enum class ProxyDaemonError { Fetch = 1, Start, Bind, Handler };
constexpr std::string_view error_domain(ProxyDaemonError) { return "proxy_daemon"; }

// What the handler of the daemon's socket reaches: the proxy's listener, the token provider,
// the event reporter and the command queue.
struct ProxyHandlerContext {
  std::function<void()> abort_http;
  std::shared_ptr<ProxyDaemonTokenProvider> tokens;
  EventReporterChannels events;
  std::shared_ptr<AsyncMutex> single_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<AsyncMutex> final_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<CommandQueueControl> control;
  std::shared_ptr<std::mutex> tenancy_mutex;
  std::shared_ptr<std::optional<types::Tenancy>> tenancy;
  std::function<void(std::shared_ptr<controlplane::TokenProviding>, types::Tenancy)>
      spawn_registration;
  uint16_t port = 0;
  std::shared_ptr<const Clocks> clocks;
  std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);
  // Closed when the accept loop of the proxy has ended (its live connections closed).
  std::shared_ptr<TaskChannel<std::monostate>> http_done;
};

// What the steps of a running proxy daemon share.
struct ProxyDaemonRun {
  ProxyDaemonRun(ProxyDaemonOptions& o, boost::asio::any_io_executor e)
      : options(o),
        executor(e),
        clocks(o.clocks),
        tasks(std::make_shared<DaemonTasks>(std::move(e))) {}

  ProxyDaemonOptions& options;
  boost::asio::any_io_executor executor;
  std::shared_ptr<const Clocks> clocks;
  // The latest moment to report the start.
  MonotonicTime ready_by{};
  std::shared_ptr<DaemonTasks> tasks;
  std::vector<std::string_view> names;  // of the tasks started, by index
  std::shared_ptr<ProxyHandlerContext> context = std::make_shared<ProxyHandlerContext>();
  // Ends the certificate updater and the caches' purges.
  std::shared_ptr<TaskChannel<bool>> background_stop;
  std::optional<StrandExecutor> http_strand;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<boost::asio::signal_set> signals;
  std::shared_ptr<IpcListener> ipc;  // its client tasks outlive its accept loop

  void start(std::string_view name, boost::asio::awaitable<Status> task) {
    tasks->start(std::move(task));
    names.push_back(name);
  }

  // On every way out: the background tasks are told to end, the proxy's listener closes (which
  // ends the accept loop, then its connections' drain) and the signals are no longer awaited.
  void close();
};

// The certificate updater, the token provider and its initial fetch, the command queue, the event
// reporter and the caches' purges, each a task of `run`.
void start_background_tasks(ProxyDaemonRun& run);

// The daemon's socket, until a shutdown (whose rest it then runs) or its failure.
boost::asio::awaitable<Status> serve_ipc(std::shared_ptr<IpcListener> listener,
                                         std::shared_ptr<ProxyHandlerContext> context);

}  // namespace kestro::desktop::proxy_daemon_detail
