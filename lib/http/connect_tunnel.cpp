#include "http/connect_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/status.hpp"
#include "http/uri.hpp"

namespace kestro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<Result<TunnelReply>> connect_tunnel(asio::ip::tcp::socket& socket,
                                                    std::string_view target) {
  auto uri = RequestUri::parse(target);
  if (!uri || uri->form() != UriForm::Authority) {
    co_return fail(TunnelError::InvalidTarget,
                   "could not build HTTP CONNECT request: invalid authority");
  }
  std::string head;
  head.reserve(40 + 2 * target.size());
  head.append("CONNECT ")
      .append(target)
      .append(" HTTP/1.1\r\nhost: ")
      .append(target)
      .append("\r\n\r\n");
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) {
    co_return fail(TunnelError::Send,
                   "unable to send HTTP CONNECT request: " + write_error.message());
  }
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> parser;
  parser.header_limit(16 * 1024);
  parser.skip(true);  // a reply to CONNECT has no body that belongs to the exchange
  auto [read_error, read] = co_await beast::http::async_read_header(
      socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (read_error) {
    co_return fail(TunnelError::Send,
                   "unable to send HTTP CONNECT request: " + read_error.message());
  }
  auto status = static_cast<uint16_t>(parser.get().result_int());
  if (status < 200 || status > 299) {
    co_return fail(TunnelError::Status,
                   "non-success status from HTTP CONNECT request: " + status_text(status));
  }
  TunnelReply reply;
  reply.status = status;
  auto rest = buffer.data();
  reply.early_data.assign(static_cast<const char*>(rest.data()), rest.size());
  co_return reply;
}

}  // namespace kestro::http
