#pragma once
// A fake upstream HTTP proxy on 127.0.0.1 that records the exact bytes of each CONNECT request
// head and answers as scripted: a reply head followed by a tunnel to the requested target, a
// reply head and then a close, a close before any reply, or a reply head sent in one write with
// bytes that then belong to the tunnel.

#include <cstdint>
#include <map>
#include <memory>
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
    // When not empty: each CONNECT target ("host:port", as requested) is tunnelled to 127.0.0.1
    // at the mapped port, and any other target is answered "502 Bad Gateway" and closed, so a
    // test can use public names while every byte stays on loopback.
    std::map<std::string, uint16_t> routes = {};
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
