#pragma once
// The HTTP client's response bodies (the client's files; not for other users): the body of a
// response read from its connection in chunks, within the request's deadline, the per-operation
// time-out and the byte limit, the connection going back to the pool at its end; and the client's
// errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/body.hpp"
#include "http/client_settings.hpp"
#include "http/client_parser.hpp"
#include "http/client_pool.hpp"

namespace kestro::http::client_detail {

// A failed step of a request: "<what> (<url>)", with `reason` as its cause.
Error client_error(ClientError code, std::string what, const url::Url& url,
                   std::optional<std::string> reason = std::nullopt);

// The body of the response whose head `parser` has read from `conn`, which goes back to `pool`
// once the body has been read to its end and the response lets it stay open.
BodyPtr connection_body(std::shared_ptr<ConnectionPool> pool, const ClientSettings& settings,
                        ConnectionPtr conn, std::unique_ptr<ResponseParser> parser,
                        std::optional<MonotonicTime> deadline, std::optional<uint64_t> limit,
                        url::Url url);

}  // namespace kestro::http::client_detail
