#include "proxy/listener/tcp_server.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/one_thread.hpp"
#include "base/runtime.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Notes where each connection runs, then holds it until the listener closes it.
class WhereHandler final : public ConnectionHandling {
 public:
  struct Seen {
    const asio::execution_context* context;
    std::thread::id thread;
    bool task_on_socket_context;
    bool on_strand;  // the connection's executor is a strand of its own
  };

  asio::awaitable<std::unique_ptr<ConnectionTakeover>> handle_connection(
      tcp::socket& socket, tcp::endpoint, std::optional<TimestampedPid>, uint16_t,
      GracefulStop&) override {
    auto ex = co_await asio::this_coro::executor;
    Seen seen{
        &asio::query(socket.get_executor(), asio::execution::context), std::this_thread::get_id(),
        &asio::query(ex, asio::execution::context) ==
            &asio::query(socket.get_executor(), asio::execution::context),
        socket.get_executor().target<asio::strand<asio::io_context::executor_type>>() != nullptr};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    changed_.notify_all();
    char byte;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    // The close reached the read on the connection's own thread.
    bool same_thread = std::this_thread::get_id() == seen.thread;
    {
      std::lock_guard lock(mutex_);
      if (ec && same_thread) ++ended_;
    }
    changed_.notify_all();
    co_return nullptr;
  }
  std::string_view name() const noexcept override { return "HTTP"; }

  std::vector<Seen> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= count; });
    return seen_;
  }
  size_t ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  size_t ended_ = 0;
};

TEST(TcpServer, ConnectionsAreSpreadOverTheWorkerContextsAndAllCloseAtTheStop) {
  constexpr size_t kWorkers = 3;
  constexpr size_t kConnections = 7;
  auto runtime = Runtime::create({.worker_threads = kWorkers});
  ASSERT_TRUE(runtime.has_value());
  Runtime& rt = **runtime;
  auto strand = asio::make_strand(rt.executor());
  tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto handler = std::make_shared<WhereHandler>();
  TcpServerOptions options;
  options.clocks = std::make_shared<testing::FakeClocks>();  // the stop's bound never passes
  options.metrics = std::make_shared<ProxyMetrics>();
  auto stats = std::make_shared<TcpServerStats>();
  auto served = spawn(strand, run_tcp_server(acceptor, handler, options, stats), asio::use_future);

  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  for (size_t i = 0; i < kConnections; ++i) {
    clients.emplace_back(client_io);
    clients.back().connect(acceptor.local_endpoint());
    // One at a time, so the connections are handed out in the order they were made.
    handler->wait_for(i + 1);
  }
  auto seen = handler->wait_for(kConnections);
  std::map<const asio::execution_context*, std::set<std::thread::id>> threads_of;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].task_on_socket_context) << i;
    // Each context has one thread, which serialises the connection's steps by itself.
    EXPECT_FALSE(seen[i].on_strand) << i;
    threads_of[seen[i].context].insert(seen[i].thread);
    // In turn over the runtime's contexts.
    EXPECT_EQ(seen[i].context,
              &asio::query(rt.worker_executor(i % kWorkers), asio::execution::context))
        << i;
  }
  EXPECT_EQ(threads_of.size(), kWorkers);
  for (const auto& [context, threads] : threads_of) EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(stats->accepted.load(), kConnections);

  // The stop: every connection, on whichever context, is closed and awaited.
  asio::post(strand, [&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  Status stopped = served.get();
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(handler->ended(), kConnections);
  for (auto& client : clients) {
    char byte;
    boost::system::error_code ec;
    asio::read(client, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_TRUE(rt.shutdown());
}

// A connection's serving and its watchdog must never run at once: on a context with several
// threads each connection gets a strand of its own; on one marked as run by one thread it needs
// none.
TEST(TcpServer, AConnectionHasAStrandOfItsOwnUnlessItsContextIsRunByOneThread) {
  struct Case {
    int threads;
    bool marked;
    bool strand_expected;
  };
  for (const Case& c : {Case{2, false, true}, Case{1, false, true}, Case{1, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, marked " << c.marked);
    asio::io_context io(c.threads);
    if (c.marked) mark_run_by_one_thread(io);
    EXPECT_EQ(runs_on_one_thread(io.get_executor()), c.marked);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto handler = std::make_shared<WhereHandler>();
    TcpServerOptions options;
    options.clocks = std::make_shared<kestro::testing::FakeClocks>();
    options.metrics = std::make_shared<ProxyMetrics>();
    auto served = asio::co_spawn(io, run_tcp_server(acceptor, handler, options), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.threads; ++i) threads.emplace_back([&io] { io.run(); });

    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    auto seen = handler->wait_for(1);
    EXPECT_EQ(seen[0].on_strand, c.strand_expected);

    asio::post(io, [&acceptor] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
    Status stopped = served.get();
    EXPECT_TRUE(stopped.has_value());
    for (auto& t : threads) t.join();
    // The close ended the connection's read (on its own thread where the context has one).
    if (c.threads == 1) {
      EXPECT_EQ(handler->ended(), 1u);
    }
    char byte;
    boost::system::error_code ec;
    asio::read(client, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

}  // namespace
}  // namespace kestro::proxy
