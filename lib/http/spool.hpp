#pragma once
// Reading a body whole without holding it whole: the bytes stay in memory up to a limit and go
// to an unnamed temporary file beyond it; the returned body replays the same bytes (and
// trailers, if any). Used where a body must be hashed before it can be sent.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "http/body.hpp"

namespace kestro::http {

inline constexpr size_t kDefaultSpoolMemoryLimit = 8 * 1024 * 1024;

// Reads `body` to its end, handing every data byte to `observe` in order, and returns a body
// with the same content. The temporary file, if one was needed, is created 0600 in the
// temporary directory and has no name, so it disappears with the returned body.
boost::asio::awaitable<Result<BodyPtr>> spool_body(Body& body,
                                                   std::function<void(std::string_view)> observe,
                                                   size_t memory_limit = kDefaultSpoolMemoryLimit);

}  // namespace kestro::http
