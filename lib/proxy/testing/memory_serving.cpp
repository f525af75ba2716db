// The HTTP/1.1 serving over the in-memory stream, built once for the tests and benchmarks that
// drive it. The fuzz targets, built without this library, instantiate it in their own file.
#include "proxy/http1/http1_server_impl.hpp"
#include "proxy/testing/memory_stream.hpp"

namespace kestro::proxy {

template boost::asio::awaitable<std::optional<UpgradeHandoff>> serve_http1_connection(
    testing::MemoryStream& stream, ConnectionState& state, HttpHandler& handler);

}  // namespace kestro::proxy
