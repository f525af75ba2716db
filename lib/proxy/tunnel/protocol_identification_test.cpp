#include "proxy/tunnel/protocol_identification.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

namespace kestro::proxy {
namespace {

using P = IdentifiedProtocol;

TEST(ClientBytesStrategy, Table) {
  struct Case {
    std::string bytes;
    P expected;
  };
  std::vector<Case> cases = {
      {"GET ", P::Http},
      {"GET /x H", P::Http},
      {"PUT ", P::Http},
      {"PUT /a", P::Http},
      {"POST", P::Unidentified},
      {"POST ", P::Http},
      {"HEAD /", P::Http},
      {"DELETE", P::Unidentified},
      {"DELETE ", P::Http},
      {"TRACE ", P::Http},
      {"PATCH /", P::Http},
      {"CONNECT ", P::Http},
      {"CONNECT", P::Unidentified},
      {"OPTIONS ", P::Unidentified},
      {"get / HT", P::Unidentified},
      {std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8), P::Postgres},
      {std::string("\x00\x00\x00\x10\x00\x03\x00\x00", 8), P::Postgres},
      {std::string("\x00\x00\x00\x10\x04\xd2\x16\x2e", 8), P::Postgres},
      {std::string("\x00\x00\x00\x08\x04\xd2\x16", 7), P::Unidentified},
      {std::string("\x00\x00\x00\x10\x00\x02\x00\x00", 8), P::Unidentified},
      {"*3\r\n", P::Redis},
      {"*1\r\n$4\r\n", P::Redis},
      {"*", P::Unidentified},
      {"*a", P::Unidentified},
      {"+OK", P::Unidentified},
      {"", P::Unidentified},
  };
  ClientBytesStrategy strategy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(strategy.try_identify(c.bytes), c.expected);
  }
  EXPECT_EQ(event_name(P::Redis), "redis");
  EXPECT_EQ(event_name(P::Postgres), "postgres");
  EXPECT_EQ(event_name(P::Http), "http");
  EXPECT_EQ(event_name(P::Mysql), "mysql");
  EXPECT_FALSE(event_name(P::Unidentified));
}

TEST(MySqlGreetingStrategy, Table) {
  MySqlGreetingStrategy strategy;
  EXPECT_EQ(strategy.try_identify(std::string("\x4a\x00\x00\x00\x0a", 5)), P::Mysql);
  EXPECT_EQ(strategy.try_identify(std::string("\x4a\x00\x00\x00\x0a"
                                              "8.0.",
                                              8)),
            P::Mysql);
  EXPECT_EQ(strategy.try_identify(std::string("\x4a\x00\x00\x01\x0a", 5)), P::Unidentified);
  EXPECT_EQ(strategy.try_identify(std::string("\x4a\x00\x00\x00\x09", 5)), P::Unidentified);
  EXPECT_EQ(strategy.try_identify(std::string("\x4a\x00\x00\x00", 4)), P::Unidentified);
}

// A connected TCP pair on loopback.
struct Pair {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  boost::asio::ip::tcp::socket near{io};
  boost::asio::ip::tcp::socket far{io};
  Pair() {
    far.connect(acceptor.local_endpoint());
    near = acceptor.accept();
  }
};

TEST(IdentifyProtocol, OneShotReadIsReplayedAndNeverWaits) {
  Pair pair;
  ReplayStream silent(pair.near, "");
  EXPECT_EQ(identify_protocol(silent, ClientBytesStrategy{}),
            P::Unidentified);  // nothing there yet
  EXPECT_TRUE(silent.pending().empty());

  Pair sent;
  boost::asio::write(sent.far, boost::asio::buffer(std::string("GET /index.html HTTP/1.1\r\n")));
  ReplayStream client(sent.near, "");
  // Wait until the bytes have arrived, as they would have in a pipelined CONNECT.
  client.socket().wait(boost::asio::socket_base::wait_read);
  EXPECT_EQ(identify_protocol(client, ClientBytesStrategy{}), P::Http);
  EXPECT_EQ(client.pending(), "GET /ind");
  char buf[64];
  size_t n = 0;
  client.async_read_some(boost::asio::buffer(buf),
                         [&](boost::system::error_code, size_t got) { n = got; });
  sent.io.run();
  EXPECT_EQ(std::string(buf, n), "GET /ind");  // replayed first, unchanged

  // Bytes that came with the CONNECT head are the ones looked at.
  Pair leftover;
  ReplayStream redis(leftover.near, "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(identify_protocol(redis, ClientBytesStrategy{}), P::Redis);
  EXPECT_EQ(redis.pending(), "*1\r\n$4\r\nPING\r\n");
}

}  // namespace
}  // namespace kestro::proxy
