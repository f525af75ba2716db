#include "proxy/http1_server.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/filters/context_setter.hpp"
#include "proxy/testing/memory_stream.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro::proxy {
namespace {

// Reads the whole request body before answering, as a forwarding upstream does.
class CollectingUpstream final : public UpstreamSending {
 public:
  boost::asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext&, http::Request request) override {
    auto body = co_await http::collect_body(*request.body);
    bodies_read += body.has_value() ? 1 : 0;
    http::Response response;
    response.body = make_reply       ? make_reply()
                    : streamed_reply ? streamed_body()
                                     : http::memory_body("ok");
    co_return UpstreamAnswer{std::move(response), std::nullopt};
  }
  // A reply of unknown length: two data frames and trailers.
  static http::BodyPtr streamed_body() {
    std::vector<Result<http::BodyFrame>> frames;
    frames.emplace_back(http::DataFrame{"hello "});
    frames.emplace_back(http::DataFrame{"world"});
    frames.emplace_back(http::TrailersFrame{});
    return std::make_unique<http::MemoryBody>(std::move(frames));
  }
  int bodies_read = 0;
  bool streamed_reply = false;
  std::function<http::BodyPtr()> make_reply;
};

// A streamed body whose frames are at hand or not, of a declared length or none.
class ScriptedBody final : public http::Body {
 public:
  ScriptedBody(std::vector<Result<http::BodyFrame>> frames, bool ready,
               std::optional<uint64_t> length)
      : frames_(std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end())),
        ready_(ready),
        length_(length) {}
  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override {
    if (frames_.empty())
      co_return Result<http::BodyFrame>(std::in_place, std::in_place_type<http::EndOfStream>);
    Result<http::BodyFrame> frame = std::move(frames_.front());
    frames_.pop_front();
    co_return frame;
  }
  bool frame_ready() const override { return ready_; }
  http::SizeHint size_hint() const override {
    if (length_) return {*length_, *length_};
    return {};
  }

 private:
  std::deque<Result<http::BodyFrame>> frames_;
  bool ready_;
  std::optional<uint64_t> length_;
};

class NoLookup final : public DnsForwardLookup {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(std::string) override {
    co_return fail("no lookups here");
  }
};

struct Served {
  std::string output;
  bool ended = false;
  size_t writes = 0;
};

Served serve(std::string input, std::shared_ptr<CollectingUpstream> upstream) {
  HttpHandlerOptions o;
  o.services.upstream = upstream;
  o.services.dns = std::make_shared<NoLookup>();
  o.services.metrics = std::make_shared<ProxyMetrics>();
  HttpHandler handler(std::move(o));
  boost::asio::io_context io;
  testing::MemoryStream stream(io.get_executor(), std::move(input));
  auto state = handler.new_connection_state({}, std::nullopt, 8000);
  Served served;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await serve_http1_connection(stream, state, handler);
        served.ended = true;
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(5));
  served.output = stream.output();
  served.writes = stream.writes();
  return served;
}

// A body cut off by the end of the stream spends the parser: the connection closes and the
// parser is never fed again (doing so trips the parser's own consistency checks).
TEST(Http1Serving, BodyCutByEndOfStreamClosesTheConnection) {
  const std::string head =
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"last chunk without trailer end", head + "\r\n0\r\n"},
      {"last chunk, half of the end", head + "\r\n0\r\n\r"},
      {"expect continue, last chunk cut", head + "Expect: 100-continue\r\n\r\n0\r\n"},
      {"chunk data cut", head + "\r\n5\r\nab"},
      {"chunk size cut", head + "\r\n5"},
      {"sized body cut", "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = std::make_shared<CollectingUpstream>();
    auto served = serve(c.input, upstream);
    EXPECT_TRUE(served.ended);
    EXPECT_EQ(upstream->bodies_read, 0);
  }
}

TEST(Http1Serving, CompleteChunkedBodyKeepsTheConnectionForTheNextRequest) {
  const std::string request =
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n";
  auto upstream = std::make_shared<CollectingUpstream>();
  auto served = serve(request + request, upstream);
  EXPECT_TRUE(served.ended);
  EXPECT_EQ(upstream->bodies_read, 2);
}

