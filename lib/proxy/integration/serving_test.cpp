// The proxy served in-process on loopback, driven by curl and raw sockets.

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/waiting.hpp"

namespace kestro::proxy::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string curl(uint16_t port, const std::string& args) {
  return fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} {}", port, args);
}

TEST(ProxyServing, KeepAliveReusesOneConnectionForTwoRequests) {
  kestro::testing::LogCapture logs(log::LevelFilter::Debug);
  ProxyHarness proxy;
  auto out = run_command(curl(proxy.port(), "http://svc.test/a http://svc.test/b"));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "okok") << logs.text();
  EXPECT_EQ(proxy.stats().accepted.load(), 1u);
  auto seen = proxy.upstream_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uri, "http://svc.test:80/a");  // the destination always names its port
  EXPECT_EQ(seen[1].uri, "http://svc.test:80/b");
}

// A streamed body of unknown length.
class UnsizedBody final : public http::Body {
 public:
  explicit UnsizedBody(std::vector<Result<http::BodyFrame>> frames) : inner_(std::move(frames)) {}
  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override {
    return inner_.next_frame();
  }

 private:
  http::MemoryBody inner_;
};

TEST(ProxyServing, ResponsesCarryDateAndOneFraming) {
  ProxyHarness proxy({.upstream = [](const RecordedRequest&) {
    http::Response r = text_response(200, "");
    r.body = std::make_unique<UnsizedBody>(std::vector<Result<http::BodyFrame>>{
        http::BodyFrame(std::in_place_type<http::DataFrame>, "ab"),
        http::BodyFrame(std::in_place_type<http::DataFrame>, "cd")});
    (void)r.head.headers.set("content-length", "999");  // stale: the body decides
    return r;
  }});
  RawClient client(proxy.port());
  client.send("GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n");
  std::string answer = client.read("\r\n0\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\ndate: "));
  EXPECT_THAT(answer, HasSubstr("transfer-encoding: chunked"));
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("content-length")));
  EXPECT_THAT(answer, HasSubstr("2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"));
  // A body of known size is sent with Content-Length instead, the stale value replaced.
  client.send("GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n");
}

TEST(ProxyServing, SizedBodiesGetContentLength) {
  ProxyHarness proxy({.upstream = [](const RecordedRequest&) {
    http::Response r = text_response(200, "abcd");
    (void)r.head.headers.set("transfer-encoding", "chunked");  // stale: the body decides
    return r;
  }});
  RawClient client(proxy.port());
  client.send("GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n");
  std::string answer = client.read("abcd");
  EXPECT_THAT(answer, HasSubstr("content-length: 4\r\n"));
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("transfer-encoding")));
}

TEST(ProxyServing, CurlConnectIsAnsweredAndHandedToTheTunnel) {
  ProxyHarness proxy;
  auto out = run_command(curl(proxy.port(), "-p http://svc.test:8443/x"));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "tunnel");
  auto tunnels = proxy.wait_for_tunnels(1);
  EXPECT_EQ(tunnels[0].parameters.target_host, "svc.test");
  EXPECT_EQ(tunnels[0].parameters.target_port, 8443);
  EXPECT_EQ(tunnels[0].parameters.proxy_port, proxy.port());
  EXPECT_THAT(tunnels[0].received, StartsWith("GET /x HTTP/1.1\r\n"));
  EXPECT_TRUE(proxy.upstream_requests().empty());
}

