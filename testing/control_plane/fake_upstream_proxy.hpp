#pragma once
// A fake upstream HTTP proxy on 127.0.0.1 that records the exact bytes of each CONNECT request
// head and answers as scripted: a reply head followed by a tunnel to the requested target, a
// reply head and then a close, a close before any reply, or a reply head sent in one write with
// bytes that then belong to the tunnel.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestro::testing {

class FakeUpstreamProxy {
 public:
  enum class Mode { Tunnel, ReplyAndClose, CloseBeforeReply };
  struct Script {
    Mode mode = Mode::Tunnel;
    std::string reply_head = "HTTP/1.1 200 Connection established\r\n\r\n";
    std::string extra_bytes;  // written with the head, in the same write
    // When set, tunnels go to 127.0.0.1 on the port this gives for the CONNECT target (host
    // without brackets, port), and a target it gives none for is answered "403 Forbidden" and
    // closed; nothing is resolved. Unset: the target is resolved and connected to.
    std::function<std::optional<uint16_t>(std::string_view host, std::string_view port)> route;
  };

  FakeUpstreamProxy() : FakeUpstreamProxy(Script()) {}
  explicit FakeUpstreamProxy(Script script);
  ~FakeUpstreamProxy();

  uint16_t port() const { return port_; }
  void set_script(Script script);
  // The request heads received, in order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kestro::testing