// A body of unknown length is chunked for an HTTP/1.1 client; an HTTP/1.0 client cannot read
// chunks, so there the body goes unframed and ends with the connection.
TEST(Http1Serving, BodyOfUnknownLengthIsFramedForTheClientsVersion) {
  struct Case {
    const char* name;
    std::string request;
    bool chunked;
    bool second_served;
  } cases[] = {
      {"HTTP/1.1", "GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n", true, true},
      {"HTTP/1.0 keep-alive",
       "GET http://svc.test/ HTTP/1.0\r\nHost: svc.test\r\nConnection: keep-alive\r\n\r\n", false,
       false},
      {"HTTP/1.0", "GET http://svc.test/ HTTP/1.0\r\nHost: svc.test\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = std::make_shared<CollectingUpstream>();
    upstream->streamed_reply = true;
    auto served = serve(c.request + c.request, upstream);
    EXPECT_TRUE(served.ended);
    const std::string& out = served.output;
    ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    const size_t body_at = out.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string head = out.substr(0, body_at);
    EXPECT_EQ(head.find("content-length"), std::string::npos);
    if (c.chunked) {
      EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos);
    } else {
      EXPECT_EQ(head.find("transfer-encoding"), std::string::npos);
      EXPECT_NE(head.find("connection: close"), std::string::npos);
      EXPECT_EQ(out.substr(body_at + 4), "hello world");
    }
    const size_t responses = [&] {
      size_t n = 0;
      for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
           at = out.find("HTTP/1.1 ", at + 1))
        ++n;
      return n;
    }();
    EXPECT_EQ(responses, c.second_served ? 2u : 1u);
  }
}

// A response whose first body piece is already at hand goes out with its head in one write, in
// the framing its length asks for; one whose body is still to come gets its head first. A body
// that fails at once still gets its head, then the connection closes.
TEST(Http1Serving, HeadAndAFirstPieceAtHandGoOutInOneWrite) {
  auto data = [](const char* text) {
    return Result<http::BodyFrame>(std::in_place, std::in_place_type<http::DataFrame>, text);
  };
  struct Case {
    const char* name;
    bool ready;
    std::optional<uint64_t> length;
    bool fails;
    std::string body_out;
    size_t writes;  // of one response
  } cases[] = {
      {"sized, at hand", true, 11, false, "hello world", 2},
      {"sized, still to come", false, 11, false, "hello world", 3},
      {"chunked, at hand", true, std::nullopt, false, "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n", 3},
      {"chunked, still to come", false, std::nullopt, false,
       "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n", 4},
      {"failing, at hand", true, 11, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = std::make_shared<CollectingUpstream>();
    upstream->make_reply = [&]() -> http::BodyPtr {
      std::vector<Result<http::BodyFrame>> frames;
      if (c.fails) {
        frames.emplace_back(fail("upstream went away"));
      } else {
        frames.push_back(data("hello "));
        frames.push_back(data("world"));
      }
      return std::make_unique<ScriptedBody>(std::move(frames), c.ready, c.length);
    };
    // Two requests, each answered so: the second answer shows the connection carried on.
    const std::string get = "GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n\r\n";
    auto served = serve(get + get, upstream);
    const std::string& out = served.output;
    ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    const size_t body_at = out.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string head = out.substr(0, body_at);
    if (c.length) {
      EXPECT_NE(head.find("content-length: 11"), std::string::npos) << head;
      EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
      EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    }
    if (c.fails) {
      EXPECT_EQ(out.substr(body_at + 4), "");
    } else {
      const size_t second = out.find("HTTP/1.1 200 OK", body_at);
      ASSERT_NE(second, std::string::npos) << out;
      EXPECT_EQ(out.substr(body_at + 4, second - body_at - 4), c.body_out);
    }
    EXPECT_EQ(served.writes, c.fails ? c.writes : 2 * c.writes);
  }
}

// The head time-out fires while the stream has just completed a read: no operation is pending to
// be cancelled at that instant, so the read loop itself must notice the cancellation and stop
// instead of reading on.
TEST(Http1Serving, HeadTimeOutThatMeetsACompletedReadStillEndsTheConnection) {
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  HttpHandlerOptions o;
  o.services.clocks = clocks;
  o.services.upstream = std::make_shared<CollectingUpstream>();
  o.services.dns = std::make_shared<NoLookup>();
  o.services.metrics = std::make_shared<ProxyMetrics>();
  o.inactivity_timeout_secs = 3600;
  HttpHandler handler(std::move(o));
  boost::asio::io_context io;
  testing::MemoryStream stream(io.get_executor(), "GET http://svc.test/ HTTP/1.1\r\nHost: sv",
                               /*end_after_input=*/false);
  auto state = handler.new_connection_state({}, std::nullopt, 8000);
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await serve_http1_connection(stream, state, handler);
        ended = true;
      },
      boost::asio::detached);
  io.poll();
  ASSERT_EQ(clocks->pending_sleeps(), 2u);  // the head time-out and the watchdog
  clocks->advance(Duration::from_secs(30));  // the time-out's completion is queued first,
  stream.feed("v");                          // then the read's
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
}

