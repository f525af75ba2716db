// The intercepted session's stream between requests: an idle connection waits without a read
// buffer, and what the session already holds ends the wait at once. A real TLS client (Asio's
// stream over OpenSSL) on loopback; each client write is a record of its own.

#include "http/tls_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "proxy/exchange/streams.hpp"
#include "proxy/http1/http1_server.hpp"
#include "testing/ordered_bytes.hpp"
#include "testing/test_ca.hpp"
#include "testing/waiting.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kestro::testing::numbered_bytes;
using ClientStream = asio::ssl::stream<tcp::socket>;
// The server role over the replaying stream, as an intercepted session runs.
using TlsServerStream = http::TlsStream<ReplayStream>;

// A server context for `localhost` from a test CA.
SSL_CTX* make_server_context() {
  static kestro::testing::TestCa ca("Kestro TLS Stream Test CA");
  static auto leaf = ca.issue_for({"localhost"});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* chain = BIO_new_mem_buf(leaf.chain_pem.data(), static_cast<int>(leaf.chain_pem.size()));
  X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (ctx == nullptr || cert == nullptr || key == nullptr ||
      SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("cannot build the test server context");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(chain);
  BIO_free(key_bio);
  return ctx;
}

// A connected pair on loopback, the server's session handshaken.
class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ctx_ = make_server_context();
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_ = std::make_unique<ClientStream>(io_, client_ctx_);
    client_->next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(server_socket_);
    server_ = std::make_unique<TlsServerStream>(ReplayStream(server_socket_, ""), server_ctx_);
    bool server_done = false, client_done = false;
    boost::system::error_code server_error, client_error;
    server_->async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code ec) {
      server_error = ec;
      server_done = true;
    });
    client_->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
      client_error = ec;
      client_done = true;
    });
    run_until([&] { return server_done && client_done; }, "the handshake");
    ASSERT_FALSE(server_error) << server_error.message();
    ASSERT_FALSE(client_error) << client_error.message();
  }
  void TearDown() override { SSL_CTX_free(server_ctx_); }

  template <class Done>
  void run_until(Done done, std::string_view what) {
    kestro::testing::wait_until(done, what, [&] {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    });
  }

  // Sends `text` as one record.
  void client_send(std::string_view text) {
    bool sent = false;
    asio::async_write(*client_, asio::buffer(text), [&](boost::system::error_code ec, size_t) {
      ASSERT_FALSE(ec) << ec.message();
      sent = true;
    });
    run_until([&] { return sent; }, "the client's write");
  }

  // Starts `wait_for_bytes` on `buffer`; `result` is set when it completes.
  void start_wait(boost::beast::flat_buffer& buffer,
                  std::optional<boost::system::error_code>& result) {
    asio::co_spawn(io_, wait_into(*server_, buffer, result), asio::detached);
  }
  static asio::awaitable<void> wait_into(TlsServerStream& stream, boost::beast::flat_buffer& buffer,
                                         std::optional<boost::system::error_code>& result) {
    result = co_await detail::wait_for_bytes(stream, buffer);
  }

  std::string read_some(size_t size) {
    std::string out(size, '\0');
    std::optional<size_t> got;
    server_->async_read_some(asio::buffer(out), [&](boost::system::error_code ec, size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      got = n;
    });
    run_until([&] { return got.has_value(); }, "the server's read");
    out.resize(*got);
    return out;
  }

  asio::io_context io_;
  asio::ssl::context client_ctx_{asio::ssl::context::tls_client};
  SSL_CTX* server_ctx_ = nullptr;
  tcp::socket server_socket_{io_};
  std::unique_ptr<ClientStream> client_;
  std::unique_ptr<TlsServerStream> server_;
};

// Between requests the connection waits for the next one's first byte with no read buffer at
// all; a request that comes in two records is read whole, and the client's close_notify ends a
// later wait as the end of the stream.
TEST_F(SessionPair, AnIdleConnectionWaitsWithoutABufferAndReadsARequestSentInPieces) {
  boost::beast::flat_buffer buffer(64 * 1024);
  std::optional<boost::system::error_code> waited;
  start_wait(buffer, waited);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(waited.has_value()) << "nothing was sent";
  EXPECT_EQ(buffer.capacity(), 0u) << "an idle connection holds no read buffer";

  client_send("GET /first HT");
  run_until([&] { return waited.has_value(); }, "the first byte of the request");
  ASSERT_FALSE(*waited) << waited->message();
  std::string request = boost::beast::buffers_to_string(buffer.data());
  EXPECT_EQ(request, "GET /first HT");
  client_send("TP/1.1\r\nHost: localhost\r\n\r\n");
  request += read_some(1024);
  EXPECT_EQ(request, "GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n");

  boost::beast::flat_buffer next(64 * 1024);
  std::optional<boost::system::error_code> closed;
  start_wait(next, closed);
  // The client's shutdown sends its close_notify, then waits for ours, which never comes.
  bool shut = false;
  client_->async_shutdown([&](boost::system::error_code) { shut = true; });
  run_until([&] { return closed.has_value(); }, "the wait to see the close");
  EXPECT_EQ(*closed, asio::error::eof);
  client_->next_layer().close();
  run_until([&] { return shut; }, "the client's shutdown to end");
}

