#include "proxy/http1/http1_server.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/filters/context_setter.hpp"
#include "proxy/upstream/upstream.hpp"
#include "proxy/testing/memory_stream.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro::proxy {

namespace {

// Reads the whole request body before answering, as a forwarding upstream does.
class CollectingUpstream final : public UpstreamSending {
 public:
  boost::asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext&,
                                                      http::Request request) override {
    ++requests;
    header_count = request.head.headers.size();
    // Frame by frame, as the HTTP client sends them on.
    bool complete = false;
    body_bytes.clear();
    for (;;) {
      auto frame = co_await request.body->next_frame();
      if (!frame) break;
      if (auto* data = std::get_if<http::DataFrame>(&*frame)) {
        ++data_frames;
        body_bytes += data->bytes;
        continue;
      }
      if (std::holds_alternative<http::EndOfStream>(*frame)) {
        complete = true;
        break;
      }
    }
    bodies_read += complete ? 1 : 0;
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
  int requests = 0;
  size_t data_frames = 0;
  size_t header_count = 0;
  std::string body_bytes;  // of the latest request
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
      {"sized body cut",
       "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 10\r\n\r\nabc"},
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
  ASSERT_EQ(clocks->pending_sleeps(), 2u);   // the head time-out and the watchdog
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

// Serving on the fake clocks over a stream that waits for more input (`feed`, `end_input`).
struct TimedServing {
  explicit TimedServing(std::string input, std::shared_ptr<CollectingUpstream> up = nullptr)
      : upstream(up ? std::move(up) : std::make_shared<CollectingUpstream>()),
        handler([this] {
          HttpHandlerOptions o;
          o.services.clocks = clocks;
          o.services.upstream = upstream;
          o.services.dns = std::make_shared<NoLookup>();
          o.services.metrics = std::make_shared<ProxyMetrics>();
          o.inactivity_timeout_secs = 3600;
          return o;
        }()),
        stream(io.get_executor(), std::move(input), /*end_after_input=*/false),
        state(handler.new_connection_state({}, std::nullopt, 8000)) {
    boost::asio::co_spawn(
        io,
        [this]() -> boost::asio::awaitable<void> {
          co_await serve_http1_connection(stream, state, handler);
          ended = true;
        },
        boost::asio::detached);
    run();
  }
  ~TimedServing() {
    // The serving task ends before the clocks and the stream go.
    stream.end_input();
    clocks->advance(Duration::from_secs(7200));
    run();
  }
  void run() {
    io.restart();
    io.poll();
  }
  void advance(Duration d) {
    clocks->advance(d);
    run();
  }

  std::shared_ptr<kestro::testing::FakeClocks> clocks =
      std::make_shared<kestro::testing::FakeClocks>();
  std::shared_ptr<CollectingUpstream> upstream;
  boost::asio::io_context io;
  HttpHandler handler;
  testing::MemoryStream stream;
  ConnectionState state;
  bool ended = false;
};

// A body that stops coming is cut by the same time-out as a head that does, counted for each
// read: a body that keeps coming, however slowly, is not.
TEST(Http1Serving, StalledRequestBodyIsCutByTheReadTimeOut) {
  const std::string head =
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 1000\r\n\r\n";
  {
    SCOPED_TRACE("stalled after 10 bytes");
    TimedServing serving(head + "0123456789");
    EXPECT_EQ(serving.clocks->pending_sleeps(), 2u);  // the watchdog and the body read
    serving.advance(Duration::from_secs(29));
    EXPECT_EQ(serving.stream.output(), "");
    serving.advance(Duration::from_secs(1));
    EXPECT_EQ(serving.upstream->bodies_read, 0);
    EXPECT_TRUE(serving.stream.output().starts_with("HTTP/1.1 ")) << serving.stream.output();
    EXPECT_NE(serving.stream.output().find("connection: close"), std::string::npos);
    // The answer is out; the connection lingers for the bounded drain only.
    serving.advance(Duration::from_millis(detail::kLingerTimeMillis));
    EXPECT_TRUE(serving.ended);
  }
  {
    SCOPED_TRACE("slow but steady");
    TimedServing serving(head + std::string(10, 'a'));
    serving.advance(Duration::from_secs(20));
    serving.stream.feed(std::string(500, 'b'));
    serving.run();
    serving.advance(Duration::from_secs(29));
    serving.stream.feed(std::string(490, 'c'));
    serving.run();
    EXPECT_EQ(serving.upstream->bodies_read, 1);
    EXPECT_EQ(serving.upstream->body_bytes.size(), 1000u);
    EXPECT_TRUE(serving.stream.output().starts_with("HTTP/1.1 200 OK")) << serving.stream.output();
    EXPECT_FALSE(serving.ended);  // kept for the next request
  }
}

// A connection that closes while the client may still be sending first shuts its own sending
// side and reads what comes, up to a time and a byte bound, so that the answer is not lost to
// a reset; it closes once the client has closed, or at either bound.
TEST(Http1Serving, RefusalShutsTheSendingSideAndDrainsBrieflyBeforeClosing) {
  const std::string smuggle =
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: xchunked\r\n\r\n";
  const std::string too_long = "GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nX-Big: " +
                               std::string(kMaxReadBuffer + 100000, 'a') + "\r\n\r\n";
  // One field over the 64 KiB a field may hold, in a head well under the buffer's limit.
  const std::string long_field =
      "GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nX-Big: " + std::string(70000, 'a') +
      "\r\n\r\n";
  const std::string long_trailer =
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Big: " +
      std::string(70000, 'a') + "\r\n\r\n";
  const std::string unread_body =
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 3000000\r\n"
      "Expect: 100-continue\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    bool client_closes;
    std::string status_line;
    bool ends_before_the_time_bound;
    bool all_read;
  } cases[] = {
      {"refused framing, client closes", smuggle + std::string(100000, 'x'), true, "HTTP/1.1 400 ",
       true, true},
      {"refused framing, client waits", smuggle, false, "HTTP/1.1 400 ", false, true},
      {"refused framing, client sends past the byte bound",
       smuggle + std::string(detail::kLingerBytes + 100000, 'x'), false, "HTTP/1.1 400 ", true,
       false},
      {"head over the limit", too_long, true, "HTTP/1.1 431 ", true, true},
      {"field over the field limit", long_field, true, "HTTP/1.1 400 ", true, true},
      {"trailer field over the field limit", long_trailer, true, "HTTP/1.1 400 ", true, true},
      {"body never asked for", unread_body + std::string(1000, 'x'), true, "HTTP/1.1 ", true, true},
  };
  auto refuse_early = std::make_shared<CollectingUpstream>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedServing serving(c.input);
    if (c.client_closes) {
      serving.stream.end_input();
      serving.run();
    }
    const std::string& out = serving.stream.output();
    EXPECT_TRUE(out.starts_with(c.status_line)) << out.substr(0, 200);
    EXPECT_TRUE(serving.stream.send_shut());
    EXPECT_EQ(serving.ended, c.ends_before_the_time_bound);
    if (!serving.ended) {
      serving.advance(Duration::from_millis(detail::kLingerTimeMillis - 1));
      EXPECT_FALSE(serving.ended);
      serving.advance(Duration::from_millis(1));
      EXPECT_TRUE(serving.ended);
    }
    EXPECT_EQ(serving.stream.unread() == 0, c.all_read) << serving.stream.unread();
  }
}

