#pragma once
// What the edge-function runner takes from the shared types besides collect chains: applying
// resolved header and query-parameter filters to the name/value lists of its outgoing request,
// and the one-line descriptions of edge functions used in its log lines and errors.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/inject_filters.hpp"

namespace kestro::types {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

// Removes every pair whose name equals the filter's name under full Unicode lower-casing, then,
// for Replace, appends (the filter's name as written, its value).
void apply_name_value_filter(const HeaderFilter& filter, NameValueList& list);
void apply_name_value_filter(const QueryParamFilter& filter, NameValueList& list);

// The encodings of an encode function.
enum class Encoding : uint8_t { Base64 };
std::string_view display_name(Encoding e) noexcept;

// "encode function to encode <input> as Base64, cache as <template> for <n>s"
std::string describe_encode_function(std::string_view input, Encoding encoding,
                                     std::string_view field_template, uint64_t cache_duration);
// "credential function to <host>:<port>"
std::string describe_credential_function(std::string_view host, uint16_t port);

}  // namespace kestro::types
