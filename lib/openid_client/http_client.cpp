#include "openid_client/http_client.hpp"

#include "http/body.hpp"
#include "openid_client/errors.hpp"
#include "url/url.hpp"

namespace kestro::openid_client {

namespace asio = boost::asio;

Result<std::shared_ptr<OpenIdHttpClient>> OpenIdHttpClient::create(std::string user_agent,
                                                                   http::ClientSettings base) {
  base.user_agent = std::move(user_agent);
  base.redirects = http::RedirectPolicy::none();
  base.connect_timeout.reset();
  base.total_timeout.reset();
  auto client = http::Client::create(std::move(base));
  if (!client) return pass_error(client);
  return std::shared_ptr<OpenIdHttpClient>(new OpenIdHttpClient(std::move(*client)));
}

asio::awaitable<Result<OpenIdHttpResponse>> OpenIdHttpClient::call(
    OpenIdHttpRequest request) const {
  auto url = url::Url::parse(request.url);
  if (!url) {
    co_return std::unexpected(Error::with_context(
        OpenIdClientError::Transport, "Request failed: invalid URL", std::move(url.error())));
  }
  http::ClientRequest out;
  out.method = std::move(request.method);
  out.url = std::move(*url);
  out.headers = std::move(request.headers);
  out.body = std::move(request.body);
  auto response = co_await client_->send(std::move(out));
  if (!response) {
    co_return std::unexpected(Error::with_context(OpenIdClientError::Transport, "Request failed",
                                                  std::move(response.error())));
  }
  auto body = co_await http::collect_body(*response->body);
  if (!body) {
    co_return std::unexpected(Error::with_context(OpenIdClientError::Transport, "Request failed",
                                                  std::move(body.error())));
  }
  OpenIdHttpResponse result;
  result.status = response->head.status;
  result.headers = std::move(response->head.headers);
  result.body = std::move(body->data);
  co_return result;
}

}  // namespace kestro::openid_client
