// CONNECT tunnels end to end: the in-process proxy with the real tunnel handler, the in-process
// fake control plane issuing certificates from a test tenant CA, and curl, openssl s_client,
// redis-cli, psql and socat as the tools (everything on loopback).

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "control_plane/fake_client.hpp"
#include "json/value.hpp"
#include "proxy/tunnel/connect.hpp"
#include "proxy/testing/fixed_gathering.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/filters/destination_setter.hpp"
#include "proxy/filters/host_header_checker.hpp"
#include "proxy/integration/pipeline_fixtures.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"
#include "testing/waiting.hpp"
#include "testing/exec_array.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using Op = kestro::testing::FakeControlPlaneClient::Op;
using testing::DirectiveSpec;

struct RecordedEvent {
  std::string type;  // tcp.open, tcp.close, failure
  std::string summary;
  std::optional<std::string> reason;
  EventSeverity severity;
  IdentifiedProtocol protocol;
};

class RecordingEvents final : public TunnelEventReporting {
 public:
  asio::awaitable<void> send_tcp_event(const ExchangeContext& context, TcpEventKind kind,
                                       IdentifiedProtocol protocol) override {
    add({tcp_event_type(kind), tunnel_event_summary(context, tcp_event_type(kind), protocol),
         context.event.reason, context.event.severity, protocol});
    co_return;
  }
  asio::awaitable<void> send_failure_event(const ExchangeContext& context) override {
    add({"failure", tunnel_event_summary(context, "failure", IdentifiedProtocol::Unidentified),
         context.event.reason, context.event.severity, IdentifiedProtocol::Unidentified});
    co_return;
  }
  std::vector<RecordedEvent> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(RecordedEvent e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A background tool, stopped (SIGTERM, then waited for) at the end of the test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    const ::kestro::testing::ExecArray args(std::move(argv));
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// A tool that keeps its connection: standard input and output are pipes of the test, standard
// error goes to /dev/null; stopped (SIGTERM, then waited for) at destruction.
class HeldTool {
 public:
  explicit HeldTool(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const ::kestro::testing::ExecArray args(std::move(argv));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~HeldTool() {
    close(input_);
    close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  HeldTool(const HeldTool&) = delete;
  HeldTool& operator=(const HeldTool&) = delete;

  void send(std::string_view bytes) {
    if (write(input_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("writing to the tool");
    }
  }
  // Reads the tool's output until `text` has appeared `count` times in all.
  void wait_for(std::string_view text, size_t count) {
    kestro::testing::wait_until(
        [&] {
          size_t seen = 0;
          for (size_t at = output_text_.find(text); at != std::string::npos;
               at = output_text_.find(text, at + text.size())) {
            ++seen;
          }
          return seen >= count;
        },
        fmt::format("{} answers from the tool", count),
        [&] {
          pollfd p{output_, POLLIN, 0};
          if (poll(&p, 1, 100) <= 0) return;
          char buf[4096];
          ssize_t n = read(output_, buf, sizeof buf);
          if (n <= 0) throw std::runtime_error("the tool ended: " + output_text_);
          output_text_.append(buf, static_cast<size_t>(n));
        });
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string output_text_;
};

// Heap bytes in use by the whole process.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

void wait_for_listener(uint16_t port) {
  kestro::testing::wait_until(
      [&] {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        return !ec;
      },
      fmt::format("a listener on port {}", port), [] { usleep(10000); });
}

// Between socat and the proxy: answers socat's CONNECT itself, waits for the client's first
// bytes, and only then sends the CONNECT and those bytes to the proxy in one write, so that they
// are in the proxy's socket before the tunnel's one look at them, however loaded the machine;
// then relays both ways. A connection that closes before saying anything (a listener probe)
// never reaches the proxy.
class CoalescingConnectRelay {
 public:
  explicit CoalescingConnectRelay(uint16_t proxy_port)
      : proxy_port_(proxy_port),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~CoalescingConnectRelay() {
    stopping_ = true;
    {
      tcp::socket poke(io_);
      boost::system::error_code ignored;
      poke.connect(acceptor_.local_endpoint(), ignored);
    }
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (ec || stopping_) return;
      connections_.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(socket))] { serve(*s); });
    }
  }
  void track(int fd, bool add) {
    std::lock_guard lock(mutex_);
    if (add) {
      open_.push_back(fd);
    } else {
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
  }
  void serve(tcp::socket& client) {
    boost::system::error_code ec;
    track(client.native_handle(), true);
    std::string head;
    asio::read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    std::string early;
    if (!ec) {
      size_t end = head.find("\r\n\r\n") + 4;
      early = head.substr(end);
      head.resize(end);
      asio::write(client, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")), ec);
    }
    if (!ec && early.empty()) {
      char buffer[4096];
      size_t n = client.read_some(asio::buffer(buffer), ec);
      early.assign(buffer, n);
    }
    tcp::socket proxy(io_);
    if (!ec) proxy.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port_), ec);
    if (!ec) {
      track(proxy.native_handle(), true);
      asio::write(proxy, asio::buffer(head + early), ec);
    }
    std::string answer;
    if (!ec) asio::read_until(proxy, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
    if (!ec && answer.starts_with("HTTP/1.1 200")) {
      std::string rest = answer.substr(answer.find("\r\n\r\n") + 4);
      if (!rest.empty()) asio::write(client, asio::buffer(rest), ec);
      int c = client.native_handle(), p = proxy.native_handle();
      std::thread up([c, p] { copy(c, p); });
      copy(p, c);
      up.join();
    }
    if (proxy.is_open()) track(proxy.native_handle(), false);
    track(client.native_handle(), false);
  }
  // Plain descriptor calls: the two directions run on two threads over the same sockets.
  static void copy(int from, int to) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  uint16_t proxy_port_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  std::thread accepting_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<int> open_;
};

class Tunnels : public ::testing::Test {
 protected:
  kestro::testing::TestCa tenant_ca{"Kestro Tenant t1 Root CA"};
  kestro::testing::TempDir dir;
  std::filesystem::path tenant_pem = dir.write("tenant.pem", tenant_ca.certificate_pem());
  std::shared_ptr<kestro::testing::FakeControlPlaneClient> cp =
      std::make_shared<kestro::testing::FakeControlPlaneClient>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // The access events of the exchanges inside decrypted tunnels.
  std::shared_ptr<EventQueue> exchange_events = std::make_shared<EventQueue>(size_t{100000});
  // Whether those events are dropped instead (a test that counts the proxy's memory).
  bool discard_exchange_events = false;
  std::atomic<long> certificate_seconds{3600};
  std::unique_ptr<testing::ProxyHarness> proxy;
  uint16_t upstream_port = 4443;  // never contacted: the harness's scripted upstream answers

  void SetUp() override {
    cp->set_certificate_handler(
        [this](const kestro::testing::FakeControlPlaneClient::CertificateCall& call) {
          return Result<std::string>(tenant_ca.sign_request(call.csr, certificate_seconds.load()));
        });
  }

  void start(DirectiveSpec spec, testing::PipelineConfig pipeline = {}) {
    cp->set_directive(controlplane::DirectiveAnswer{testing::make_directive(spec), 300});
    testing::HarnessConfig config;
    config.events = exchange_events;
    if (discard_exchange_events) config.events = std::make_shared<DiscardingEventQueue>();
    config.upstream = [](const testing::RecordedRequest& r) {
      std::string auth(r.headers.first("host").value_or(""));
      return testing::text_response(200, fmt::format("{} {} host={}", r.method, r.uri, auth));
    };
    config.make_tunnel = [this](std::shared_ptr<kestro::testing::FakeClocks> clocks) {
      // Certificates are dated by the real clock.
      clocks->set_wall(
          std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
      TunnelServices services;
      auto gatherer = std::make_shared<proxy::testing::FixedAssessmentGathering>();
      services.resolver =
          DirectiveResolver{cp, credentials::make_directive_cache(clocks), gatherer, clocks};
      services.fetcher = std::make_shared<BackendCertChainFetcher>(
          cp, gatherer, assessment::AssessmentGatheringParameters{});
      services.key_pairs = make_tls_key_pair_cache(clocks);
      services.clocks = clocks;
      services.passthrough.events = events;
      services.passthrough.connector = std::make_shared<DefaultServerWorkloadConnector>(clocks);
      services.passthrough.dns = std::make_shared<DefaultDnsForwardLookup>();
      return std::make_shared<ConnectTunnelHandler>(std::move(services));
    };
    proxy = std::make_unique<testing::ProxyHarness>(std::move(config), std::move(pipeline));
  }

  std::string curl(const std::string& extra) {
    auto r = testing::run_command(fmt::format(
        "curl -sS -x http://127.0.0.1:{} {} https://localhost:{}/echo -w ' %{{http_code}} %{{http_version}}' 2>&1; "
        "echo \" exit=$?\"",
        proxy->port(), extra, upstream_port));
    return r.output;
  }
};

TEST_F(Tunnels, CurlIsInterceptedWithTheTenantCertificateOnceAndSpeaksHttp11) {
  start({.port = upstream_port});
  std::string first = curl(fmt::format("--cacert {}", tenant_pem.string()));
  EXPECT_THAT(first, HasSubstr(fmt::format(
                         "GET https://localhost:{0}/echo host=localhost:{0} 200 1.1 exit=0",
                         upstream_port)));
  EXPECT_EQ(cp->calls(Op::GetCertificate), 1u);
  // The certificate request came with the directive request of the tunnel.
  auto calls = cp->certificate_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].client_request, HasSubstr("\"targetHost\":\"localhost\""));
  EXPECT_THAT(calls[0].csr, HasSubstr("BEGIN CERTIFICATE REQUEST"));

  std::string second = curl(fmt::format("--cacert {} --http2", tenant_pem.string()));
  EXPECT_THAT(second, HasSubstr(" 200 1.1 exit=0"));  // no ALPN: HTTP/1.1 whatever curl offers
  EXPECT_EQ(cp->calls(Op::GetCertificate), 1u);

  std::string untrusted = curl("");
  EXPECT_THAT(untrusted, HasSubstr("exit=60"));
  auto requests = proxy->upstream_requests();
  EXPECT_EQ(requests.size(), 2u);
}

constexpr std::string_view kInjectKey =
    R"(,"filters":{"inject":{"http":{"headers":[{"x-api-key":"$API_KEY","action":"replace"}]}}})";

// A directive that names no service endpoint: every request of the tunnel goes to the CONNECT
// host and port over TLS (a real loopback TLS server here), with the credential; whatever port
// the Host header leaves out.
TEST_F(Tunnels, RequestsGoToTheConnectHostAndPortOverTls) {
  kestro::testing::LogCapture logs(log::LevelFilter::Debug);
  kestro::testing::TestCa upstream_ca;
  auto server = testing::tls_echo(upstream_ca);
  upstream_port = server->port();
  const std::string key = std::string(testing::kCanary) + "-key";
  start(
      {.host = std::nullopt, .extra_target = std::string(kInjectKey)},
      testing::pipeline(testing::upstream_trusting(upstream_ca), std::nullopt, {{"API_KEY", key}}));
  const std::string cacert = fmt::format("--cacert {}", tenant_pem.string());
  for (std::string host_header : {"", "-H 'Host: localhost'", "-H 'Host: LocalHost'"}) {
    std::string out = curl(cacert + " " + host_header);
    EXPECT_THAT(out, HasSubstr("GET /echo\n")) << host_header;
    EXPECT_THAT(out, HasSubstr("x-api-key: " + key + "\n")) << host_header;
    EXPECT_THAT(out, HasSubstr(" 200 1.1 exit=0")) << host_header;
  }
  EXPECT_EQ(server->handshake_failures(), 0u);
  EXPECT_THAT(logs.text(), Not(HasSubstr("Unable to get a URI scheme")));
  EXPECT_THAT(
      logs.text(),
      HasSubstr(fmt::format("Updated Destination URI: https://localhost:{}/echo", upstream_port)));
}

struct Misdirected {
  const char* name;
  std::string args;  // curl's, with {other} the other server's port
};

// Inside a tunnel to one host, a request that names another host (or port), by its Host header
// or by an absolute-form target, is answered 421: nothing is connected to, no credential sent,
// and the refusal is recorded as an error.
TEST_F(Tunnels, ARequestNamingAnotherHostIsMisdirected) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TestCa upstream_ca;
  auto server = testing::tls_echo(upstream_ca);
  auto other = testing::plain_echo();  // where the credential would have gone
  upstream_port = server->port();
  const std::string key = std::string(testing::kCanary) + "-key";
  start(
      {.host = std::nullopt, .extra_target = std::string(kInjectKey)},
      testing::pipeline(testing::upstream_trusting(upstream_ca), std::nullopt, {{"API_KEY", key}}));
  const uint16_t other_port = other->port();
  const Misdirected cases[] = {
      {"another host", fmt::format("-H 'Host: 127.0.0.1:{}'", other_port)},
      {"another host, no port", "-H 'Host: 127.0.0.1'"},
      {"another port", fmt::format("-H 'Host: localhost:{}'", other_port)},
      {"absolute form", fmt::format("--request-target http://127.0.0.1:{}/echo", other_port)},
  };
  for (const auto& c : cases) {
    std::string out = curl(fmt::format("--cacert {} {}", tenant_pem.string(), c.args));
    EXPECT_THAT(out, HasSubstr(" 421 1.1 exit=0")) << c.name;
    EXPECT_THAT(out, Not(HasSubstr(testing::kCanary))) << c.name;
  }
  EXPECT_EQ(other->connections(), 0u);
  EXPECT_EQ(server->connections(), 0u);
  std::string queued = kestro::testing::run_awaitable(exchange_events->joined_texts());
  EXPECT_THAT(queued, Not(HasSubstr(testing::kCanary)));
  EXPECT_THAT(logs.text(), Not(HasSubstr(testing::kCanary)));
  auto parsed = json::parse_json_value("[" + queued + "]");
  ASSERT_TRUE(parsed && parsed->as_array()) << queued;
  size_t refusals = 0;
  for (const auto& e : *parsed->as_array()) {
    const auto& event = *e.as_object();
    EXPECT_EQ(event.at("meta").as_object()->at("eventType").as_string().value_or(""),
              "http.response")
        << queued;
    EXPECT_EQ(event.at("meta").as_object()->at("severity").as_string().value_or(""), "Error");
    const auto& outcome = *event.at("outcome").as_object();
    EXPECT_EQ(outcome.at("reason").as_string().value_or(""), filters::kMisdirectedReason);
    ++refusals;
  }
  EXPECT_EQ(refusals, std::size(cases));
  // The tunnel's own host is still served, with its credential.
  EXPECT_THAT(curl(fmt::format("--cacert {}", tenant_pem.string())),
              HasSubstr("x-api-key: " + key));
}

// A directive whose service endpoint does not use TLS: a request that came through a decrypted
// tunnel is answered 502 rather than sent on in the clear with the credential, and the refusal is
// recorded as an error.
TEST_F(Tunnels, ARequestOverTlsIsNeverForwardedToACleartextEndpoint) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TestCa upstream_ca;
  auto cleartext = testing::plain_echo();  // where the request would have gone in the clear
  const std::string key = std::string(testing::kCanary) + "-key";
  start(
      {.port = cleartext->port(), .endpoint_tls = false, .extra_target = std::string(kInjectKey)},
      testing::pipeline(testing::upstream_trusting(upstream_ca), std::nullopt, {{"API_KEY", key}}));
  std::string out = curl(fmt::format("--cacert {}", tenant_pem.string()));
  EXPECT_THAT(out, HasSubstr(" 502 1.1 exit=0"));
  EXPECT_THAT(out, Not(HasSubstr(testing::kCanary)));
  EXPECT_EQ(cleartext->connections(), 0u);
  EXPECT_THAT(logs.text(), Not(HasSubstr(testing::kCanary)));
  std::string queued = kestro::testing::run_awaitable(exchange_events->joined_texts());
  EXPECT_THAT(queued, Not(HasSubstr(testing::kCanary)));
  auto parsed = json::parse_json_value("[" + queued + "]");
  ASSERT_TRUE(parsed && parsed->as_array() && parsed->as_array()->size() == 1) << queued;
  const auto& event = *(*parsed->as_array())[0].as_object();
  EXPECT_EQ(event.at("meta").as_object()->at("severity").as_string().value_or(""), "Error");
  EXPECT_EQ(event.at("outcome").as_object()->at("reason").as_string().value_or(""),
            filters::kCleartextEndpointReason);
}

