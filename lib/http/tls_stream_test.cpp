// The client role of the TLS stream against a real OpenSSL server on loopback (Asio's stream on
// the server's own thread): verification, the peer's two kinds of close, reads that take every
// record that has arrived, writes in batches, cancellation, and the buffers an idle session keeps.

#include "http/tls_stream.hpp"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "testing/loopback_server.hpp"
#include "testing/ordered_bytes.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"
#include "testing/waiting.hpp"

namespace kestro::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kestro::testing::numbered_bytes;
using testing::LoopbackServer;
using testing::TestCa;
using ClientStream = TlsStream<tcp::socket>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A client context trusting `ca` alone, verifying the peer.
SSL_CTX* client_context(const TestCa& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio =
      BIO_new_mem_buf(ca.certificate_pem().data(), static_cast<int>(ca.certificate_pem().size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (ctx == nullptr || root == nullptr ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root) != 1) {
    throw std::runtime_error("cannot build the test client context");
  }
  X509_free(root);
  BIO_free(bio);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Reads and writes back what it reads until the client ends.
asio::awaitable<void> echo(LoopbackServer::TlsStream& s) {
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) co_return;
    auto [write_error, written] = co_await asio::async_write(s, asio::buffer(buffer, n), kAwait);
    if (write_error) co_return;
  }
}

class TlsClientStream : public ::testing::Test {
 protected:
  void TearDown() override {
    stream_.reset();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  // A server presenting a leaf of `server_ca` for `names`, with `handler` after its handshake.
  void serve(const TestCa& server_ca, const std::vector<std::string>& names,
             LoopbackServer::TlsHandler handler) {
    server_ = LoopbackServer::tls(testing::make_server_tls_context(server_ca.issue_for(names)),
                                  std::move(handler));
  }
  // A connected client stream (not yet handshaken) trusting `ca_`.
  ClientStream& connect() {
    ctx_ = client_context(ca_);
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    stream_ = std::make_unique<ClientStream>(std::move(socket), ctx_);
    return *stream_;
  }
  boost::system::error_code handshake() {
    return run(
        [](ClientStream& s) -> asio::awaitable<boost::system::error_code> {
          auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, kAwait);
          co_return ec;
        }(*stream_),
        "the handshake");
  }
  // A connected, handshaken client of `handler`, server and client naming "localhost".
  ClientStream& session(LoopbackServer::TlsHandler handler) {
    serve(ca_, {"localhost"}, std::move(handler));
    connect();
    SSL_set1_host(stream_->native_handle(), "localhost");
    auto ec = handshake();
    if (ec) throw std::runtime_error("handshake: " + ec.message());
    return *stream_;
  }

  template <class T>
  T run(asio::awaitable<T> task, std::string_view what) {
    auto future = testing::spawn_future(io_, std::move(task));
    return finish(future, what);
  }
  // Runs the test's io_context until `future` is ready.
  template <class T>
  T finish(std::future<T>& future, std::string_view what) {
    testing::wait_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, what,
        [&] {
          io_.restart();
          io_.run_one_for(std::chrono::milliseconds(20));
        });
    return future.get();
  }

  // One read of up to `size` bytes: its error and what it read.
  std::pair<boost::system::error_code, std::string> read_some(size_t size) {
    return run(
        [](ClientStream& s,
           size_t size) -> asio::awaitable<std::pair<boost::system::error_code, std::string>> {
          std::string out(size, '\0');
          auto [ec, n] = co_await s.async_read_some(asio::buffer(out), kAwait);
          out.resize(n);
          co_return std::pair{ec, std::move(out)};
        }(*stream_, size),
        "the client's read");
  }
  std::string read_exactly(size_t size) {
    return run(
        [](ClientStream& s, size_t size) -> asio::awaitable<std::string> {
          std::string out(size, '\0');
          auto [ec, n] = co_await asio::async_read(s, asio::buffer(out), kAwait);
          EXPECT_FALSE(ec) << ec.message();
          out.resize(n);
          co_return out;
        }(*stream_, size),
        "the client's reads");
  }
  void write_all(std::string_view bytes) {
    auto ec = run(
        [](ClientStream& s, std::string_view b) -> asio::awaitable<boost::system::error_code> {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), kAwait);
          co_return ec;
        }(*stream_, bytes),
        "the client's write");
    ASSERT_FALSE(ec) << ec.message();
  }
  // Waits until the client's socket holds at least `bytes` not yet read.
  void wait_for_arrival(size_t bytes) {
    testing::wait_until(
        [&] {
          int queued = 0;
          ::ioctl(stream_->next_layer().native_handle(), FIONREAD, &queued);
          return static_cast<size_t>(queued) >= bytes;
        },
        "the server's records to arrive");
  }

  TestCa ca_;
  asio::io_context io_;
  std::unique_ptr<LoopbackServer> server_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<ClientStream> stream_;
};