TEST(ProxyServing, BytesSentWithTheConnectReachTheTunnelFirst) {
  ProxyHarness proxy;
  RawClient client(proxy.port());
  const std::string connect = "CONNECT [::1]:5432 HTTP/1.1\r\nHost: [::1]:5432\r\n\r\n";
  client.send(connect + std::string("\x00\x00\x00\x08hello", 9));  // one write
  std::string head = client.read("\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("content-length")));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("transfer-encoding")));
  client.shutdown_send();
  auto tunnels = proxy.wait_for_tunnels(1);
  EXPECT_EQ(tunnels[0].leftover, std::string("\x00\x00\x00\x08hello", 9));
  EXPECT_EQ(tunnels[0].parameters.target_host, "[::1]");
  EXPECT_EQ(tunnels[0].parameters.target_port, 5432);
}

struct Refusal {
  const char* name;
  std::string request;
  const char* status_line;
};

TEST(ProxyServing, MalformedRequestsAreRefusedBeforeAnyFilterWork) {
  const std::string big(kMaxReadBuffer, 'a');
  const Refusal cases[] = {
      {"no Host", "GET http://svc.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"head over the buffer", "GET / HTTP/1.1\r\nHost: svc.test\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"invalid request line", "GET  / HTTP/1.1\r\nHost: svc.test\r\n\r\n", "HTTP/1.1 400 "},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"Content-Length and Transfer-Encoding",
       "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"Host not UTF-8", "GET http://svc.test/ HTTP/1.1\r\nHost: sv\xff.test\r\n\r\n",
       "HTTP/1.1 400 "},
      {"two Hosts", "GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT without port", "CONNECT svc.test HTTP/1.1\r\nHost: svc.test\r\n\r\n",
       "HTTP/1.1 400 "},
      {"CONNECT without host", "CONNECT :443 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT to port 0", "CONNECT :0 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"CONNECT to port 0 of a host", "CONNECT svc.test:0 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"CONNECT in absolute form", "CONNECT http://svc.test:443/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"CONNECT in origin form", "CONNECT /svc.test:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"CONNECT to a name with a space", "CONNECT a%20b:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"CONNECT not UTF-8", "CONNECT \xc3\x28.test:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"HTTP/2.0", "GET http://svc.test/ HTTP/2.0\r\nHost: svc.test\r\n\r\n", "HTTP/1.1 400 "},
  };
  ProxyHarness proxy;
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send(c.request);
    std::string answer = client.read("\r\n\r\n");
    EXPECT_THAT(answer, StartsWith(c.status_line)) << c.name;
  }
  EXPECT_TRUE(proxy.upstream_requests().empty());
}

// The events the exchanges queued, each as its JSON object.
std::vector<json::JsonValue> queued_events(EventQueue& queue) {
  std::string joined = kestro::testing::run_awaitable(queue.joined_texts());
  auto parsed = json::parse_json_value("[" + joined + "]");
  if (!parsed || !parsed->as_array()) {
    ADD_FAILURE() << "the queued events do not read as JSON: " << joined;
    return {};
  }
  return std::vector<json::JsonValue>(parsed->as_array()->begin(), parsed->as_array()->end());
}

// A member of the event's "meta" object (its type, severity, ...).
std::string text_at(const json::JsonValue& event, std::string_view key) {
  const auto* object = event.as_object();
  if (object == nullptr || !object->contains("meta")) return {};
  const auto* meta = object->at("meta").as_object();
  if (meta == nullptr || !meta->contains(key)) return {};
  return std::string(meta->at(key).as_string().value_or(""));
}

HarnessConfig with_events(std::shared_ptr<EventQueuing> events) {
  HarnessConfig config;
  config.events = std::move(events);
  return config;
}

struct Forwarded {
  const char* name;
  std::string host;
  std::string destination;
};

// Names that name services answer for but the host rule refuses are forwarded as the tool named
// them; they get no directive, so no credential goes with them.
TEST(ProxyServing, HostsOutsideTheHostRuleAreForwardedWithoutADirectiveOrCredential) {
  const Forwarded cases[] = {
      {"underscore", "my_db", "http://my_db:80/p"},
      {"underscore and port", "my_db:8080", "http://my_db:8080/p"},
      {"trailing dot", "svc.test.", "http://svc.test.:80/p"},
      {"trailing dot and port", "svc.test.:8443", "http://svc.test.:8443/p"},
  };
  auto events = std::make_shared<EventQueue>(size_t{1000});
  PipelineConfig pipeline;
  pipeline.directive = make_directive(
      {.host = std::nullopt,
       .extra_target =
           R"(,"filters":{"inject":{"http":{"headers":[{"x-api-key":"$API_KEY","action":"replace"}]}}})"});
  pipeline.credentials = {{"API_KEY", "k-1"}};
  ProxyHarness proxy(with_events(events), std::move(pipeline));
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send(fmt::format("GET /p HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", c.host));
    EXPECT_THAT(client.read(), StartsWith("HTTP/1.1 200 OK\r\n")) << c.name;
  }
  auto seen = proxy.upstream_requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i].uri, cases[i].destination) << cases[i].name;
    EXPECT_EQ(seen[i].headers.first("host").value_or(""), cases[i].host) << cases[i].name;
    EXPECT_FALSE(seen[i].headers.contains("x-api-key")) << cases[i].name;
  }
  EXPECT_EQ(proxy.directives().calls.load(), 0);
  // Each exchange is recorded: no directive could be asked for its host.
  auto recorded = queued_events(*events);
  size_t requests = 0;
  for (const auto& e : recorded) {
    if (text_at(e, "eventType") != "http.request") continue;
    ++requests;
    EXPECT_EQ(text_at(e, "severity"), "Warning");
  }
  EXPECT_EQ(requests, std::size(cases));

  // A tunnel to such a host is opened as asked.
  RawClient tunnel(proxy.port());
  tunnel.send("CONNECT my_db:5432 HTTP/1.1\r\nHost: my_db:5432\r\n\r\n");
  EXPECT_THAT(tunnel.read("\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"));
  tunnel.send("GET / HTTP/1.1\r\n\r\n");
  auto tunnels = proxy.wait_for_tunnels(1);
  EXPECT_EQ(tunnels[0].parameters.target_host, "my_db");
  EXPECT_EQ(tunnels[0].parameters.target_port, 5432);
}