// A returning client resumes its TLS session with the proxy (the host's interception context
// keeps sessions and issues tickets), as curl and browsers do on a new connection.
TEST_F(Tunnels, AReturningClientResumesItsSession) {
  start({.port = upstream_port});
  auto s_client = [&](const std::string& sessions) {
    return testing::run_command(
               fmt::format(
                   "printf 'GET /echo HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
                   "timeout 20 openssl s_client -proxy 127.0.0.1:{} -connect localhost:{} -CAfile {} "
                   "-verify_return_error -ign_eof {} 2>&1",
                   proxy->port(), upstream_port, tenant_pem.string(), sessions))
        .output;
  };
  std::string saved = (dir.path() / "localhost.session").string();
  std::string first = s_client("-sess_out " + saved);
  EXPECT_THAT(first, HasSubstr("New, TLSv1.3"));
  EXPECT_THAT(first, HasSubstr(" 200 "));
  for (int i = 0; i < 2; ++i) {
    std::string again = s_client("-sess_in " + saved);
    EXPECT_THAT(again, HasSubstr("Reused, TLSv1.3")) << again;
    EXPECT_THAT(again, HasSubstr(" 200 "));
  }
  EXPECT_EQ(cp->calls(Op::GetCertificate), 1u);
  EXPECT_EQ(proxy->upstream_requests().size(), 3u);
}

