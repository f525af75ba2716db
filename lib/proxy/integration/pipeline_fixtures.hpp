#pragma once
// What the whole-proxy request tests share: loopback echo servers (plain HTTP and HTTPS with the
// test CA), an upstream that holds its requests, a directive for one of them, the pipeline's
// collaborators, and curl through the in-process proxy.

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "proxy/testing/directives.hpp"
#include "proxy/testing/harness.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace kestro::proxy::testing {

// Every credential value of these tests starts with the canary; no log line may show it.
inline constexpr std::string_view kCanary = "CANARY-7f1e";

// The echo's answer: the request line, the headers in order, a blank line, then the body.
inline kestro::testing::HttpResponse echo(const kestro::testing::HttpRequest& request) {
  std::string text =
      fmt::format("{} {}\n", std::string(request.method_string()), std::string(request.target()));
  for (const auto& field : request) {
    text += fmt::format("{}: {}\n", std::string(field.name_string()), std::string(field.value()));
  }
  text += "\n";
  text += request.body();
  auto response = kestro::testing::text_response(200, std::move(text));
  response.set("x-upstream", "echo");
  response.set("keep-alive", "timeout=5");
  return response;
}

inline std::unique_ptr<kestro::testing::LoopbackServer> plain_echo() {
  return kestro::testing::LoopbackServer::plain(
      [](boost::asio::ip::tcp::socket& s) -> boost::asio::awaitable<void> {
        co_await kestro::testing::serve_http(s, echo);
      });
}

inline std::unique_ptr<kestro::testing::LoopbackServer> tls_echo(
    const kestro::testing::TestCa& ca) {
  auto leaf = ca.issue_for({"localhost", "127.0.0.1"});
  return kestro::testing::LoopbackServer::tls(
      kestro::testing::make_server_tls_context(leaf),
      [](kestro::testing::LoopbackServer::TlsStream& s) -> boost::asio::awaitable<void> {
        co_await kestro::testing::serve_http(s, echo);
      });
}

// A loopback upstream that holds each of its `count` requests ("GET /item/N") until the test
// releases it, then answers 200 "ok"; over TLS with a leaf of `ca` (for localhost and 127.0.0.1)
// when one is given.
class HeldUpstream {
 public:
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit HeldUpstream(size_t count, const kestro::testing::TestCa* ca = nullptr) {
    for (size_t i = 0; i < count; ++i) {
      gates_.push_back(std::make_shared<Gate>(gate_io_.get_executor(), 1));
    }
    if (ca) {
      server_ = kestro::testing::LoopbackServer::tls(
          kestro::testing::make_server_tls_context(ca->issue_for({"localhost", "127.0.0.1"})),
          [this](kestro::testing::LoopbackServer::TlsStream& s) { return serve(s); });
    } else {
      server_ = kestro::testing::LoopbackServer::plain(
          [this](boost::asio::ip::tcp::socket& s) { return serve(s); });
    }
  }
  ~HeldUpstream() {
    for (auto& gate : gates_) gate->close();
    server_.reset();
  }
  HeldUpstream(const HeldUpstream&) = delete;
  HeldUpstream& operator=(const HeldUpstream&) = delete;

  uint16_t port() const { return server_->port(); }
  size_t arrived() const { return arrived_.load(); }
  void release(size_t index) { gates_[index]->try_send(boost::system::error_code{}); }

 private:
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& stream) {
    namespace asio = boost::asio;
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const size_t at = head.find("/item/");
    if (at == std::string::npos) co_return;
    const size_t index = std::stoul(head.substr(at + 6));
    if (index >= gates_.size()) co_return;
    arrived_.fetch_add(1);
    auto [closed] = co_await gates_[index]->async_receive(asio::as_tuple(asio::use_awaitable));
    if (closed) co_return;
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(stream, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
  }

  boost::asio::io_context gate_io_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::atomic<size_t> arrived_{0};
  std::unique_ptr<kestro::testing::LoopbackServer> server_;
};

// A directive for the server on `port` whose inject record is `inject_http` (a JSON object);
// `connect` is added to the filters as it stands (", \"connect\": {...}").
inline std::string directive_json(uint16_t port, bool tls, std::string_view inject_http,
                                  std::string_view connect = "") {
  return fmt::format(R"({{
    "version": "1.0.0", "id": "dir-1", "resourceSetId": "rs-1",
    "issuedAt": "2026-12-15T03:00:00Z", "expirationTime": "2026-12-15T04:00:00Z",
    "targetWorkload": {{
      "id": "wl-1",
      "serviceEndpoint": {{"transportProtocol": "TCP", "host": "localhost", "port": {},
                          "tls": {}}},
      "action": "forward",
      "filters": {{"inject": {{"http": {}}}{}}}
    }}
  }})",
                     port, tls ? "true" : "false", inject_http, connect);
}

// The real upstream, trusting `ca` alone and reaching everything directly.
inline HttpUpstreamOptions upstream_trusting(const kestro::testing::TestCa& ca) {
  HttpUpstreamOptions options;
  options.extra_root_pems = {ca.certificate_pem()};
  options.platform_roots = false;
  options.proxy_matcher = [] { return http::ProxyMatcher(); };
  return options;
}

inline PipelineConfig pipeline(
    HttpUpstreamOptions upstream,
    std::optional<directive::AgentProxyDirective> directive = std::nullopt,
    std::map<std::string, std::string> credentials = {},
    std::shared_ptr<const ClientTlsKeyPair> key_pair = nullptr) {
  PipelineConfig c;
  c.real_upstream = std::move(upstream);
  c.directive = std::move(directive);
  c.credentials = std::move(credentials);
  c.client_tls_key_pair = std::move(key_pair);
  return c;
}

// A curl command line through the proxy on `proxy_port`; its standard error joins the output.
inline std::string curl(uint16_t proxy_port, const std::string& args) {
  return fmt::format("curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:{} {} 2>&1",
                     proxy_port, args);
}

inline std::string write_temp(const kestro::testing::TempDir& dir, const std::string& name,
                              const std::string& bytes) {
  auto path = (dir.path() / name).string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace kestro::proxy::testing
