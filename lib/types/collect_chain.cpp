#include "types/collect_chain.hpp"

#include "types/net_collect_value.hpp"
#include "types/types_error.hpp"

namespace kestro::types {

Result<std::string> HttpCollectRequest::collect_from_response(const http::HeaderMap& headers,
                                                              std::string_view body) const {
  auto current = collect_non_identity_value(base_request, headers, body);
  if (!current) {
    return fail(TypesError::Collect, "Error processing first request in ordered request chain: " +
                                         current.error().message());
  }
  for (const IdentityHttpCollectRequest& refinement : refinement_requests) {
    auto next = collect_identity_value(refinement.path, *current);
    if (!next) return std::unexpected(collecting_path_error(refinement.path, next.error()));
    current = std::move(next);
  }
  return current;
}

ResponseQueryUnchecked ResponseQueryUnchecked::from(ResponseQuery query) {
  ResponseQueryUnchecked out{std::move(query.field_template), {}, {}, {}, {}};
  if (query.value_collect.refinement_requests.empty()) {
    out.value_collect = std::move(query.value_collect);
  } else {
    out.value_collect_multi = std::move(query.value_collect);
  }
  if (auto* seconds = std::get_if<uint64_t>(&query.cache_with)) {
    out.cache_duration = *seconds;
  } else {
    out.cache_with = std::move(std::get<HttpCollectRequest>(query.cache_with));
  }
  return out;
}

Result<ResponseQuery> ResponseQuery::try_from(ResponseQueryUnchecked unchecked) {
  auto error = [](const char* message) { return fail(TypesError::ResponseQuery, message); };
  if (!unchecked.value_collect && !unchecked.value_collect_multi) {
    return error("ResponseQuery must specify either value_collect or value_collect_multi");
  }
  if (unchecked.value_collect && unchecked.value_collect_multi) {
    return error(
        "ResponseQuery must have exactly one of value_collect or value_collect_multi, not both");
  }
  if (!unchecked.cache_with && !unchecked.cache_duration) {
    return error("ResponseQuery must specify either cache_with or cache_duration");
  }
  if (unchecked.cache_with && unchecked.cache_duration) {
    return error("ResponseQuery must have exactly one of cache_with or cache_duration, not both");
  }
  HttpCollectRequest value = unchecked.value_collect ? std::move(*unchecked.value_collect)
                                                     : std::move(*unchecked.value_collect_multi);
  ResponseQueryCache cache = unchecked.cache_with
                                 ? ResponseQueryCache(std::move(*unchecked.cache_with))
                                 : ResponseQueryCache(*unchecked.cache_duration);
  return ResponseQuery{std::move(unchecked.field_template), std::move(value), std::move(cache)};
}

}  // namespace kestro::types