// Keep-alive connections that a tool leaves open and idle cost little memory each: the session
// frees its record buffers while they are empty, and nothing of record size is kept besides
// (Asio's TLS stream kept about 100 KiB per connection), and an idle connection parks with its
// serving unwound and no coroutine at all (the frames of a task waiting in the listener's group
// cost about 2 KiB). What is left is OpenSSL's session state (about 13 KiB), the connection's
// records, its socket and the socket's wait: under 17 KiB. The tools are other processes (openssl
// s_client), so what grows here is the proxy's alone.
TEST_F(Tunnels, IdleInterceptedConnectionsHoldLittleMemory) {
  discard_exchange_events = true;
  start({.port = upstream_port});
  const std::string request =
      fmt::format("GET /echo HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", upstream_port);
  const std::string answered = fmt::format("host=localhost:{}", upstream_port);
  auto open_one = [&] {
    auto tool = std::make_unique<HeldTool>(std::vector<std::string>{
        "openssl", "s_client", "-quiet", "-proxy", fmt::format("127.0.0.1:{}", proxy->port()),
        "-connect", fmt::format("localhost:{}", upstream_port), "-CAfile", tenant_pem.string(),
        "-verify_return_error"});
    tool->send(request);
    tool->wait_for(answered, 1);
    return tool;
  };
  std::vector<std::unique_ptr<HeldTool>> tools;
  // The first connections make the key pair, the caches and what each thread keeps for reuse.
  for (int i = 0; i < 3; ++i) tools.push_back(open_one());
  // Each sample is taken once the connections are idle again; a connection that has just written
  // its answer may still be finishing that step, so the smallest of a few samples counts.
  auto settled_heap = [] {
    size_t least = heap_in_use();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      least = std::min(least, heap_in_use());
    }
    return least;
  };
  const size_t before = settled_heap();
  constexpr size_t kHeld = 32;
  for (size_t i = 0; i < kHeld; ++i) tools.push_back(open_one());
  const size_t after = settled_heap();
  const size_t per_connection = after > before ? (after - before) / kHeld : 0;
  EXPECT_LE(per_connection, 17u * 1024 + 512) << "heap bytes per idle intercepted connection";
  std::printf("heap per idle intercepted connection: %zu bytes\n", per_connection);
  // The idle connections still serve their next request.
  tools.front()->send(request);
  tools.front()->wait_for(answered, 2);
  tools.back()->send(request);
  tools.back()->wait_for(answered, 2);
}

