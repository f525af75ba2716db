// The HTTP client against loopback HTTPS servers made with the test CA.

#include "http/client.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "base/task_context.hpp"
#include "http/status.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/ordered_bytes.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"
#include "testing/waiting.hpp"

namespace kestro::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackServer;
using testing::TestCa;

struct Fetched {
  uint16_t status = 0;
  HeaderMap headers;
  std::string body;
};

asio::awaitable<Result<Fetched>> fetch(Client& client, ClientRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return pass_error(response);
  auto body = co_await collect_body(*response->body);
  if (!body) co_return pass_error(body);
  co_return Fetched{response->head.status, response->head.headers, std::move(body->data)};
}

url::Url parse(const std::string& text) {
  auto url = url::Url::parse(text);
  if (!url) throw std::runtime_error("bad test URL " + text);
  return *url;
}

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = parse(url);
  return r;
}

ClientSettings settings_for(const TestCa& ca) {
  ClientSettings s;
  s.extra_root_pems = {ca.certificate_pem()};
  s.platform_roots = false;
  s.proxy = ProxyMatcher();
  return s;
}

std::shared_ptr<Client> make_client(ClientSettings settings) {
  auto client = Client::create(std::move(settings));
  if (!client) throw std::runtime_error(client.error().message());
  return *client;
}

Result<Fetched> fetch_now(ClientSettings settings, ClientRequest request) {
  return testing::run_awaitable(
      [](ClientSettings s, ClientRequest r) -> asio::awaitable<Result<Fetched>> {
        auto client = make_client(std::move(s));
        co_return co_await fetch(*client, std::move(r));
      }(std::move(settings), std::move(request)));
}

// A TLS server whose handler answers each request with a Beast response.
std::unique_ptr<LoopbackServer> https_server(const TestCa& ca,
                                             std::function<HttpResponse(const HttpRequest&)> f) {
  auto leaf = ca.issue_for({"localhost", "127.0.0.1"});
  return LoopbackServer::tls(testing::make_server_tls_context(leaf),
                             [f](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
                               co_await testing::serve_http(s, f);
                             });
}