// The handshake verifies the chain and the name or address the client set; a refusal leaves the
// reason in the session's verify result, which the HTTP client's error text names.
TEST_F(TlsClientStream, HandshakeVerifiesTheChainAndTheNameOrAddress) {
  TestCa other("Another Test CA");
  struct Case {
    const char* what;
    const TestCa* server_ca;
    std::string certified;  // the server's certificate's one name
    std::string host;       // checked as a name, or as an address when it is one
    long verify;            // X509_V_OK: the handshake succeeds
  };
  const Case cases[] = {
      {"matching name", &ca_, "localhost", "localhost", X509_V_OK},
      {"matching address", &ca_, "127.0.0.1", "127.0.0.1", X509_V_OK},
      {"another name", &ca_, "localhost", "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"another address", &ca_, "127.0.0.1", "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"untrusted issuer", &other, "localhost", "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    serve(*c.server_ca, {c.certified}, echo);
    ClientStream& s = connect();
    if (c.host[0] >= '0' && c.host[0] <= '9') {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.native_handle()), c.host.c_str());
    } else {
      SSL_set1_host(s.native_handle(), c.host.c_str());
    }
    auto ec = handshake();
    EXPECT_EQ(SSL_get_verify_result(s.native_handle()), c.verify)
        << X509_verify_cert_error_string(SSL_get_verify_result(s.native_handle()));
    if (c.verify == X509_V_OK) {
      ASSERT_FALSE(ec) << ec.message();
      write_all("ping");
      EXPECT_EQ(read_exactly(4), "ping");
    } else {
      EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
      EXPECT_EQ(server_->wait_for_handshake_failures(1), 1u);
    }
  }
}

// The server's close_notify reads as the end of the stream; a connection closed without one as
// truncated, as Asio's stream reports them.
TEST_F(TlsClientStream, ThePeersCloseWithAndWithoutCloseNotify) {
  struct Case {
    const char* what;
    LoopbackServer::TlsHandler close;
    boost::system::error_code expected;
  };
  const Case cases[] = {
      {"close_notify",
       [](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
         co_await asio::async_write(s, asio::buffer(std::string_view("last")), kAwait);
         co_await s.async_shutdown(kAwait);
       },
       asio::error::eof},
      {"socket closed",
       [](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
         co_await asio::async_write(s, asio::buffer(std::string_view("last")), kAwait);
         s.next_layer().close();
       },
       asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    session(c.close);
    EXPECT_EQ(read_exactly(4), "last");
    auto [ec, bytes] = read_some(1024);
    EXPECT_EQ(ec, c.expected) << ec.message();
    EXPECT_EQ(bytes, "");
  }
}

// Records that have all arrived come out of one read; a transfer that fills the one-record buffer
// moves the session to the bulk buffer, and the idle release puts it back and frees the records'
// buffers.
TEST_F(TlsClientStream, OneReadTakesEveryRecordThatHasArrived) {
  constexpr size_t kRecords = 6, kRecord = 10000;
  const std::string sent = numbered_bytes(kRecords * kRecord);
  session([&sent](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
    // One write a record.
    for (size_t at = 0; at < sent.size(); at += kRecord) {
      co_await asio::async_write(s, asio::buffer(sent.data() + at, kRecord), kAwait);
    }
    co_await echo(s);
  });
  // With the TLS 1.3 overhead of each record (the session tickets come before them).
  wait_for_arrival(sent.size() + kRecords * 22);
  auto [ec, first] = read_some(256 * 1024);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(first.size(), sent.size()) << "one read took only part of what had arrived";
  EXPECT_TRUE(first == sent.substr(0, first.size()));
  EXPECT_TRUE(stream_->bulk_reads()) << "the first record filled the one-record buffer";

  // A megabyte echoed back arrives whole and in order through the bulk buffer.
  const std::string big = numbered_bytes(1024 * 1024 + 77);
  auto written = testing::spawn_future(
      io_, [](ClientStream& s, const std::string& b) -> asio::awaitable<boost::system::error_code> {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), kAwait);
        co_return ec;
      }(*stream_, big));
  const std::string back = read_exactly(big.size());
  EXPECT_TRUE(back == big) << "the echo came back out of order";
  auto write_error = finish(written, "the client's write");
  ASSERT_FALSE(write_error) << write_error.message();

  EXPECT_TRUE(stream_->holds_busy_buffers());
  stream_->release_idle_memory();
  EXPECT_FALSE(stream_->holds_busy_buffers());
  EXPECT_FALSE(stream_->bulk_reads());
  // The session goes on after the release.
  write_all("after");
  EXPECT_EQ(read_exactly(5), "after");
}

