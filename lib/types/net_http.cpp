#include "types/net_http.hpp"

#include <array>

#include <fmt/format.h>

#include "types/types_error.hpp"

namespace kestro::types {

namespace {

constexpr std::array<std::string_view, 9> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

}  // namespace

std::optional<HttpMethod> http_method_from_json(std::string_view name) noexcept {
  for (size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == name) return static_cast<HttpMethod>(i);
  }
  return std::nullopt;
}

std::string_view method_name(HttpMethod m) noexcept { return kMethodNames[static_cast<size_t>(m)]; }

Result<KeyValue> KeyValue::try_from(TextMap map) {
  if (map.size() != 1) {
    return fail(TypesError::Conversion,
                fmt::format("Key value object must have exactly one key-value pair, but it has {}",
                            map.size()));
  }
  auto node = map.extract(map.begin());
  return KeyValue{std::move(node.key()), std::move(node.mapped())};
}

}  // namespace kestro::types