// A Host from which no destination can be made is answered by the chain, and recorded.
TEST(ProxyServing, HostsThatNameNoDestinationAreRefusedWithAnErrorEvent) {
  auto events = std::make_shared<EventQueue>(size_t{1000});
  ProxyHarness proxy(with_events(events));
  for (std::string host : {"a:1:2", "[zz]:80"}) {
    RawClient client(proxy.port());
    client.send(fmt::format("GET /p HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
    EXPECT_THAT(client.read(), StartsWith("HTTP/1.1 400 ")) << host;
  }
  EXPECT_TRUE(proxy.upstream_requests().empty());
  auto recorded = queued_events(*events);
  size_t errors = 0;
  for (const auto& e : recorded) {
    if (text_at(e, "eventType") == "http.response" && text_at(e, "severity") == "Error") ++errors;
  }
  EXPECT_EQ(errors, 2u);
}

// The target of an absolute-form request names the host; a different Host header is replaced by
// the target's host and port, both in the destination and in the request sent on.
TEST(ProxyServing, TheAbsoluteFormTargetWinsOverTheHostHeader) {
  ProxyHarness proxy;
  RawClient client(proxy.port());
  client.send("GET http://a.test/x HTTP/1.1\r\nHost: b.test\r\n\r\n");
  EXPECT_THAT(client.read("ok"), StartsWith("HTTP/1.1 200 OK\r\n"));
  client.send("GET http://a.test:8080/y HTTP/1.1\r\nHost: b.test:9090\r\n\r\n");
  EXPECT_THAT(client.read("ok"), StartsWith("HTTP/1.1 200 OK\r\n"));
  auto seen = proxy.upstream_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uri, "http://a.test:80/x");
  EXPECT_EQ(seen[0].headers.first("host").value_or(""), "a.test");
  EXPECT_EQ(seen[1].uri, "http://a.test:8080/y");
  EXPECT_EQ(seen[1].headers.first("host").value_or(""), "a.test:8080");
}

// User information in the request target or the Host header never reaches an access event, nor
// the server: a target's is dropped, a Host's refuses the request.
TEST(ProxyServing, UserInformationNeverReachesAnEvent) {
  auto events = std::make_shared<EventQueue>(size_t{1000});
  ProxyHarness proxy(with_events(events));
  {
    RawClient client(proxy.port());
    client.send(
        "GET http://user:s3cr3t-pw@svc.test/p?q=1 HTTP/1.1\r\nHost: svc.test\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_THAT(client.read(), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  {
    RawClient client(proxy.port());
    client.send("GET /p HTTP/1.1\r\nHost: user:s3cr3t-pw@svc.test\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(client.read(), StartsWith("HTTP/1.1 400 "));
  }
  auto seen = proxy.upstream_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].uri, "http://svc.test:80/p?q=1");
  EXPECT_EQ(seen[0].headers.first("host").value_or(""), "svc.test");
  std::string queued = kestro::testing::run_awaitable(events->joined_texts());
  EXPECT_THAT(queued, Not(HasSubstr("s3cr3t-pw")));
  EXPECT_THAT(queued, Not(HasSubstr("user:")));
  EXPECT_THAT(queued, HasSubstr(R"("uri":"http://svc.test/p")"));
  // The refusal is recorded.
  auto recorded = queued_events(*events);
  ASSERT_EQ(recorded.size(), 3u) << queued;  // request and response events, then the refusal's
  EXPECT_EQ(text_at(recorded[2], "eventType"), "http.response");
  EXPECT_EQ(text_at(recorded[2], "severity"), "Error");
  EXPECT_THAT(queued,
              HasSubstr(R"("reason":"Kestro: The Host HTTP header carries user information.")"));
}

// A request whose body could be delimited in more than one way is refused and its connection
// closed: read otherwise, its body would be served as a request of its own (here one the
// upstream must never see).
TEST(ProxyServing, RequestsOfAmbiguousFramingAreRefusedAndClosed) {
  const std::string smuggled = "GET http://svc.test/smuggled HTTP/1.1\r\nHost: svc.test\r\n\r\n";
  const std::string post = "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n";
  const std::string length = fmt::format("Content-Length: {}\r\n", smuggled.size());
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  const Refusal cases[] = {
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, "HTTP/1.1 400 "},
      {"a coding without chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"chunked twice in one field", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunk,
       "HTTP/1.1 400 "},
      {"chunked in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
       "HTTP/1.1 400 "},
      {"a coding, then a length", post + "Transfer-Encoding: gzip\r\n" + length + "\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"a length, then a coding", post + length + "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"chunked, then a length", post + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + chunk,
       "HTTP/1.1 400 "},
      {"two equal lengths", post + length + length + "\r\n" + smuggled, "HTTP/1.1 400 "},
      {"two lengths", post + length + "Content-Length: 0\r\n\r\n" + smuggled, "HTTP/1.1 400 "},
      {"a list of lengths",
       post + fmt::format("Content-Length: {0}, {0}\r\n\r\n", smuggled.size()) + smuggled,
       "HTTP/1.1 400 "},
      {"chunked in HTTP/1.0",
       "POST http://svc.test/ HTTP/1.0\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk,
       "HTTP/1.1 400 "},
      {"a folded line", post + "X-Folded: a\r\n b\r\n" + length + "\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"a folded coding", post + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n" + chunk,
       "HTTP/1.1 400 "},
      {"a malformed chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled,
       "HTTP/1.1 400 "},
      {"a coding under chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk,
       "HTTP/1.1 501 "},
  };
  ProxyHarness proxy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy.port());
    client.send(c.request);
    // Everything up to the close: one answer, which says so.
    std::string answer = client.read();
    EXPECT_THAT(answer, StartsWith(c.status_line));
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer;
    EXPECT_THAT(answer, HasSubstr("connection: close"));
  }
  EXPECT_TRUE(proxy.upstream_requests().empty());
}

