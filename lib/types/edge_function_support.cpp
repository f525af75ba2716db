#include "types/edge_function_support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kestro::types {

namespace {

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equal_ascii_lower(std::string_view a, std::string_view lowered) noexcept {
  if (a.size() != lowered.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii::to_lower(a[i]) != lowered[i]) return false;
  }
  return true;
}

void apply(std::string_view name, std::string_view value, InjectAction action,
           NameValueList& list) {
  const std::string lowered = unicode::to_lower_full(name);
  auto matches = [&](const std::pair<std::string, std::string>& pair) {
    // The full lower-casing of an ASCII name is its ASCII lower-casing: compare it in place.
    if (is_ascii(pair.first)) return equal_ascii_lower(pair.first, lowered);
    return unicode::to_lower_full(pair.first) == lowered;
  };
  list.erase(std::remove_if(list.begin(), list.end(), matches), list.end());
  if (action == InjectAction::Replace) list.emplace_back(name, value);
}

}  // namespace

void apply_name_value_filter(const HeaderFilter& filter, NameValueList& list) {
  apply(filter.field_name, filter.field_value, filter.action, list);
}

void apply_name_value_filter(const QueryParamFilter& filter, NameValueList& list) {
  apply(filter.param_name, filter.param_value, filter.action, list);
}

std::string_view display_name(Encoding) noexcept { return "Base64"; }

std::string describe_encode_function(std::string_view input, Encoding encoding,
                                     std::string_view field_template, uint64_t cache_duration) {
  return fmt::format("encode function to encode {} as {}, cache as {} for {}s", input,
                     display_name(encoding), field_template, cache_duration);
}

std::string describe_credential_function(std::string_view host, uint16_t port) {
  return fmt::format("credential function to {}:{}", host, port);
}

}  // namespace kestro::types