TEST_F(Tunnels, RenewalAtEightyPercentOnTheFakeClock) {
  certificate_seconds = 100;
  start({.port = upstream_port});
  ASSERT_THAT(curl(fmt::format("--cacert {}", tenant_pem.string())), HasSubstr(" 200 1.1 exit=0"));
  EXPECT_EQ(cp->calls(Op::GetCertificate), 1u);
  proxy->clocks().advance(Duration::from_secs(79));
  ASSERT_THAT(curl(fmt::format("--cacert {}", tenant_pem.string())), HasSubstr(" 200 1.1 exit=0"));
  EXPECT_EQ(cp->calls(Op::GetCertificate), 1u);
  proxy->clocks().advance(Duration::from_secs(2));
  ASSERT_THAT(curl(fmt::format("--cacert {}", tenant_pem.string())), HasSubstr(" 200 1.1 exit=0"));
  EXPECT_EQ(cp->calls(Op::GetCertificate), 2u);
}

TEST_F(Tunnels, OpensslSeesTheConnectHostLeafTls13AndNoAlpn) {
  start({.port = upstream_port});
  auto r = testing::run_command(fmt::format(
      "openssl s_client -proxy 127.0.0.1:{} -connect localhost:{} -servername other.example -alpn h2 "
      "-CAfile {} </dev/null 2>&1",
      proxy->port(), upstream_port, tenant_pem.string()));
  EXPECT_THAT(r.output, HasSubstr("subject=CN = localhost"));
  EXPECT_THAT(r.output, HasSubstr("issuer=CN = Kestro Tenant t1 Root CA"));
  EXPECT_THAT(r.output, HasSubstr("No ALPN negotiated"));
  EXPECT_THAT(r.output, HasSubstr("TLSv1.3"));
  EXPECT_THAT(r.output, HasSubstr("Verify return code: 0 (ok)"));

  auto old = testing::run_command(fmt::format(
      "openssl s_client -proxy 127.0.0.1:{} -connect localhost:{} -tls1_1 </dev/null 2>&1; echo exit=$?",
      proxy->port(), upstream_port));
  EXPECT_THAT(old.output, ::testing::Not(HasSubstr("exit=0")));
  auto recorded = events->wait_for(1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].type, "failure");
  ASSERT_TRUE(recorded[0].reason);
  EXPECT_THAT(*recorded[0].reason, ::testing::StartsWith("Failed to decrypt, "));
  EXPECT_EQ(recorded[0].severity, EventSeverity::Error);
  EXPECT_THAT(recorded[0].summary, HasSubstr("\"outcome\":2"));
  EXPECT_THAT(recorded[0].summary, HasSubstr("\"directiveId\":\"dir-1\""));
}