// A TLS server that reads one request head and answers it with raw bytes, then closes.
std::unique_ptr<LoopbackServer> raw_server(const TestCa& ca, std::string reply) {
  auto leaf = ca.issue_for({"127.0.0.1"});
  return LoopbackServer::tls(
      testing::make_server_tls_context(leaf),
      [reply](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        HttpRequest request;
        boost::system::error_code ec;
        co_await beast::http::async_read(s, buffer, request,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await asio::async_write(s, asio::buffer(reply),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      });
}

std::string chain(const Error& e) { return format_error_chain(e); }

TEST(HttpClient, GetsOverVerifiedTlsByAddressAndByName) {
  TestCa ca;
  auto server = https_server(ca, [](const HttpRequest& r) {
    auto resp = testing::text_response(200, "hello " + std::string(r.target()));
    resp.set("x-host", r[beast::http::field::host]);
    resp.set("x-agent", r[beast::http::field::user_agent]);
    return resp;
  });
  auto settings = settings_for(ca);
  settings.user_agent = "Kestro/1.0";
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string authority = host + ":" + std::to_string(server->port());
    auto got = fetch_now(settings, get("https://" + authority + "/a/b?x=1"));
    ASSERT_TRUE(got.has_value()) << chain(got.error());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello /a/b?x=1");
    EXPECT_EQ(got->headers.first("x-host"), authority);
    EXPECT_EQ(got->headers.first("x-agent"), "Kestro/1.0");
  }
}

TEST(HttpClient, RefusesUntrustedOrMismatchedCertificatesNamingTheUrlWithoutSecrets) {
  TestCa ca;
  TestCa other;
  auto wrong_name = ca.issue_for({"other.test"});
  auto serve = [](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
    co_await testing::serve_http(
        s, [](const HttpRequest&) { return testing::text_response(200, ""); });
  };
  auto good = https_server(ca, [](const HttpRequest&) { return testing::text_response(200, ""); });
  auto mismatched = LoopbackServer::tls(testing::make_server_tls_context(wrong_name), serve);
  struct Case {
    const char* label;
    const TestCa& trusted;
    const LoopbackServer& server;
  } cases[] = {{"untrusted root", other, *good}, {"name not in certificate", ca, *mismatched}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = fetch_now(settings_for(c.trusted),
                         get("https://user:hunter2@127.0.0.1:" + std::to_string(c.server.port()) +
                             "/p?token=s3cret"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ClientError::Tls));
    std::string text = chain(got.error());
    EXPECT_NE(text.find("TLS handshake failed (https://127.0.0.1:" +
                        std::to_string(c.server.port()) + "/p)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
  }
}

TEST(HttpClient, ErrorsNameWhatFailed) {
  TestCa ca;
  // A port with nothing listening: bind one and close it.
  uint16_t closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto connect =
      fetch_now(settings_for(ca), get("https://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(connect.has_value());
  EXPECT_TRUE(connect.error().is(ClientError::Connect)) << chain(connect.error());
  auto scheme = fetch_now(settings_for(ca), get("ftp://127.0.0.1/"));
  ASSERT_FALSE(scheme.has_value());
  EXPECT_TRUE(scheme.error().is(ClientError::InvalidRequest));
  auto resolve = fetch_now(settings_for(ca), get("https://name.invalid/"));
  ASSERT_FALSE(resolve.has_value());
  EXPECT_TRUE(resolve.error().is(ClientError::Resolve)) << chain(resolve.error());
}

TEST(HttpClient, ChunkedAndContentLengthBodiesWithinAndOverTheLimit) {
  TestCa ca;
  const std::string big(300 * 1024, 'x');
  auto server = https_server(ca, [&](const HttpRequest& r) {
    auto resp = testing::text_response(
        200, std::string(r.target()).starts_with("/big") ? big : "0123456789");
    if (std::string(r.target()).ends_with("chunked")) resp.chunked(true);
    return resp;
  });
  std::string base = "https://127.0.0.1:" + std::to_string(server->port());
  struct Case {
    const char* path;
    std::optional<uint64_t> limit;
    std::optional<std::string> body;  // none: the body limit error
  } cases[] = {
      {"/small", std::nullopt, "0123456789"},
      {"/small-chunked", std::nullopt, "0123456789"},
      {"/big", std::nullopt, big},
      {"/big-chunked", std::nullopt, big},
      {"/small", 10, "0123456789"},
      {"/small-chunked", 10, "0123456789"},
      {"/small", 9, std::nullopt},
      {"/small-chunked", 9, std::nullopt},
      {"/big-chunked", 100 * 1024, std::nullopt},
      {"/big", 300 * 1024, big},
      {"/big", 300 * 1024 - 1, std::nullopt},
      {"/big", 100 * 1024, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + (c.limit ? std::to_string(*c.limit) : "none"));
    auto request = get(base + c.path);
    request.body_limit = c.limit;
    auto got = fetch_now(settings_for(ca), request);
    if (c.body) {
      ASSERT_TRUE(got.has_value()) << chain(got.error());
      EXPECT_EQ(got->body, *c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(ClientError::BodyLimit)) << chain(got.error());
    }
  }
}

TEST(HttpClient, MalformedOrOversizedResponseHeadsAreClearErrors) {
  TestCa ca;
  struct Case {
    const char* label;
    std::string reply;
    const char* message;
  } cases[] = {
      {"garbage status line", "HTTP/1.1 abc\r\n\r\n", "malformed response"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "malformed response"},
      {"head too large", "HTTP/1.1 200 OK\r\nx-big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "response head larger than 65536 bytes"},
      {"closed before a response", "", "connection closed before a response"},
      {"truncated body", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n123",
       "error reading the response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = raw_server(ca, c.reply);
    auto got = fetch_now(settings_for(ca),
                         get("https://127.0.0.1:" + std::to_string(server->port()) + "/"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ClientError::Protocol));
    EXPECT_NE(chain(got.error()).find(c.message), std::string::npos) << chain(got.error());
  }
}

TEST(HttpClient, RedirectsFollowThePolicyAndStripCredentialsAcrossOrigins) {
  TestCa ca;
  std::atomic<uint16_t> other_port{0};
  auto echo = [](const HttpRequest& r) {
    std::string seen = std::string(r.method_string()) + " " + std::string(r.target());
    for (auto name : {"authorization", "cookie", "proxy-authorization", "x-keep"}) {
      if (r.find(name) != r.end()) seen += std::string(" ") + name;
    }
    seen += " body=" + r.body();
    return testing::text_response(200, seen);
  };
  auto other = https_server(ca, echo);
  other_port = other->port();
  auto server = https_server(ca, [&](const HttpRequest& r) {
    std::string target(r.target());
    auto redirect = [](unsigned status, std::string location) {
      auto resp = testing::text_response(status, "moved");
      resp.set(beast::http::field::location, location);
      return resp;
    };
    if (target == "/same") return redirect(302, "/echo");
    if (target == "/relative/a") return redirect(301, "b?q=1");
    if (target == "/relative/b?q=1") return redirect(307, "../echo");
    if (target == "/cross")
      return redirect(302, "https://localhost:" + std::to_string(other_port.load()) + "/x");
    if (target == "/loop") return redirect(302, "/loop");
    if (target == "/see-other") return redirect(303, "/echo");
    if (target == "/temporary") return redirect(307, "/echo");
    if (target == "/found") return redirect(302, "/echo");
    if (target == "/bad") return redirect(302, "gopher://x/");
    return echo(r);
  });
  std::string base = "https://127.0.0.1:" + std::to_string(server->port());
  struct Case {
    const char* label;
    uint32_t limit;
    const char* method;
    const char* path;
    uint16_t status;
    const char* body;  // nullptr: redirect error
  } cases[] = {
      {"no policy returns the redirect", 0, "GET", "/same", 302, "moved"},
      {"same origin keeps credentials", 5, "GET", "/same", 200,
       "GET /echo authorization cookie proxy-authorization x-keep body="},
      {"relative locations resolve", 5, "GET", "/relative/a", 200,
       "GET /echo authorization cookie proxy-authorization x-keep body="},
      {"cross origin strips credentials", 5, "GET", "/cross", 200, "GET /x x-keep body="},
      {"limit reached", 3, "GET", "/loop", 0, nullptr},
      {"unusable location", 3, "GET", "/bad", 0, nullptr},
      {"303 turns POST into GET without body", 5, "POST", "/see-other", 200,
       "GET /echo authorization cookie proxy-authorization x-keep body="},
      {"302 turns POST into GET", 5, "POST", "/found", 200,
       "GET /echo authorization cookie proxy-authorization x-keep body="},
      {"307 keeps method and body", 5, "POST", "/temporary", 200,
       "POST /echo authorization cookie proxy-authorization x-keep body=payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto settings = settings_for(ca);
    settings.redirects = RedirectPolicy::limited(c.limit);
    auto request = get(base + c.path);
    request.method = c.method;
    ASSERT_TRUE(request.headers.append("authorization", "Bearer t", true));
    ASSERT_TRUE(request.headers.append("cookie", "c=1", true));
    ASSERT_TRUE(request.headers.append("proxy-authorization", "Basic x", true));
    ASSERT_TRUE(request.headers.append("x-keep", "1"));
    if (std::string(c.method) == "POST") request.body = "payload";
    auto got = fetch_now(settings, request);
    if (!c.body) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(ClientError::Redirect)) << chain(got.error());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << chain(got.error());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

// Drives a single-threaded io_context from the test on a fake clock.
struct FakeTimeRun {
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::optional<Result<Fetched>> result;

  void start(std::shared_ptr<Client> client, ClientRequest request) {
    asio::co_spawn(
        io,
        [this, client, request]() -> asio::awaitable<void> {
          result = co_await fetch(*client, request);
        },
        asio::detached);
  }
  // Runs handlers until `done` holds, which may become true on a server's thread while this one
  // waits for I/O: each wait is bounded so the condition is seen again (no fake time passes).
  template <class F>
  void run_until(F done) {
    while (!done()) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  }
};

TEST(HttpClient, ReusesKeptAliveConnectionsAndRunsRequestsConcurrently) {
  TestCa ca;
  auto server =
      https_server(ca, [](const HttpRequest&) { return testing::text_response(200, "ok"); });
  std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  FakeTimeRun run;
  auto settings = settings_for(ca);
  settings.clocks = run.clocks;
  auto client = make_client(settings);
  for (int i = 0; i < 5; ++i) {
    run.result.reset();
    run.start(client, get(url));
    run.run_until([&] { return run.result.has_value(); });
    ASSERT_TRUE(run.result->has_value());
  }
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_EQ(client->connections_opened(), 1u);

  // Eight at once: each takes a connection of its own, and all come back to the pool.
  int ok = 0, finished = 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        run.io,
        [&]() -> asio::awaitable<void> {
          auto got = co_await fetch(*client, get(url));
          if (got && got->body == "ok") ++ok;
          ++finished;
        },
        asio::detached);
  }
  run.run_until([&] { return finished == 8; });
  EXPECT_EQ(ok, 8);
  EXPECT_GT(server->connections(), 1u);
  EXPECT_LE(server->connections(), 8u);
  EXPECT_EQ(client->idle_connections(), server->connections());
  client.reset();
  run.settle();
}

// A pooled connection keeps no buffer of a busy one: after a large body (which moved the TLS
// session to its bulk read buffer; a chunked one also grew the connection's read buffer, which a
// sized one reads past) and after a small one (the answer in the head's read), each time the
// connection is back in the pool.
TEST(HttpClient, AnIdlePooledConnectionHoldsNoRecordOrChunkBuffers) {
  TestCa ca;
  const std::string big(3 * 1024 * 1024 + 5, 'b');
  auto server = https_server(ca, [&big](const HttpRequest& r) {
    auto resp =
        testing::text_response(200, r.target().starts_with("/big") ? big : std::string("small"));
    if (r.target() == "/big-chunked") resp.chunked(true);
    return resp;
  });
  std::string base = "https://127.0.0.1:" + std::to_string(server->port());
  FakeTimeRun run;
  auto settings = settings_for(ca);
  settings.clocks = run.clocks;
  auto client = make_client(settings);
  for (const char* path : {"/big", "/small", "/big-chunked", "/small", "/big"}) {
    SCOPED_TRACE(path);
    run.result.reset();
    run.start(client, get(base + path));
    run.run_until([&] { return run.result.has_value(); });
    ASSERT_TRUE(run.result->has_value()) << chain(run.result->error());
    EXPECT_EQ((*run.result)->body.size(),
              std::string_view(path).starts_with("/big") ? big.size() : 5u);
    EXPECT_EQ(client->idle_connections(), 1u);
    EXPECT_EQ(client->idle_connections_holding_buffers(), 0u);
  }
  EXPECT_EQ(client->connections_opened(), 1u);
  client.reset();
  run.settle();
}

TEST(HttpClient, NewConnectionsResumeTheOriginsTlsSessionAndStillCheckNames) {
  TestCa ca;
  auto leaf = ca.issue_for({"localhost"});
  std::atomic<int> resumed{0}, full{0};
  auto server = LoopbackServer::tls(testing::make_server_tls_context(leaf),
                                    [&](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
                                      ++(SSL_session_reused(s.native_handle()) ? resumed : full);
                                      co_await testing::serve_http(s, [](const HttpRequest&) {
                                        return testing::text_response(200, "ok");
                                      });
                                    });
  std::string port = std::to_string(server->port());
  auto closing_get = [](const std::string& url) {
    ClientRequest r = get(url);
    (void)r.headers.append("connection", "close");
    return r;
  };
  auto fetch_with = [](std::shared_ptr<Client> client, ClientRequest r) {
    return testing::run_awaitable(
        [](std::shared_ptr<Client> c, ClientRequest r) -> asio::awaitable<Result<Fetched>> {
          co_return co_await fetch(*c, std::move(r));
        }(std::move(client), std::move(r)));
  };

  // One full handshake, then every new connection to the origin resumes its session.
  auto client = make_client(settings_for(ca));
  for (int i = 0; i < 3; ++i) {
    auto got = fetch_with(client, closing_get("https://localhost:" + port + "/"));
    ASSERT_TRUE(got) << chain(got.error());
    EXPECT_EQ(got->body, "ok");
  }
  EXPECT_EQ(client->connections_opened(), 3u);
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(resumed.load(), 2);

  // Another origin on the same server gets no session of localhost's, so the address is still
  // checked against the certificate, which does not name it.
  auto by_address = fetch_with(client, closing_get("https://127.0.0.1:" + port + "/"));
  ASSERT_FALSE(by_address);
  EXPECT_NE(chain(by_address.error()).find("TLS handshake failed"), std::string::npos)
      << chain(by_address.error());

  // Sessions stay within their client.
  auto other = make_client(settings_for(ca));
  auto got = fetch_with(other, closing_get("https://localhost:" + port + "/"));
  ASSERT_TRUE(got) << chain(got.error());
  EXPECT_EQ(full.load(), 2);
  EXPECT_EQ(resumed.load(), 2);
}

TEST(HttpClient, ConnectAndTotalTimeOutsOnAStallingServer) {
  TestCa ca;
  // Accepts TCP and never starts TLS: only the connect time-out can end the request.
  std::atomic<bool> accepted{false};
  auto tcp_staller = LoopbackServer::plain([&](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    accepted = true;
    char bytes[4096];
    boost::system::error_code ec;
    while (!ec) {
      co_await s.async_read_some(asio::buffer(bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  });
  // Reads the request and never answers: only the total time-out can end it.
  std::atomic<bool> got_request{false};
  auto leaf = ca.issue_for({"127.0.0.1"});
  auto http_staller = LoopbackServer::tls(
      testing::make_server_tls_context(leaf),
      [&](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        HttpRequest request;
        boost::system::error_code ec;
        co_await beast::http::async_read(s, buffer, request,
                                         asio::redirect_error(asio::use_awaitable, ec));
        got_request = true;
        char bytes[4096];
        while (!ec) {
          co_await s.async_read_some(asio::buffer(bytes),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
      });

  struct Case {
    const char* label;
    const LoopbackServer& server;
    std::atomic<bool>& reached;
    Duration connect;
    Duration total;
    Duration fires_after;
    const char* message;
  } cases[] = {
      {"connect time-out covers the TLS handshake", *tcp_staller, accepted, Duration::from_secs(5),
       Duration::from_secs(60), Duration::from_secs(5), "connect timed out"},
      {"total time-out while waiting for the head", *http_staller, got_request,
       Duration::from_secs(5), Duration::from_secs(30), Duration::from_secs(30),
       "request timed out"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTimeRun run;
    auto settings = settings_for(ca);
    settings.clocks = run.clocks;
    settings.connect_timeout = c.connect;
    settings.total_timeout = c.total;
    run.start(make_client(settings),
              get("https://127.0.0.1:" + std::to_string(c.server.port()) + "/"));
    run.run_until([&] { return c.reached.load(); });
    run.settle();
    run.clocks->advance(c.fires_after.saturating_sub(Duration::from_millis(1)));
    run.settle();
    EXPECT_FALSE(run.result.has_value())
        << "fired early: "
        << (run.result && !run.result->has_value() ? chain(run.result->error()) : "");
    run.clocks->advance(Duration::from_millis(1));
    run.settle();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(run.result->has_value());
    EXPECT_TRUE(run.result->error().is(ClientError::Timeout));
    EXPECT_NE(chain(run.result->error()).find(c.message), std::string::npos)
        << chain(run.result->error());
    c.reached = false;
  }
}

// The per-operation time-out, on a server that stalls before its head and one that stalls in its
// body. The request's write and the head's read share one race, and the read still gets the
// whole time-out from its own start.
TEST(HttpClient, OperationTimeOutsOnAStallingServer) {
  TestCa ca;
  auto leaf = ca.issue_for({"127.0.0.1"});
  // Reads the request, answers with `answer` (a head and the start of its body, or nothing) and
  // stalls.
  auto staller = [&](std::string_view answer, std::atomic<bool>& reached) {
    return LoopbackServer::tls(
        testing::make_server_tls_context(leaf),
        [&reached, answer](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          HttpRequest request;
          boost::system::error_code ec;
          co_await beast::http::async_read(s, buffer, request,
                                           asio::redirect_error(asio::use_awaitable, ec));
          if (!answer.empty()) {
            co_await asio::async_write(s, asio::buffer(answer),
                                       asio::redirect_error(asio::use_awaitable, ec));
          }
          reached = true;
          char bytes[4096];
          while (!ec) {
            co_await s.async_read_some(asio::buffer(bytes),
                                       asio::redirect_error(asio::use_awaitable, ec));
          }
        });
  };
  std::atomic<bool> got_request{false};
  std::atomic<bool> sent_start{false};
  auto head_staller = staller("", got_request);
  auto body_staller = staller("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", sent_start);
  struct Case {
    const char* label;
    const LoopbackServer& server;
    std::atomic<bool>& reached;
    const char* message;
  } cases[] = {
      {"waiting for the head", *head_staller, got_request, "timed out waiting for the response"},
      {"in the body", *body_staller, sent_start, "request timed out"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTimeRun run;
    auto settings = settings_for(ca);
    settings.clocks = run.clocks;
    settings.io_timeout = Duration::from_secs(10);
    run.start(make_client(settings),
              get("https://127.0.0.1:" + std::to_string(c.server.port()) + "/"));
    run.run_until([&] { return c.reached.load(); });
    run.settle();
    run.clocks->advance(Duration::from_secs(10).saturating_sub(Duration::from_millis(1)));
    run.settle();
    EXPECT_FALSE(run.result.has_value())
        << "fired early: "
        << (run.result && !run.result->has_value() ? chain(run.result->error()) : "");
    run.clocks->advance(Duration::from_millis(1));
    run.settle();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(run.result->has_value());
    EXPECT_TRUE(run.result->error().is(ClientError::Timeout));
    EXPECT_NE(chain(run.result->error()).find(c.message), std::string::npos)
        << chain(run.result->error());
  }
}

// A forwarded (streamed) body is framed by the request's Content-Length, else by its exact size,
// else chunked, with and without a per-operation time-out; a body already at its end still goes
// out with its framing (a sized empty body, or the last chunk alone).
TEST(HttpClient, StreamedBodiesKeepTheirFramingWhetherOrNotBytesFollow) {
  TestCa ca;
  auto server = https_server(ca, [](const HttpRequest& request) {
    auto field = [&](beast::http::field f) {
      auto it = request.find(f);
      return it == request.end() ? std::string("-") : std::string(it->value());
    };
    return testing::text_response(
        200, std::string(request.method_string()) +
                 " length=" + field(beast::http::field::content_length) + " coding=" +
                 field(beast::http::field::transfer_encoding) + " body=" + request.body());
  });
  auto frames = [](std::vector<Result<BodyFrame>> list) {
    return std::make_shared<MemoryBody>(std::move(list));
  };
  struct Case {
    const char* label;
    const char* method;
    std::shared_ptr<Body> body;
    std::optional<std::string> declared_length;
    const char* seen;
  };
  // A body is read once: each round gets new ones.
  auto make_cases = [&]() -> std::vector<Case> {
    return {
        {"an empty body", "GET", std::make_shared<MemoryBody>(std::string()), std::nullopt,
         "GET length=0 coding=- body="},
        {"an empty body with its declared length", "POST",
         std::make_shared<MemoryBody>(std::string()), "0", "POST length=0 coding=- body="},
        {"a body of known size", "PUT", std::make_shared<MemoryBody>(std::string("abc")),
         std::nullopt, "PUT length=3 coding=- body=abc"},
        {"a body of unknown size", "POST", frames({DataFrame{"ab"}, EndOfStream{}}), std::nullopt,
         "POST length=- coding=chunked body=ab"},
        {"nothing but the end of an unsized body", "POST", frames({EndOfStream{}}), std::nullopt,
         "POST length=- coding=chunked body="},
    };
  };
  for (bool timed : {true, false}) {
    for (auto& c : make_cases()) {
      SCOPED_TRACE(std::string(c.label) + (timed ? ", timed" : ", untimed"));
      auto settings = settings_for(ca);
      if (timed) settings.io_timeout = Duration::from_secs(10);
      ClientRequest request = get("https://127.0.0.1:" + std::to_string(server->port()) + "/");
      request.method = c.method;
      if (c.declared_length) {
        ASSERT_TRUE(request.headers.append("content-length", *c.declared_length));
      }
      request.streamed_body = c.body;
      auto got = fetch_now(settings, std::move(request));
      ASSERT_TRUE(got.has_value()) << chain(got.error());
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, c.seen);
    }
  }
}

// A server that keeps the exact bytes of each request (head and body) it reads, and answers each
// with `reply` (an empty 200 unless told).
class RecordingServer {
 public:
  explicit RecordingServer(const TestCa* ca,
                           std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
      : reply_(std::move(reply)) {
    if (ca != nullptr) {
      auto leaf = ca->issue_for({"localhost", "127.0.0.1"});
      server_ =
          LoopbackServer::tls(testing::make_server_tls_context(leaf),
                              [this](LoopbackServer::TlsStream& s) { return serve(this, s); });
    } else {
      server_ = LoopbackServer::plain([this](asio::ip::tcp::socket& s) { return serve(this, s); });
    }
  }
  uint16_t port() const { return server_->port(); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  template <class Stream>
  static asio::awaitable<void> serve(RecordingServer* self, Stream& s) {
    std::string buffer;
    // Reads more into `buffer`; false at the end of the connection.
    auto more = [&]() -> asio::awaitable<bool> {
      char chunk[4096];
      boost::system::error_code ec;
      size_t n = co_await s.async_read_some(asio::buffer(chunk),
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      buffer.append(chunk, n);
      co_return true;
    };
    for (;;) {
      while (buffer.find("\r\n\r\n") == std::string::npos) {
        bool got = co_await more();
        if (!got) co_return;
      }
      size_t end = buffer.find("\r\n\r\n");
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      // The body: a declared length, or chunks up to the last one (no trailers here).
      size_t body_size = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        body_size = std::stoul(head.substr(at + 16));
      } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
        while (buffer.find("0\r\n\r\n") == std::string::npos) {
          bool got = co_await more();
          if (!got) co_return;
        }
        body_size = buffer.find("0\r\n\r\n") + 5;
      }
      while (buffer.size() < body_size) {
        bool got = co_await more();
        if (!got) co_return;
      }
      {
        std::lock_guard lock(self->mutex_);
        self->seen_.push_back(head + buffer.substr(0, body_size));
      }
      buffer.erase(0, body_size);
      boost::system::error_code ec;
      co_await asio::async_write(s, asio::buffer(self->reply_),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  const std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST(HttpClient, RequestHeadsGoOutByteForByte) {
  TestCa ca;
  RecordingServer server(&ca);
  RecordingServer proxy(nullptr);  // an HTTP proxy: requests in absolute form
  const std::string port = std::to_string(server.port());
  const std::string origin = "https://localhost:" + port;
  const std::string proxy_port = std::to_string(proxy.port());
  struct Case {
    const char* label;
    std::function<void(ClientSettings&, ClientRequest&)> shape;
    std::string expected;
    bool via_proxy = false;
  };
  auto header = [](ClientRequest& r, std::string_view name, std::string_view value) {
    ASSERT_TRUE(r.headers.append(name, value));
  };
  std::vector<Case> cases = {
      {"a GET with defaults and a user agent",
       [&](ClientSettings& s, ClientRequest& r) {
         s.user_agent = "kestro-test/1";
         ASSERT_TRUE(s.default_headers.append("accept", "*/*"));
         ASSERT_TRUE(s.default_headers.append("x-default", "d"));
         r.url = parse(origin + "/a/b?q=1&r=%20#frag");
         header(r, "x-default", "own");
         header(r, "X-Mixed-Case", "  padded value\t");
         header(r, "x-twice", "1");
         header(r, "x-twice", "2");
       },
       "GET /a/b?q=1&r=%20 HTTP/1.1\r\nHost: localhost:" + port +
           "\r\nx-default: own\r\nx-mixed-case: padded value\r\nx-twice: 1\r\nx-twice: 2\r\n"
           "accept: */*\r\nUser-Agent: kestro-test/1\r\n\r\n"},
      {"a request's own user agent wins",
       [&](ClientSettings& s, ClientRequest& r) {
         s.user_agent = "kestro-test/1";
         r.url = parse(origin + "/");
         header(r, "user-agent", "mine");
       },
       "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\nuser-agent: mine\r\n\r\n"},
      {"a POST with a body, its own length replaced",
       [&](ClientSettings&, ClientRequest& r) {
         r.method = "POST";
         r.url = parse(origin + "/p");
         header(r, "content-length", "99");
         header(r, "content-type", "text/plain");
         r.body = "hello";
       },
       "POST /p HTTP/1.1\r\nHost: localhost:" + port +
           "\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"a PUT without a body",
       [&](ClientSettings&, ClientRequest& r) {
         r.method = "PUT";
         r.url = parse(origin + "/u");
       },
       "PUT /u HTTP/1.1\r\nHost: localhost:" + port + "\r\nContent-Length: 0\r\n\r\n"},
      {"a forwarded request: own Host and target, declared length",
       [&](ClientSettings&, ClientRequest& r) {
         r.method = "PATCH";
         r.url = parse(origin + "/ignored");
         r.target = "/raw%2Fpath?x=%41";
         r.keep_host = true;
         header(r, "x-first", "1");
         header(r, "host", "example.test");
         header(r, "content-length", "3");
         header(r, "transfer-encoding", "identity");
         header(r, "x-last", "2");
         r.streamed_body = std::make_shared<MemoryBody>(std::string("abc"));
       },
       "PATCH /raw%2Fpath?x=%41 HTTP/1.1\r\nHost: example.test\r\nx-first: 1\r\nx-last: 2\r\n"
       "Content-Length: 3\r\n\r\nabc"},
      {"a forwarded GET without a body",
       [&](ClientSettings&, ClientRequest& r) {
         r.url = parse(origin + "/g");
         r.target = "/g";
         r.keep_host = true;
         header(r, "host", "localhost");
         header(r, "accept", "text/html");
         r.streamed_body = std::make_shared<MemoryBody>(std::string());
       },
       "GET /g HTTP/1.1\r\nHost: localhost\r\naccept: text/html\r\nContent-Length: 0\r\n\r\n"},
      {"a forwarded body of unknown size",
       [&](ClientSettings&, ClientRequest& r) {
         r.method = "POST";
         r.url = parse(origin + "/c");
         r.streamed_body = std::make_shared<MemoryBody>(
             std::vector<Result<BodyFrame>>{DataFrame{"ab"}, EndOfStream{}});
       },
       "POST /c HTTP/1.1\r\nHost: localhost:" + port +
           "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
      {"an http request through a proxy, in absolute form",
       [&](ClientSettings& s, ClientRequest& r) {
         s.proxy = ProxyMatcher::fixed(*parse_proxy_value("http://127.0.0.1:" + proxy_port));
         r.url = parse("http://origin.test:8080/abs?k=v#frag");
       },
       "GET http://origin.test:8080/abs?k=v HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n", true},
      {"a forwarded http request through a proxy keeps its target",
       [&](ClientSettings& s, ClientRequest& r) {
         s.proxy = ProxyMatcher::fixed(*parse_proxy_value("http://127.0.0.1:" + proxy_port));
         r.url = parse("http://origin.test/x");
         r.target = "/x?y";
         r.streamed_body = std::make_shared<MemoryBody>(std::string());
       },
       "GET http://origin.test/x?y HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 0\r\n\r\n",
       true},
  };
  for (bool timed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (timed ? ", timed" : ", untimed"));
      auto settings = settings_for(ca);
      if (timed) settings.io_timeout = Duration::from_secs(10);
      ClientRequest request;
      c.shape(settings, request);
      RecordingServer& target = c.via_proxy ? proxy : server;
      size_t before = target.seen().size();
      auto got = fetch_now(settings, std::move(request));
      ASSERT_TRUE(got.has_value()) << chain(got.error());
      EXPECT_EQ(got->status, 200);
      auto seen = target.seen();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(), c.expected);
    }
  }
}

TEST(HttpClient, ResponseHeadsComeAsReceivedAndDecideWhetherTheConnectionIsReused) {
  TestCa ca;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* label;
    std::string reply;
    uint16_t status;
    Version version;
    Fields fields;
    std::string body;
    bool reused;
  };
  const Case cases[] = {
      {"fields in order, repeated, names lower-cased, values trimmed",
       "HTTP/1.1 201 Created\r\nX-A: 1\r\nx-b:   two words \t\r\nX-A: 3\r\nContent-Length: 2\r\n\r\nhi",
       201,
       Version::Http11,
       {{"x-a", "1"}, {"x-b", "two words"}, {"x-a", "3"}, {"content-length", "2"}},
       "hi",
       true},
      {"complete with its head",
       "HTTP/1.1 204 No Content\r\nX-E: e\r\n\r\n",
       204,
       Version::Http11,
       {{"x-e", "e"}},
       "",
       true},
      {"an empty sized body",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       200,
       Version::Http11,
       {{"content-length", "0"}},
       "",
       true},
      {"chunked, its trailer fields not added to the head",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-t\r\n\r\n2\r\nab\r\n0\r\nx-t: "
       "1\r\n\r\n",
       200,
       Version::Http11,
       {{"transfer-encoding", "chunked"}, {"trailer", "x-t"}},
       "ab",
       true},
      {"connection: close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       200,
       Version::Http11,
       {{"connection", "close"}, {"content-length", "1"}},
       "x",
       false},
      {"HTTP/1.0",
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
       200,
       Version::Http10,
       {{"content-length", "1"}},
       "x",
       false},
      {"HTTP/1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
       200,
       Version::Http10,
       {{"connection", "keep-alive"}, {"content-length", "1"}},
       "x",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingServer server(&ca, c.reply);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    struct Got {
      std::optional<ResponseHead> first;
      std::string first_body;
      bool second_ok = false;
      size_t opened = 0;
    };
    // The client ends with the task, and with it the sweep of its idle connections.
    Got got = testing::run_awaitable(
        [](ClientSettings settings, std::string url) -> asio::awaitable<Got> {
          auto client = make_client(std::move(settings));
          Got out;
          auto response = co_await client->send(get(url));
          if (!response) co_return out;
          auto body = co_await collect_body(*response->body);
          if (body) out.first_body = body->data;
          // The body (and the client state it holds) ends here, before the io_context does.
          out.first = std::move(response->head);
          response->body.reset();
          auto again = co_await fetch(*client, get(url));
          out.second_ok = again.has_value();
          out.opened = client->connections_opened();
          co_return out;
        }(settings_for(ca), url));
    ASSERT_TRUE(got.first.has_value());
    EXPECT_EQ(got.first->status, c.status);
    EXPECT_EQ(got.first->version, c.version);
    Fields fields;
    for (const auto& e : got.first->headers.entries()) fields.emplace_back(e.name, e.value);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(got.first_body, c.body);
    EXPECT_TRUE(got.second_ok);
    EXPECT_EQ(got.opened, c.reused ? 1u : 2u);
  }
}

TEST(HttpClient, ZeroTotalTimeOutFailsAtOnce) {
  TestCa ca;
  auto settings = settings_for(ca);
  settings.total_timeout = Duration::zero();
  auto got = fetch_now(settings, get("https://127.0.0.1:1/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ClientError::Timeout));
}

TEST(HttpClient, IdleConnectionsCloseAfterNinetySeconds) {
  TestCa ca;
  std::atomic<bool> closed{false};
  auto leaf = ca.issue_for({"127.0.0.1"});
  auto server = LoopbackServer::tls(testing::make_server_tls_context(leaf),
                                    [&](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
                                      co_await testing::serve_http(s, [](const HttpRequest&) {
                                        return testing::text_response(200, "ok");
                                      });
                                      closed = true;
                                    });
  FakeTimeRun run;
  auto settings = settings_for(ca);
  settings.clocks = run.clocks;
  auto client = make_client(settings);
  run.start(client, get("https://127.0.0.1:" + std::to_string(server->port()) + "/"));
  run.run_until([&] { return run.result.has_value(); });
  ASSERT_TRUE(run.result->has_value());
  run.settle();
  EXPECT_EQ(client->idle_connections(), 1u);
  run.clocks->advance(Duration::from_secs(89));
  run.settle();
  EXPECT_EQ(client->idle_connections(), 1u);
  run.clocks->advance(Duration::from_secs(1));
  run.settle();
  EXPECT_EQ(client->idle_connections(), 0u);
  run.run_until([&] { return closed.load(); });
  client.reset();
  run.settle();
}

// Closing the pool's idle connections at once (after a burst, before the heap is trimmed): the
// server sees them close, and the next request opens a connection of its own.
TEST(HttpClient, IdleConnectionsCloseOnRequest) {
  TestCa ca;
  std::atomic<int> closed{0};
  auto leaf = ca.issue_for({"127.0.0.1"});
  auto server = LoopbackServer::tls(testing::make_server_tls_context(leaf),
                                    [&](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
                                      co_await testing::serve_http(s, [](const HttpRequest&) {
                                        return testing::text_response(200, "ok");
                                      });
                                      ++closed;
                                    });
  FakeTimeRun run;
  auto settings = settings_for(ca);
  settings.clocks = run.clocks;
  auto client = make_client(settings);
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  run.start(client, get(url));
  run.run_until([&] { return run.result.has_value(); });
  ASSERT_TRUE(run.result->has_value());
  run.settle();
  ASSERT_EQ(client->idle_connections(), 1u);
  EXPECT_EQ(client->close_idle_connections(), 1u);
  EXPECT_EQ(client->idle_connections(), 0u);
  run.run_until([&] { return closed.load() == 1; });
  run.result.reset();
  run.start(client, get(url));
  run.run_until([&] { return run.result.has_value(); });
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ(client->connections_opened(), 2u);
  run.settle();
  EXPECT_EQ(client->idle_connections(), 1u);
  client.reset();
  run.settle();
}

// A server that answers the requests of each connection with `replies` in turn, each in two
// writes: `with_head` at once, `after` only once the test lets it go (`release()`, called when
// the client has the head), so that the client's read of the head can bring no more of the body
// than `with_head` holds. The connection then stays open or ends as the reply says. TLS with the
// test CA, or plain TCP without one.
class ScriptedServer {
 public:
  enum class End { KeepOpen, CloseNotify, Drop };
  struct Reply {
    std::string with_head;
    std::string after;
    End end = End::KeepOpen;
  };

  ScriptedServer(const TestCa* ca, std::vector<Reply> replies) : replies_(std::move(replies)) {
    if (ca != nullptr) {
      auto leaf = ca->issue_for({"127.0.0.1"});
      server_ = LoopbackServer::tls(
          testing::make_server_tls_context(leaf),
          [this](LoopbackServer::TlsStream& s) { return serve(s, s.next_layer()); });
    } else {
      server_ = LoopbackServer::plain([this](asio::ip::tcp::socket& s) { return serve(s, s); });
    }
  }
  std::string url(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port()) +
           "/";
  }
  size_t connections() const { return server_->connections(); }
  // Lets the reply under way send its `after` bytes.
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    if (auto gate = gate_.lock()) asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  }

 private:
  template <class Stream>
  asio::awaitable<void> serve(Stream& s, asio::ip::tcp::socket& socket) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (size_t i = 0; i < replies_.size(); ++i) {
      HttpRequest request;
      co_await beast::http::async_read(s, buffer, request,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const Reply& reply = replies_[i];
      auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mutex_);
        gate_ = gate;
      }
      co_await asio::async_write(s, asio::buffer(reply.with_head),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (!reply.after.empty()) {
        // `release` counts under the lock before it cancels on this thread, so a release is seen
        // here or wakes the wait.
        for (;;) {
          {
            std::lock_guard lock(mutex_);
            if (released_ > i) break;
          }
          co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_await asio::async_write(s, asio::buffer(reply.after),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (reply.end == End::CloseNotify) {
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
          socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        } else {
          co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return;
      }
      if (reply.end == End::Drop) {
        socket.close(ec);
        co_return;
      }
    }
  }

  const std::vector<Reply> replies_;
  std::mutex mutex_;
  std::weak_ptr<asio::steady_timer> gate_;
  size_t released_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

constexpr size_t kFrame = 64 * 1024;

std::string sized_head(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
std::string chunked_reply(std::string_view data) {
  return fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                     data.size(), data);
}

// The client of these tests: a read that waits for bytes that never come, or spins at the end
// of the stream, fails at the total time-out instead of hanging the test.
ClientSettings bounded_settings_for(const TestCa& ca) {
  ClientSettings s = settings_for(ca);
  s.total_timeout = Duration::from_secs(testing::kWaitLimit.count());
  return s;
}

// A body read frame by frame, with what the body said of itself on the way.
struct ReadBody {
  std::string data;
  std::vector<size_t> frames;
  // Every size hint matched the bytes still to come; `is_end_stream` held before the end and
  // before no data frame.
  bool hints_exact = true;
  bool end_known = true;
  std::optional<Error> error;
};

asio::awaitable<ReadBody> read_frames(Body& body, uint64_t declared) {
  ReadBody out;
  for (;;) {
    SizeHint hint = body.size_hint();
    uint64_t left = declared - out.data.size();
    if (hint.lower != left || hint.upper != left) out.hints_exact = false;
    const bool end_next = body.is_end_stream();
    auto frame = co_await body.next_frame();
    if (!frame) {
      out.error = frame.error();
      co_return out;
    }
    if (std::holds_alternative<EndOfStream>(*frame)) {
      if (!end_next) out.end_known = false;
      co_return out;
    }
    if (end_next) out.end_known = false;
    const auto& bytes = std::get<DataFrame>(*frame).bytes;
    out.frames.push_back(bytes.size());
    out.data += bytes;
  }
}

// One GET of `url` from `server` on a client of its own: the body read frame by frame once the
// head is in (the server lets the rest of its reply go then), and the client's idle connections
// after the body.
struct FetchedBody {
  std::optional<ReadBody> body;
  size_t idle = 0;
};
FetchedBody fetch_body(const TestCa& ca, ScriptedServer& server, std::string url,
                       uint64_t declared) {
  return testing::run_awaitable([](ClientSettings settings, ScriptedServer& server, std::string url,
                                   uint64_t declared) -> asio::awaitable<FetchedBody> {
    auto client = make_client(std::move(settings));
    FetchedBody out;
    auto response = co_await client->send(get(url));
    server.release();
    if (!response) co_return out;
    out.body = co_await read_frames(*response->body, declared);
    response->body.reset();
    out.idle = client->idle_connections();
    co_return out;
  }(bounded_settings_for(ca), server, std::move(url), declared));
}

// Bodies of a declared length around the frame size, with none, some or more than a frame of
// the body in the read that brought the head, the rest following it; over TLS and plain TCP.
// Each byte arrives in place, no frame is empty or larger than a frame, the size hints count down
// to the end, and the connection goes back to the pool.
// Clocks that answer as the test's fake ones do and note, for each sleep of the pool's sweeper
// (the one that ends an idle time-out after now), the task it is asked from; that sleep may also
// throw, as a failing step of the sweeper would.
class SweeperWatch final : public Clocks {
 public:
  SweeperWatch(std::shared_ptr<testing::FakeClocks> fake, Duration idle_timeout, bool throws)
      : fake_(std::move(fake)), idle_timeout_(idle_timeout), throws_(throws) {}

  SystemTime wall_now() const noexcept override { return fake_->wall_now(); }
  MonotonicTime monotonic_now() const noexcept override { return fake_->monotonic_now(); }
  BootTime boot_now() const noexcept override { return fake_->boot_now(); }
  asio::awaitable<bool> sleep_until(MonotonicTime deadline) const override {
    if (deadline == fake_->monotonic_now() + idle_timeout_.to_chrono()) {
      {
        std::lock_guard lock(mutex_);
        const TaskContext* task = current_task();
        sweeper_tasks_.push_back(task ? task->id : 0);
      }
      if (throws_) throw std::runtime_error("the sweeper's step failed");
    }
    co_return co_await fake_->sleep_until(deadline);
  }
  void wait_until(const asio::any_io_executor& executor, MonotonicTime deadline,
                  asio::cancellation_slot slot, WaitDone done) const override {
    fake_->wait_until(executor, deadline, std::move(slot), std::move(done));
  }

  // The task id of each sweeper sleep so far (0: asked from outside any task).
  std::vector<uint64_t> sweeper_tasks() const {
    std::lock_guard lock(mutex_);
    return sweeper_tasks_;
  }

 private:
  std::shared_ptr<testing::FakeClocks> fake_;
  Duration idle_timeout_;
  bool throws_;
  mutable std::mutex mutex_;
  mutable std::vector<uint64_t> sweeper_tasks_;
};

// The sweeper that closes idle connections is a task of the client's group: it carries a task
// context, a failure in it is reported and counted, and the group drains it.
TEST(HttpClient, ThePoolSweeperIsATaskOfTheClientsGroup) {
  TestCa ca;
  auto server =
      https_server(ca, [](const HttpRequest&) { return testing::text_response(200, "ok"); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  const Duration idle_timeout = Duration::from_secs(77);
  for (bool sweep_throws : {false, true}) {
    SCOPED_TRACE(sweep_throws ? "the sweeper's step throws" : "the sweeper sleeps");
    testing::LogCapture logs(log::LevelFilter::Error);
    FakeTimeRun run;
    auto clocks = std::make_shared<SweeperWatch>(run.clocks, idle_timeout, sweep_throws);
    auto settings = settings_for(ca);
    settings.clocks = clocks;
    settings.idle_timeout = idle_timeout;
    auto client = make_client(settings);
    auto step = [&] {
      run.io.restart();
      run.io.run_one_for(std::chrono::milliseconds(5));
    };
    run.start(client, get(url));
    testing::wait_until([&] { return run.result.has_value(); }, "the response", step);
    ASSERT_TRUE(run.result->has_value()) << chain(run.result->error());
    testing::wait_until([&] { return !clocks->sweeper_tasks().empty(); },
                        "the sweeper's first sleep", step);
    run.settle();
    const std::vector<uint64_t> tasks = clocks->sweeper_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_NE(tasks[0], 0u) << "the sweeper runs outside any task";
    EXPECT_EQ(client->idle_connections(), 1u);
    if (sweep_throws) {
      EXPECT_EQ(client->tasks().panicked(), 1u);
      EXPECT_NE(logs.text().find("a task of the group panicked"), std::string::npos) << logs.text();
    } else {
      EXPECT_EQ(client->tasks().size(), 1u);
      std::optional<bool> drained;
      asio::co_spawn(
          run.io,
          [&]() -> asio::awaitable<void> {
            drained = co_await client->tasks().drain(*run.clocks, Duration::from_secs(1));
          },
          asio::detached);
      testing::wait_until([&] { return drained.has_value(); }, "the drain", step);
      EXPECT_TRUE(*drained);
      EXPECT_EQ(client->tasks().size(), 0u);
      EXPECT_EQ(client->tasks().panicked(), 0u);
    }
    client.reset();
    run.settle();
  }
}

TEST(HttpClient, SizedBodiesArriveWholeWhateverCameWithTheHead) {
  TestCa ca;
  struct Case {
    size_t length;
    size_t with_head;
  } cases[] = {
      {0, 0},
      {1, 0},
      {1, 1},
      {kFrame - 1, 0},
      {kFrame, 0},
      {kFrame + 1, 0},
      {kFrame + 1, 1},
      {kFrame + 1, kFrame},
      {3 * kFrame + 7, kFrame / 2},
      {3 * kFrame + 7, kFrame},
      {2 * kFrame, kFrame + 100},
      {5 * kFrame + 123, 0},
      {5 * kFrame + 123, 5 * kFrame + 123},
  };
  for (bool tls : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} bytes, {} with the head, {}", c.length, c.with_head,
                               tls ? "TLS" : "plain"));
      const std::string body = testing::numbered_bytes(c.length);
      ScriptedServer server(
          tls ? &ca : nullptr,
          {{sized_head(c.length) + body.substr(0, c.with_head), body.substr(c.with_head)}});
      FetchedBody got = fetch_body(ca, server, server.url(tls), c.length);
      ASSERT_TRUE(got.body.has_value());
      ASSERT_FALSE(got.body->error) << chain(*got.body->error);
      EXPECT_TRUE(got.body->data == body) << "the body differs";
      for (size_t n : got.body->frames) {
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, kFrame);
      }
      EXPECT_TRUE(got.body->hints_exact);
      EXPECT_TRUE(got.body->end_known);
      EXPECT_EQ(got.idle, 1u);
    }
  }
}

// A sized body that the server ends early is the body's read error, whether the missing bytes were
// due with the head or after the body's own reads, and the connection is not kept.
TEST(HttpClient, ASizedBodyCutShortIsAReadError) {
  TestCa ca;
  using End = ScriptedServer::End;
  const std::string body = testing::numbered_bytes(3 * kFrame);
  struct Case {
    const char* label;
    bool tls;
    ScriptedServer::Reply reply;
    const char* reason;
  } cases[] = {
      {"closed with close_notify, what came was with the head",
       true,
       {sized_head(body.size()) + body.substr(0, 10), "", End::CloseNotify},
       "partial message"},
      {"closed with close_notify after more of the body",
       true,
       {sized_head(body.size()) + body.substr(0, 10), body.substr(10, kFrame + 5),
        End::CloseNotify},
       "partial message"},
      {"closed with close_notify one byte short",
       true,
       {sized_head(body.size()), body.substr(0, body.size() - 1), End::CloseNotify},
       "partial message"},
      {"dropped without close_notify after more of the body",
       true,
       {sized_head(body.size()), body.substr(0, 2 * kFrame + 1), End::Drop},
       "stream truncated"},
      {"plain, closed after more of the body",
       false,
       {sized_head(body.size()) + body.substr(0, 10), body.substr(10, kFrame + 5),
        End::CloseNotify},
       "partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server(c.tls ? &ca : nullptr, {c.reply});
    FetchedBody got = fetch_body(ca, server, server.url(c.tls), body.size());
    ASSERT_TRUE(got.body.has_value());
    ASSERT_TRUE(got.body->error.has_value()) << "a short body read as complete";
    EXPECT_TRUE(got.body->error->is(ClientError::Protocol));
    EXPECT_EQ(chain(*got.body->error),
              "error reading the response body (" + server.url(c.tls) + "); " + c.reason);
    EXPECT_TRUE(got.body->data == body.substr(0, got.body->data.size()));
    EXPECT_EQ(got.idle, 0u);
  }
}

// Two responses in turn on one kept-alive connection: the first a sized body read after its
// head, the second of each framing. Both arrive whole on the one connection, which is back in the
// pool after each.
TEST(HttpClient, TheNextResponseOnAKeptConnectionFollowsASizedBody) {
  TestCa ca;
  const std::string first = testing::numbered_bytes(3 * kFrame + 5);
  const std::string second = testing::numbered_bytes(2 * kFrame + 3);
  struct Case {
    const char* label;
    ScriptedServer::Reply reply;
    std::string body;
  } cases[] = {
      {"sized, after its head", {sized_head(second.size()), second}, second},
      {"sized, some of it with its head",
       {sized_head(second.size()) + second.substr(0, 100), second.substr(100)},
       second},
      {"sized, with its head", {sized_head(second.size()) + second, ""}, second},
      {"empty", {sized_head(0), ""}, ""},
      {"chunked", {chunked_reply(second), ""}, second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server(&ca, {{sized_head(first.size()), first}, c.reply});
    struct Got {
      std::vector<std::string> bodies;
      std::vector<size_t> idle;
      size_t opened = 0;
    };
    Got got = testing::run_awaitable([](ClientSettings settings, ScriptedServer& server,
                                        std::string url) -> asio::awaitable<Got> {
      auto client = make_client(std::move(settings));
      Got out;
      for (int i = 0; i < 2; ++i) {
        auto response = co_await client->send(get(url));
        server.release();
        if (!response) break;
        auto body = co_await collect_body(*response->body);
        response->body.reset();
        out.bodies.push_back(body ? body->data : "error: " + chain(body.error()));
        out.idle.push_back(client->idle_connections());
      }
      out.opened = client->connections_opened();
      co_return out;
    }(bounded_settings_for(ca), server, server.url(true)));
    ASSERT_EQ(got.bodies.size(), 2u);
    EXPECT_TRUE(got.bodies[0] == first) << got.bodies[0].substr(0, 200);
    EXPECT_TRUE(got.bodies[1] == c.body) << got.bodies[1].substr(0, 200);
    EXPECT_EQ(got.idle, (std::vector<size_t>{1, 1}));
    EXPECT_EQ(got.opened, 1u);
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST(HttpClient, ReadTextDecodesByCharsetAndBom) {
  TestCa ca;
  auto server = https_server(ca, [](const HttpRequest& r) {
    std::string t(r.target());
    HttpResponse resp = testing::text_response(200, "");
    if (t == "/latin1") {
      resp.set(beast::http::field::content_type, "text/plain; charset=ISO-8859-1");
      resp.body() = "caf\xE9";
    } else if (t == "/bom") {
      resp.set(beast::http::field::content_type, "text/plain; charset=iso-8859-1");
      resp.body() = std::string(
          "\xFF\xFE"
          "h\0i\0",
          6);
    } else {
      resp.body() = "plain \xE2\x82\xAC";
    }
    return resp;
  });
  std::string base = "https://127.0.0.1:" + std::to_string(server->port());
  for (auto [path, text] :
       {std::pair{"/latin1", "caf\xC3\xA9"}, {"/bom", "hi"}, {"/utf8", "plain \xE2\x82\xAC"}}) {
    SCOPED_TRACE(path);
    auto got = testing::run_awaitable([&]() -> asio::awaitable<Result<std::string>> {
      auto client = make_client(settings_for(ca));
      auto response = co_await client->send(get(base + path));
      if (!response) co_return pass_error(response);
      co_return co_await read_text(*response);
    }());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, text);
  }
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(status_text(407), "407 Proxy Authentication Required");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(reason_phrase(0), "<unknown status code>");
}

}  // namespace
}  // namespace kestro::http
