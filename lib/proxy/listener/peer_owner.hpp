#pragma once
// Who owns the client end of a loopback TCP connection: the listener's same-user check and the
// login's callback server ask the kernel's socket table for the uid of the socket whose source is
// the peer and whose destination is the local end.

#include <istream>
#include <optional>

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace kestro::proxy {

// The uid owning the client socket of a loopback TCP connection, from the socket table
// (NETLINK_SOCK_DIAG, else /proc/net/tcp and tcp6).
Result<uid_t> peer_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& peer);

// Each lookup on its own: the socket diagnostics (`peer_socket_owner` tries it first), and the
// /proc table.
Result<uid_t> peer_owner_by_netlink(const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& peer);
Result<uid_t> peer_owner_by_proc(const boost::asio::ip::tcp::endpoint& local,
                                 const boost::asio::ip::tcp::endpoint& peer);

// The uid column of the client socket's row in the text of /proc/net/tcp (or tcp6, for IPv6
// ends): the row whose local address is `peer` and whose remote address is `local`. The first
// line (the column titles) and rows that do not read as a row are passed over; none when no row
// is the client socket's.
std::optional<uid_t> owner_in_proc_table(std::istream& table,
                                         const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& peer);

}  // namespace kestro::proxy
