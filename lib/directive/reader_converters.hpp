#pragma once
// The directive's converted values: texts and maps read by the json record framework, then
// checked and turned into the value types of lib/types and of the directive model. A failed
// conversion fails the read with the conversion's own message.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "directive/model.hpp"
#include "json/record.hpp"

namespace kestro {

namespace directive::reading {

inline Result<types::ResolvableValue> to_resolvable(std::string text) {
  return types::ResolvableValue::from(std::move(text));
}
inline Result<types::HeaderFilter> to_header_filter(TextMap map) {
  return types::HeaderFilter::try_from(std::move(map));
}
inline Result<types::QueryParamFilter> to_query_param_filter(TextMap map) {
  return types::QueryParamFilter::try_from(std::move(map));
}
inline Result<types::BodyFilter> to_body_filter(types::BodyFilterUnchecked unchecked) {
  return types::BodyFilter::try_from(std::move(unchecked));
}
inline Result<types::KeyValue> to_key_value(TextMap map) {
  return types::KeyValue::try_from(std::move(map));
}
inline Result<types::HttpPath> to_http_path(std::string text) {
  return types::HttpPath::try_from(text);
}
inline Result<types::ResponseQuery> to_response_query(types::ResponseQueryUnchecked q) {
  return types::ResponseQuery::try_from(std::move(q));
}

// A single HTTP collect request that must be a header or body request.
inline Result<types::NonIdentityHttpCollectRequest> non_identity(
    types::HttpCollectRequestUnchecked unchecked) {
  auto validated = types::validate_http_collect_request(std::move(unchecked));
  if (!validated) return pass_error(validated);
  return types::require_non_identity_collect_request(std::move(*validated));
}
// A refinement request, which must be an identity request.
inline Result<types::IdentityHttpCollectRequest> identity(
    types::HttpCollectRequestUnchecked unchecked) {
  auto validated = types::validate_http_collect_request(std::move(unchecked));
  if (!validated) return pass_error(validated);
  return types::require_identity_collect_request(std::move(*validated));
}

// The most filters one list of an HTTP inject record holds (its header, query-parameter and body
// filters each). A real directive sets a handful; every filter is applied on every request, so a
// list past this is refused as a whole, with the length message naming the bound.
inline constexpr size_t kMaxInjectFilters = 1024;

struct HeaderFiltersBound {
  static constexpr std::string_view what = "at most 1024 header filters";
};
struct QueryParamFiltersBound {
  static constexpr std::string_view what = "at most 1024 query-parameter filters";
};
struct BodyFiltersBound {
  static constexpr std::string_view what = "at most 1024 body filters";
};

}  // namespace directive::reading

// As `json::ConvertedList` (whose element steps it repeats), for a list of at most
// `kMaxInjectFilters` elements: the element past the bound fails the list with "invalid length
// {bound + 1}, expected {Bound::what}" before it is read.
template <class From, auto Convert, class Bound>
struct BoundedConvertedList {
  template <class Source, class To>
  static bool read(Source& src, std::vector<To>& out) {
    out.clear();
    return src.read_list([&](auto& element) {
      if (out.size() == directive::reading::kMaxInjectFilters) {
        return element.fail_data(
            json::invalid_length_message(directive::reading::kMaxInjectFilters + 1, Bound::what));
      }
      From from{};
      if (!json::JsonRead<From>::read(element, from)) return false;
      auto converted = Convert(std::move(from));
      if (!converted) return element.fail_data(converted.error().message());
      if (!json::charge_growth(element, out)) return false;
      out.push_back(std::move(*converted));
      return true;
    });
  }
};

// An element of an authorization chain. A text that is no UUID fails right after the text.
template <>
struct json::JsonRead<types::Uuid> {
  template <class Source>
  static bool read(Source& src, types::Uuid& out) {
    std::string_view text;
    if (!src.read_string(text, "a formatted UUID string")) return false;
    auto uuid = types::parse_uuid(text);
    if (!uuid) return src.fail_data_here("UUID parsing failed: " + uuid.error().message());
    out = *uuid;
    return true;
  }
};

template <>
struct json::JsonRead<directive::ConfigMapPath> {
  template <class Source>
  static bool read(Source& src, directive::ConfigMapPath& out) {
    std::string_view text;
    if (!src.read_string(
            text,
            "a string with segments delimited by '.', like 'name.key' or 'name.very.long.key'"))
      return false;
    auto path = directive::ConfigMapPath::parse_json_text(text);
    if (!path) return src.fail_data(path.error().message());
    out = std::move(*path);
    return true;
  }
};

template <>
struct json::JsonRead<types::ServiceName> {
  template <class Source>
  static bool read(Source& src, types::ServiceName& out) {
    return JsonRead<std::string>::read(src, out.name);
  }
};

}  // namespace kestro