// A client whose head is over the limit, or one of whose fields is over the field limit, gets
// its refusal and an orderly end, not a reset: the proxy reads what the client still sends
// before it closes.
TEST(ProxyServing, HeadOrFieldOverTheLimitIsAnsweredRatherThanReset) {
  const struct {
    const char* name;
    std::string fields;
    const char* status_line;
  } cases[] = {
      {"head over the limit", "X-Big: " + std::string(1000000, 'a') + "\r\n", "HTTP/1.1 431 "},
      {"one field of 70 KB", "X-Big: " + std::string(70000, 'a') + "\r\n", "HTTP/1.1 400 "},
      {"a field name of 70 KB", std::string(70000, 'n') + ": a\r\n", "HTTP/1.1 400 "},
  };
  ProxyHarness proxy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), proxy.port()});
    timeval guard{30, 0};  // against a hung test only
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    const std::string request =
        "GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n" + c.fields + "\r\n";
    boost::system::error_code sent;
    boost::asio::write(socket, boost::asio::buffer(request), sent);
    EXPECT_FALSE(sent) << sent.message();
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    std::string answer;
    boost::system::error_code end;
    char buf[4096];
    while (!end) answer.append(buf, socket.read_some(boost::asio::buffer(buf), end));
    EXPECT_THAT(answer, StartsWith(c.status_line));
    EXPECT_EQ(end, boost::asio::error::eof) << end.message();
  }
  EXPECT_TRUE(proxy.upstream_requests().empty());
}

