#pragma once
// A cloud metadata service for tests, on 127.0.0.1: it answers each request by its method and
// target from a table of replies, written byte for byte as the test gives them (any status, raw
// header lines, byte order marks), can hold a reply before its head or in the middle of its body
// until the test releases it, and records every request it received, so a test can also check
// that none was sent.
//
//   auto stub = MetadataStub::start();
//   stub->reply("PUT", "/latest/api/token", {.body = "token"});
//   MetadataEndpoints endpoints{stub->host(), stub->host()};

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/loopback_server.hpp"

namespace kestro::testing {

class MetadataStub {
 public:
  struct Reply {
    unsigned status = 200;
    // Header lines as sent, each ending in "\r\n"; Content-Length is added after them.
    std::string header_lines{};
    std::string body{};
    bool hold_before_head = false;  // answer nothing until `release`
    bool hold_mid_body = false;     // send the head and the first half of the body, then hold
  };
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string header(std::string_view name) const;  // the first value, or ""
  };

  static std::unique_ptr<MetadataStub> start();
  ~MetadataStub();

  // "127.0.0.1:<port>"
  std::string host() const { return server_->authority(); }
  // The reply to `method` `target` (the exact request target, query included, or a prefix of it
  // followed by "*"). The latest matching reply is sent; unknown requests are answered 404.
  void reply(std::string method, std::string target, Reply reply);
  // Lets every held reply finish.
  void release();

  std::vector<Request> requests() const;
  // Waits until at least `count` requests have arrived; false after 10 s.
  bool wait_for_requests(size_t count) const;

 private:
  MetadataStub() = default;
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket& socket);
  boost::asio::awaitable<void> hold(boost::asio::ip::tcp::socket& socket);

  std::unique_ptr<LoopbackServer> server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::pair<std::pair<std::string, std::string>, Reply>> replies_;
  std::vector<Request> requests_;
  bool released_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> holds_;
};

}  // namespace kestro::testing
