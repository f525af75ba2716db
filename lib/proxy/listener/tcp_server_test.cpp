#include "proxy/listener/tcp_server.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/one_thread.hpp"
#include "base/runtime.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/waiting.hpp"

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
    // The listener on a strand of its own: with two threads, the close below must not run beside
    // its accept.
    auto listening = asio::make_strand(io);
    tcp::acceptor acceptor(listening, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto handler = std::make_shared<WhereHandler>();
    TcpServerOptions options;
    options.clocks = std::make_shared<kestro::testing::FakeClocks>();
    options.metrics = std::make_shared<ProxyMetrics>();
    auto served =
        asio::co_spawn(listening, run_tcp_server(acceptor, handler, options), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.threads; ++i) threads.emplace_back([&io] { io.run(); });

    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    auto seen = handler->wait_for(1);
    EXPECT_EQ(seen[0].on_strand, c.strand_expected);

    asio::post(listening, [&acceptor] {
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

// Each connection parks for the delay of its number (in the order the connections come), reads
// what woke it and parks again for the same delay; a deadline or a failed wait ends it. Every wake
// is noted.
class ParkingHandler final : public ConnectionHandling {
 public:
  ParkingHandler(std::shared_ptr<const Clocks> clocks, std::vector<Duration> delays)
      : clocks_(std::move(clocks)), delays_(std::move(delays)) {}

  struct Wake {
    size_t connection;
    ConnectionWake wake;
    std::string read;  // what a readable socket had
  };

  asio::awaitable<std::unique_ptr<ConnectionTakeover>> handle_connection(
      tcp::socket&, tcp::endpoint, std::optional<TimestampedPid>, uint16_t,
      GracefulStop&) override {
    size_t index;
    {
      std::lock_guard lock(mutex_);
      index = started_++;
    }
    co_return std::make_unique<Parking>(*this, index);
  }
  std::string_view name() const noexcept override { return "HTTP"; }

  std::vector<Wake> wait_for(size_t count) {
    std::vector<Wake> seen;
    kestro::testing::wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          seen = wakes_;
          return seen.size() >= count;
        },
        std::to_string(count) + " wakes of the parked connections");
    return seen;
  }

 private:
  class Parking final : public ConnectionTakeover {
   public:
    Parking(ParkingHandler& handler, size_t index) : handler_(handler), index_(index) {}
    asio::awaitable<ConnectionStep> run(tcp::socket& socket, ConnectionWake wake) override {
      Wake seen{index_, wake, {}};
      bool again = wake == ConnectionWake::Start;
      if (wake == ConnectionWake::Readable) {
        char bytes[64];
        boost::system::error_code ec;
        size_t n = socket.read_some(asio::buffer(bytes), ec);
        seen.read.assign(bytes, n);
        again = !ec;
      }
      if (wake != ConnectionWake::Start) handler_.note(std::move(seen));
      if (!again) co_return ConnectionStep{};
      ConnectionParking parking;
      parking.clocks = handler_.clocks_.get();
      parking.deadline =
          add_clamped(handler_.clocks_->monotonic_now(), handler_.delays_.at(index_));
      co_return ConnectionStep{parking, nullptr};
    }

   private:
    ParkingHandler& handler_;
    size_t index_;
  };

  void note(Wake wake) {
    std::lock_guard lock(mutex_);
    wakes_.push_back(std::move(wake));
  }

  const std::shared_ptr<const Clocks> clocks_;
  const std::vector<Duration> delays_;
  std::mutex mutex_;
  size_t started_ = 0;
  std::vector<Wake> wakes_;
};

// A parked connection wakes when its socket becomes readable, when its deadline comes (each at
// its own, whatever the order the connections parked in: a later one may come due first), or when
// the listener's stop closes it; and it leaves no wait behind on the clocks. Both ways of parking:
// among the parked connections of a context run by one thread, and with a wait of its own on a
// strand.
TEST(TcpServer, ParkedConnectionsWakeForBytesAtTheirDeadlinesAndAtTheStop) {
  struct Case {
    int threads;
    bool marked;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, marked " << c.marked);
    asio::io_context io(c.threads);
    if (c.marked) mark_run_by_one_thread(io);
    // The listener on a strand of its own: with two threads, the close below must not run beside
    // its accept.
    auto listening = asio::make_strand(io);
    tcp::acceptor acceptor(listening, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto clocks = std::make_shared<kestro::testing::FakeClocks>();
    // The second connection is due before the first, the third last.
    auto handler = std::make_shared<ParkingHandler>(
        clocks, std::vector<Duration>{Duration::from_secs(30), Duration::from_secs(10),
                                      Duration::from_secs(20), Duration::from_secs(40)});
    TcpServerOptions options;
    options.clocks = clocks;
    options.metrics = std::make_shared<ProxyMetrics>();
    auto stats = std::make_shared<TcpServerStats>();
    auto served = asio::co_spawn(listening, run_tcp_server(acceptor, handler, options, stats),
                                 asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.threads; ++i) threads.emplace_back([&io] { io.run(); });
    auto parked = [&](int64_t count) {
      kestro::testing::wait_until([&] { return stats->parked.load() == count; },
                                  std::to_string(count) + " parked connections");
    };

    asio::io_context client_io;
    std::vector<tcp::socket> clients;
    for (size_t i = 0; i < 4; ++i) {
      clients.emplace_back(client_io);
      clients.back().connect(acceptor.local_endpoint());
      parked(static_cast<int64_t>(i) + 1);  // in this order
    }
    auto closed = [&](size_t i) {
      char byte;
      boost::system::error_code ec;
      asio::read(clients[i], asio::buffer(&byte, 1), ec);
      return ec == asio::error::eof;
    };

    clocks->advance(Duration::from_secs(9));
    asio::write(clients[0], asio::buffer(std::string_view("a")));
    auto wakes = handler->wait_for(1);
    EXPECT_EQ(wakes[0].connection, 0u);
    EXPECT_EQ(wakes[0].wake, ConnectionWake::Readable);
    EXPECT_EQ(wakes[0].read, "a");
    parked(4);  // the first again, now due at 39 s

    clocks->advance(Duration::from_secs(1));  // 10 s: the second's deadline
    wakes = handler->wait_for(2);
    EXPECT_EQ(wakes[1].connection, 1u);
    EXPECT_EQ(wakes[1].wake, ConnectionWake::Deadline);
    EXPECT_TRUE(closed(1));
    parked(3);

    clocks->advance(Duration::from_secs(9));  // 19 s: none due
    clocks->advance(Duration::from_secs(1));  // 20 s: the third's
    wakes = handler->wait_for(3);
    EXPECT_EQ(wakes.size(), 3u);
    EXPECT_EQ(wakes[2].connection, 2u);
    EXPECT_EQ(wakes[2].wake, ConnectionWake::Deadline);
    EXPECT_TRUE(closed(2));
    parked(2);

    clocks->advance(Duration::from_secs(19));  // 39 s: the first's second deadline, not the 40 s
    wakes = handler->wait_for(4);
    EXPECT_EQ(wakes.size(), 4u);
    EXPECT_EQ(wakes[3].connection, 0u);
    EXPECT_EQ(wakes[3].wake, ConnectionWake::Deadline);
    EXPECT_TRUE(closed(0));
    parked(1);

    // The stop closes the last one, which wakes with its wait failed.
    asio::post(listening, [&acceptor] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
    Status stopped = served.get();
    EXPECT_TRUE(stopped.has_value());
    wakes = handler->wait_for(5);
    EXPECT_EQ(wakes[4].connection, 3u);
    EXPECT_EQ(wakes[4].wake, ConnectionWake::Closed);
    EXPECT_TRUE(closed(3));
    EXPECT_EQ(stats->parked.load(), 0);
    // No wait of the parked connections is left on the clocks.
    kestro::testing::wait_until([&] { return clocks->pending_sleeps() == 0; },
                                "the parked connections' waits to end");
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace kestro::proxy
