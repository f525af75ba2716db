#include "proxy/resolution/process_identification.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/listener/tcp_server.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/waiting.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;

// Answers every check with one scripted outcome and notes the addresses it was asked about.
class ScriptedMailbox final : public TcpConnMailboxChecking {
 public:
  explicit ScriptedMailbox(Result<std::optional<uint32_t>> answer) : answer_(std::move(answer)) {}
  asio::awaitable<Result<std::optional<uint32_t>>> check_mailbox(tcp::endpoint client) override {
    asked.push_back(client);
    co_return answer_;
  }
  size_t len() const override { return 1; }
  std::vector<tcp::endpoint> asked;

 private:
  Result<std::optional<uint32_t>> answer_;
};

// Notes the process information of each connection and ends it at once.
class RecordingHandler final : public ConnectionHandling {
 public:
  asio::awaitable<std::unique_ptr<ConnectionTakeover>> handle_connection(
      tcp::socket&, tcp::endpoint, std::optional<TimestampedPid> process, uint16_t,
      GracefulStop&) override {
    processes.push_back(process);
    co_return nullptr;
  }
  std::string_view name() const noexcept override { return "HTTP"; }
  std::vector<std::optional<TimestampedPid>> processes;
};

std::vector<std::string> identification_lines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.find("kestro_proxy::process_identification") != std::string::npos) out.push_back(line);
  }
  return out;
}

// One connection to a listener on `listen_address` with `mailbox` installed.
std::vector<std::optional<TimestampedPid>> serve_one(
    const char* listen_address, std::shared_ptr<TcpConnMailboxChecking> mailbox) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(listen_address), 0));
  auto handler = std::make_shared<RecordingHandler>();
  TcpServerOptions options;
  options.clocks = std::make_shared<testing::FakeClocks>();
  options.metrics = std::make_shared<ProxyMetrics>();
  options.mailbox = std::move(mailbox);
  auto served = asio::co_spawn(io, run_tcp_server(acceptor, handler, options), asio::use_future);
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  testing::wait_until([&] { return !handler->processes.empty(); }, "the connection to be handled",
                      [&] { io.run_one_for(std::chrono::milliseconds(20)); });
  asio::post(io, [&acceptor] { acceptor.close(); });
  testing::wait_until(
      [&] { return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      "the listener to stop", [&] { io.run_one_for(std::chrono::milliseconds(20)); });
  EXPECT_TRUE(served.get().has_value());
  return handler->processes;
}

bool ipv6_loopback_available() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

TEST(ProcessIdentification, EveryOutcomeServesTheConnectionWithoutProcessInformation) {
  struct Case {
    const char* name;
    bool installed;
    Result<std::optional<uint32_t>> answer;
    std::string line;  // the one identification line expected; empty: none
    bool asked;
  };
  const Case cases[] = {
      {"no source", false, std::optional<uint32_t>(4242), "", false},
      {"source fails", true, fail("mailbox closed"),
       "Failed to determine PID for connection; Cause: mailbox closed", true},
      {"source knows nothing", true, std::optional<uint32_t>(), "", true},
      {"a process id", true, std::optional<uint32_t>(4242),
       "Failed acquire the starttime of a client workload process; PID: 4242; Cause: Process "
       "reading is not supported on non-Linux platforms.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::LevelFilter::Trace);
    auto mailbox = std::make_shared<ScriptedMailbox>(c.answer);
    auto processes = serve_one("127.0.0.1", c.installed ? mailbox : nullptr);
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_FALSE(processes[0].has_value());
    EXPECT_EQ(mailbox->asked.size(), c.asked ? 1u : 0u);
    auto lines = identification_lines(logs);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << logs.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << logs.text();
      EXPECT_THAT(lines[0], HasSubstr(c.line));
    }
  }
}

TEST(ProcessIdentification, AnIpv6ClientIsNotAskedAbout) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  {
    testing::LogCapture logs(log::LevelFilter::Trace);
    auto mailbox = std::make_shared<ScriptedMailbox>(std::optional<uint32_t>(7));
    auto processes = serve_one("::1", mailbox);
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_FALSE(processes[0].has_value());
    EXPECT_TRUE(mailbox->asked.empty());
    auto lines = identification_lines(logs);
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    EXPECT_THAT(lines[0], HasSubstr("INFO kestro_proxy::process_identification"));
    EXPECT_THAT(lines[0], HasSubstr("Process identification is only available for IPv4 "
                                    "connections; Client addr: [::1]:"));
  }
  // Without a source nothing is said, for IPv6 clients too.
  testing::LogCapture logs(log::LevelFilter::Trace);
  auto processes = serve_one("::1", nullptr);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_TRUE(identification_lines(logs).empty()) << logs.text();
}

TEST(ProcessIdentification, ThePlatformSourceFailsEveryCheck) {
  asio::io_context io;
  UnsupportedMailboxChecker checker;
  EXPECT_TRUE(checker.is_empty());
  auto checked = asio::co_spawn(
      io, checker.check_mailbox(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1)),
      asio::use_future);
  io.run();
  auto answer = checked.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Process reading is not supported on non-Linux platforms.");
  auto start = read_process_start_time(1);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), answer.error().message());
}

}  // namespace
}  // namespace kestro::proxy
