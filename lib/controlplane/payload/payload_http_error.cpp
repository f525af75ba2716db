#include "controlplane/payload/payload_http_error.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "base/unicode.hpp"
#include "http/status.hpp"

namespace kestro::controlplane {

std::string_view first_scalar_values(std::string_view text, size_t count) noexcept {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n)
    at += unicode::decode_utf8(text, at).length;
  return text.substr(0, at);
}

Error unsuccessful_response_error(std::string_view label, std::string_view url,
                                  std::string_view status, std::string_view body_text) {
  return Error(PayloadError::UnsuccessfulResponse,
               fmt::format("{} {}: {}, body: {}", label, url, status,
                           first_scalar_values(body_text, kErrorBodyExcerptLength)));
}

boost::asio::awaitable<Error> read_oidc_response_text(std::string_view label, std::string url,
                                                      http::Response& response) {
  std::string status = http::status_text(response.head.status);
  auto text = co_await http::read_text(response);
  co_return unsuccessful_response_error(label, url, status, text ? *text : std::string());
}

boost::asio::awaitable<Result<std::string>> send_and_read_text(http::Client& client,
                                                               http::ClientRequest request,
                                                               uint64_t timeout_ms) {
  std::string url = request.url.href();
  auto exchange = [](http::Client& client, http::ClientRequest request,
                     std::string url) -> boost::asio::awaitable<Result<std::string>> {
    auto response = co_await client.send(std::move(request));
    if (!response)
      co_return fail(PayloadError::MetadataFetch, format_error_chain(response.error()));
    uint16_t status = response->head.status;
    if (status < 200 || status > 299) {
      co_return fail(PayloadError::MetadataFetch,
                     fmt::format("Non-success status code ({}) while accessing metadata URL: {}",
                                 status, url));
    }
    co_return co_await http::read_text(*response);
  };
  auto result = co_await with_timeout(*client.settings().clocks, Duration::from_millis(timeout_ms),
                                      exchange(client, std::move(request), url));
  if (!result) {
    co_return fail(
        PayloadError::MetadataFetch,
        fmt::format("timed out after {} ms while accessing metadata URL: {}", timeout_ms, url));
  }
  co_return std::move(*result);
}

}  // namespace kestro::controlplane
