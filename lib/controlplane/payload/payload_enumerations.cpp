#include "controlplane/payload/payload_enumerations.hpp"

#include "base/unicode.hpp"
#include "directive/reader_tables.hpp"

namespace kestro::controlplane {
namespace {

template <class Record>
std::optional<size_t> field_of(std::string_view name) noexcept {
  constexpr auto& fields = json::JsonRecord<Record>::fields;
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr auto keys = json::detail::keys_of(fields, std::make_index_sequence<n>{});
  size_t index = json::identify_field(keys, name);
  if (index == n) return std::nullopt;
  return index;
}

template <class Variant>
Result<Variant> variant_of(const json::VariantTable& table, std::string_view bytes) {
  if (auto v = json::find_variant(table, bytes)) return static_cast<Variant>(*v);
  std::string shown =
      unicode::is_valid_utf8(bytes) ? std::string(bytes) : unicode::to_valid_utf8_lossy(bytes);
  return fail(json::JsonError::read, json::unknown_variant_message(shown, table));
}

}  // namespace

std::optional<size_t> http_collect_request_field(std::string_view name) noexcept {
  return field_of<types::HttpCollectRequestUnchecked>(name);
}

std::optional<size_t> signature_kind_aws_field(std::string_view name) noexcept {
  return field_of<types::SignatureKind::Aws>(name);
}

Result<SignatureKindVariant> signature_kind_variant(std::string_view bytes) {
  return variant_of<SignatureKindVariant>(json::JsonRead<types::SignatureKind>::table, bytes);
}

Result<K8sCollectRequestVariant> k8s_collect_request_variant(std::string_view bytes) {
  return variant_of<K8sCollectRequestVariant>(json::JsonRead<directive::K8sCollectRequest>::table,
                                              bytes);
}

Result<directive::ConfigMapPath> config_map_path_from_json_text(std::string_view text) {
  auto path = directive::ConfigMapPath::parse_json_text(text);
  if (!path) return fail(json::JsonError::read, path.error().message());
  return std::move(*path);
}

}  // namespace kestro::controlplane
