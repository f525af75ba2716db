#pragma once
// Ordered collect chains (a base request that reads an HTTP response, then refinements that each
// read the previous text as JSON) and the response queries of edge credential functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "http/headers.hpp"
#include "types/net_collect.hpp"

namespace kestro::types {

struct HttpCollectRequest {
  NonIdentityHttpCollectRequest base_request;
  std::vector<IdentityHttpCollectRequest> refinement_requests;

  // The base request's text, refined by each refinement in order. Fails at the first step that
  // fails, the message saying which step.
  Result<std::string> collect_from_response(const http::HeaderMap& headers,
                                            std::string_view body) const;

  friend bool operator==(const HttpCollectRequest&, const HttpCollectRequest&) = default;
};

// How long a collected value may be cached: a chain whose text is a number of seconds, or a
// fixed number of seconds.
using ResponseQueryCache = std::variant<HttpCollectRequest, uint64_t>;

struct ResponseQuery;

// A response query as read from JSON ("fieldTemplate", "valueCollect", "valueCollectMulti",
// "cacheWith", "cacheDuration").
struct ResponseQueryUnchecked {
  std::string field_template;
  std::optional<HttpCollectRequest> value_collect;
  std::optional<HttpCollectRequest> value_collect_multi;
  std::optional<HttpCollectRequest> cache_with;
  std::optional<uint64_t> cache_duration;

  // The unchecked form of a checked query: a chain with refinements goes to
  // `value_collect_multi`, one without to `value_collect`.
  static ResponseQueryUnchecked from(ResponseQuery query);
  friend bool operator==(const ResponseQueryUnchecked&, const ResponseQueryUnchecked&) = default;
};

struct ResponseQuery {
  std::string field_template;
  HttpCollectRequest value_collect;
  ResponseQueryCache cache_with;

  // Exactly one value chain and exactly one cache setting must be given.
  static Result<ResponseQuery> try_from(ResponseQueryUnchecked unchecked);
  friend bool operator==(const ResponseQuery&, const ResponseQuery&) = default;
};

}  // namespace kestro::types