// The raw client of the hostile cases: CONNECT, the 200, then whatever the case sends.
std::string connect_head(uint16_t port) {
  return fmt::format("CONNECT localhost:{} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port, port);
}

TEST_F(Tunnels, HostileHandshakesGiveAnEventAndNoCrash) {
  start({.port = upstream_port});
  kestro::testing::LogCapture logs(log::LevelFilter::Debug);
  {
    testing::RawClient garbage(proxy->port());
    garbage.send(connect_head(upstream_port) + "this is not a ClientHello\r\n\r\n");
    EXPECT_TRUE(garbage.closed_by_peer());
  }
  {
    testing::RawClient closer(proxy->port());
    closer.send(connect_head(upstream_port));
    EXPECT_THAT(closer.read("\r\n\r\n"), HasSubstr("HTTP/1.1 200"));
  }
  auto two = events->wait_for(2);
  ASSERT_EQ(two.size(), 2u);
  for (const auto& e : two) {
    EXPECT_EQ(e.type, "failure");
    EXPECT_THAT(e.reason.value_or(""), ::testing::StartsWith("Failed to decrypt, "));
  }
  {
    testing::RawClient stall(proxy->port());
    // The start of a TLS record, then nothing.
    stall.send(connect_head(upstream_port) + std::string("\x16\x03\x01\x02\x00\x01", 6));
    EXPECT_THAT(stall.read("\r\n\r\n"), HasSubstr("HTTP/1.1 200"));
    proxy->clocks().wait_until_sleeping(1);
    EXPECT_EQ(events->events().size(), 2u);
    // The handshake's timer may start a moment after the connection's other waits.
    kestro::testing::wait_until(
        [&] { return events->events().size() >= 3; }, "the handshake's time-out event",
        [&] {
          proxy->clocks().advance(Duration::from_secs(kTlsHandshakeTimeoutSecs));
          usleep(10000);
        });
    auto three = events->wait_for(3);
    ASSERT_EQ(three.size(), 3u) << logs.text();
    EXPECT_THAT(three[2].reason.value_or(""), HasSubstr("TLS handshake timed out"));
    EXPECT_TRUE(stall.closed_by_peer());
  }
  // The proxy still serves.
  EXPECT_THAT(curl(fmt::format("--cacert {}", tenant_pem.string())), HasSubstr(" 200 1.1 exit=0"));
}

TEST_F(Tunnels, RedisAndPostgresPassThroughSocatAndAreIdentified) {
  uint16_t redis_port = free_port();
  Child redis({"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no"});
  wait_for_listener(redis_port);
  start({.client_workload = R"({"id":"cw","name":"c","tls":false})",
         .host = "127.0.0.1",
         .port = redis_port,
         .endpoint_tls = false,
         .application_protocol = "redis"});
  CoalescingConnectRelay relay(proxy->port());
  uint16_t socat_port = free_port();
  Child socat({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", socat_port),
               fmt::format("PROXY:127.0.0.1:127.0.0.1:{},proxyport={}", redis_port, relay.port())});
  wait_for_listener(socat_port);  // says nothing, so it never reaches the proxy
  auto pong = testing::run_command(fmt::format("redis-cli -h 127.0.0.1 -p {} PING", socat_port));
  EXPECT_THAT(pong.output, HasSubstr("PONG"));
  auto seen = events->wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "tcp.open");
  EXPECT_EQ(seen[1].type, "tcp.close");
  for (const auto& e : seen) {
    EXPECT_EQ(e.protocol, IdentifiedProtocol::Redis) << e.summary;
    EXPECT_THAT(e.summary, HasSubstr("\"protocol\":\"redis\""));
    EXPECT_THAT(e.summary, HasSubstr("\"transportProtocol\":\"TCP\""));
    EXPECT_FALSE(e.reason);
  }
  EXPECT_EQ(cp->calls(Op::GetCertificate), 0u);
}

