#include "proxy/listener/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "proxy/exchange/error.hpp"

namespace kestro::proxy {

using boost::asio::ip::tcp;

namespace {

void put_address(const boost::asio::ip::address& a, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), 16);
  }
}

// "0100007F:1F90" in /proc/net/tcp: the address as the kernel's 32-bit words in host order.
std::string proc_address(const tcp::endpoint& e) {
  std::string out;
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    uint32_t word;
    std::memcpy(&word, b.data(), 4);
    out = fmt::format("{:08X}", word);
  } else {
    auto b = e.address().to_v6().to_bytes();
    for (int i = 0; i < 4; ++i) {
      uint32_t word;
      std::memcpy(&word, b.data() + 4 * i, 4);
      out += fmt::format("{:08X}", word);
    }
  }
  return fmt::format("{}:{:04X}", out, e.port());
}

}  // namespace

Result<uid_t> peer_owner_by_netlink(const tcp::endpoint& local, const tcp::endpoint& peer) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(ProxyError::PeerCheck, "no socket diagnostics");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The client's socket: its source is the peer, its destination this listener.
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  put_address(peer.address(), message.request.id.idiag_src);
  put_address(local.address(), message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    ::close(fd);
    return fail(ProxyError::PeerCheck, "socket diagnostics request failed");
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  if (n <= 0) return fail(ProxyError::PeerCheck, "socket diagnostics gave no answer");
  // The messages of the reply, each checked to lie whole within what was received.
  const size_t received = static_cast<size_t>(n);
  for (size_t offset = 0; received - offset >= sizeof(nlmsghdr);) {
    auto* h = reinterpret_cast<nlmsghdr*>(reply + offset);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - offset) break;
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(diag->idiag_uid);
    }
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
    offset += NLMSG_ALIGN(h->nlmsg_len);
  }
  return fail(ProxyError::PeerCheck, "the client socket is not in the socket table");
}

std::optional<uid_t> owner_in_proc_table(std::istream& table, const tcp::endpoint& local,
                                         const tcp::endpoint& peer) {
  const std::string want_local = proc_address(peer);
  const std::string want_remote = proc_address(local);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    uid_t uid;
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (l == want_local && r == want_remote) return uid;
  }
  return std::nullopt;
}

Result<uid_t> peer_owner_by_proc(const tcp::endpoint& local, const tcp::endpoint& peer) {
  const char* table = peer.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return fail(ProxyError::PeerCheck, fmt::format("cannot read {}", table));
  std::optional<uid_t> owner = owner_in_proc_table(in, local, peer);
  if (!owner) return fail(ProxyError::PeerCheck, "the client socket is not in the socket table");
  return *owner;
}

Result<uid_t> peer_socket_owner(const tcp::endpoint& local, const tcp::endpoint& peer) {
  auto owner = peer_owner_by_netlink(local, peer);
  if (owner) return owner;
  return peer_owner_by_proc(local, peer);
}

}  // namespace kestro::proxy