// The chains are built once per handler: every exchange of every connection runs the same
// filters, each with its own context, so per-exchange records (here the steering count, a
// filter's "counted" flag) never carry over from one exchange to the next.
TEST(Http1Serving, OneHandlersChainsServeEveryExchangeAfresh) {
  auto upstream = std::make_shared<CollectingUpstream>();
  HttpHandlerOptions o;
  o.services.upstream = upstream;
  o.services.dns = std::make_shared<NoLookup>();
  auto metrics = std::make_shared<ProxyMetrics>();
  o.services.metrics = metrics;
  HttpHandler handler(std::move(o));
  boost::asio::io_context io;
  const std::string get = "GET http://10.0.0.1:8080/a HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n\r\n";
  std::vector<std::unique_ptr<testing::MemoryStream>> streams;
  std::vector<ConnectionState> states;
  for (int c = 0; c < 2; ++c) {
    streams.push_back(std::make_unique<testing::MemoryStream>(io.get_executor(), get + get));
    states.push_back(handler.new_connection_state({}, std::nullopt, 8000));
  }
  for (int c = 0; c < 2; ++c) {
    boost::asio::co_spawn(
        io,
        [&, c]() -> boost::asio::awaitable<void> {
          co_await serve_http1_connection(*streams[c], states[c], handler);
        },
        boost::asio::detached);
  }
  io.run_for(std::chrono::seconds(5));
  for (const auto& stream : streams) {
    const std::string& out = stream->output();
    size_t first = out.find("HTTP/1.1 200 OK");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << out;
  }
  EXPECT_EQ(upstream->bodies_read, 4);
  EXPECT_EQ(metrics->explicit_steering().value({"http", std::nullopt, std::nullopt, std::nullopt}),
            4u);
}

// An exchange parses a Host text once: the same text gives the same parse back; another text
// (a URI authority that differs from the Host) is parsed on its own, errors included.
TEST(ExchangeContextHost, ParsedOnceAndAgainOnlyForAnotherText) {
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  const auto& first = context.parsed_host("example.com:8080");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->host, "example.com");
  EXPECT_EQ(first->port, 8080);
  const auto* seen = &context.host_parse->parsed;
  EXPECT_EQ(&context.parsed_host("example.com:8080"), seen);
  const auto& other = context.parsed_host("[::1]:443");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->host, "::1");
  EXPECT_EQ(other->port, 443);
  EXPECT_FALSE(context.parsed_host("bad_host:1").has_value());
  EXPECT_EQ(context.parsed_host("example.com")->port, std::nullopt);
}

// The Date header and the request timestamp, written without a formatting library (and the Date
// text kept per second), against known instants.
TEST(ServingTimes, DateAndRequestTimestampTexts) {
  using namespace std::chrono;
  struct Case {
    SystemTime at;
    std::string date;
    std::string stamp;
  };
  const SystemTime epoch{};
  const std::vector<Case> cases = {
      {epoch, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.000Z"},
      {epoch + milliseconds(1772355903004), "Sun, 01 Mar 2026 09:05:03 GMT",
       "2026-03-01T09:05:03.004Z"},
      {epoch + milliseconds(1772355903999), "Sun, 01 Mar 2026 09:05:03 GMT",
       "2026-03-01T09:05:03.999Z"},
      {epoch + milliseconds(1772355904000), "Sun, 01 Mar 2026 09:05:04 GMT",
       "2026-03-01T09:05:04.000Z"},
      {epoch + milliseconds(951782399123), "Mon, 28 Feb 2000 23:59:59 GMT",
       "2000-02-28T23:59:59.123Z"},
      {epoch + milliseconds(946684799999), "Fri, 31 Dec 1999 23:59:59 GMT",
       "1999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::http_date(c.at), c.date);
    EXPECT_EQ(filters::rfc3339_millis(c.at), c.stamp);
  }
}

}  // namespace
}  // namespace kestro::proxy