TEST_F(Tunnels, PsqlIsIdentifiedAsPostgres) {
  // A server that accepts and closes: enough for psql's first bytes to be seen.
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t pg_port = server.local_endpoint().port();
  std::thread acceptor([&] {
    for (int i = 0; i < 16; ++i) {
      boost::system::error_code ec;
      tcp::socket s = server.accept(ec);
      if (ec) return;
    }
  });
  start({.client_workload = R"({"id":"cw","name":"c","tls":false})",
         .host = "127.0.0.1",
         .port = pg_port,
         .endpoint_tls = false,
         .application_protocol = "postgres"});
  {
    CoalescingConnectRelay relay(proxy->port());
    uint16_t socat_port = free_port();
    Child socat({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", socat_port),
                 fmt::format("PROXY:127.0.0.1:127.0.0.1:{},proxyport={}", pg_port, relay.port())});
    wait_for_listener(socat_port);
    (void)testing::run_command(fmt::format(
        "PGCONNECT_TIMEOUT=3 psql 'host=127.0.0.1 port={} user=u dbname=d sslmode=prefer' -c "
        "'select 1' 2>&1",
        socat_port));
    auto seen = events->wait_for(1);
    ASSERT_FALSE(seen.empty()) << "no tunnel event";
    EXPECT_EQ(seen[0].type, "tcp.open");
    EXPECT_EQ(seen[0].protocol, IdentifiedProtocol::Postgres) << seen[0].summary;
  }
  server.close();
  {
    asio::io_context io2;
    tcp::socket poke(io2);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), pg_port), ec);
  }
  acceptor.join();
}

TEST_F(Tunnels, BytesSentWithTheConnectAreIdentifiedAndReplayedUnchanged) {
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = server.local_endpoint().port();
  start({.client_workload = R"({"id":"cw","name":"c","tls":false})",
         .host = "127.0.0.1",
         .port = port,
         .endpoint_tls = false,
         .application_protocol = "postgres"});
  std::string ssl_request("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
  testing::RawClient client(proxy->port());
  client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", port) +
              ssl_request);
  tcp::socket accepted = server.accept();
  std::string got(8, '\0');
  asio::read(accepted, asio::buffer(got));
  EXPECT_EQ(got, ssl_request);
  asio::write(accepted, asio::buffer(std::string("N")));
  EXPECT_THAT(client.read("N"), ::testing::EndsWith("\r\n\r\nN"));
  client.shutdown_send();
  // The client's end reaches the server, and the server's answer after it still reaches the
  // client (half-close is passed on, not treated as the end of the tunnel).
  char byte;
  boost::system::error_code ec;
  accepted.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  asio::write(accepted, asio::buffer(std::string("late")));
  accepted.shutdown(tcp::socket::shutdown_send);
  EXPECT_THAT(client.read(), ::testing::EndsWith("late"));
  auto recorded = events->wait_for(2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].type, "tcp.open");
  EXPECT_EQ(recorded[0].protocol, IdentifiedProtocol::Postgres);
  EXPECT_EQ(recorded[1].type, "tcp.close");
  EXPECT_FALSE(recorded[1].reason);
}

TEST_F(Tunnels, DirectiveOutcomesOnPassThrough) {
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = server.local_endpoint().port();
  // The directive names another host: the tunnel is relayed after an Error open event (then its
  // own open and close events).
  start({.client_workload = R"({"id":"cw","name":"c","tls":true})",
         .host = "elsewhere.test",
         .port = port});
  {
    testing::RawClient client(proxy->port());
    client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", port));
    tcp::socket accepted = server.accept();
    asio::write(accepted, asio::buffer(std::string("hi")));
    EXPECT_THAT(client.read("hi"), ::testing::EndsWith("hi"));
  }
  auto mismatch = events->wait_for(1);
  ASSERT_GE(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].severity, EventSeverity::Error);
  EXPECT_EQ(mismatch[0].reason.value_or(""),
            "Directive host 'elsewhere.test' does not match the original host '127.0.0.1'");
  EXPECT_EQ(cp->calls(Op::GetCertificate), 0u);

  // A directive that cannot be fetched: Warning, then relayed.
  // (Another port: the first directive is cached for its connection facts.)
  cp->fail_always(Op::GetDirective, controlplane::ControlPlaneClientError::broken_channel());
  size_t before = events->wait_for(3).size();
  tcp::acceptor server2(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  {
    testing::RawClient client(proxy->port());
    client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                            server2.local_endpoint().port()));
    tcp::socket accepted = server2.accept();
    asio::write(accepted, asio::buffer(std::string("hi")));
    EXPECT_THAT(client.read("hi"), ::testing::EndsWith("hi"));
  }
  auto warned = events->wait_for(before + 1);
  EXPECT_EQ(warned[before].severity, EventSeverity::Warning);
  EXPECT_EQ(warned[before].reason.value_or(""),
            "Unable to retrieve directive: " +
                controlplane::ControlPlaneClientError::broken_channel().message() + ".");

  // This proxy itself: refused with an Error open event and no close event.
  before = events->wait_for(before + 3).size();
  {
    testing::RawClient client(proxy->port());
    client.send(
        fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", proxy->port()));
    EXPECT_TRUE(client.closed_by_peer());
  }
  auto self = events->wait_for(before + 2);
  ASSERT_GE(self.size(), before + 2);
  EXPECT_EQ(self.back().reason.value_or(""), "Kestro proxy is not allowed to connect to itself.");
  EXPECT_EQ(self.back().type, "tcp.open");
}