// A body of 100,000 one-byte chunks goes on in frames of what each read brought, not one per
// chunk (each frame is an upstream write, and a TLS record when the upstream is https).
TEST(Http1Serving, ManySmallChunksAreCoalescedIntoFewFrames) {
  std::string request =
      "POST http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  const size_t chunks = 100000;
  for (size_t i = 0; i < chunks; ++i) request += "1\r\nx\r\n";
  request += "0\r\n\r\n";
  auto upstream = std::make_shared<CollectingUpstream>();
  auto served = serve(request, upstream);
  EXPECT_TRUE(served.output.starts_with("HTTP/1.1 200 OK")) << served.output.substr(0, 200);
  EXPECT_EQ(upstream->bodies_read, 1);
  EXPECT_EQ(upstream->body_bytes, std::string(chunks, 'x'));
  // At most one frame per read of the connection, plus one.
  EXPECT_LE(upstream->data_frames, request.size() / detail::kReadChunk + 2);
}

// A head of about 400 KB of Connection fields, each naming an option, is served whole, and the
// hop-by-hop strip's work stays linear in it (it was one pass over the fields per option).
TEST(Http1Serving, HeadOfManyConnectionOptionsCostsLinearWork) {
  std::string request = "GET http://svc.test/ HTTP/1.1\r\nHost: svc.test\r\n";
  size_t fields = 1;
  while (request.size() + 64 < kMaxReadBuffer - 1000) {
    request += fmt::format("Connection: o{}\r\n", fields % 5000);
    ++fields;
  }
  request += "\r\n";
  auto upstream = std::make_shared<CollectingUpstream>();
  const size_t before = hop_by_hop_strip_work();
  auto served = serve(request, upstream);
  const size_t work = hop_by_hop_strip_work() - before;
  EXPECT_TRUE(served.output.starts_with("HTTP/1.1 200 OK")) << served.output.substr(0, 200);
  ASSERT_EQ(upstream->requests, 1);
  EXPECT_EQ(upstream->header_count, 1u);  // Host alone is left
  // Each field is looked at a bounded number of times, each named option once per strip.
  EXPECT_LE(work, 10 * fields) << fields << " fields";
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