// A body that stops short of its length ends its exchange after the read time-out (30 s on
// the fake clock), not after the hour of the inactivity watchdog.
TEST(ProxyServing, StalledRequestBodyIsCutAfterThirtySecondsOnTheFakeClock) {
  kestro::testing::LogCapture logs(log::LevelFilter::Warn);
  ProxyHarness proxy;
  RawClient client(proxy.port());
  client.send(
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 1000\r\n\r\n"
      "0123456789");
  // The watchdog and the body read.
  ASSERT_TRUE(proxy.clocks().wait_until_sleeping_for(2, std::chrono::seconds(20)))
      << "the body read waits without a time-out";
  proxy.clocks().advance(Duration::from_secs(30));
  std::string answer = client.read();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 504 "));
  EXPECT_THAT(answer, HasSubstr("connection: close"));
  EXPECT_THAT(answer, HasSubstr("timeout while reading the request body"));
  EXPECT_TRUE(proxy.upstream_requests().empty());
}

TEST(ProxyServing, ExpectContinueDoesNotStallALargeUpload) {
  ProxyHarness proxy;
  auto file = std::filesystem::temp_directory_path() / fmt::format("upload-{}.bin", ::getpid());
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1024 * 1024, 'x');
    out << block << block;
  }
  // curl asks with "Expect: 100-continue" and, without the interim answer, waits a whole second
  // before sending the body on its own: the answer must come from the proxy.
  auto out = run_command(curl(
      proxy.port(),
      fmt::format("-v -o /dev/null --data-binary @{} http://svc.test/up 2>&1", file.string())));
  std::filesystem::remove(file);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_THAT(out.output, HasSubstr("< HTTP/1.1 100 Continue"));
  EXPECT_THAT(out.output, Not(HasSubstr("Done waiting for 100-continue")));
  auto seen = proxy.upstream_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), 2u * 1024 * 1024);
  EXPECT_EQ(seen[0].headers.first("expect").value_or(""), "100-continue");
}

TEST(ProxyServing, ConnectionsOfOtherUsersAreClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run curl as another user";
  ProxyHarness proxy;
  auto out = run_command(
      fmt::format("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 20 "
                  "-x http://127.0.0.1:{} http://svc.test/ ; echo \" exit=$?\"",
                  proxy.port()));
  // Closed before any answer: an empty reply (52) or a reset (56).
  EXPECT_THAT(out.output, ::testing::ContainsRegex("exit=5[26]"));
  EXPECT_EQ(proxy.stats().refused.load(), 1u);
  EXPECT_TRUE(proxy.upstream_requests().empty());
  // The proxy's own user is still served.
  EXPECT_EQ(run_command(curl(proxy.port(), "http://svc.test/")).output, "ok");
}

TEST(ProxyServing, PartialHeadIsCutAfterThirtySecondsOnTheFakeClock) {
  kestro::testing::LogCapture logs(log::LevelFilter::Warn);
  ProxyHarness proxy;
  RawClient client(proxy.port());
  client.send("GET http://svc.test/ HTTP/1.1\r\nHost: sv");
  proxy.clocks().wait_until_sleeping(2);  // the head time-out and the watchdog
  proxy.clocks().advance(Duration::from_secs(29));
  proxy.clocks().wait_until_sleeping(2);
  proxy.clocks().advance(Duration::from_secs(1));
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_THAT(logs.text(), HasSubstr("HTTP/1.1 serve connection failed: "));
}

TEST(ProxyServing, IdleKeepAliveConnectionIsClosedByTheWatchdog) {
  kestro::testing::LogCapture logs(log::LevelFilter::Warn);
  ProxyHarness proxy({.upstream = nullptr, .inactivity_timeout_secs = 3600});
  RawClient client(proxy.port());
  client.send("GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n");
  EXPECT_THAT(client.read("ok"), StartsWith("HTTP/1.1 200 OK"));
  // The answer can reach the client while the request's own watchdog still waits: the clocks
  // move only once the connection has parked.
  kestro::testing::wait_until([&] { return proxy.stats().parked.load() == 1; },
                              "the connection to park after its answer");
  proxy.clocks().wait_until_sleeping(1);  // only the watchdog waits now
  proxy.clocks().advance(Duration::from_secs(3600));
  proxy.clocks().wait_until_sleeping(1);  // checked again: one more second to go
  EXPECT_EQ(proxy.open_connections(), 1);
  proxy.clocks().advance(Duration::from_secs(1));
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_THAT(
      logs.text(),
      HasSubstr("Closing persistent HTTP/1.1 connection after inactivity of 3600 seconds."));
}

