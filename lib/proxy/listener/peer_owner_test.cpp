#include "proxy/listener/peer_owner.hpp"

#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "proxy/exchange/error.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint at(const char* address, uint16_t port) {
  return tcp::endpoint(asio::ip::make_address(address), port);
}

// The kernel's table as it writes it: titles, then one row per socket (slot, local and remote
// address, state, queues, timer, retransmits, uid, ...).
constexpr const char* kTitles =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
std::string row(const char* local, const char* remote, const char* uid) {
  return std::string("   0: ") + local + " " + remote +
         " 01 00000000:00000000 00:00000000 00000000  " + uid +
         "        0 4711 1 0 20 4 30 10 -1\n";
}

// The listener on 127.0.0.1:8000 and its client on 127.0.0.1:40000 ("0100007F:1F40" and
// "0100007F:9C40"); the client's socket is the row whose local end is the client's.
TEST(OwnerInProcTable, FindsTheClientSocketsRowAndNoOther) {
  const tcp::endpoint listener = at("127.0.0.1", 8000);
  const tcp::endpoint client = at("127.0.0.1", 40000);
  const tcp::endpoint listener6 = at("::1", 8000);
  const tcp::endpoint client6 = at("::1", 40000);
  const char* v6_listener = "00000000000000000000000001000000:1F40";
  const char* v6_client = "00000000000000000000000001000000:9C40";
  struct Case {
    const char* label;
    std::string table;
    bool v6;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"the client's row after the listening socket and the accepted one",
       std::string(kTitles) + row("0100007F:1F40", "00000000:0000", "1000") +
           row("0100007F:1F40", "0100007F:9C40", "1000") +
           row("0100007F:9C40", "0100007F:1F40", "1001"),
       false, 1001},
      {"only the accepted socket (the listener's end) is not the client's",
       std::string(kTitles) + row("0100007F:1F40", "0100007F:9C40", "1000"), false, std::nullopt},
      {"another client port of the same host",
       std::string(kTitles) + row("0100007F:9C41", "0100007F:1F40", "1001"), false, std::nullopt},
      {"the same client on another listener port",
       std::string(kTitles) + row("0100007F:9C40", "0100007F:1F41", "1001"), false, std::nullopt},
      {"rows that do not read as rows are passed over",
       std::string(kTitles) + "   1: 0100007F:9C40 0100007F:1F40 01\n\n" +
           row("0100007F:9C40", "0100007F:1F40", "not-a-uid") +
           row("0100007F:9C40", "0100007F:1F40", "1002"),
       false, 1002},
      {"the titles alone", kTitles, false, std::nullopt},
      {"nothing at all", "", false, std::nullopt},
      {"the first line is the titles, whatever it holds",
       row("0100007F:9C40", "0100007F:1F40", "1001"), false, std::nullopt},
      {"an IPv6 client on ::1",
       std::string(kTitles) + row(v6_listener, v6_client, "1000") +
           row(v6_client, v6_listener, "1003"),
       true, 1003},
  };
  for (const Case& c : cases) {
    std::istringstream table(c.table);
    std::optional<uid_t> owner = c.v6 ? owner_in_proc_table(table, listener6, client6)
                                      : owner_in_proc_table(table, listener, client);
    EXPECT_EQ(owner, c.owner) << c.label;
  }
}

// A real loopback connection: every lookup finds this process's user as the client's owner, and
// none finds a socket that is not there.
TEST(PeerSocketOwner, EachLookupFindsTheClientOfARealConnectionAndOnlyIt) {
  struct Lookup {
    const char* label;
    Result<uid_t> (*find)(const tcp::endpoint&, const tcp::endpoint&);
  };
  const Lookup lookups[] = {{"the socket table", peer_socket_owner},
                            {"socket diagnostics", peer_owner_by_netlink},
                            {"/proc", peer_owner_by_proc}};
  for (const char* address : {"127.0.0.1", "::1"}) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const tcp::endpoint bind_to = at(address, 0);
    acceptor.open(bind_to.protocol(), ec);
    if (!ec) acceptor.bind(bind_to, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec && std::string(address) == "::1") {
      GTEST_LOG_(INFO) << "no IPv6 loopback here: " << ec.message();
      continue;
    }
    ASSERT_FALSE(ec) << address << ": " << ec.message();
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    const tcp::endpoint local = accepted.local_endpoint();
    const tcp::endpoint peer = accepted.remote_endpoint();
    // A port of the same host that no socket of this connection has.
    const tcp::endpoint stranger(peer.address(), peer.port() == 1 ? 2 : 1);
    for (const Lookup& lookup : lookups) {
      SCOPED_TRACE(std::string(lookup.label) + " over " + address);
      Result<uid_t> owner = lookup.find(local, peer);
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, ::geteuid());
      Result<uid_t> none = lookup.find(local, stranger);
      ASSERT_FALSE(none);
      EXPECT_TRUE(none.error().is(ProxyError::PeerCheck));
      EXPECT_EQ(none.error().message(), "the client socket is not in the socket table");
    }
  }
}

}  // namespace
}  // namespace kestro::proxy