// While directives cannot be fetched, the cause is logged once per host, not once per tunnel;
// a host whose directive is fetched again is logged again at the next failure. Each proxy keeps
// its own record: what an earlier proxy of this program logged does not silence this one.
TEST_F(Tunnels, AnUnfetchableDirectiveIsLoggedOncePerHost) {
  kestro::testing::LogCapture logs(log::LevelFilter::Warn);
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor other(io, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  tcp::acceptor later(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = server.local_endpoint().port();
  const uint16_t other_port = other.local_endpoint().port();
  const uint16_t later_port = later.local_endpoint().port();
  // When it can be fetched, the directive passes the tunnel through to the same server.
  start({.client_workload = std::nullopt, .host = "127.0.0.1", .port = port});
  const auto broken = controlplane::ControlPlaneClientError::broken_channel();
  cp->fail_always(Op::GetDirective, broken);
  auto relay_once = [&](tcp::acceptor& to, std::string_view host) {
    testing::RawClient client(proxy->port());
    client.send(fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}\r\n\r\n", host,
                            to.local_endpoint().port()));
    tcp::socket accepted = to.accept();
    asio::write(accepted, asio::buffer(std::string("hi")));
    EXPECT_THAT(client.read("hi"), ::testing::EndsWith("hi"));
  };
  auto count = [&](std::string_view host, uint16_t at_port) {
    const std::string text = logs.text();
    const std::string line =
        fmt::format("Unable to retrieve a directive for {}:{}: ", host, at_port);
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 3; ++i) relay_once(server, "127.0.0.1");
  relay_once(other, "127.0.0.2");
  relay_once(other, "127.0.0.2");
  // The line is written by the tunnel's task, which may still be finishing as the bytes arrive.
  kestro::testing::wait_until(
      [&] { return count("127.0.0.1", port) >= 1 && count("127.0.0.2", other_port) >= 1; },
      "the first failures to be logged");
  EXPECT_EQ(count("127.0.0.1", port), 1u) << logs.text();
  EXPECT_EQ(count("127.0.0.2", other_port), 1u) << logs.text();
  EXPECT_THAT(logs.text(), HasSubstr(broken.message()));

  // The control plane answers again, then fails again: the host is logged anew.
  cp->fail_always(Op::GetDirective, std::nullopt);
  relay_once(server, "127.0.0.1");
  cp->fail_always(Op::GetDirective, broken);
  relay_once(later, "127.0.0.1");
  relay_once(later, "127.0.0.1");
  kestro::testing::wait_until([&] { return count("127.0.0.1", later_port) >= 1; },
                              "the new failure to be logged");
  EXPECT_EQ(count("127.0.0.1", later_port), 1u) << logs.text();
}

// True when the peer closes `socket` within five seconds (bytes before the close are skipped).
bool closed_soon(tcp::socket& socket) {
  char buf[4096];
  for (;;) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return false;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(buf), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

// Stopping the listener closes the tunnels its connections became and waits for them, as for
// any connection: here a relayed tunnel with both ends open and quiet. Both ends are closed, the
// tunnel's close event is sent, and nothing is left waiting.
TEST_F(Tunnels, StoppingTheListenerClosesARelayedTunnel) {
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = server.local_endpoint().port();
  start({.client_workload = R"({"id":"cw","name":"c","tls":false})",
         .host = "127.0.0.1",
         .port = port,
         .endpoint_tls = false});
  kestro::testing::LogCapture logs(log::LevelFilter::Warn);
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy->port()));
  asio::write(client, asio::buffer(fmt::format(
                          "CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", port)));
  tcp::socket accepted = server.accept();
  asio::write(accepted, asio::buffer(std::string("hi")));
  std::string seen;
  asio::read_until(client, asio::dynamic_buffer(seen), "hi");
  // Handed over to the tunnel, the connection is no longer counted as open.
  kestro::testing::wait_until([&] { return proxy->open_connections() == 0; },
                              "the tunnel to leave the open connections");

  proxy->stop_listener();
  EXPECT_EQ(proxy->clocks().pending_sleeps(), 0u);
  EXPECT_TRUE(closed_soon(client));
  char byte;
  boost::system::error_code ec;
  accepted.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  auto recorded = events->wait_for(2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].type, "tcp.close");
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("still busy")));
}

// The same for a decrypted tunnel whose HTTP connection is idle after one request.
TEST_F(Tunnels, StoppingTheListenerClosesADecryptedTunnel) {
  start({.port = upstream_port});
  kestro::testing::LogCapture logs(log::LevelFilter::Warn);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy->port()));
  asio::write(socket, asio::buffer(connect_head(upstream_port)));
  std::string head;
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_THAT(head, HasSubstr("HTTP/1.1 200"));
  asio::ssl::context tls(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket&> stream(socket, tls);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(fmt::format("GET /echo HTTP/1.1\r\nHost: localhost:{}\r\n\r\n",
                                               upstream_port)));
  std::string answer;
  asio::read_until(stream, asio::dynamic_buffer(answer), "host=localhost");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
  proxy->clocks().wait_until_sleeping(1);  // the decrypted connection's watchdog

  proxy->stop_listener();
  EXPECT_EQ(proxy->clocks().pending_sleeps(), 0u);
  EXPECT_TRUE(closed_soon(socket));
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("still busy")));
}

// A client of a decrypted tunnel, its TLS session over a blocking socket.
struct TunnelClient {
  TunnelClient(asio::io_context& io, uint16_t proxy_port, uint16_t target_port)
      : socket(io), stream(socket, tls) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
    asio::write(socket, asio::buffer(connect_head(target_port)));
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200"));
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.handshake(asio::ssl::stream_base::client);
  }

  // What arrives within `limit_ms` of each wait: the bytes before `until` or the peer's close,
  // and whether it closed (a close_notify or a cut). The socket does not block from here on: a
  // readable socket may bring only a record without application data (a session ticket).
  std::pair<std::string, bool> receive(std::string_view until, int limit_ms) {
    socket.non_blocking(true);
    std::string bytes;
    char buf[4096];
    while (bytes.find(until) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = stream.read_some(asio::buffer(buf), ec);
      bytes.append(buf, n);
      if (ec == asio::error::would_block) {
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, limit_ms) <= 0) return {bytes, false};
      } else if (ec) {
        return {bytes, true};
      }
    }
    return {bytes, false};
  }

  tcp::socket socket;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket&> stream;
};

