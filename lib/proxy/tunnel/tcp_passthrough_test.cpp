#include "proxy/tunnel/tcp_passthrough.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proxy/testing/directives.hpp"
#include "proxy/testing/serving_stubs.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Recorded {
  std::string type;
  IdentifiedProtocol protocol;
  std::optional<std::string> reason;
};

class Events final : public TunnelEventReporting {
 public:
  std::vector<Recorded> events;
  asio::awaitable<void> send_tcp_event(const ExchangeContext& c, TcpEventKind kind,
                                       IdentifiedProtocol p) override {
    events.push_back({tcp_event_type(kind), p, c.event.reason});
    co_return;
  }
  asio::awaitable<void> send_failure_event(const ExchangeContext&) override { co_return; }
};

// Hands out a connection whose server side has already written `greeting` (when it is not
// empty), so the one-shot look at the server finds it there.
class GreetingConnector final : public ServerWorkloadConnecting {
 public:
  explicit GreetingConnector(asio::io_context& io, std::string greeting)
      : server_side(io), io_(io), greeting_(std::move(greeting)) {}
  tcp::socket server_side;
  std::string asked;
  asio::awaitable<Result<tcp::socket>> try_connect_to_server(std::string address,
                                                             uint64_t) override {
    asked = address;
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    server_side = acceptor.accept();
    if (!greeting_.empty()) {
      asio::write(server_side, asio::buffer(greeting_));
      client.wait(tcp::socket::wait_read);
    }
    co_return std::move(client);
  }

 private:
  asio::io_context& io_;
  std::string greeting_;
};

struct PassthroughRun {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket tool{io};
  tcp::socket accepted{io};  // the relay's client side
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<GreetingConnector> connector;
  bool done = false;

  PassthroughRun(std::string greeting, std::string client_bytes,
                 Result<directive::AgentProxyDirective> directive, std::string host = "127.0.0.1",
                 uint16_t port = 3306) {
    connector = std::make_shared<GreetingConnector>(io, std::move(greeting));
    tool.connect(acceptor.local_endpoint());
    accepted = acceptor.accept();
    PassthroughServices services{std::make_shared<testing::LiteralLookup>(), connector, events};
    PassthroughTarget target{host, port, tool.local_endpoint(), 8000};
    asio::co_spawn(
        io,
        [](ReplayStream client, Result<directive::AgentProxyDirective> d, PassthroughTarget t,
           PassthroughServices s) -> asio::awaitable<void> {
          co_await run_tcp_passthrough(std::move(client), std::move(d), std::move(t), s);
        }(ReplayStream(accepted, std::move(client_bytes)), std::move(directive), std::move(target),
                                  std::move(services)),
        [this](std::exception_ptr) { done = true; });
  }
  void run_until_open() {
    while (events->events.empty() && !done) io.run_one();
  }
};

TEST(Passthrough, MySqlGreetingOnlyWhenTheClientSaidNothing) {
  const std::string greeting(
      "\x4a\x00\x00\x00\x0a"
      "8.0.36\x00",
      12);
  Result<directive::AgentProxyDirective> none =
      fail(DirectiveError::DirectiveHostMismatch, "mismatch");
  {
    PassthroughRun run(greeting, "", none);
    run.run_until_open();
    while (run.events->events.size() < 2) run.io.run_one();
    EXPECT_EQ(run.events->events[1].type, "tcp.open");
    EXPECT_EQ(run.events->events[1].protocol, IdentifiedProtocol::Mysql);
    // The greeting bytes read for identification still reach the tool first.
    std::string got(greeting.size(), '\0');
    asio::co_spawn(
        run.io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_read(run.tool, asio::buffer(got), asio::use_awaitable);
        },
        asio::detached);
    run.io.run_for(std::chrono::milliseconds(500));
    EXPECT_EQ(got, greeting);
  }
  {
    // A client that spoke HTTP wins; the server is not looked at.
    PassthroughRun run(greeting, "GET / HTTP/1.1\r\n", none);
    while (run.events->events.size() < 2 && !run.done) run.io.run_one();
    EXPECT_EQ(run.events->events[1].protocol, IdentifiedProtocol::Http);
  }
  {
    // A greeting that is not there yet leaves the connection unidentified.
    PassthroughRun run("", "", none);
    while (run.events->events.size() < 2 && !run.done) run.io.run_one();
    EXPECT_EQ(run.events->events[1].protocol, IdentifiedProtocol::Unidentified);
  }
}

