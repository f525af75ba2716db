// A decrypted tunnel's serving over its TLS session (the tool's side of the interception), built
// here; the tunnel makes the session and parks the connection (proxy/tunnel/connect.cpp).
#include "proxy/http1/http1_server_impl.hpp"

#include "http/tls_stream.hpp"
#include "proxy/exchange/streams.hpp"

namespace kestro::proxy {

template class Http1Connection<http::TlsStream<ReplayStream>>;
// The wait between requests, which the session's own tests drive alone.
template boost::asio::awaitable<boost::system::error_code> detail::wait_for_bytes(
    http::TlsStream<ReplayStream>& stream, boost::beast::flat_buffer& buffer);

}  // namespace kestro::proxy
