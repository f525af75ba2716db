// The request body's frames: the room of the next one.
#include <algorithm>

#include "proxy/http1/http1_server.hpp"

namespace kestro::proxy::detail {

// Out of line, in a file built without g++ 12's false maybe-uninitialized warning about Beast's
// optional (see CMakeLists.txt).
size_t body_frame_room(
    const boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
    size_t buffered) {
  size_t read = kBodyReadChunk;
  const auto remaining = parser.content_length_remaining();
  if (remaining && *remaining < read) read = std::max<size_t>(*remaining, 1);
  return std::min(kBodyChunk, std::max(buffered, read));
}

}  // namespace kestro::proxy::detail