TEST(Passthrough, ServiceEndpointPortAndRefusals) {
  {
    Result<directive::AgentProxyDirective> d =
        testing::make_directive({.client_workload = std::nullopt,
                                 .host = "127.0.0.1",
                                 .port = 5432,
                                 .endpoint_tls = false});
    PassthroughRun run("", "", d, "127.0.0.1", 9999);
    while (run.events->events.empty() && !run.done) run.io.run_one();
    EXPECT_EQ(run.connector->asked, "127.0.0.1:5432");
  }
  for (auto kind : {DirectiveError::CannotParseDirective, DirectiveError::CannotGetCredential}) {
    PassthroughRun run("", "", fail(kind, "Invalid hostname a_b"));
    while (!run.done) run.io.run_one();
    ASSERT_EQ(run.events->events.size(), 1u);
    EXPECT_EQ(run.events->events[0].type, "tcp.open");
    EXPECT_EQ(run.events->events[0].reason.value_or(""), "Invalid hostname a_b");
    EXPECT_TRUE(run.connector->asked.empty());
  }
  {
    // An unresolvable name: no event at all.
    PassthroughRun run("", "", fail(DirectiveError::CannotGetDirective, "down"), "no.such.name",
                       80);
    while (!run.done) run.io.run_one();
    EXPECT_TRUE(run.events->events.empty());
  }
}

// A name's addresses in a given order, as the system resolver would give them.
class OrderedLookup final : public DnsForwardLookup {
 public:
  explicit OrderedLookup(std::vector<tcp::endpoint> addresses) : addresses_(std::move(addresses)) {}
  asio::awaitable<Result<tcp::endpoint>> resolve(std::string) override {
    co_return addresses_.front();
  }
  asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_all(std::string) override {
    co_return addresses_;
  }

 private:
  std::vector<tcp::endpoint> addresses_;
};

// Runs a tunnel to "localhost:<port>" over `services` until `done` holds (or the io_context runs
// out of work), at most a few seconds.
template <class Done>
void run_localhost_tunnel(asio::io_context& io, tcp::socket& tool, uint16_t port,
                          PassthroughServices services, Done done) {
  tcp::acceptor front(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tool.connect(front.local_endpoint());
  tcp::socket accepted = front.accept();
  PassthroughTarget target{"localhost", port, tool.local_endpoint(), 8000};
  Result<directive::AgentProxyDirective> none =
      fail(DirectiveError::DirectiveHostMismatch, "mismatch");
  asio::co_spawn(
      io,
      [](tcp::socket socket, Result<directive::AgentProxyDirective> d, PassthroughTarget t,
         PassthroughServices s) -> asio::awaitable<void> {
        co_await run_tcp_passthrough(ReplayStream(socket, std::string()), std::move(d),
                                     std::move(t), s);
      }(std::move(accepted), std::move(none), std::move(target), std::move(services)),
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
}

// Debian's localhost: ::1 first, then 127.0.0.1, with the server on 127.0.0.1 only. The refused
// first address is not the end: the tunnel reaches the server through the second, and its events
// name the address that answered.
TEST(Passthrough, EveryAddressOfTheNameIsTriedInTheResolversOrder) {
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = server.local_endpoint().port();
  auto events = std::make_shared<Events>();
  auto lookup = std::make_shared<OrderedLookup>(std::vector<tcp::endpoint>{
      {asio::ip::make_address("::1"), port}, {asio::ip::make_address("127.0.0.1"), port}});
  tcp::socket tool(io);
  run_localhost_tunnel(
      io, tool, port,
      {lookup, std::make_shared<DefaultServerWorkloadConnector>(system_clocks()), events},
      [&] { return events->events.size() >= 2; });
  ASSERT_EQ(events->events.size(), 2u) << "the tunnel did not open";
  EXPECT_EQ(events->events[1].type, "tcp.open");
  EXPECT_EQ(events->events[1].reason, std::nullopt);
  tcp::socket reached = server.accept();
  asio::write(tool, asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  bool read = false;
  asio::async_read(reached, asio::buffer(got),
                   [&](boost::system::error_code, size_t) { read = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!read && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, "ping") << "the tool's bytes did not reach the server";
}

// A later address of the name that is this proxy refuses the tunnel as the first would: nothing
// is connected to.
TEST(Passthrough, AnyAddressOnThisProxyIsRefused) {
  const uint16_t own = 47615;
  add_listening_port(own);
  asio::io_context io;
  auto events = std::make_shared<Events>();
  auto connector = std::make_shared<GreetingConnector>(io, "");
  auto lookup = std::make_shared<OrderedLookup>(std::vector<tcp::endpoint>{
      {asio::ip::make_address("192.0.2.7"), own}, {asio::ip::make_address("127.0.0.1"), own}});
  tcp::socket tool(io);
  run_localhost_tunnel(io, tool, own, {lookup, connector, events},
                       [&] { return events->events.size() >= 2; });
  remove_listening_port(own);
  ASSERT_EQ(events->events.size(), 2u);
  EXPECT_EQ(events->events[1].reason, "Kestro proxy is not allowed to connect to itself.");
  EXPECT_EQ(connector->asked, "") << "the tunnel connected to " << connector->asked;
}

}  // namespace
}  // namespace kestro::proxy
