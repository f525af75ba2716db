#include "proxy/listener/connection_counts.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

void ConnectionCounts::opened(const asio::io_context* context) {
  size_t live;
  {
    std::lock_guard lock(mutex_);
    live = ++count_;
    ++contexts_[context].live;
  }
  if (trimmer_) trimmer_->connections_changed(live);
}

void ConnectionCounts::closed(const asio::io_context* context) {
  size_t live;
  {
    std::lock_guard lock(mutex_);
    live = --count_;
    --contexts_[context].live;
  }
  if (trimmer_) trimmer_->connections_changed(live);
}

void ConnectionCounts::reserve_socket_record(const IoExecutor& worker) {
  {
    std::lock_guard lock(mutex_);
    PerContext& context = contexts_[&worker.context()];
    if (context.live < context.reserved) return;
    context.reserved += kRecordBatch;
  }
  // The reactor's registrations are locked: another thread may open sockets of the context.
  auto make = [&worker] {
    std::vector<tcp::socket> batch;
    batch.reserve(kRecordBatch);
    for (size_t i = 0; i < kRecordBatch; ++i) {
      boost::system::error_code ec;
      tcp::socket& socket = batch.emplace_back(worker);
      socket.open(tcp::v4(), ec);
      if (ec) break;
    }
  };
  try {
    std::thread(make).join();
  } catch (const std::system_error&) {
    make();
  }
}

ParkedConnections& ConnectionCounts::parked_connections(const asio::io_context* context,
                                                        const Clocks& clocks,
                                                        const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  auto& parked = contexts_[context].parked;
  for (const auto& place : parked) {
    if (&place->clocks() == &clocks) return *place;
  }
  return *parked.emplace_back(std::make_shared<ParkedConnections>(clocks, executor));
}

}  // namespace kestro::proxy