TEST(ProxyServing, PausedControlPlaneDelaysTheRequestOnTheFakeClock) {
  ProxyHarness proxy;
  proxy.pause().paused = true;
  RawClient client(proxy.port());
  client.send("GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n");
  kestro::testing::wait_until([&] { return proxy.pause().seen.load() != 0; },
                              "the request to reach the paused control plane");
  proxy.clocks().wait_until_sleeping(2);  // the watchdog and the pause wait
  EXPECT_TRUE(proxy.upstream_requests().empty());
  proxy.clocks().advance(Duration::from_secs(1));
  EXPECT_THAT(client.read("ok"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(proxy.pause().taken.load(), 1);
}

TEST(ProxyServing, StoppingListenerClosesItsConnectionsAndWaitsForThem) {
  ProxyHarness proxy;
  RawClient silent(proxy.port());  // not a byte sent yet
  RawClient idle(proxy.port());    // kept alive after one request
  idle.send("GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n");
  EXPECT_THAT(idle.read("ok"), StartsWith("HTTP/1.1 200 OK"));
  RawClient partial(proxy.port());  // in the middle of a head
  partial.send("GET http://svc.test/ HTTP/1.1\r\nHost: sv");
  kestro::testing::wait_until([&] { return proxy.open_connections() == 3; },
                              "the three connections to open");
  // silent (its first-byte wait) and idle (the watchdog) are parked, under one wait between them;
  // partial: the head time-out and the watchdog
  kestro::testing::wait_until([&] { return proxy.stats().parked.load() == 2; },
                              "the silent and the idle connection to park");
  proxy.clocks().wait_until_sleeping(3);

  proxy.stop_listener();
  // Returned only once every connection task had ended, with none of their waits left behind.
  EXPECT_EQ(proxy.open_connections(), 0);
  EXPECT_EQ(proxy.clocks().pending_sleeps(), 0u);
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(partial.closed_by_peer());
}

int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ProxyServing, TenThousandIdleConnectionsHeldWithoutLeak) {
  constexpr int kConnections = 10000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < kConnections + 1024) GTEST_SKIP() << "RLIMIT_NOFILE too small";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  ProxyHarness proxy;
  {  // warm-up: one connection's worth of lazily created state
    RawClient warm(proxy.port());
    warm.send("GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nConnection: close\r\n\r\n");
    warm.read();
  }
  kestro::testing::wait_until([&] { return proxy.open_connections() == 0; },
                              "the warm-up connection to close");
  const size_t fds_before = open_descriptors();
  const int64_t rss_before = resident_bytes();
  // The clients live in a child process (its own descriptor limit), until its input closes.
  FILE* clients = ::popen(
      fmt::format(
          "python3 -c 'import socket,sys,resource\n"
          "s,h=resource.getrlimit(resource.RLIMIT_NOFILE); resource.setrlimit(resource.RLIMIT_NOFILE,(h,h))\n"
          "c=[socket.create_connection((\"127.0.0.1\",{})) for _ in range({})]\n"
          "sys.stdin.read()'",
          proxy.port(), kConnections)
          .c_str(),
      "w");
  ASSERT_NE(clients, nullptr);
  kestro::testing::wait_until([&] { return proxy.open_connections() == kConnections; },
                              "every idle connection to open");
  kestro::testing::wait_until([&] { return proxy.stats().parked.load() == kConnections; },
                              "every connection to wait for a first byte");
  const int64_t per_connection = (resident_bytes() - rss_before) / kConnections;
  std::printf("memory per idle connection: %lld bytes\n", static_cast<long long>(per_connection));
  RecordProperty("bytes_per_idle_connection", std::to_string(per_connection));
  EXPECT_EQ(open_descriptors(), fds_before + kConnections + 1);  // and the pipe to the child
  ::pclose(clients);
  kestro::testing::wait_until([&] { return proxy.open_connections() == 0; },
                              "every idle connection to close");
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_EQ(proxy.stats().accepted.load(), static_cast<uint64_t>(kConnections) + 1);
}

}  // namespace
}  // namespace kestro::proxy::testing