// A write takes at most a batch, gathered from the buffers of its sequence; `async_write` sends
// the rest in further batches, and everything arrives in order.
TEST_F(TlsClientStream, WritesGoInBatchesGatheredFromTheSequence) {
  session(echo);
  const std::string big = numbered_bytes(3 * ClientStream::kWriteBatch + 123);
  auto first = run(
      [](ClientStream& s, const std::string& b) -> asio::awaitable<size_t> {
        auto [ec, n] = co_await s.async_write_some(asio::buffer(b), kAwait);
        EXPECT_FALSE(ec) << ec.message();
        co_return n;
      }(*stream_, big),
      "the first write");
  EXPECT_EQ(first, ClientStream::kWriteBatch);
  write_all(std::string_view(big).substr(first));
  EXPECT_TRUE(read_exactly(big.size()) == big);

  const std::string parts[] = {"head;", numbered_bytes(20000), ";tail"};
  const std::array<asio::const_buffer, 3> sequence{asio::buffer(parts[0]), asio::buffer(parts[1]),
                                                   asio::buffer(parts[2])};
  auto gathered = run(
      [](ClientStream& s, const std::array<asio::const_buffer, 3>& b) -> asio::awaitable<size_t> {
        auto [ec, n] = co_await s.async_write_some(b, kAwait);
        EXPECT_FALSE(ec) << ec.message();
        co_return n;
      }(*stream_, sequence),
      "the gathered write");
  EXPECT_EQ(gathered, parts[0].size() + parts[1].size() + parts[2].size());
  EXPECT_EQ(read_exactly(gathered), parts[0] + parts[1] + parts[2]);
}

// Cancelling a read that waits for the socket ends it as aborted; the session goes on.
TEST_F(TlsClientStream, CancellingAPendingReadEndsItAndTheSessionGoesOn) {
  session(echo);
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> result;
  std::string buffer(1024, '\0');
  stream_->async_read_some(
      asio::buffer(buffer),
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](boost::system::error_code ec, size_t) { result = ec; }));
  io_.restart();
  io_.poll();
  ASSERT_FALSE(result.has_value()) << "the server has sent nothing";
  cancel.emit(asio::cancellation_type::terminal);
  testing::wait_until([&] { return result.has_value(); }, "the cancelled read to end",
                      [&] {
                        io_.restart();
                        io_.run_one_for(std::chrono::milliseconds(20));
                      });
  EXPECT_EQ(*result, asio::error::operation_aborted);
  write_all("still here");
  EXPECT_EQ(read_exactly(10), "still here");
}

}  // namespace
}  // namespace kestro::http