// A decrypted tunnel idle between requests waits in the listener's task alone (its deadline the
// one wait left), serves its next request when it comes, and is closed by the watchdog, with our
// close_notify, once no request has come for the inactivity limit.
TEST_F(Tunnels, AnIdleDecryptedTunnelServesItsNextRequestUntilTheWatchdogClosesIt) {
  start({.port = upstream_port});
  kestro::testing::LogCapture logs(log::LevelFilter::Warn);
  asio::io_context io;
  TunnelClient client(io, proxy->port(), upstream_port);
  const std::string request =
      fmt::format("GET /echo HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", upstream_port);
  const Duration half = Duration::from_secs(kDefaultInactivityTimeoutSecs / 2);
  for (int i = 0; i < 2; ++i) {
    asio::write(client.stream, asio::buffer(request));
    auto [answer, closed] = client.receive("host=localhost", 10000);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200")) << i;
    ASSERT_FALSE(closed) << i;
    proxy->clocks().wait_until_sleeping(1);
    // Half the limit since this request: still open, and the next request is served.
    proxy->clocks().advance(half);
    proxy->clocks().wait_until_sleeping(1);
    auto [early, closed_early] = client.receive("\r\n", 0);
    EXPECT_EQ(early, "") << i;
    ASSERT_FALSE(closed_early) << i << ": closed before the inactivity limit";
  }
  // The limit since the last request, and the watchdog's second.
  proxy->clocks().advance(Duration::from_secs(kDefaultInactivityTimeoutSecs / 2 + 1));
  pollfd ready{client.socket.native_handle(), POLLIN, 0};
  ASSERT_GT(::poll(&ready, 1, 10000), 0) << "the watchdog to close the tunnel";
  client.socket.non_blocking(false);
  char byte;
  boost::system::error_code ec;
  client.stream.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "a close_notify, not a cut: " << ec.message();
  EXPECT_THAT(logs.text(),
              HasSubstr(fmt::format(
                  "Closing persistent HTTP/1.1 connection after inactivity of {} seconds.",
                  kDefaultInactivityTimeoutSecs)));
}

// The listener stops while requests inside decrypted tunnels wait for a slow TLS upstream. Those
// answered within the drain limit reach their clients whole, with "Connection: close", and the
// tunnel then closes; the others are not cut before the limit and are cut after it.
TEST_F(Tunnels, AStopAnswersDecryptedRequestsDoneInTimeAndCutsTheRest) {
  constexpr size_t kRequests = 4;
  constexpr size_t kAnswered = 2;
  kestro::testing::TestCa upstream_ca;
  testing::HeldUpstream upstream(kRequests, &upstream_ca);
  upstream_port = upstream.port();
  start({.host = std::nullopt}, testing::pipeline(testing::upstream_trusting(upstream_ca)));
  asio::io_context io;
  std::vector<std::unique_ptr<TunnelClient>> clients;
  for (size_t i = 0; i < kRequests; ++i) {
    auto& client =
        clients.emplace_back(std::make_unique<TunnelClient>(io, proxy->port(), upstream_port));
    asio::write(client->stream,
                asio::buffer(fmt::format("GET /item/{} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", i,
                                         upstream_port)));
  }
  kestro::testing::wait_until([&] { return upstream.arrived() == kRequests; },
                              "every request to reach the upstream");

  // The stop: the drain's graceful step is under way once its bound is the next sleep to end.
  auto stopped = std::async(std::launch::async, [&] { proxy->stop_listener(); });
  kestro::testing::wait_until(
      [&] { return proxy->clocks().next_sleep_ends_in() == Duration::from_secs(5); },
      "the connections' drain to start");
  for (size_t i = 0; i < kAnswered; ++i) upstream.release(i);
  for (size_t i = 0; i < kAnswered; ++i) {
    auto [bytes, closed] = clients[i]->receive("\r\n\r\nok", 10000);
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 ")) << i << ": " << bytes;
    EXPECT_TRUE(bytes.ends_with("\r\n\r\nok")) << i << ": " << bytes;
    std::string lower = bytes;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_NE(lower.find("\r\nconnection: close\r\n"), std::string::npos) << i << ": " << bytes;
    // The answer is the tunnel's last: it closes without waiting for the limit.
    auto [rest, ended] = clients[i]->receive("\r\n", 10000);
    EXPECT_EQ(rest, "") << i;
    EXPECT_TRUE(ended) << i << ": the tunnel to close after its last answer";
  }
  // The others wait on: not cut before the limit.
  for (size_t i = kAnswered; i < clients.size(); ++i) {
    auto [bytes, closed] = clients[i]->receive("\r\n", 0);
    EXPECT_EQ(bytes, "") << i;
    EXPECT_FALSE(closed) << i;
  }
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The limit passes: the rest are cut, without an answer, and the listener's task ends.
  proxy->clocks().advance(Duration::from_secs(5));
  for (size_t i = kAnswered; i < clients.size(); ++i) {
    auto [bytes, closed] = clients[i]->receive("\r\n", 10000);
    EXPECT_EQ(bytes, "") << i;
    EXPECT_TRUE(closed) << i << ": the tunnel to be cut after the limit";
  }
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the listener's stop to end after the drain limit";
  stopped.get();
}

}  // namespace
}  // namespace kestro::proxy