// Bytes the session has already decrypted (a read took part of a record) are there without the
// socket: the wait completes at once, although nothing more will arrive.
TEST_F(SessionPair, AWaitEndsAtOnceForBytesTheSessionAlreadyHolds) {
  client_send("hello world");
  EXPECT_EQ(read_some(5), "hello");
  std::optional<boost::system::error_code> waited;
  server_->async_wait(asio::socket_base::wait_read,
                      [&](boost::system::error_code ec) { waited = ec; });
  run_until([&] { return waited.has_value(); }, "the wait on the held bytes");
  EXPECT_FALSE(*waited) << waited->message();
  EXPECT_EQ(read_some(64), " world");

  std::optional<boost::system::error_code> unsupported;
  server_->async_wait(asio::socket_base::wait_write,
                      [&](boost::system::error_code ec) { unsupported = ec; });
  run_until([&] { return unsupported.has_value(); }, "the refused wait");
  EXPECT_EQ(*unsupported, asio::error::operation_not_supported);
}

// A write far larger than the socket takes while the client reads nothing: the records sealed in
// batches go out as the client drains them, none lost or sent twice, and the write completes
// with all of it.
TEST_F(SessionPair, ALargeWriteTheSocketCannotTakeAtOnceArrivesWhole) {
  const std::string body = numbered_bytes(8 * 1024 * 1024 + 12345);
  std::optional<boost::system::error_code> written;
  size_t written_bytes = 0;
  asio::async_write(*server_, asio::buffer(body), [&](boost::system::error_code ec, size_t n) {
    written = ec;
    written_bytes = n;
  });
  io_.restart();
  io_.poll();
  EXPECT_FALSE(written.has_value()) << "the client has read nothing yet";

  std::string received;
  std::string chunk(256 * 1024, '\0');
  std::optional<boost::system::error_code> read_error;
  std::function<void()> read_more = [&] {
    client_->async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
      received.append(chunk.data(), n);
      if (ec) {
        read_error = ec;
      } else if (received.size() < body.size()) {
        read_more();
      }
    });
  };
  read_more();
  run_until([&] { return written.has_value() && received.size() >= body.size(); },
            "the write and the client's reads");
  ASSERT_FALSE(*written) << written->message();
  EXPECT_EQ(written_bytes, body.size());
  EXPECT_FALSE(read_error.has_value()) << read_error->message();
  ASSERT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body) << "the bytes arrived out of order";
}

// The room a write seals its records into follows the write: a small answer takes a small block,
// a large one no more than its batch's records, and the room goes when the connection waits idle.
TEST_F(SessionPair, AWriteKeepsRoomForItsOwnRecordsOnly) {
  struct Case {
    size_t bytes;
    size_t most_room;
  };
  for (const Case& c :
       {Case{200, 1024}, Case{16 * 1024, 17 * 1024},
        Case{TlsServerStream::kWriteBatch, TlsServerStream::kWriteBatch + 1024},
        Case{3 * TlsServerStream::kWriteBatch, TlsServerStream::kWriteBatch + 1024}}) {
    SCOPED_TRACE(c.bytes);
    const std::string body = numbered_bytes(c.bytes);
    std::optional<boost::system::error_code> written;
    size_t most_seen = 0;
    std::string received;
    std::string chunk(256 * 1024, '\0');
    std::function<void()> read_more = [&] {
      client_->async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
        received.append(chunk.data(), n);
        if (!ec && received.size() < body.size()) read_more();
      });
    };
    read_more();
    // One write at a time, as the serving loop writes, the room read after each.
    std::function<void(size_t)> write_from = [&](size_t at) {
      server_->async_write_some(asio::buffer(body.data() + at, body.size() - at),
                                [&, at](boost::system::error_code ec, size_t n) {
                                  most_seen = std::max(most_seen, server_->sealed_capacity());
                                  if (ec || at + n >= body.size()) {
                                    written = ec;
                                  } else {
                                    write_from(at + n);
                                  }
                                });
    };
    write_from(0);
    run_until([&] { return written.has_value() && received.size() >= body.size(); },
              "the writes and the client's reads");
    ASSERT_FALSE(*written) << written->message();
    EXPECT_TRUE(received == body);
    EXPECT_GT(most_seen, 0u);
    EXPECT_LE(most_seen, c.most_room);

    // Waiting for the next request frees the room.
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> waited;
    start_wait(buffer, waited);
    io_.restart();
    io_.poll();
    EXPECT_LT(server_->sealed_capacity(), 64u);
    client_send("next");
    run_until([&] { return waited.has_value(); }, "the wait for the next request");
    ASSERT_FALSE(*waited) << waited->message();
  }
}

// Records already taken from the socket fill one read, not one read each; the client's
// close_notify behind them still reads as the end, after the last byte.
TEST_F(SessionPair, OneReadTakesTheRecordsAlreadyArrived) {
  const std::string sent = numbered_bytes(6 * 10000);
  for (size_t at = 0; at < sent.size(); at += 10000) client_send(sent.substr(at, 10000));
  bool shut = false;
  client_->async_shutdown([&](boost::system::error_code) { shut = true; });
  std::string first = read_some(64 * 1024);
  EXPECT_GT(first.size(), 10000u) << "one record a read";
  std::string received = first;
  std::optional<boost::system::error_code> end;
  while (!end) {
    std::string out(64 * 1024, '\0');
    std::optional<size_t> got;
    server_->async_read_some(asio::buffer(out), [&](boost::system::error_code ec, size_t n) {
      if (ec) end = ec;
      got = n;
    });
    run_until([&] { return got.has_value(); }, "the server's read");
    received.append(out.data(), *got);
  }
  EXPECT_EQ(*end, asio::error::eof);
  EXPECT_TRUE(received == sent) << received.size() << " bytes of " << sent.size();
  client_->next_layer().close();
  run_until([&] { return shut; }, "the client's shutdown to end");
}

}  // namespace
}  // namespace kestro::proxy
