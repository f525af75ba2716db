// The HTTP client reading a server's answer: any bytes, served by a loopback peer to a request
// sent with `Client::send`, the body read to its end as callers read it. The first byte picks the
// request (bit 0: HEAD instead of GET; bit 1: a body limit of 256 bytes; bit 2: the body read as
// text through its charset); the rest is what the server sends.
//
// A response that arrives is a final one (never an interim 1xx), its fields are names and
// values a header map accepts (no CR, LF or NUL), and its body keeps within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/client.hpp"
#include "testing/fuzz_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro;

asio::awaitable<int> fetch(uint16_t port, uint8_t flags) {
  http::ClientSettings settings;
  settings.platform_roots = false;
  settings.proxy = http::ProxyMatcher();  // direct: the peer is on loopback
  settings.user_agent = "fuzz";
  auto client = http::Client::create(std::move(settings));
  if (!client) std::abort();
  http::ClientRequest request;
  request.method = (flags & 1) != 0 ? "HEAD" : "GET";
  auto url = url::Url::parse("http://127.0.0.1:" + std::to_string(port) + "/resource?q=1");
  if (!url) std::abort();
  request.url = std::move(*url);
  if ((flags & 2) != 0) request.body_limit = 256;
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return 0;
  const uint16_t status = response->head.status;
  if (status >= 100 && status < 200 && status != 101) std::abort();
  for (const auto& field : response->head.headers.entries()) {
    if (!http::is_token(field.name) || !http::has_no_cr_lf_nul(field.value)) {
      std::abort();
    }
  }
  if ((flags & 4) != 0) {
    auto text = co_await http::read_text(*response);
    (void)text;
  } else {
    auto body = co_await http::collect_body(*response->body);
    if (body && (flags & 2) != 0 && body->data.size() > 256) std::abort();
    if (body && (flags & 1) != 0 && !body->data.empty()) std::abort();
  }
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  return kestro::testing::answer_one_connection<int>(
      std::move(reply), [flags](uint16_t port) { return fetch(port, flags); });
}
